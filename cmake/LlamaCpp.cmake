# The llama.cpp build that ./dev setup keeps in the dependency cache: bin/
# holds llama-server and its shared libraries, src/ the source it was built
# from. The build copies the server beside the program, where discovery looks
# for it, and the test fixtures come from it: ggml's own GGUF writer makes the
# tiny model, and src/models holds GGUF files written by another writer.

set(SORVANEL_LLAMA_CPP_DIR "$ENV{SORVANEL_LLAMA_CPP_DIR}" CACHE PATH
  "llama.cpp build from ./dev setup (bin/llama-server, src/)")

if(SORVANEL_LLAMA_CPP_DIR AND EXISTS "${SORVANEL_LLAMA_CPP_DIR}/bin/llama-server")
  set(SORVANEL_HAVE_LLAMA_CPP ON)
  set(SORVANEL_LLAMA_SERVER "${SORVANEL_LLAMA_CPP_DIR}/bin/llama-server")
  set(SORVANEL_LLAMA_CPP_SOURCE "${SORVANEL_LLAMA_CPP_DIR}/src")
  # ggml-base holds the GGUF reader and writer.
  add_library(sorvanel-ggml-base SHARED IMPORTED GLOBAL)
  set_target_properties(sorvanel-ggml-base PROPERTIES
    IMPORTED_LOCATION "${SORVANEL_LLAMA_CPP_DIR}/bin/libggml-base.so.0"
    IMPORTED_SONAME "libggml-base.so.0"
    INTERFACE_INCLUDE_DIRECTORIES "${SORVANEL_LLAMA_CPP_SOURCE}/ggml/include")
else()
  set(SORVANEL_HAVE_LLAMA_CPP OFF)
  if(SORVANEL_TESTING)
    message(FATAL_ERROR "The tests need the llama.cpp build of ./dev setup; "
      "run ./dev setup, or pass -DSORVANEL_LLAMA_CPP_DIR=<its folder>.")
  endif()
  message(WARNING "No llama.cpp build (SORVANEL_LLAMA_CPP_DIR): the program is built "
    "without an inference server beside it.")
endif()

# Copies llama-server and its libraries into the llama.cpp folder beside
# `target`'s executable, the second place discovery tries.
function(sorvanel_place_llama_server target)
  if(NOT SORVANEL_HAVE_LLAMA_CPP)
    return()
  endif()
  file(GLOB server_files "${SORVANEL_LLAMA_CPP_DIR}/bin/*")
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${target}-llama-server.stamp")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "$<TARGET_FILE_DIR:${target}>/llama.cpp"
    COMMAND ${CMAKE_COMMAND} -E copy ${server_files} "$<TARGET_FILE_DIR:${target}>/llama.cpp/"
    COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
    DEPENDS ${server_files}
    COMMENT "Placing llama-server beside ${target}")
  add_custom_target(${target}-place-llama-server ALL DEPENDS "${stamp}")
endfunction()
