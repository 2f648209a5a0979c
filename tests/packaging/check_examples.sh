#!/usr/bin/env bash
# Runs each program given (the examples, or consumers built from them) on
# files that reach their paths: an empty file, text, a file of several 64 KiB
# blocks with a short last block, incompressible bytes, and the corpus files
# when the corpus is there. Each must report the file's exact size restored
# identical; a file that does not exist must make it fail.
#
#     check_examples.sh PROGRAM...
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 PROGRAM..." >&2; exit 2; }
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

for program in "$@"; do
  for f in "${files[@]}"; do
    size=$(stat -c %s "$f")
    if ! out=$("$program" "$f"); then
      echo "FAIL: $program $f exited non-zero" >&2
      exit 1
    fi
    if [ "$size" -eq 0 ]; then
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
  if "$program" "$work/missing" 2>/dev/null; then
    echo "FAIL: $program succeeded on a file that does not exist" >&2
    exit 1
  fi
done
