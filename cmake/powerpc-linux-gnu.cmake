# Cross-compiles for 32-bit PowerPC (big-endian) with Debian's g++-powerpc-linux-gnu
# and runs the tests under qemu-ppc (package qemu-user):
#
#   cmake -S . -B build/cross/powerpc-linux-gnu --toolchain cmake/powerpc-linux-gnu.cmake
set(VRK_TEBU_CROSS_TRIPLE powerpc-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR powerpc)
set(VRK_TEBU_QEMU qemu-ppc)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
