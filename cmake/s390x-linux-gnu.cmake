# Cross-compiles for IBM Z (64-bit, big-endian) with Debian's g++-s390x-linux-gnu
# and runs the tests under qemu-s390x (package qemu-user):
#
#   cmake -S . -B build/cross/s390x-linux-gnu --toolchain cmake/s390x-linux-gnu.cmake
set(VRK_TEBU_CROSS_TRIPLE s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(VRK_TEBU_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
