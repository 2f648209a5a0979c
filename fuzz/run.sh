#!/usr/bin/env bash
# Builds the four fuzz targets (clang, libFuzzer, ASan+UBSan): the codec's
# decoder and encoder, the frame decoder and the frame library's push
# decoder, and runs them side by side,
# each for SECONDS (default 90). Exits non-zero when any reports a finding: a sanitizer error, a harness mismatch, a crash, a hang
# (10 s per input) or more than 2 GiB of memory.
#
#   bash fuzz/run.sh [SECONDS] [extra libFuzzer flags...]
#   bash fuzz/run.sh 3600            # an hour per target
#   bash fuzz/run.sh 86400 -fork=4   # a day, four processes per target
#
# The corpus grows in build/sanitize/fuzz/corpus/<half> and is kept from run
# to run; the generated seeds are in build/sanitize/fuzz/seeds/<half>. A
# finding is saved as build/sanitize/fuzz/findings/<half>-crash-* (or
# -leak-, -timeout-, -oom-); rerun it with the target and that file alone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-90}
shift || true
source "$root/.ci/deps.sh"
vrk_install_deps "${vrk_fuzz_packages[@]}"

build="$root/build/sanitize"
cmake -S "$root" -B "$build" -G Ninja -C "$root/cmake/sanitize-address.cmake" >/dev/null
cmake --build "$build" -j 8 --target vrk-tebu-fuzz-decompress vrk-tebu-fuzz-compress vrk-tebu-fuzz-frame \
  vrk-tebu-fuzz-frame-push vrk-tebu-fuzz-corpus

out="$build/fuzz"
mkdir -p "$out/findings"
pids=()
halves="decompress compress frame frame-push"
for half in $halves; do
  mkdir -p "$out/corpus/$half"
  # Room for references that reach across the whole 8 KiB window, and not
  # much more: longer inputs only slow the runs down.
  "$out/vrk-tebu-fuzz-$half" -max_len=12000 -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$out/findings/$half-" "$@" \
    "$out/corpus/$half" "$out/seeds/$half" >"$out/$half.log" 2>&1 &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
for half in $halves; do
  # The last status line, "#N ..." (or "#N: ..." with -fork), counts the runs.
  runs=$(sed -n 's/^#\([0-9][0-9]*\).*/\1/p' "$out/$half.log" | tail -1)
  echo "fuzz $half: ${runs:-?} executions in ${seconds} s; log $out/$half.log"
done
if [ "$status" -ne 0 ]; then
  echo "fuzzing found a problem; see the logs above and $out/findings" >&2
  tail -n 40 "$out"/*.log >&2
fi
exit "$status"
