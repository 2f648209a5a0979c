#!/usr/bin/env bash
# The Windows SDK zip: writes it with `cpack -G ZIP` in the mingw-w64 build,
# checks its tree, then builds the C example as an outside project against
# the unpacked zip through find_package (with the mingw-w64 toolchain, on the
# UCRT) and runs its round trips under wine with the zip's DLL beside it;
# likewise the frame example against the zip's vrk-tebu-frame.dll (on
# msvcrt.dll, as that DLL is).
# Where clang and lld-link are installed, also links programs against the
# MSVC import libraries of both DLLs with lld-link, the MSVC-compatible
# linker, and runs them.
#
#     sdk_zip.sh BUILD_DIR WORK_DIR WINE_PREFIX
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 BUILD_DIR WORK_DIR WINE_PREFIX" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$1 work=$2 wine_prefix=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
version=$(sed -n 's/^project(vrk-tebu VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
wine_run() { sh "$here/wine.sh" "$wine_prefix" "$@"; }
objdump=x86_64-w64-mingw32-objdump

rm -rf "$work"
mkdir -p "$work/unpacked"
(cd "$build" && cpack -G ZIP >"$work/cpack.log") || { cat "$work/cpack.log"; fail "cpack -G ZIP failed"; }
zip="$build/packages/vrk-tebu-$version-win64.zip"
[ -f "$zip" ] || fail "cpack did not write $zip"
(cd "$work/unpacked" && cmake -E tar xf "$zip")
sdk="$work/unpacked/vrk-tebu-$version-win64"

expected=$(printf '%s\n' bin/vrk-tebu.dll include/vrk-tebu.h lib/vrk-tebu.lib lib/libvrk-tebu.dll.a \
  lib/cmake/vrk-tebu/vrk-tebu-config.cmake lib/cmake/vrk-tebu/vrk-tebu-config-version.cmake \
  lib/cmake/vrk-tebu/vrk-tebu-shared-targets.cmake lib/cmake/vrk-tebu/vrk-tebu-shared-targets-release.cmake \
  lib/pkgconfig/vrk-tebu.pc share/doc/vrk-tebu/LICENSE \
  bin/vrk-tebu-frame.dll include/vrk-tebu-frame.h lib/vrk-tebu-frame.lib lib/libvrk-tebu-frame.dll.a \
  lib/cmake/vrk-tebu/vrk-tebu-frame-shared-targets.cmake lib/cmake/vrk-tebu/vrk-tebu-frame-shared-targets-release.cmake \
  lib/pkgconfig/vrk-tebu-frame.pc | sort)
got=$(cd "$sdk" && find . -type f | sed 's|^\./||' | sort)
[ "$got" = "$expected" ] || { echo "$got"; fail "unexpected files in $(basename "$zip")"; }
echo "$(basename "$zip"): $(echo "$got" | tr '\n' ' ')"

# The MSVC import library binds both entries, by name, to vrk-tebu.dll.
members=$(x86_64-w64-mingw32-nm "$sdk/lib/vrk-tebu.lib")
for symbol in vrk_compress vrk_decompress __imp_vrk_compress __imp_vrk_decompress; do
  grep -Eq " [TI] $symbol\$" <<<"$members" || fail "vrk-tebu.lib does not define $symbol"
done
grep -aq "vrk-tebu.dll" "$sdk/lib/vrk-tebu.lib" || fail "vrk-tebu.lib does not name vrk-tebu.dll"
# And the frame library's binds the vrkf_ functions to vrk-tebu-frame.dll.
members=$(x86_64-w64-mingw32-nm "$sdk/lib/vrk-tebu-frame.lib")
for symbol in vrkf_encode vrkf_decode __imp_vrkf_encoder_create __imp_vrkf_decode_end; do
  grep -Eq " [TI] $symbol\$" <<<"$members" || fail "vrk-tebu-frame.lib does not define $symbol"
done
! grep -Eq " [TI] (__imp_)?vrk_(de)?compress\$" <<<"$members" || fail "vrk-tebu-frame.lib defines a codec entry"
grep -aq "vrk-tebu-frame.dll" "$sdk/lib/vrk-tebu-frame.lib" || fail "vrk-tebu-frame.lib does not name vrk-tebu-frame.dll"

# An outside project, found through the zip's CMake package. The toolchain
# looks for packages only under its target root, so the package is named
# by its directory, as CMAKE_PREFIX_PATH would find it on Windows.
consumer="$work/consumer"
cmake -S "$root/tests/packaging/consumer" -B "$consumer" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  --toolchain "$root/cmake/mingw-w64-x86_64.cmake" -Dvrk-tebu_DIR="$sdk/lib/cmake/vrk-tebu" -DVRK_TEBU_WANT_FRAME=ON \
  >"$consumer.log" 2>&1 || { cat "$consumer.log"; fail "the consumer does not configure"; }
grep -qx -- "-- found vrk-tebu $version in $sdk/lib/cmake/vrk-tebu" "$consumer.log" &&
  grep -qx -- "-- vrk-tebu::vrk-tebu: SHARED_LIBRARY" "$consumer.log" &&
  grep -qx -- "-- vrk-tebu::frame: SHARED_LIBRARY" "$consumer.log" ||
  { cat "$consumer.log"; fail "find_package did not give the zip's DLLs"; }
cmake --build "$consumer" >>"$consumer.log" 2>&1 || { cat "$consumer.log"; fail "the consumer does not build"; }
dlls=$($objdump -p "$consumer/consumer-c.exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '[:upper:]' '[:lower:]' | sort | tr '\n' ' ')
[ "$dlls" = "kernel32.dll ucrtbase.dll vrk-tebu.dll " ] || fail "consumer-c.exe imports from: $dlls"
echo "consumer-c.exe imports from: $dlls"
dlls=$($objdump -p "$consumer/consumer-frame.exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '[:upper:]' '[:lower:]' | sort | tr '\n' ' ')
[ "$dlls" = "kernel32.dll msvcrt.dll vrk-tebu-frame.dll " ] || fail "consumer-frame.exe imports from: $dlls"
echo "consumer-frame.exe imports from: $dlls"
cp "$sdk/bin/vrk-tebu.dll" "$sdk/bin/vrk-tebu-frame.dll" "$consumer/"

# The round trips under wine; the wrapper turns the program's CRLF line
# ends into LF and keeps its exit status.
for program in consumer-c consumer-frame; do
  cat >"$consumer/$program" <<WRAP
#!/bin/sh
out=\$(mktemp) err=\$(mktemp)
rc=0
sh "$here/wine.sh" "$wine_prefix" "$consumer/$program.exe" "\$@" >"\$out" 2>"\$err" || rc=\$?
tr -d '\r' <"\$out"
tr -d '\r' <"\$err" >&2
rm -f "\$out" "\$err"
exit \$rc
WRAP
  chmod +x "$consumer/$program"
done
bash "$root/tests/packaging/check_examples.sh" --no-unreadable "$consumer/consumer-c" --frame "$consumer/consumer-frame"

# vrk-tebu.lib through an MSVC-compatible linker: a program with no C
# runtime at all (its entry point is `entry`; its exit status its verdict).
if command -v clang >/dev/null && command -v lld-link >/dev/null; then
  clang --target=x86_64-pc-windows-msvc -ffreestanding -fno-builtin -O1 -I"$sdk/include" \
    -c "$here/msvc_link_test.c" -o "$work/msvc_link_test.obj"
  lld-link /nologo /entry:entry /subsystem:console /nodefaultlib "$work/msvc_link_test.obj" \
    "$sdk/lib/vrk-tebu.lib" /out:"$consumer/msvc-link-test.exe"
  rc=0
  wine_run "$consumer/msvc-link-test.exe" || rc=$?
  [ "$rc" -eq 0 ] || fail "msvc-link-test.exe, linked by lld-link with vrk-tebu.lib, exited with $rc"
  echo "msvc-link-test.exe (lld-link, vrk-tebu.lib): round trip passed"
  # The same for the frame DLL through vrk-tebu-frame.lib.
  clang --target=x86_64-pc-windows-msvc -ffreestanding -fno-builtin -O1 -I"$sdk/include" \
    -c "$here/frame/msvc_frame_link_test.c" -o "$work/msvc_frame_link_test.obj"
  lld-link /nologo /entry:entry /subsystem:console /nodefaultlib "$work/msvc_frame_link_test.obj" \
    "$sdk/lib/vrk-tebu-frame.lib" /out:"$consumer/msvc-frame-link-test.exe"
  rc=0
  wine_run "$consumer/msvc-frame-link-test.exe" || rc=$?
  [ "$rc" -eq 0 ] || fail "msvc-frame-link-test.exe, linked by lld-link with vrk-tebu-frame.lib, exited with $rc"
  echo "msvc-frame-link-test.exe (lld-link, vrk-tebu-frame.lib): round trip and a truncated frame passed"
else
  echo "vrk-tebu.lib not linked with lld-link: clang or lld-link is not installed (Debian: clang, lld)"
fi
echo "Windows SDK zip: tree checked, consumers of both DLLs built with find_package, round trips passed under wine"
