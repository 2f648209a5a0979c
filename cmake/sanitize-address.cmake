# Initial cache (cmake -C) for the clang build with AddressSanitizer and
# UndefinedBehaviorSanitizer, the pointer-overflow check included; any report
# is fatal. It builds the unit tests and the fuzz targets; the shared library
# is not built in it (an instrumented .so cannot link with -z defs).
set(CMAKE_C_COMPILER clang CACHE STRING "")
set(CMAKE_CXX_COMPILER clang++ CACHE STRING "")
set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "")
set(vrk_sanitize "-fsanitize=address,undefined,pointer-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer")
set(CMAKE_C_FLAGS "${vrk_sanitize}" CACHE STRING "")
set(CMAKE_CXX_FLAGS "${vrk_sanitize}" CACHE STRING "")
set(CMAKE_EXE_LINKER_FLAGS "${vrk_sanitize}" CACHE STRING "")
set(VRK_TEBU_BUILD_BENCH OFF CACHE BOOL "")
set(VRK_TEBU_BUILD_FUZZ ON CACHE BOOL "")
