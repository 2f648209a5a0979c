#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds in Release and runs
# every test through CTest, then cross-builds the Windows DLL with mingw-w64
# and runs its tests (export and import tables, programs under wine). Exits
# non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/.ci/deps.sh"
vrk_install_deps

build="$root/build/release"
jobs=$(nproc)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

win_build="$root/build/windows"
cmake -S "$root" -B "$win_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  --toolchain "$root/cmake/mingw-w64-x86_64.cmake" -DVRK_TEBU_BUILD_BENCH=OFF
cmake --build "$win_build" -j "$jobs"
ctest --test-dir "$win_build" --output-on-failure -j "$jobs"
