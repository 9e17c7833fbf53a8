# What `cmake --install` puts where, and the packages CPack makes of it: the four programs,
# their documentation and, on Linux, the probe server's systemd unit, its user and its settings.
# `scripts/package` builds the Debian package and the Windows zip.
set(CMAKE_INSTALL_DOCDIR "share/doc/vantor-probe" CACHE PATH "Documentation (DATAROOTDIR/doc/vantor-probe)")
include(GNUInstallDirs)

# The Windows zip unpacks to one folder with the programs at its top and the docs beside them.
if(WIN32)
  set(VANTOR_BIN_DEST ".")
  set(VANTOR_DOC_DEST "docs")
else()
  set(VANTOR_BIN_DEST "${CMAKE_INSTALL_BINDIR}")
  set(VANTOR_DOC_DEST "${CMAKE_INSTALL_DOCDIR}")
endif()
set(vantor_programs vantor-probe vantor-probe-server)
if(TARGET vantor-report)
  list(APPEND vantor_programs vantor-report vantor-sweep)
endif()
install(TARGETS ${vantor_programs} RUNTIME DESTINATION "${VANTOR_BIN_DEST}")
install(FILES README.md DESTINATION "${VANTOR_DOC_DEST}")
install(DIRECTORY docs/ DESTINATION "${VANTOR_DOC_DEST}" FILES_MATCHING PATTERN "*.md"
        PATTERN "*.png")

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # Relative to the prefix; systemd also reads units and users under /usr/local/lib.
  set(VANTOR_SYSTEMD_UNITDIR "lib/systemd/system" CACHE PATH "systemd system units")
  set(VANTOR_SYSUSERSDIR "lib/sysusers.d" CACHE PATH "systemd-sysusers files")
  # The unit names absolute paths: those of the prefix given when configuring.
  set(VANTOR_FULL_BINDIR "${CMAKE_INSTALL_FULL_BINDIR}")
  set(VANTOR_FULL_DOCDIR "${CMAKE_INSTALL_FULL_DOCDIR}")
  set(VANTOR_FULL_SYSCONFDIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}")
  set(linux "${PROJECT_SOURCE_DIR}/packaging/linux")
  set(staged "${PROJECT_BINARY_DIR}/packaging")
  configure_file("${linux}/vantor-probe-server.service.in" "${staged}/vantor-probe-server.service"
                 @ONLY)
  configure_file("${linux}/server.env.in" "${staged}/server.env" @ONLY)
  install(FILES "${staged}/vantor-probe-server.service" DESTINATION "${VANTOR_SYSTEMD_UNITDIR}")
  install(FILES "${linux}/vantor-probe-server.sysusers" DESTINATION "${VANTOR_SYSUSERSDIR}"
          RENAME vantor-probe-server.conf)
  # Debian's place for them: the copyright file as it is, the changelog of this native package
  # compressed with `gzip -9n` (no name, no time stamp: the same bytes from every build).
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${linux}/changelog")
  file(MAKE_DIRECTORY "${staged}")
  execute_process(COMMAND gzip -9n -c "${linux}/changelog" OUTPUT_FILE "${staged}/changelog.gz"
                  RESULT_VARIABLE gzip_status)
  if(NOT gzip_status EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${linux}/changelog: ${gzip_status}")
  endif()
  install(FILES "${linux}/copyright" "${staged}/changelog.gz" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
  # The settings are the operator's: a later install never replaces an existing file. (file()
  # puts DESTDIR in front of the destination by itself.)
  set(env_dir "${CMAKE_INSTALL_FULL_SYSCONFDIR}/vantor-probe")
  install(CODE "
    if(EXISTS \"\$ENV{DESTDIR}${env_dir}/server.env\")
      message(STATUS \"Kept: \$ENV{DESTDIR}${env_dir}/server.env\")
    else()
      file(INSTALL \"${staged}/server.env\" DESTINATION \"${env_dir}\"
           FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()")

  set(CPACK_GENERATOR "DEB")
  set(CPACK_SET_DESTDIR ON)  # /etc lies outside the prefix
  set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "iperf3")
  set(CPACK_DEBIAN_PACKAGE_SECTION "net")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  file(WRITE "${staged}/conffiles" "${env_dir}/server.env\n")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${linux}/postinst;${linux}/prerm;${linux}/postrm;${staged}/conffiles")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
elseif(WIN32)
  # A short quick start in Chinese beside the programs, in the form Notepad shows correctly on
  # every Windows 10 and 11: UTF-8 with a byte order mark and CRLF line ends.
  set(quickstart "${PROJECT_SOURCE_DIR}/packaging/windows/quickstart-zh.txt")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${quickstart}")
  file(READ "${quickstart}" quickstart_text)
  string(ASCII 239 187 191 utf8_bom)
  file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/packaging/快速开始.txt"
       CONTENT "${utf8_bom}${quickstart_text}" @ONLY NEWLINE_STYLE CRLF)
  install(FILES "${PROJECT_BINARY_DIR}/packaging/快速开始.txt" DESTINATION "${VANTOR_BIN_DEST}")
  set(CPACK_GENERATOR "ZIP")
  set(CPACK_PACKAGE_FILE_NAME "vantor-probe-${PROJECT_VERSION}-windows-x64")
endif()

set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_NAME "vantor-probe")
set(CPACK_PACKAGE_VENDOR "vantor-probe")
# A placeholder (.invalid never resolves) until the project names a real address.
set(VANTOR_PACKAGE_MAINTAINER "vantor-probe developers <dev@vantor-probe.invalid>" CACHE STRING
    "Maintainer named in the packages")
set(CPACK_PACKAGE_CONTACT "${VANTOR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "UDP throughput with iperf3 and authenticated round-trip probes; probe server, report, sweep")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "vantor-probe measures one network path: it runs iperf3 for a UDP throughput test\n"
    "and at the same time sends HMAC-authenticated UDP echo probes, so that the round-trip\n"
    "time under load stands beside an idle baseline. vantor-probe-server answers those\n"
    "probes on the far side (a systemd unit is included); vantor-report explains report\n"
    "files in plain words; vantor-sweep runs vantor-probe over a series of rates and names\n"
    "the highest rate at which the round trip stays as it was idle.")
set(CPACK_OUTPUT_FILE_PREFIX "${PROJECT_BINARY_DIR}/packages")
include(CPack)
