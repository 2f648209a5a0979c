# Cross-compiles for 64-bit ARM with Debian's g++-aarch64-linux-gnu
# and runs the tests under qemu-aarch64 (package qemu-user):
#
#   cmake -S . -B build/cross/aarch64-linux-gnu --toolchain cmake/aarch64-linux-gnu.cmake
set(VRK_TEBU_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VRK_TEBU_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
