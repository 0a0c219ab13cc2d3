# Run by `cmake --install` (and cpack's staging install): copies the
# textfile units to <prefix>/lib/systemd/system, with quorvel-report named
# where this install puts it. The variables come from install.cmake.
if(IS_ABSOLUTE "${QUORVEL_BINDIR}")
  set(program "${QUORVEL_BINDIR}/quorvel-report")
else()
  set(program "${CMAKE_INSTALL_PREFIX}/${QUORVEL_BINDIR}/quorvel-report")
endif()
# In a unit file '%' starts a specifier and '$' a variable, and a blank
# ends the word unless the word is quoted. Each unit names the program as
# one word of its own.
string(REPLACE "%" "%%" program "${program}")
string(REPLACE "$" "$$" program "${program}")
if(program MATCHES "[ \t\"'\\]")
  string(REPLACE "\\" "\\\\" program "${program}")
  string(REPLACE "\"" "\\\"" program "${program}")
  set(program "\"${program}\"")
endif()
file(MAKE_DIRECTORY "${QUORVEL_FLEET_STAGE}")
set(staged)
foreach(unit IN LISTS QUORVEL_FLEET_UNITS)
  file(READ "${QUORVEL_FLEET_SOURCE}/${unit}" text)
  string(REPLACE " /usr/bin/quorvel-report " " ${program} " text "${text}")
  string(REPLACE "=/usr/bin/quorvel-report " "=${program} " text "${text}")
  file(WRITE "${QUORVEL_FLEET_STAGE}/${unit}" "${text}")
  list(APPEND staged "${QUORVEL_FLEET_STAGE}/${unit}")
endforeach()
# file(INSTALL) puts DESTDIR in front and lists the files in
# install_manifest.txt, for the uninstall target.
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES ${staged})
