#!/usr/bin/env bash
# The Windows DLL under wine against the Linux library, on this CPU: both
# built from this tree (one commit), each measured by its own build of
# vrk-lib-bench (bench/lib_bench.cpp) on the same bytes. In each round the
# two run at the same time on one core (the last one, or VRK_BENCH_CORE),
# starting their timing at the same moment, so that they take turns on it
# pass by pass and meet the same load: on a shared machine whose load moves
# from second to second, runs one after the other, or on two cores,
# scattered by a third or more, and each stretch's fastest pass (see
# lib_bench.cpp) leaves out the passes the other run interrupted. Wine runs the
# DLL's code natively, so the ratios compare the code the two compilers and
# ABIs make of the same sources: per block size (whole files, 64 KiB,
# 4 KiB), DLL over Linux for compression and decompression, the median of
# the rounds' ratios with their lowest and highest.
#
#   bash bench/windows.sh [ROUNDS] [file or folder]...
#
# ROUNDS defaults to 7. Without paths: ../shared/corpus when it exists,
# else the benchmark's generated corpus. Every timed pass runs each block
# once (see lib_bench.cpp), so no call meets the data of the call before.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/.ci/deps.sh"
vrk_install_deps g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev wine wine64

rounds=7
if [[ $# -gt 0 && $1 =~ ^[0-9]+$ ]]; then
  rounds=$1
  shift
fi
paths=("$@")
if [[ ${#paths[@]} -eq 0 && -d "$root/../shared/corpus" ]]; then
  paths=("$(cd "$root/../shared/corpus" && pwd)")
fi

linux="$root/build/release"
windows="$root/build/windows-bench"
jobs=$(nproc)
jobs=$((jobs < 8 ? jobs : 8))
cmake -S "$root" -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$linux" -j "$jobs" --target vrk-lib-bench
cmake -S "$root" -B "$windows" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  --toolchain "$root/cmake/mingw-w64-x86_64.cmake" -DVRK_TEBU_BUILD_TESTS=OFF \
  -DVRK_TEBU_BUILD_BENCH=ON -DVRK_TEBU_INSTALL=OFF >/dev/null
cmake --build "$windows" -j "$jobs" --target vrk-lib-bench

wine_run=(sh "$root/tests/windows/wine.sh" "$windows/wineprefix")
"${wine_run[@]}" --start >/dev/null 2>&1
trap '"${wine_run[@]}" --stop' EXIT
# The Windows program gets the same paths as Windows names them.
win_paths=()
for p in "${paths[@]}"; do
  win_paths+=("$(WINEPREFIX="$windows/wineprefix" WINEDEBUG=-all winepath -w "$(cd "$(dirname "$p")" && pwd)/$(basename "$p")")")
done

log="$windows/windows-bench.log"
: >"$log"
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
git -C "$root" diff --quiet HEAD 2>/dev/null || commit="$commit+changes"
cpu=$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')
core=${VRK_BENCH_CORE:-$(($(nproc) - 1))}
echo "commit $commit; $cpu; ${paths[*]:-generated corpus}; $rounds rounds, the two at once on core $core"
for ((r = 1; r <= rounds; r++)); do
  # Time enough for wine to start and both to read their input.
  start=$(($(date +%s) + 4))
  taskset -c "$core" "$linux/bench/vrk-lib-bench" --start-at "$start" "${paths[@]}" >"$log.linux" &
  lin_pid=$!
  (cd "$windows/bin" && taskset -c "$core" "${wine_run[@]}" ./vrk-lib-bench.exe --start-at "$start" "${win_paths[@]}" |
    tr -d '\r' >"$log.windows") &
  win_pid=$!
  wait "$lin_pid"
  wait "$win_pid"
  for side in linux windows; do sed "s/^/round $r $side /" "$log.$side" >>"$log"; done
  echo "round $r of $rounds done"
done
rm -f "$log.linux" "$log.windows"

/usr/bin/python3 - "$log" <<'PY'
import statistics, sys
runs = {}
prints = set()
for line in open(sys.argv[1]):
    f = line.split()
    r, side = int(f[1]), f[2]
    if f[3] == 'input':
        prints.add(f[-1])
        continue
    mode = f[3]
    runs.setdefault((mode, side), {})[r] = (float(f[f.index('compress') + 1]), float(f[f.index('decompress') + 1]))
if len(prints) != 1:
    sys.exit('the runs read different inputs: ' + ', '.join(sorted(prints)))
print('\n| blocks | compress DLL / .so | decompress DLL / .so | .so compress MB/s | .so decompress MB/s |')
print('|---|---:|---:|---:|---:|')
for mode in ('file', '64KiB', '4KiB'):
    lin, win = runs[(mode, 'linux')], runs[(mode, 'windows')]
    cells = []
    for op in (0, 1):
        ratios = [win[r][op] / lin[r][op] for r in lin]
        cells.append('%.3f (%.3f-%.3f)' % (statistics.median(ratios), min(ratios), max(ratios)))
    speeds = ['%.0f' % statistics.median(v[op] for v in lin.values()) for op in (0, 1)]
    print('| %s | %s | %s | %s | %s |' % ({'file': 'whole files'}.get(mode, mode), cells[0], cells[1], *speeds))
PY
