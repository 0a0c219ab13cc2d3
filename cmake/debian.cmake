# Debian's names and flags for the system being built for.
#
# QUORVEL_DEB_ARCH: the Debian architecture of the target (amd64, arm64,
# armhf), for the package's name and control file.
#
# QUORVEL_DEBIAN_FLAGS=ON builds everything with the flags that Debian's own
# packages are built with, hardening included (fortify, the stack protector,
# full RELRO with bind-now; PIE is the compilers' default), as dpkg-buildflags
# gives them for that architecture.
set(QUORVEL_DEB_ARCH "")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(QUORVEL_DEB_ARCH amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(QUORVEL_DEB_ARCH arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(QUORVEL_DEB_ARCH armhf)
endif()

option(QUORVEL_DEBIAN_FLAGS "Build with Debian's hardening flags, from dpkg-buildflags" OFF)
if(QUORVEL_DEBIAN_FLAGS)
  if(NOT QUORVEL_DEB_ARCH)
    message(FATAL_ERROR "QUORVEL_DEBIAN_FLAGS: no Debian architecture for ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  function(quorvel_debian_flags kind result)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              DEB_HOST_ARCH=${QUORVEL_DEB_ARCH} dpkg-buildflags --get ${kind}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    set(${result} ${flags} PARENT_SCOPE)
  endfunction()
  quorvel_debian_flags(CPPFLAGS preprocessor)
  quorvel_debian_flags(CXXFLAGS compiler)
  quorvel_debian_flags(LDFLAGS linker)
  add_compile_options(${preprocessor} ${compiler})
  add_link_options(${linker})
  message(STATUS "Debian's flags for ${QUORVEL_DEB_ARCH}: ${preprocessor} ${compiler} ${linker}")
endif()
