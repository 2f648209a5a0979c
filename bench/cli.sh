#!/usr/bin/env bash
# The command-line comparison: vrk-tebu against lz4 -1, zstd -1 and gzip -1
# as programs, on one input of at least 256 MiB read from the page cache,
# compressing and decompressing, to /dev/null and to a file, on one thread
# and on all of them; with the library's own single-call speed on the same
# bytes, and each run's peak resident size from /usr/bin/time; then many
# small files with --rm against gzip -1 and zstd -1 --rm, and a sparse file
# restored.
#
#     bash bench/cli.sh [ROUNDS]     (default 3; each figure is the median)
#
# The input is a tar (fixed order, owners and times) of the benchmark's
# generated corpus, ../shared/corpus when present and /usr/share/doc,
# repeated until it reaches 256 MiB. The generated part is the same on every
# machine; the other two are what the machine has, so the script prints the
# input's size and SHA-256 for the record. Speeds are MB/s of uncompressed
# data (10^6 bytes per second). The machine is shared: read the ratios
# between rows of one run, not the absolute figures.
#
# Many files: 2000 files of 4 KB (windows of the generated prose, new ones
# for every pass), compressed with --rm and decompressed with --rm, the
# programs taking turns in each round; the median of the rounds (at least
# 5) and each program's time over vrk-tebu's. With VRK_TEBU_BASELINE set to
# another build of the tool, it takes its turns too, so that two builds are
# compared under the same load.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/.ci/deps.sh"
vrk_install_deps "${vrk_cli_packages[@]}"
rounds=${1:-3}

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))" --target vrk-tebu-cli vrk-bench-cli >/dev/null
tool="$build/programs/vrk-tebu"
helper="$build/bench/vrk-bench-cli"
work="$build/bench-cli"
mkdir -p "$work"
input="$work/input.tar"
cores=$(nproc)

if [ ! -s "$input" ]; then
  rm -rf "$work/tree"
  mkdir -p "$work/tree/generated"
  "$helper" corpus "$work/tree/generated" $((8 << 20))
  parts=(-C "$work/tree" generated)
  [ -d "$root/../shared/corpus" ] && parts+=(-C "$root/../shared" corpus)
  [ -d /usr/share/doc ] && parts+=(-C /usr/share doc)
  tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -cf "$work/one.tar" "${parts[@]}" 2>/dev/null
  : > "$input"
  while [ "$(stat -c %s "$input")" -lt $((256 << 20)) ]; do cat "$work/one.tar" >> "$input"; done
  rm -rf "$work/tree" "$work/one.tar"
fi
size=$(stat -c %s "$input")
cat "$input" > /dev/null
echo "input: $input, $size bytes, sha256 $(sha256sum "$input" | cut -c1-16)..."
echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
echo "rounds: $rounds (median)"

# Runs a command line `rounds` times; prints "seconds peak_kib" of the median run.
measure() {
  local cmd=$1 i start end
  for ((i = 0; i < rounds; i++)); do
    start=$EPOCHREALTIME
    /usr/bin/time -f %M -o "$work/rss" bash -c "$cmd"
    end=$EPOCHREALTIME
    echo "$start $end $(tail -n 1 "$work/rss")"
  done | awk '{ print $2 - $1, $3 }' | sort -g | sed -n "$(( (rounds + 1) / 2 ))p"
}
mbs() { awk -v n="$size" -v t="$1" 'BEGIN { printf "%.0f", n / t / 1e6 }'; }

printf '\n%-22s %-10s %8s %10s %10s %10s %10s %9s %9s\n' program threads ratio "c>null" "c>file" "d>null" "d>file" "c RSS" "d RSS"
row() {
  local name=$1 threads=$2 compress=$3 decompress=$4 ext=$5
  local packed="$work/packed.$ext"
  bash -c "$compress < '$input' > '$packed'"
  local psize
  psize=$(stat -c %s "$packed")
  cmp <(bash -c "$decompress < '$packed'") "$input" || { echo "FAIL: $name does not round-trip" >&2; exit 1; }
  cat "$packed" > /dev/null
  read -r cn rc < <(measure "$compress < '$input' > /dev/null")
  read -r cf _ < <(measure "rm -f '$work/out.$ext'; $compress < '$input' > '$work/out.$ext'")
  read -r dn rd < <(measure "$decompress < '$packed' > /dev/null")
  read -r df _ < <(measure "rm -f '$work/out'; $decompress < '$packed' > '$work/out'")
  printf '%-22s %-10s %8s %10s %10s %10s %10s %6d MiB %6d MiB\n' "$name" "$threads" \
    "$(awk -v a="$size" -v b="$psize" 'BEGIN { printf "%.3f", a / b }')" \
    "$(mbs "$cn")" "$(mbs "$cf")" "$(mbs "$dn")" "$(mbs "$df")" $((rc / 1024)) $((rd / 1024))
  rm -f "$packed" "$work/out" "$work/out.$ext"
}

# Every program reads stdin and writes stdout here, so that all take the same
# I/O path; the tool's own file handling is timed after the table.
row "vrk-tebu" 1 "'$tool' -T1 -c" "'$tool' -d -T1 -c" vrk
row "vrk-tebu -T0" "$cores" "'$tool' -T0 -c" "'$tool' -d -T0 -c" vrk
row "lz4 -1" 1 "lz4 -1 -c" "lz4 -d -c" lz4
row "zstd -1" 1 "zstd -1 -T1 -c -q" "zstd -d -c -q" zst
row "zstd -1 -T0" "$cores" "zstd -1 -T0 -c -q" "zstd -d -c -q" zst
row "gzip -1" 1 "gzip -1 -c" "gzip -d -c" gz

