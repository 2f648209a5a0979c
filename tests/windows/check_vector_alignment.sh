#!/bin/sh
# Fails on any aligned 32- or 64-byte vector move to or from memory other
# than the DLL's own constants in a DLL's code:
#   check_vector_alignment.sh OBJDUMP DLL...
# The Win64 ABI keeps the stack aligned to 16 bytes only, and GCC does not
# realign it for over-aligned locals (GCC bug 54412): an aligned YMM or ZMM
# move against the stack (rsp, rbp, or a pointer made from them) faults on
# Windows whenever the frame happens to sit off a 32-byte boundary. Wine
# starts its threads with a stack phase that hides the fault, so the tests
# passing under wine prove nothing; this reads the code instead. Loads of
# constants (rip-relative) are the only aligned moves allowed: the linker
# keeps the alignment of .rdata.
set -eu
objdump=$1
shift
status=0
for dll in "$@"; do
  found=$("$objdump" -d --no-show-raw-insn "$dll" |
    grep -E '[[:space:]](vmovap[sd]|vmovdqa(32|64)?|vmovnt(ps|pd|dq|dqa))[[:space:]].*%[yz]mm' |
    grep '(' | grep -v '(%rip)' || true)
  if [ -n "$found" ]; then
    echo "$dll: aligned 32- or 64-byte vector moves against memory that may be the stack:"
    echo "$found" | head -n 40
    status=1
  else
    count=$("$objdump" -d --no-show-raw-insn "$dll" | grep -cE '%[yz]mm' || true)
    echo "$dll: no aligned 32- or 64-byte vector move against the stack or a pointer ($count instructions on YMM or ZMM registers)"
  fi
done
exit "$status"
