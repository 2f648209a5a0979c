# Cross-compiles for 32-bit x86 with Debian's g++-i686-linux-gnu.
#
#   cmake -S . -B build/cross/i686-linux-gnu --toolchain cmake/i686-linux-gnu.cmake
#
# The tests run on the build machine's own CPU, whose kernel runs 32-bit x86
# programs, through the target's dynamic loader from its root; not under
# qemu-i386, which (Debian 12's 7.2) spins forever in glibc's pthread_create
# on the first thread a program starts.
set(VRK_TEBU_CROSS_TRIPLE i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR
    /usr/${VRK_TEBU_CROSS_TRIPLE}/lib/ld-linux.so.2;--library-path;/usr/${VRK_TEBU_CROSS_TRIPLE}/lib)
