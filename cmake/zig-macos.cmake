# Cross-compiles for macOS with zig, which carries Apple's SDK headers and
# libSystem stubs, and builds libc++ for the target itself.
#
#   cmake -S . -B build-macos-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/zig-macos.cmake \
#         -DQUORVEL_MACOS_ARCH=aarch64 -DQUORVEL_ZIG=/path/to/zig
#
# QUORVEL_MACOS_ARCH is aarch64 (Apple silicon) or x86_64 (Intel); zig is
# taken from PATH when QUORVEL_ZIG is not given.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 20.0)  # macOS 11, the oldest that zig's SDK serves

# try_compile() reads this file again in projects of its own; these two
# settings must reach them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVEL_MACOS_ARCH QUORVEL_ZIG)

if(NOT QUORVEL_MACOS_ARCH)
  set(QUORVEL_MACOS_ARCH aarch64)
endif()
if(NOT QUORVEL_MACOS_ARCH MATCHES "^(aarch64|x86_64)$")
  message(FATAL_ERROR "QUORVEL_MACOS_ARCH must be aarch64 or x86_64, not ${QUORVEL_MACOS_ARCH}")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${QUORVEL_MACOS_ARCH})
# The checks that CMake compiles and links while it configures use the
# Release flags too, so zig builds its libc++ once per target, not twice.
set(CMAKE_TRY_COMPILE_CONFIGURATION Release)
if(NOT QUORVEL_ZIG)
  find_program(QUORVEL_ZIG zig REQUIRED)
endif()

# C too, for GoogleTest's project, which asks for both languages.
set(CMAKE_C_COMPILER ${QUORVEL_ZIG} cc -target ${QUORVEL_MACOS_ARCH}-macos)
set(CMAKE_CXX_COMPILER ${QUORVEL_ZIG} c++ -target ${QUORVEL_MACOS_ARCH}-macos)
# zig's own archiver and index, in place of the host's.
foreach(language C CXX)
  set(CMAKE_${language}_ARCHIVE_CREATE "${QUORVEL_ZIG} ar qc <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${language}_ARCHIVE_APPEND "${QUORVEL_ZIG} ar q <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${language}_ARCHIVE_FINISH "${QUORVEL_ZIG} ranlib <TARGET>")
endforeach()

# No SDK path from xcrun (there is none here); zig brings its own.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "" FORCE)

# Libraries, headers and packages come from the target's prefix only (the
# GoogleTest built for it, say), never from the host's /usr.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CMake's ABI probe passes -Wl,-v, which zig's linker refuses, so the probe
# fails quietly and leaves the pointer size unknown. Both targets are 64-bit.
set(CMAKE_SIZEOF_VOID_P 8)
