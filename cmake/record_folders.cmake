# Run by `cmake --install` before anything is copied: notes which of the
# install's folders do not exist yet, so that the uninstall target can take
# away exactly the folders that the install made, once they are empty, and
# leave those that were there before. QUORVEL_FOLDERS (relative to the
# prefix, or absolute), QUORVEL_OWN_FOLDERS (the project's own, always
# removed once empty), QUORVEL_RECORD and QUORVEL_BUILD_DIR are set by the
# install code. Paths are noted without DESTDIR, as install_manifest.txt
# notes the files; the uninstall puts DESTDIR in front of both.
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix MATCHES ";")
  # CMake splits its lists at ';', so such a path cannot be noted safely.
  message(WARNING "${prefix}: a ';' in the prefix; the uninstall target will leave its folders")
  return()
endif()
if("$ENV{DESTDIR}${prefix}" MATCHES "^${QUORVEL_BUILD_DIR}/_CPack_Packages/")
  return()  # cpack's own staging install, not the user's
endif()
set(lines)
if(EXISTS "${QUORVEL_RECORD}")
  file(STRINGS "${QUORVEL_RECORD}" lines)
endif()
foreach(folder IN LISTS QUORVEL_FOLDERS QUORVEL_OWN_FOLDERS)
  if(IS_ABSOLUTE "${folder}")
    set(path "${folder}")
  else()
    set(path "${prefix}/${folder}")
  endif()
  list(FIND QUORVEL_OWN_FOLDERS "${folder}" own)
  if(NOT own EQUAL -1)
    list(APPEND lines "${path}")
  endif()
  # Every missing folder on the way up, the prefix itself included.
  while(NOT EXISTS "$ENV{DESTDIR}${path}" AND NOT path STREQUAL "/" AND NOT path STREQUAL "")
    list(APPEND lines "${path}")
    get_filename_component(path "${path}" DIRECTORY)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES lines)
list(JOIN lines "\n" text)
file(WRITE "${QUORVEL_RECORD}" "${text}\n")
