# cmake --install puts the programs in bin/ and their manuals in
# share/man/man1; cpack makes a Debian package of the same files on Linux,
# and a tarball on macOS.
include(GNUInstallDirs)

# The folders that the install writes into. Those that it has to make are
# noted first (record_folders.cmake), for the uninstall target.
set(QUORVEL_INSTALL_FOLDERS ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_MANDIR}/man1)
set(QUORVEL_OWN_FOLDERS)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  list(APPEND QUORVEL_INSTALL_FOLDERS ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  set(QUORVEL_OWN_FOLDERS ${CMAKE_INSTALL_DOCDIR})
  # The unattended watch's systemd units (see "Unattended on a server" below).
  list(APPEND QUORVEL_INSTALL_FOLDERS lib/systemd/system)
endif()
install(CODE "set(QUORVEL_FOLDERS \"${QUORVEL_INSTALL_FOLDERS}\")
set(QUORVEL_OWN_FOLDERS \"${QUORVEL_OWN_FOLDERS}\")
set(QUORVEL_RECORD \"${CMAKE_BINARY_DIR}/install_folders.txt\")
set(QUORVEL_BUILD_DIR \"${CMAKE_BINARY_DIR}\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/record_folders.cmake)

# The macOS tarball carries universal programs, joined from the two
# architectures' builds outside CMake; their folder is given here.
set(QUORVEL_PREBUILT_DIR "" CACHE PATH "A folder of built programs to install instead of this build's")
if(QUORVEL_PREBUILT_DIR)
  install(PROGRAMS ${QUORVEL_PREBUILT_DIR}/quorvel ${QUORVEL_PREBUILT_DIR}/quorvel-report
                   ${QUORVEL_PREBUILT_DIR}/quorvel-tidy
          DESTINATION ${CMAKE_INSTALL_BINDIR})
else()
  install(TARGETS quorvel quorvel-report quorvel-tidy RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

set(CPACK_PACKAGE_NAME quorvel)
# A reserved example domain until the project has an address of its own.
set(CPACK_PACKAGE_CONTACT "Quorvel developers <quorvel@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "console monitor for CPU, memory, disk and network use, with alert reports")

# Debian wants manuals and the changelog compressed, reproducibly (no name,
# no time in the gzip header); macOS's man reads the plain page.
set(QUORVEL_DOCS_DIR ${CMAKE_CURRENT_BINARY_DIR}/docs)
function(quorvel_gzipped source name)
  add_custom_command(
    OUTPUT ${QUORVEL_DOCS_DIR}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${QUORVEL_DOCS_DIR}/${name}
    COMMAND gzip -9nf ${QUORVEL_DOCS_DIR}/${name}
    DEPENDS ${source}
    VERBATIM)
endfunction()

set(QUORVEL_MANUALS ${CMAKE_CURRENT_SOURCE_DIR}/man/quorvel.1
                    ${CMAKE_CURRENT_SOURCE_DIR}/man/quorvel-report.1
                    ${CMAKE_CURRENT_SOURCE_DIR}/man/quorvel-tidy.1)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(compressed)
  foreach(manual ${QUORVEL_MANUALS})
    get_filename_component(name ${manual} NAME)
    quorvel_gzipped(${manual} ${name})
    list(APPEND compressed ${QUORVEL_DOCS_DIR}/${name}.gz)
    install(FILES ${QUORVEL_DOCS_DIR}/${name}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
  # A native package keeps its Debian changelog as changelog.gz.
  quorvel_gzipped(${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog changelog)
  add_custom_target(quorvel_docs ALL DEPENDS ${compressed} ${QUORVEL_DOCS_DIR}/changelog.gz)
  install(FILES ${QUORVEL_DOCS_DIR}/changelog.gz ${CMAKE_CURRENT_SOURCE_DIR}/packaging/copyright
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # Where bash-completion looks for a command's completion on Debian.
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/quorvel-report.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME quorvel-report)

  # ---- Unattended on a server: quorvel.service, its save timer, and the
  # daily tidy of its tree. ----
  # Installed where systemd looks below the prefix (/usr/lib/systemd/system
  # in the package, /usr/local/lib/systemd/system by default), disabled:
  # nothing enables or starts them. The service names the program by its
  # installed path, which is only known at install time (cpack installs
  # below /usr whatever the build's prefix), so the units are copied then,
  # with that path put in.
  set(QUORVEL_UNITS quorvel.service quorvel-save.service quorvel-save.timer
                    quorvel-tidy.service quorvel-tidy.timer)
  install(CODE "set(QUORVEL_UNIT_SOURCE \"${CMAKE_CURRENT_SOURCE_DIR}/packaging\")
set(QUORVEL_UNIT_STAGE \"${CMAKE_CURRENT_BINARY_DIR}/units\")
set(QUORVEL_UNITS \"${QUORVEL_UNITS}\")
set(QUORVEL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")")
  install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_units.cmake)

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_PACKAGE_DESCRIPTION
      "Quorvel watches the machine it runs on from a terminal. A numbered menu picks
CPU, memory, disk or network use, or all four; a fresh reading then appears
every one or two seconds, rated green, yellow or red by fixed thresholds.
Ctrl+C saves the alerts collected so far as plain-text report files under
~/Desktop/Quorvel/logs, sorted by component and severity.")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QUORVEL_DEB_ARCH})
  # Stop what runs before removal; take the textfiles away with it; record
  # enabled units' links so that a purge removes them with the state.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postinst
      ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/prerm
      ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  if(NOT CMAKE_CROSSCOMPILING)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    # dpkg-shlibdeps knows only this machine's libraries: the target's C
    # library here belongs to Debian's cross package, not to libc6 of the
    # target. The C library is the programs' one shared library (the C++
    # runtime is linked in), so the dependency follows from the newest
    # GLIBC_ symbol version that they import, read when the package is made.
    find_program(QUORVEL_OBJDUMP NAMES ${CMAKE_OBJDUMP} objdump REQUIRED)
    set(CPACK_QUORVEL_OBJDUMP ${QUORVEL_OBJDUMP})
    # cpack takes no generator expressions; the programs are built at the top.
    set(CPACK_QUORVEL_PROGRAMS ${CMAKE_BINARY_DIR}/quorvel ${CMAKE_BINARY_DIR}/quorvel-report
                               ${CMAKE_BINARY_DIR}/quorvel-tidy)
    set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/deb-depends.cmake)
  endif()
else()
  install(FILES ${QUORVEL_MANUALS} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  set(CPACK_GENERATOR TGZ)
endif()
# ---- The fleet's textfile units and alert rules (quorvel-report's
# openmetrics textfile for node_exporter, and Prometheus rules for it).
# systemd looks for system units in <prefix>/lib/systemd/system for /usr and
# /usr/local alike. The units name quorvel-report by its installed path,
# which is known only when the install runs (cpack installs to /usr,
# `cmake --install` to the prefix it is given), so they are written then
# (install_units.cmake). Nothing is enabled: the user enables the
# timers. The rules file is for the Prometheus server, wherever it runs,
# and the Alertmanager example for the Alertmanager beside it.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(QUORVEL_FLEET_UNITS quorvel-textfile.service quorvel-textfile.timer
                          quorvel-textfile@.service quorvel-textfile@.timer
                          quorvel-textfile-retire@.service)
  install(CODE "set(QUORVEL_FOLDERS \"lib/systemd/system;${CMAKE_INSTALL_DATADIR}/quorvel\")
set(QUORVEL_OWN_FOLDERS \"${CMAKE_INSTALL_DATADIR}/quorvel\")
set(QUORVEL_RECORD \"${CMAKE_BINARY_DIR}/install_folders.txt\")
set(QUORVEL_BUILD_DIR \"${CMAKE_BINARY_DIR}\")")
  install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/record_folders.cmake)
  install(CODE "set(QUORVEL_UNIT_SOURCE \"${CMAKE_CURRENT_SOURCE_DIR}/packaging\")
set(QUORVEL_UNIT_STAGE \"${CMAKE_CURRENT_BINARY_DIR}/fleet-units\")
set(QUORVEL_UNITS \"${QUORVEL_FLEET_UNITS}\")
set(QUORVEL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")")
  install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_units.cmake)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/quorvel.rules.yml
                ${CMAKE_CURRENT_SOURCE_DIR}/packaging/quorvel.alertmanager.yml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/quorvel)
endif()
# ---- end of the fleet's block
include(CPack)

add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -P ${CMAKE_CURRENT_LIST_DIR}/uninstall.cmake
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Removing what install_manifest.txt lists")
