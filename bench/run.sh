#!/usr/bin/env bash
# The main job: installs what is missing, builds in Release and runs the
# benchmark on the default corpus. Extra arguments go to the benchmark.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/.ci/deps.sh"
vrk_install_deps

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$(nproc)" --target vrk-bench
"$build/bench/vrk-bench" "$@"
