#!/usr/bin/env bash
# The tool's throughput targets in alternating rounds, against another build
# of the tool (VRK_TEBU_BASELINE, e.g. 1.0.0's) and the library's own block
# calls: every command once per round, each figure the median over the
# rounds of the ratio within a round, so that load that comes and goes hits
# both sides of a ratio alike.
#
#     VRK_TEBU_BASELINE=path/to/vrk-tebu bash bench/cli_targets.sh [ROUNDS]
#
# Build the baseline in a tree of its own (git archive REV, then cmake): a
# tool copied out of a build directory still loads that directory's frame
# and codec libraries through its RUNPATH, so after the next build there it
# is no longer the baseline.
#
# Runs on bench/cli.sh's input (made by a first run of it), stdin to
# /dev/null: -T1 and -T8 against the baseline (with an A/A pair of the
# baseline for the noise), -T1 decompression of frames with and without
# checksums against vrk_decompress per 64 KiB block (vrk-bench-cli speed),
# and on 8 cores -T0 against -T1 (also for the frame without checksums)
# and lz4 -1: the first 8 the script may run
# on (so `taskset -c 7-14 bash bench/cli_targets.sh` keeps to 7-14), or
# VRK_BENCH_CORES (a taskset list).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-9}
base=${VRK_TEBU_BASELINE:?set VRK_TEBU_BASELINE to another build of the tool}
build="$root/build/release"
cmake --build "$build" --target vrk-tebu-cli vrk-bench-cli >/dev/null
N="$build/programs/vrk-tebu" H="$build/bench/vrk-bench-cli" work="$build/bench-cli"
input="$work/input.tar"
cores=${VRK_BENCH_CORES:-$(/usr/bin/python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:8])))')}
[ -s "$input" ] || { echo "no $input: run bench/cli.sh once first" >&2; exit 1; }
"$N" -q -c < "$input" > "$work/targets.vrk"
"$N" -q --no-check -c < "$input" > "$work/targets-nocheck.vrk"
P="$work/targets.vrk" K="$work/targets-nocheck.vrk"
names=(c1o c1n d1o d1n d1o2 k1o k1n c8o c8n d8o d8n nc1 ck1 s_d1 s_d0 s_c1 s_c0 s_lz4 s_n1 s_n0)
cmds=(
  "'$base' -T1 -c < '$input'" "'$N' -T1 -c < '$input'"
  "'$base' -d -T1 -c < '$P'" "'$N' -d -T1 -c < '$P'" "'$base' -d -T1 -c < '$P'"
  "'$base' -d -T1 --no-check -c < '$P'" "'$N' -d -T1 --no-check -c < '$P'"
  "'$base' -T8 -c < '$input'" "'$N' -T8 -c < '$input'"
  "'$base' -d -T8 -c < '$P'" "'$N' -d -T8 -c < '$P'"
  "'$N' -d -T1 -c < '$K'" "'$N' -d -T1 -c < '$P'"
  "taskset -c $cores '$N' -d -T1 -c < '$P'" "taskset -c $cores '$N' -d -T0 -c < '$P'"
  "taskset -c $cores '$N' -T1 -c < '$input'" "taskset -c $cores '$N' -T0 -c < '$input'"
  "taskset -c $cores lz4 -1 -c < '$input'"
  "taskset -c $cores '$N' -d -T1 -c < '$K'" "taskset -c $cores '$N' -d -T0 -c < '$K'")
times="$work/targets.times"
: > "$times"
# Odd rounds run the commands in reverse order: a command's place in a round
# moves its time by a few per cent (the same binary on both sides of a pair
# measured 0.94x to 0.99x run after run, always in one direction).
order=("${!cmds[@]}")
reversed=()
for ((i = ${#cmds[@]} - 1; i >= 0; i--)); do reversed+=("$i"); done
for ((r = 0; r < rounds; r++)); do
  line=""
  if ((r % 2)); then idx=("${reversed[@]}"); else idx=("${order[@]}"); fi
  for i in "${idx[@]}"; do
    s=$EPOCHREALTIME
    bash -c "${cmds[$i]} > /dev/null"
    e=$EPOCHREALTIME
    line="$line ${names[$i]}=$(awk -v a="$s" -v b="$e" 'BEGIN { print b - a }')"
  done
  read -r _ lib_d _ blk_d xxh3 < <("$H" speed "$input" 1)
  echo "$line blk_d=$blk_d lib_d=$lib_d xxh3=$xxh3 load=$(cut -d' ' -f1 /proc/loadavg)" >> "$times"
done
rm -f "$P" "$K"
echo "input: $input, $(stat -c %s "$input") bytes; 8-core figures on cores $cores; machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
/usr/bin/python3 - "$times" "$(stat -c %s "$input")" <<'PY'
import statistics as st, sys
size = int(sys.argv[2])
rows = [{k: float(v) for k, v in (kv.split("=") for kv in line.split())} for line in open(sys.argv[1])]
med = lambda f: st.median(f(r) for r in rows)
mbs = lambda k: med(lambda r: size / r[k] / 1e6)
print(f"rounds: {len(rows)}, load average {min(r['load'] for r in rows):.0f} to {max(r['load'] for r in rows):.0f}")
print("against the baseline (speed ratio):")
print(f"  -T1 compress {med(lambda r: r['c1o'] / r['c1n']):.3f}, decompress {med(lambda r: r['d1o'] / r['d1n']):.3f}, "
      f"decompress --no-check {med(lambda r: r['k1o'] / r['k1n']):.3f}")
print(f"  -T8 compress {med(lambda r: r['c8o'] / r['c8n']):.3f}, decompress {med(lambda r: r['d8o'] / r['d8n']):.3f}")
print(f"  A/A, the baseline's -T1 decompress against itself: {med(lambda r: r['d1o'] / r['d1o2']):.3f}")
print(f"-T1 decompress against vrk_decompress per 64 KiB block ({med(lambda r: r['blk_d']):.0f} MB/s; "
      f"XXH3 {med(lambda r: r['xxh3']):.0f} MB/s):")
print(f"  frame without checksums {med(lambda r: size / r['nc1'] / 1e6 / r['blk_d']):.3f} ({mbs('nc1'):.0f} MB/s), "
      f"with checksums {med(lambda r: size / r['ck1'] / 1e6 / r['blk_d']):.3f} ({mbs('ck1'):.0f} MB/s)")
print(f"8 cores: -T0 over -T1 decompress {med(lambda r: r['s_d1'] / r['s_d0']):.2f}x, compress "
      f"{med(lambda r: r['s_c1'] / r['s_c0']):.2f}x; -T0 compress over lz4 -1 {med(lambda r: r['s_lz4'] / r['s_c0']):.2f}x")
print(f"  decompress a frame without checksums: -T0 over -T1 {med(lambda r: r['s_n1'] / r['s_n0']):.2f}x")
PY
