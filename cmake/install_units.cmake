# Run by `cmake --install` (and by cpack's staging install): copies the
# systemd units to <prefix>/lib/systemd/system, with the service's
# ExecStart naming the program where this install puts it. The variables
# come from the install code in install.cmake.
if(IS_ABSOLUTE "${QUORVEL_BINDIR}")
  set(program "${QUORVEL_BINDIR}/quorvel")
else()
  set(program "${CMAKE_INSTALL_PREFIX}/${QUORVEL_BINDIR}/quorvel")
endif()
# In a unit file '%' starts a specifier, and a blank ends the word unless
# the word is quoted.
string(REPLACE "%" "%%" program "${program}")
if(program MATCHES "[ \t\"\\]")
  string(REPLACE "\\" "\\\\" program "${program}")
  string(REPLACE "\"" "\\\"" program "${program}")
  set(program "\"${program}\"")
endif()
file(MAKE_DIRECTORY "${QUORVEL_UNIT_STAGE}")
set(staged)
foreach(unit IN LISTS QUORVEL_UNITS)
  file(READ "${QUORVEL_UNIT_SOURCE}/${unit}" text)
  string(REPLACE "\nExecStart=/usr/bin/quorvel\n" "\nExecStart=${program}\n" text "${text}")
  file(WRITE "${QUORVEL_UNIT_STAGE}/${unit}" "${text}")
  list(APPEND staged "${QUORVEL_UNIT_STAGE}/${unit}")
endforeach()
# file(INSTALL) puts DESTDIR in front and lists the files in
# install_manifest.txt, for the uninstall target, as install(FILES) does.
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES ${staged})
