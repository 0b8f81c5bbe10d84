# The Debian package "corvane-agent" (`cpack -G DEB` in a build tree; scripts/package builds one):
# the executable and its media module (/usr/lib/corvane-agent/corvane-webrtc.so), the systemd unit,
# the environment file of the system configuration directory and the maintainer scripts. Library dependencies come from dpkg-shlibdeps; the rest are the programs
# and GStreamer plugins the agent loads at run time.
if(NOT CORVANE_VERSION MATCHES "^[0-9][A-Za-z0-9.+~-]*$")
  message(STATUS "No Debian package: version \"${CORVANE_VERSION}\" is not a package version")
  return()
endif()

set(corvane_packaging_dir "${PROJECT_SOURCE_DIR}/packaging")
set(corvane_control_dir "${PROJECT_BINARY_DIR}/packaging")

install(FILES "${corvane_packaging_dir}/corvane-agent.service" DESTINATION /lib/systemd/system)
# Mode 0600: the file may hold TURN credentials.
install(FILES "${corvane_packaging_dir}/corvane-agent.env" DESTINATION /etc/xdg/corvane-agent
        RENAME .env PERMISSIONS OWNER_READ OWNER_WRITE)

file(READ "${corvane_packaging_dir}/debian/under_agent.sh" CORVANE_DEB_UNDER_AGENT)
foreach(script postinst prerm)
  configure_file("${corvane_packaging_dir}/debian/${script}.in" "${corvane_control_dir}/${script}" @ONLY)
endforeach()
configure_file("${corvane_packaging_dir}/debian/postrm" "${corvane_control_dir}/postrm" COPYONLY)
file(WRITE "${corvane_control_dir}/conffiles" "/etc/xdg/corvane-agent/.env\n")

# /usr/share/doc/corvane-agent: the copyright file and the changelog (a native package's
# changelog.gz, dated by SOURCE_DATE_EPOCH when set, so that a rebuild is the same package).
set(corvane_doc_dir share/doc/corvane-agent)
install(FILES "${corvane_packaging_dir}/debian/copyright" DESTINATION ${corvane_doc_dir})
string(TIMESTAMP CORVANE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file("${corvane_packaging_dir}/debian/changelog.in" "${corvane_control_dir}/changelog" @ONLY)
find_program(CORVANE_GZIP gzip REQUIRED)
add_custom_command(OUTPUT "${corvane_control_dir}/changelog.gz"
  COMMAND sh -c "\"$0\" -9nc \"$1\" > \"$2\"" "${CORVANE_GZIP}" "${corvane_control_dir}/changelog"
          "${corvane_control_dir}/changelog.gz"
  DEPENDS "${corvane_control_dir}/changelog" VERBATIM)
install(FILES "${corvane_control_dir}/changelog.gz" DESTINATION ${corvane_doc_dir})
# lintian: the environment file is private on purpose (it may hold TURN accounts and the hotspot
# passphrase).
install(FILES "${corvane_packaging_dir}/debian/lintian-overrides" DESTINATION share/lintian/overrides
        RENAME corvane-agent)

# The manual page, made at build from the executable's own help text (help2man). A cross build
# runs the executable through CMAKE_CROSSCOMPILING_EMULATOR, or has no manual page without one.
find_program(CORVANE_HELP2MAN help2man)
if(NOT CORVANE_HELP2MAN)
  message(STATUS "No manual page in the package: help2man not found")
elseif(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(STATUS "No manual page in the package: a cross build needs CMAKE_CROSSCOMPILING_EMULATOR to run the agent")
else()
  set(corvane_man "${corvane_control_dir}/corvane-agent.1.gz")
  add_custom_command(OUTPUT "${corvane_man}"
    COMMAND "${CMAKE_COMMAND}" "-DAGENT=$<TARGET_FILE:corvane-agent>" "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
            "-DHELP2MAN=${CORVANE_HELP2MAN}" "-DGZIP=${CORVANE_GZIP}" "-DVERSION=${CORVANE_VERSION}"
            "-DINCLUDE=${corvane_packaging_dir}/debian/corvane-agent.h2m" "-DWORK=${corvane_control_dir}/man"
            "-DOUT=${corvane_man}" -P "${PROJECT_SOURCE_DIR}/cmake/manpage.cmake"
    DEPENDS corvane-agent "${PROJECT_SOURCE_DIR}/cmake/manpage.cmake" "${corvane_packaging_dir}/debian/corvane-agent.h2m"
    VERBATIM)
  install(FILES "${corvane_man}" DESTINATION share/man/man1)
  set(corvane_doc_outputs "${corvane_man}")
endif()
add_custom_target(corvane_package_docs ALL DEPENDS "${corvane_control_dir}/changelog.gz" ${corvane_doc_outputs})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane-agent)
set(CPACK_PACKAGE_VERSION "${CORVANE_VERSION}")
set(CPACK_PACKAGE_CONTACT "Corvane <agent@corvane.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Device agent for drones and remote vehicles")
# The control file's extended description (below the summary): lines of at most 80 characters.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "Binds the device to its cloud account, answers the cloud's requests over one\n"
       "WebSocket link, relays camera video to browsers over WebRTC, bridges MAVLink\n"
       "onto WebRTC data channels, drives the network through NetworkManager and\n"
       "ModemManager and serves a local web UI.\n"
       "\n"
       "It runs as the systemd unit corvane-agent, which `corvane-agent login`\n"
       "enables and starts.")
set(CPACK_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-nice, sudo, iproute2, procps")
if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  endif()
  set(CORVANE_CROSS_LIBRARIES "" CACHE FILEPATH
      "Cross builds: the sysroot's libraries, one \"soname package version\" a line")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  file(GENERATE OUTPUT "${corvane_control_dir}/cross_depends.cmake" CONTENT
       "set(corvane_binaries \"$<TARGET_FILE:corvane-agent>;$<TARGET_FILE:corvane_media_module>\")
set(corvane_readelf \"${CMAKE_READELF}\")
set(corvane_libraries \"${CORVANE_CROSS_LIBRARIES}\")
include(\"${PROJECT_SOURCE_DIR}/cmake/cross_depends.cmake\")
")
  set(CPACK_PROJECT_CONFIG_FILE "${corvane_control_dir}/cross_depends.cmake")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd, udev, network-manager, modemmanager, v4l-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${corvane_control_dir}/postinst;${corvane_control_dir}/prerm;${corvane_control_dir}/postrm;${corvane_control_dir}/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
