# `cmake --build build --target uninstall` removes every file that the last
# `cmake --install build` listed in install_manifest.txt, then the folders
# that install_folders.txt says the install made, deepest first, each only
# once it is empty: folders that were there before the install stay. Both
# lists are kept without DESTDIR, which is put in front here as at install.
set(manifest "${CMAKE_CURRENT_BINARY_DIR}/install_manifest.txt")
if(NOT EXISTS "${manifest}")
  message(FATAL_ERROR "${manifest}: not found; nothing was installed from this build")
endif()
file(STRINGS "${manifest}" installed)
foreach(listed IN LISTS installed)
  set(file "$ENV{DESTDIR}${listed}")
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    message(STATUS "Removing ${file}")
    file(REMOVE "${file}")
    if(EXISTS "${file}" OR IS_SYMLINK "${file}")
      message(FATAL_ERROR "${file}: could not be removed")
    endif()
  endif()
endforeach()

set(record "${CMAKE_CURRENT_BINARY_DIR}/install_folders.txt")
if(EXISTS "${record}")
  file(STRINGS "${record}" folders)
  # Deepest first: a longer path never holds a shorter one.
  set(by_depth)
  foreach(folder IN LISTS folders)
    string(LENGTH "${folder}" length)
    math(EXPR key "100000 - ${length}")
    list(APPEND by_depth "${key}|${folder}")
  endforeach()
  list(SORT by_depth)
  foreach(entry IN LISTS by_depth)
    string(REGEX REPLACE "^[0-9]+\\|" "" folder "${entry}")
    set(folder "$ENV{DESTDIR}${folder}")
    # rmdir takes a folder away only when it is empty, and reads its name
    # as a name, never as a pattern.
    if(IS_DIRECTORY "${folder}" AND NOT IS_SYMLINK "${folder}")
      execute_process(COMMAND rmdir "${folder}" RESULT_VARIABLE kept ERROR_QUIET)
      if(kept EQUAL 0)
        message(STATUS "Removed ${folder}/")
      endif()
    endif()
  endforeach()
  file(REMOVE "${record}")
endif()
