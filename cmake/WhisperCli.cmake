# The whisper-cli that ./dev setup builds into the dependency cache (bin/
# holds the program). The build copies it beside the program, where the
# speech program's lookup finds it.

set(SORVANEL_WHISPER_CPP_DIR "$ENV{SORVANEL_WHISPER_CPP_DIR}" CACHE PATH
  "whisper.cpp build from ./dev setup (bin/whisper-cli)")

if(SORVANEL_WHISPER_CPP_DIR AND EXISTS "${SORVANEL_WHISPER_CPP_DIR}/bin/whisper-cli")
  set(SORVANEL_HAVE_WHISPER_CLI ON)
  set(SORVANEL_WHISPER_CLI "${SORVANEL_WHISPER_CPP_DIR}/bin/whisper-cli")
else()
  set(SORVANEL_HAVE_WHISPER_CLI OFF)
  if(SORVANEL_TESTING)
    message(FATAL_ERROR "The tests need the whisper-cli build of ./dev setup; "
      "run ./dev setup, or pass -DSORVANEL_WHISPER_CPP_DIR=<its folder>.")
  endif()
  message(WARNING "No whisper-cli build (SORVANEL_WHISPER_CPP_DIR): the program is built "
    "without a speech program beside it.")
endif()

# Copies whisper-cli into the whisper.cpp folder beside `target`'s executable,
# the second place the lookup tries.
function(sorvanel_place_whisper_cli target)
  if(NOT SORVANEL_HAVE_WHISPER_CLI)
    return()
  endif()
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${target}-whisper-cli.stamp")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "$<TARGET_FILE_DIR:${target}>/whisper.cpp"
    COMMAND ${CMAKE_COMMAND} -E copy "${SORVANEL_WHISPER_CLI}" "$<TARGET_FILE_DIR:${target}>/whisper.cpp/"
    COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
    DEPENDS "${SORVANEL_WHISPER_CLI}"
    COMMENT "Placing whisper-cli beside ${target}")
  add_custom_target(${target}-place-whisper-cli ALL DEPENDS "${stamp}")
endfunction()
