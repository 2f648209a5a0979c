#!/usr/bin/env bash
# Checks the dynamic symbol table of a shared frame library
# (libvrk-tebu-frame.so.1): the symbols it defines are exactly the vrkf_
# functions that include/vrk-tebu-frame.h declares, no more (no C++
# internals, no codec entry points, no libxxhash) and no fewer. Also checks
# its SONAME and that it takes the codec from libvrk-tebu.so.1.
#
#     check_frame_exports.sh LIBRARY [HEADER]
set -euo pipefail
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 LIBRARY [HEADER]" >&2; exit 2; }
root=$(cd "$(dirname "$0")/../.." && pwd)
library=$1
header=${2:-$root/include/vrk-tebu-frame.h}
fail() { echo "FAIL: $*" >&2; exit 1; }

# "VRKF_API <type> <name>(" in the header, the declarations spread over lines.
declared=$(tr '\n' ' ' <"$header" | grep -oE 'VRKF_API[^;(]*\(' | grep -oE 'vrkf_[a-z0-9_]+ *\($' |
  tr -d ' (' | sort -u)
[ -n "$declared" ] || fail "no VRKF_API functions found in $header"
# nm -D --defined-only: "ADDRESS TYPE NAME"; the version node is type A.
defined=$(nm -D --defined-only "$library" | awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }' | sort -u)
if [ "$defined" != "$declared" ]; then
  echo "defined but not declared: $(comm -13 <(echo "$declared") <(echo "$defined") | tr '\n' ' ')" >&2
  echo "declared but not defined: $(comm -23 <(echo "$declared") <(echo "$defined") | tr '\n' ' ')" >&2
  fail "$library exports other symbols than the vrkf_ functions of $(basename "$header")"
fi
dynamic=$(readelf -d "$library")
grep -q 'Library soname: \[libvrk-tebu-frame\.so\.1\]' <<<"$dynamic" || fail "$library: SONAME is not libvrk-tebu-frame.so.1"
grep -q 'Shared library: \[libvrk-tebu\.so\.1\]' <<<"$dynamic" || fail "$library does not take the codec from libvrk-tebu.so.1"
echo "$(basename "$library"): exports the $(wc -l <<<"$defined") vrkf_ functions of $(basename "$header") and nothing else;" \
  "needs $(grep -oE 'Shared library: \[[^]]+\]' <<<"$dynamic" | sed 's/Shared library: //' | tr '\n' ' ')"
