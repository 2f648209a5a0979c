# Cross-compiles for 32-bit x86 with Debian's g++-i686-linux-gnu
# and runs the tests under qemu-i386 (package qemu-user):
#
#   cmake -S . -B build/cross/i686-linux-gnu --toolchain cmake/i686-linux-gnu.cmake
set(VRK_TEBU_CROSS_TRIPLE i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VRK_TEBU_QEMU qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
