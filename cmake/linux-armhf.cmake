# Linux on 32-bit ARM with hardware floating point (armhf: Raspberry Pi OS
# 32-bit), built here with Debian's g++-arm-linux-gnueabihf and run under
# qemu-arm:
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/linux-armhf.cmake
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(QUORVEL_TRIPLE arm-linux-gnueabihf)
set(QUORVEL_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