echo
for t in 1 0; do
  read -r s _ < <(measure "'$tool' -q -f -T$t -o '$work/own.vrk' '$input'")
  echo "vrk-tebu -T$t -o FILE (unnamed file linked in place, no fsync): compress $(mbs "$s") MB/s"
  rm -f "$work/own.vrk"
done
# A frame without checksums, decompressed on one worker: held against the
# library's own 64 KiB block calls below.
"$tool" -q -T0 --no-check -c < "$input" > "$work/nocheck.vrk"
read -r nc _ < <(measure "'$tool' -d -T1 -c < '$work/nocheck.vrk' > /dev/null")
rm -f "$work/nocheck.vrk"
read -r lib_c lib_d blk_c blk_d xxh3 < <("$helper" speed "$input" "$((rounds < 3 ? 3 : rounds))")
echo "vrk-tebu -d -T1 of a frame written with --no-check: decompress $(mbs "$nc") MB/s"
echo "library, one vrk_compress / vrk_decompress call on the whole input: compress $lib_c MB/s, decompress $lib_d MB/s"
echo "library, a call per 64 KiB block: compress $blk_c MB/s, decompress $blk_d MB/s; XXH3 over the input: $xxh3 MB/s"
echo "(c>null: compress to /dev/null; d>file: decompress to a file; speeds in MB/s of uncompressed data)"

# Many small files. Each entry: name, compress command, decompress command,
# suffix of the compressed files.
many=2000
many_rounds=$((rounds < 5 ? 5 : rounds))
many_name=("vrk-tebu" "gzip -1" "zstd -1")
many_c=("'$tool' -q --rm" "gzip -1" "zstd -q -1 --rm")
many_d=("'$tool' -q -d --rm" "gzip -d" "zstd -q -d --rm")
many_ext=(vrk gz zst)
if [ -n "${VRK_TEBU_BASELINE:-}" ]; then
  many_name+=("baseline")
  many_c+=("'$VRK_TEBU_BASELINE' -q --rm")
  many_d+=("'$VRK_TEBU_BASELINE' -q -d --rm")
  many_ext+=(vrk)
fi
dir="$work/many"
for ((r = 0; r < many_rounds; r++)); do
  for i in "${!many_name[@]}"; do
    rm -rf "$dir"
    mkdir -p "$dir"
    "$helper" files "$dir" "$many" 4096 $((r * 16 + i))
    sync -f "$dir"
    start=$EPOCHREALTIME
    bash -c "${many_c[$i]} '$dir'/f*"
    mid=$EPOCHREALTIME
    # Every program starts each direction from files on disk, as files
    # that have sat there for half a minute are: removing a file whose
    # blocks are allocated costs more (a discard, on some mounts) than
    # removing one that never left the page cache.
    sync -f "$dir"
    mid2=$EPOCHREALTIME
    bash -c "${many_d[$i]} '$dir'/f*.${many_ext[$i]}"
    end=$EPOCHREALTIME
    left=$(find "$dir" -type f | wc -l)
    [ "$left" -eq "$many" ] || { echo "FAIL: ${many_name[$i]} left $left files" >&2; exit 1; }
    echo "$i $(awk -v a="$start" -v b="$mid" -v m="$mid2" -v c="$end" 'BEGIN { print b - a, c - m }')"
  done
done > "$work/many.times"
rm -rf "$dir"
median_of() {  # program index, column (2 compress, 3 decompress)
  awk -v i="$1" -v c="$2" '$1 == i { print $c }' "$work/many.times" | sort -g |
    awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
echo
echo "many files: $many files of 4 KB, --rm both ways, median of $many_rounds alternating rounds"
vc=$(median_of 0 2)
vd=$(median_of 0 3)
for i in "${!many_name[@]}"; do
  c=$(median_of "$i" 2)
  d=$(median_of "$i" 3)
  printf '  %-10s compress %6.3f s (vrk-tebu / it: %.2fx)   decompress %6.3f s (vrk-tebu / it: %.2fx)\n' \
    "${many_name[$i]}" "$c" "$(awk -v a="$vc" -v b="$c" 'BEGIN { print a / b }')" \
    "$d" "$(awk -v a="$vd" -v b="$d" 'BEGIN { print a / b }')"
done

# A sparse file: 1 GiB holding 3 bytes, compressed and restored; the space
# the restored file takes, beside zstd's (sparse by default for files) and
# gzip's (which writes every zero).
sparse="$work/sparse"
rm -f "$sparse"*
truncate -s 1G "$sparse"
printf 'abc' | dd of="$sparse" bs=1 seek=$((500 << 20)) conv=notrunc status=none
echo
echo "sparse: a 1 GiB file holding 3 bytes ($(( $(stat -c '%b * %B' "$sparse") / 1024 )) KiB allocated), restored:"
for prog in vrk-tebu zstd gzip; do
  case $prog in
    vrk-tebu) "$tool" -q -c "$sparse" > "$sparse.x"; start=$EPOCHREALTIME; "$tool" -q -d -o "$sparse.out" "$sparse.x" ;;
    zstd) zstd -q -1 -c "$sparse" > "$sparse.x"; start=$EPOCHREALTIME; zstd -q -d -o "$sparse.out" "$sparse.x" ;;
    gzip) gzip -1 -c "$sparse" > "$sparse.x"; start=$EPOCHREALTIME; gzip -d -c "$sparse.x" > "$sparse.out" ;;
  esac
  end=$EPOCHREALTIME
  cmp -s "$sparse" "$sparse.out" || { echo "FAIL: $prog does not restore the sparse file" >&2; exit 1; }
  printf '  %-8s %8d KiB allocated, %.2f s\n' "$prog" $(( $(stat -c '%b * %B' "$sparse.out") / 1024 )) \
    "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')"
  rm -f "$sparse.x" "$sparse.out"
done
rm -f "$sparse"
