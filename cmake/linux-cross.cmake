# Shared part of the Linux cross toolchains (linux-aarch64.cmake and
# linux-armhf.cmake): Debian's cross compiler for QUORVEL_TRIPLE, libraries
# and headers from the target's own prefix only, and qemu-user as the
# emulator, called explicitly, that runs the target's programs on this one.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${QUORVEL_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QUORVEL_TRIPLE}-g++)

# The target's prefix (Debian's cross libraries), beside any given on the
# command line (the GoogleTest built for the target, say).
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${QUORVEL_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L: where the emulator finds the target's dynamic loader and libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVEL_QEMU} -L /usr/${QUORVEL_TRIPLE})
