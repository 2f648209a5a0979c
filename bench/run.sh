#!/usr/bin/env bash
# The main job: installs what is missing, builds in Release and runs the
# benchmark on the default corpus (the generated one, plus ../shared/corpus
# when it exists). Extra arguments go to the benchmark. The CSV and the chart
# (SVG and PNG, drawn with gnuplot) land in the build folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/.ci/deps.sh"
vrk_install_deps

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$(nproc)" --target vrk-bench
"$build/bench/vrk-bench" --out "$build" "$@"
