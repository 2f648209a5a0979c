#!/usr/bin/env bash
# Builds two outside programs against an installed vrk-tebu and runs their
# round trips: the C++ example through find_package(vrk-tebu CONFIG), and
# the C example as strict C99 through pkg-config.
#
#     consumers.sh --install BUILD_DIR WORK_DIR
#         installs BUILD_DIR with `cmake --install` into WORK_DIR/prefix,
#         checks the installed tree, and uses it;
#     consumers.sh --system WORK_DIR
#         uses the copy installed in the system's default paths.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
version=$(sed -n 's/^project(vrk-tebu VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
fail() { echo "FAIL: $*" >&2; exit 1; }

mode=${1:-}
case "$mode" in
  --install) [ $# -eq 3 ] || fail "usage: $0 --install BUILD_DIR WORK_DIR"; build=$2; work=$3 ;;
  --system) [ $# -eq 2 ] || fail "usage: $0 --system WORK_DIR"; work=$2 ;;
  *) fail "usage: $0 --install BUILD_DIR WORK_DIR | --system WORK_DIR" ;;
esac
rm -rf "$work"
mkdir -p "$work"
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake_args=()

if [ "$mode" = --install ]; then
  prefix="$work/prefix"
  cmake --install "$build" --prefix "$prefix" >"$work/install.log"
  libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
  lib="$prefix/$libdir"

  # The layout a Linux library is expected to have.
  [ -f "$prefix/include/vrk-tebu.h" ] || fail "no include/vrk-tebu.h"
  real="libvrk-tebu.so.$version"
  [ -f "$lib/$real" ] && [ ! -L "$lib/$real" ] || fail "$lib/$real is not a file"
  [ "$(readlink "$lib/libvrk-tebu.so.1")" = "$real" ] || fail "libvrk-tebu.so.1 does not point at $real"
  [ "$(readlink "$lib/libvrk-tebu.so")" = libvrk-tebu.so.1 ] || fail "libvrk-tebu.so does not point at libvrk-tebu.so.1"
  readelf -d "$lib/$real" | grep -q 'Library soname: \[libvrk-tebu.so.1\]' || fail "SONAME is not libvrk-tebu.so.1"
  for f in vrk-tebu-config.cmake vrk-tebu-config-version.cmake vrk-tebu-targets.cmake; do
    [ -f "$lib/cmake/vrk-tebu/$f" ] || fail "no $libdir/cmake/vrk-tebu/$f"
  done
  [ -f "$lib/pkgconfig/vrk-tebu.pc" ] || fail "no $libdir/pkgconfig/vrk-tebu.pc"
  [ -f "$prefix/share/doc/vrk-tebu/LICENSE" ] || fail "no share/doc/vrk-tebu/LICENSE"
  # The command-line tool (component `tool`), when the tree builds it.
  if grep -q '^VRK_TEBU_BUILD_PROGRAMS:BOOL=ON$' "$build/CMakeCache.txt"; then
    [ -x "$prefix/bin/vrk-tebu" ] || fail "no bin/vrk-tebu"
    [ "$(readlink "$prefix/bin/unvrk-tebu")" = vrk-tebu ] || fail "bin/unvrk-tebu does not point at vrk-tebu"
    [ -f "$prefix/share/man/man1/vrk-tebu.1.gz" ] || fail "no share/man/man1/vrk-tebu.1.gz"
    [ "$(readlink "$prefix/share/man/man1/unvrk-tebu.1.gz")" = vrk-tebu.1.gz ] || fail "no unvrk-tebu.1.gz link"
    printf 'installed tool check\n' > "$work/tool-input"
    LD_LIBRARY_PATH="$lib" "$prefix/bin/vrk-tebu" -q "$work/tool-input"
    [ "$(LD_LIBRARY_PATH="$lib" "$prefix/bin/unvrk-tebu" -c "$work/tool-input.vrk")" = "installed tool check" ] ||
      fail "the installed tool does not round-trip"
  fi
  # Nothing installed may point back into the build or source tree.
  leaks=$(find "$prefix" -type f ! -name '*.so*' -exec perl -0777 -ne '
    BEGIN { ($prefix, $tree) = (shift, shift) }
    s/\Q$prefix\E//g; print "$ARGV\n" if index($_, $tree) >= 0' "$prefix" "$root" {} +)
  [ -z "$leaks" ] || fail "installed files name the build or source tree: $leaks"

  export PKG_CONFIG_PATH="$lib/pkgconfig"
  export LD_LIBRARY_PATH="$lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  cmake_args=(-DCMAKE_PREFIX_PATH="$prefix")
  lib_pattern="$lib"
else
  # With merged /usr the loader may name /lib instead of /usr/lib.
  lib="/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
  lib_pattern="(/usr)?/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
fi

# C++ consumer through the CMake package; its version file must refuse 2.0.
cmake -S "$here/consumer" -B "$work/cxx" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  "${cmake_args[@]}" >"$work/cxx.log" || { cat "$work/cxx.log"; fail "C++ consumer does not configure"; }
grep -qx -- "-- found vrk-tebu $version in $lib/cmake/vrk-tebu" "$work/cxx.log" ||
  { cat "$work/cxx.log"; fail "find_package did not find $version in $lib/cmake/vrk-tebu"; }
cmake --build "$work/cxx" >>"$work/cxx.log" || { cat "$work/cxx.log"; fail "C++ consumer does not build"; }
if cmake -S "$here/consumer" -B "$work/cxx-v2" "${generator[@]}" -DVRK_TEBU_WANT_VERSION=2.0 \
     "${cmake_args[@]}" >"$work/cxx-v2.log" 2>&1; then
  fail "find_package(vrk-tebu 2.0) accepted version $version"
fi
grep -q "$version" "$work/cxx-v2.log" || { cat "$work/cxx-v2.log"; fail "version 2.0 refused for another reason"; }

# Strict C99 consumer through pkg-config.
[ "$(pkg-config --modversion vrk-tebu)" = "$version" ] || fail "pkg-config does not give version $version"
flags=$(pkg-config --cflags --libs vrk-tebu)
echo "pkg-config --cflags --libs vrk-tebu: $flags"
cc -std=c99 -pedantic -Wall -Wextra -Werror "$root/examples/compress_blocks.c" $flags -o "$work/c99"

# Both must load the library this run installed.
for program in "$work/cxx/consumer" "$work/c99"; do
  resolved=$(ldd "$program" | sed -n 's/^[[:space:]]*libvrk-tebu\.so\.1 => \([^ ]*\) .*/\1/p')
  [[ "$resolved" =~ ^$lib_pattern/libvrk-tebu\.so\.1$ ]] || fail "$program loads '$resolved', not the copy in $lib"
  echo "$(basename "$program") loads $resolved"
done
bash "$here/check_examples.sh" "$work/cxx/consumer" "$work/c99"
echo "consumers ($mode): built with find_package and with pkg-config, round trips passed"
