# The install tree, which is also the Debian package's content. It is
# relocatable: the program finds its companions, notices and icons relative
# to its own bin/ folder, so the tree works under any prefix.
#
#   bin/sorvanel, bin/sorvanel-desktop (a link to it): the console program
#   bin/sorvanel-window: the window program, which bin/sorvanel starts
#   bin/sorvanel-pdf-worker, lib/Sorvanel/sorvanel-plugin-worker
#   lib/Sorvanel/llama.cpp/llama-server and the libraries it loads
#   lib/Sorvanel/whisper.cpp/whisper-cli
#   share/applications/com.sorvanel.desktop.desktop
#   share/icons/hicolor/<size>/apps/com.sorvanel.desktop.png (and scalable/)
#   share/metainfo/com.sorvanel.desktop.metainfo.xml
#   share/sorvanel/THIRD_PARTY_NOTICES.txt, LICENSE
#   share/doc/sorvanel-desktop/copyright

set(packaging "${PROJECT_SOURCE_DIR}/packaging")
set(app_id "${SORVANEL_PRODUCT_IDENTIFIER}")

# The companions, where the lookup beside the executable finds them.
if(SORVANEL_HAVE_LLAMA_CPP)
  file(GLOB llama_libraries "${SORVANEL_LLAMA_CPP_DIR}/bin/lib*.so*")
  install(PROGRAMS "${SORVANEL_LLAMA_SERVER}" DESTINATION lib/Sorvanel/llama.cpp)
  install(FILES ${llama_libraries} DESTINATION lib/Sorvanel/llama.cpp)
endif()
if(SORVANEL_HAVE_WHISPER_CLI)
  install(PROGRAMS "${SORVANEL_WHISPER_CLI}" DESTINATION lib/Sorvanel/whisper.cpp)
endif()

# The icons, drawn from the one vector source in each size desktops look for.
find_program(SORVANEL_RSVG_CONVERT rsvg-convert REQUIRED)
set(icon_source "${packaging}/${app_id}.svg")
set(icon_files)
foreach(size IN ITEMS 16 24 32 48 64 128 256 512)
  set(icon "${PROJECT_BINARY_DIR}/icons/${size}x${size}/apps/${app_id}.png")
  add_custom_command(OUTPUT "${icon}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${PROJECT_BINARY_DIR}/icons/${size}x${size}/apps"
    COMMAND "${SORVANEL_RSVG_CONVERT}" -w ${size} -h ${size} -o "${icon}" "${icon_source}"
    DEPENDS "${icon_source}"
    COMMENT "Drawing the ${size} px icon")
  list(APPEND icon_files "${icon}")
endforeach()
add_custom_target(sorvanel-icons ALL DEPENDS ${icon_files})
install(DIRECTORY "${PROJECT_BINARY_DIR}/icons/" DESTINATION share/icons/hicolor)
install(FILES "${icon_source}" DESTINATION share/icons/hicolor/scalable/apps)

# The desktop entry and the AppStream metadata. The release date follows
# SOURCE_DATE_EPOCH when it is set, so a rebuild gives the same file.
string(TIMESTAMP SORVANEL_RELEASE_DATE "%Y-%m-%d" UTC)
# A web address only when the build has one.
set(SORVANEL_METAINFO_URL "")
if(SORVANEL_WEBSITE)
  set(SORVANEL_METAINFO_URL "  <url type=\"homepage\">${SORVANEL_WEBSITE}</url>\n")
endif()
configure_file("${packaging}/${app_id}.metainfo.xml.in"
  "${PROJECT_BINARY_DIR}/${app_id}.metainfo.xml" @ONLY)
install(FILES "${packaging}/${app_id}.desktop" DESTINATION share/applications)
install(FILES "${PROJECT_BINARY_DIR}/${app_id}.metainfo.xml" DESTINATION share/metainfo)

# The licence beside the notices, and the Debian copyright file.
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION share/sorvanel)
install(FILES "${packaging}/copyright" DESTINATION "share/doc/${SORVANEL_PRODUCT_PACKAGE}")

# The Debian package of the tree (`./dev package`). Its dependencies are the
# Debian packages that provide the libraries the program and its companions
# load, worked out by dpkg-shlibdeps from the binaries themselves.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "${SORVANEL_PRODUCT_PACKAGE}")
set(CPACK_PACKAGE_VENDOR "${SORVANEL_VENDOR}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local AI assistant for open-weight language models")
set(CPACK_PACKAGE_DESCRIPTION
  "Sorvanel runs open-weight language models entirely on this computer: chat
with streamed answers, a model library, documents, a read-only file agent,
voice input and WebAssembly plug-ins, in one window or from the command line.
License: GPL-3.0-or-later.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Debian orders "1.1.0~beta.5" before "1.1.0", as SemVer orders the pre-release.
string(REPLACE "-" "~" deb_version "${SORVANEL_PRODUCT_VERSION}")
set(CPACK_DEBIAN_PACKAGE_VERSION "${deb_version}")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Debian wants a name and a mail address here. The default names no person
# and cannot receive mail (.invalid is reserved for that); whoever publishes
# the package sets their own.
set(SORVANEL_PACKAGE_MAINTAINER "The Sorvanel developers <maintainer@sorvanel.invalid>" CACHE STRING
  "Maintainer of the Debian package, as \"Name <address>\"")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SORVANEL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The sound server's client library is opened at run time, when the microphone
# is first used, and libcurl when the first HTTP request is made, so the
# lookup cannot see them in the binaries.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpulse0, libcurl4")
# llama-server's own libraries ship beside it; they are no dependency. The
# dependency lookup runs on the staged tree, in the folder named after the
# package file (set here so that the folder is known).
set(CPACK_PACKAGE_FILE_NAME "${SORVANEL_PRODUCT_PACKAGE}-${SORVANEL_PRODUCT_VERSION}-${CMAKE_SYSTEM_NAME}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  "${CMAKE_BINARY_DIR}/_CPack_Packages/${CMAKE_SYSTEM_NAME}/DEB/${CPACK_PACKAGE_FILE_NAME}${CPACK_PACKAGING_INSTALL_PREFIX}/lib/Sorvanel/llama.cpp")
if(SORVANEL_HOMEPAGE)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${SORVANEL_HOMEPAGE}")
endif()
include(CPack)
