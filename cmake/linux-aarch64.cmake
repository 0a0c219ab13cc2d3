# Linux on 64-bit ARM (arm64: Raspberry Pi OS 64-bit, ARM servers and
# laptops), built here with Debian's g++-aarch64-linux-gnu and run under
# qemu-aarch64:
#
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/linux-aarch64.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QUORVEL_TRIPLE aarch64-linux-gnu)
set(QUORVEL_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
