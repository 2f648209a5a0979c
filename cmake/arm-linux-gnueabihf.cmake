# Cross-compiles for 32-bit ARM (ARMv7, hard float) with Debian's g++-arm-linux-gnueabihf
# and runs the tests under qemu-arm (package qemu-user):
#
#   cmake -S . -B build/cross/arm-linux-gnueabihf --toolchain cmake/arm-linux-gnueabihf.cmake
set(VRK_TEBU_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VRK_TEBU_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
