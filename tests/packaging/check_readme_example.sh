#!/usr/bin/env bash
# The README shows the frame example's code whole: its C block under
# "### Example: a file in chunks" must be examples/frame_file.c from its
# first #include to its end, byte for byte, so that the two never drift.
#
#     check_readme_example.sh [ROOT]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
shown=$(awk '/^### Example: a file in chunks$/ { section = 1 }
             section && /^```c$/ { inside = 1; next }
             inside && /^```$/ { exit }
             inside { print }' "$root/README.md")
code=$(sed -n '/^#include/,$p' "$root/examples/frame_file.c")
[ -n "$shown" ] || { echo "FAIL: README.md shows no C block under 'Example: a file in chunks'" >&2; exit 1; }
if [ "$shown" != "$code" ]; then
  diff <(echo "$code") <(echo "$shown") >&2 || true
  echo "FAIL: README.md's frame example differs from examples/frame_file.c (diff: file < > README)" >&2
  exit 1
fi
echo "README.md shows examples/frame_file.c as it is ($(wc -l <<<"$code") lines)"
