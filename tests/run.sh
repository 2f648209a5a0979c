#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds in Release, runs
# every test through CTest, then builds and checks the Debian packages,
# installs them with dpkg and purges them again. Exits non-zero on any
# failure.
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
