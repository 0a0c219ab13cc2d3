# Run by `cmake --install` (and by cpack's staging install): copies the
# systemd units named in QUORVEL_UNITS to <prefix>/lib/systemd/system, each
# naming quorvel, quorvel-report and quorvel-tidy where this install puts them, which is
# known only now (cpack installs below /usr whatever the build's prefix).
# The variables come from the install code in install.cmake.
#
# A unit names a program as a word of its own: "/usr/bin/quorvel" or
# "/usr/bin/quorvel-report" (or quorvel-tidy) after '=' or a blank, before a blank or the
# line's end.
file(MAKE_DIRECTORY "${QUORVEL_UNIT_STAGE}")
set(staged)
foreach(unit IN LISTS QUORVEL_UNITS)
  file(READ "${QUORVEL_UNIT_SOURCE}/${unit}" text)
  foreach(name quorvel quorvel-report quorvel-tidy)
    if(IS_ABSOLUTE "${QUORVEL_BINDIR}")
      set(program "${QUORVEL_BINDIR}/${name}")
    else()
      set(program "${CMAKE_INSTALL_PREFIX}/${QUORVEL_BINDIR}/${name}")
    endif()
    # In a unit file '%' starts a specifier and '$' a variable, and a blank
    # ends the word unless the word is quoted.
    string(REPLACE "%" "%%" program "${program}")
    string(REPLACE "$" "$$" program "${program}")
    if(program MATCHES "[ \t\"'\\]")
      string(REPLACE "\\" "\\\\" program "${program}")
      string(REPLACE "\"" "\\\"" program "${program}")
      set(program "\"${program}\"")
    endif()
    foreach(before "=" " ")
      foreach(after " " "\n")
        string(REPLACE "${before}/usr/bin/${name}${after}" "${before}${program}${after}" text
                       "${text}")
      endforeach()
    endforeach()
  endforeach()
  file(WRITE "${QUORVEL_UNIT_STAGE}/${unit}" "${text}")
  list(APPEND staged "${QUORVEL_UNIT_STAGE}/${unit}")
endforeach()
# file(INSTALL) puts DESTDIR in front and lists the files in
# install_manifest.txt, for the uninstall target, as install(FILES) does.
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES ${staged})
