#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds in Release, runs
# every test through CTest, then builds and checks the Debian packages,
# installs them with dpkg and purges them again, and last cross-builds the
# Windows DLL with mingw-w64 and runs its tests (export and import tables,
# programs under wine). Exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/.ci/deps.sh"
vrk_install_deps

build="$root/build/release"
jobs=$(nproc)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

# Package stage: the Debian packages are built, checked, installed with dpkg,
# used by the consumers and purged again.
bash "$root/tests/packaging/deb.sh" "$root/build/package"

# Windows stage: the DLL cross-built with mingw-w64, its export and import
# tables checked, its test programs run under wine.
win_build="$root/build/windows"
cmake -S "$root" -B "$win_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  --toolchain "$root/cmake/mingw-w64-x86_64.cmake" -DVRK_TEBU_BUILD_BENCH=OFF
cmake --build "$win_build" -j "$jobs"
ctest --test-dir "$win_build" --output-on-failure -j "$jobs"
