#!/usr/bin/env bash
# Runs each program given (the examples, or consumers built from them) on
# files that reach their paths: an empty file, text, a file of several 64 KiB
# blocks with a short last block, incompressible bytes, and the corpus files
# when the corpus is there. Each must report the file's exact size restored
# identical. A file that does not exist, a directory and an unreadable file
# must make it exit with 1 and a message that names the file; so must a file
# over 4 GiB for a program marked --one-call (one that takes the whole file
# in one call; the others work through it in blocks). A program marked
# --frame writes a frame, which an empty file has too: it must report 0
# bytes restored identical rather than nothing to compress. --no-unreadable
# leaves out the unreadable file, for programs that run under wine: as root
# no file can be made unreadable, and wine refuses to run as another user in
# the caller's prefix.
#
#     check_examples.sh [--no-unreadable] [--one-call|--frame] PROGRAM [[--one-call|--frame] PROGRAM]...
set -euo pipefail
usage() { echo "usage: $0 [--no-unreadable] [--one-call|--frame] PROGRAM [[--one-call|--frame] PROGRAM]..." >&2; exit 2; }
programs=()
one_call=()
frame=()
unreadable=yes
if [ "${1:-}" = --no-unreadable ]; then
  unreadable=no
  shift
fi
while [ $# -gt 0 ]; do
  if [ "$1" = --one-call ]; then
    [ $# -ge 2 ] || usage
    one_call+=("$2")
    shift
  elif [ "$1" = --frame ]; then
    [ $# -ge 2 ] || usage
    frame+=("$2")
    shift
  fi
  programs+=("$1")
  shift
done
[ ${#programs[@]} -ge 1 ] || usage
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

: > "$work/empty"
cp "$root/README.md" "$work/text"
for _ in $(seq 40); do cat "$root"/codec/*.cpp "$root"/codec/*.h; done > "$work/blocks"
truncate -s 200001 "$work/blocks"
perl -e 'srand(7); print map { chr(int(rand(256))) } 1 .. 70000' > "$work/random"
files=("$work/empty" "$work/text" "$work/blocks" "$work/random")
for f in "$root/../shared/corpus"/*; do
  [ -f "$f" ] && files+=("$f")
done

# Files the programs must refuse. Root reads a file of mode 000, so as root
# the programs run as nobody for that case.
mkdir "$work/directory"
cp "$work/text" "$work/unreadable"
chmod 000 "$work/unreadable"
chmod 755 "$work"
truncate -s $((4 * 1024 * 1024 * 1024 + 1)) "$work/too-large"
as_reader=()
if [ "$(id -u)" -eq 0 ]; then
  as_reader=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
fi

# refuses PROGRAM FILE WHAT: exit status 1 and a message that names FILE.
refuses() {
  local program=$1 file=$2 what=$3 rc=0 err
  shift 3
  err=$("$@" "$program" "$file" 2>&1 >/dev/null) || rc=$?
  [ "$rc" -eq 1 ] || { echo "FAIL: $program on $what exited with $rc: $err" >&2; exit 1; }
  [[ "$err" == "$file: "* ]] || { echo "FAIL: $program on $what printed: $err" >&2; exit 1; }
  echo "$(basename "$program") on $what: $err"
}

writes_frames() {
  local p
  for p in "${frame[@]}"; do
    [ "$p" = "$1" ] && return 0
  done
  return 1
}

for program in "${programs[@]}"; do
  for f in "${files[@]}"; do
    size=$(stat -c %s "$f")
    if ! out=$("$program" "$f"); then
      echo "FAIL: $program $f exited non-zero" >&2
      exit 1
    fi
    if [ "$size" -eq 0 ] && ! writes_frames "$program"; then
      expected="^empty, nothing to compress"
    else
      expected="^$size bytes -> [0-9]+ bytes.*, restored identical\$"
    fi
    if [[ "$out" != "$f: "* ]] || ! grep -Eq "$expected" <<<"${out#"$f: "}"; then
      echo "FAIL: $program $f printed: $out" >&2
      exit 1
    fi
    echo "$(basename "$program"): $out"
  done
  refuses "$program" "$work/missing" "a file that does not exist"
  refuses "$program" "$work/directory" "a directory"
  if [ "$unreadable" = no ]; then
    echo "$(basename "$program"): unreadable file not tried (--no-unreadable)"
  elif [ ${#as_reader[@]} -gt 0 ] && ! "${as_reader[@]}" test -x "$program"; then
    echo "$(basename "$program"): unreadable file not tried, nobody may not run $program"
  else
    refuses "$program" "$work/unreadable" "an unreadable file" "${as_reader[@]}"
  fi
  for p in "${one_call[@]}"; do
    if [ "$p" = "$program" ]; then
      refuses "$program" "$work/too-large" "a file of 4 GiB + 1 byte"
    fi
  done
done
