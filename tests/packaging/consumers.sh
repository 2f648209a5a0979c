#!/usr/bin/env bash
# Builds outside programs against vrk-tebu in every way a project takes it
# in, and runs their round trips (tests/packaging/check_examples.sh): the
# C++ and the C example through the CMake package (shared and static) and
# the C example as strict C99 through pkg-config (dynamic and --static);
# and the same for the frame library's example (examples/frame_file.c,
# C99): the CMake package's component frame (shared and static) and
# pkg-config's vrk-tebu-frame (dynamic and --static).
#
#     consumers.sh --install BUILD_DIR WORK_DIR
#         installs BUILD_DIR with `cmake --install` into WORK_DIR/prefix,
#         checks the installed tree, and uses it;
#     consumers.sh --system WORK_DIR
#         uses the copy installed in the system's default paths;
#     consumers.sh --source WORK_DIR
#         adds this source tree to a project with add_subdirectory (with
#         BUILD_SHARED_LIBS=ON) and with FetchContent from its path (static,
#         the default), with no package lookups allowed; then with
#         add_subdirectory and the frame library, shared and static (which
#         needs Threads).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
version=$(sed -n 's/^project(vrk-tebu VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
fail() { echo "FAIL: $*" >&2; exit 1; }

mode=${1:-}
case "$mode" in
  --install) [ $# -eq 3 ] || fail "usage: $0 --install BUILD_DIR WORK_DIR"; build=$2; work=$3 ;;
  --system|--source) [ $# -eq 2 ] || fail "usage: $0 $mode WORK_DIR"; work=$2 ;;
  *) fail "usage: $0 --install BUILD_DIR WORK_DIR | --system WORK_DIR | --source WORK_DIR" ;;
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
  [ -f "$lib/libvrk-tebu.a" ] || fail "no $libdir/libvrk-tebu.a"
  [ "$(readlink "$lib/libvrk-tebu.so.1")" = "$real" ] || fail "libvrk-tebu.so.1 does not point at $real"
  [ "$(readlink "$lib/libvrk-tebu.so")" = libvrk-tebu.so.1 ] || fail "libvrk-tebu.so does not point at libvrk-tebu.so.1"
  grep -q 'Library soname: \[libvrk-tebu.so.1\]' <<<"$(readelf -d "$lib/$real")" || fail "SONAME is not libvrk-tebu.so.1"
  for f in vrk-tebu-config.cmake vrk-tebu-config-version.cmake vrk-tebu-shared-targets.cmake \
           vrk-tebu-static-targets.cmake; do
    [ -f "$lib/cmake/vrk-tebu/$f" ] || fail "no $libdir/cmake/vrk-tebu/$f"
  done
  [ -f "$lib/pkgconfig/vrk-tebu.pc" ] || fail "no $libdir/pkgconfig/vrk-tebu.pc"
  # The frame library beside it.
  [ -f "$prefix/include/vrk-tebu-frame.h" ] || fail "no include/vrk-tebu-frame.h"
  real_frame="libvrk-tebu-frame.so.$version"
  [ -f "$lib/$real_frame" ] && [ ! -L "$lib/$real_frame" ] || fail "$lib/$real_frame is not a file"
  [ -f "$lib/libvrk-tebu-frame.a" ] || fail "no $libdir/libvrk-tebu-frame.a"
  [ "$(readlink "$lib/libvrk-tebu-frame.so.1")" = "$real_frame" ] || fail "libvrk-tebu-frame.so.1 does not point at $real_frame"
  [ "$(readlink "$lib/libvrk-tebu-frame.so")" = libvrk-tebu-frame.so.1 ] ||
    fail "libvrk-tebu-frame.so does not point at libvrk-tebu-frame.so.1"
  cmake -DLIBRARY="$lib/$real_frame" -DFRAME=ON -DHEADER="$prefix/include/vrk-tebu-frame.h" \
    -P "$root/tests/check_shared_library.cmake"
  grep -q 'Library soname: \[libvrk-tebu-frame.so.1\]' <<<"$(readelf -d "$lib/$real_frame")" ||
    fail "SONAME is not libvrk-tebu-frame.so.1"
  for f in vrk-tebu-frame-shared-targets.cmake vrk-tebu-frame-static-targets.cmake; do
    [ -f "$lib/cmake/vrk-tebu/$f" ] || fail "no $libdir/cmake/vrk-tebu/$f"
  done
  [ -f "$lib/pkgconfig/vrk-tebu-frame.pc" ] || fail "no $libdir/pkgconfig/vrk-tebu-frame.pc"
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
elif [ "$mode" = --system ]; then
  # With merged /usr the loader may name /lib instead of /usr/lib.
  lib="/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
  lib_pattern="(/usr)?/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
fi

# The consumers of an installed tree build as a release does. Those that
# compile this tree as a subproject (--source) take CMake's default, no
# build type: what a parent project gets that sets none, and which must not
# be turned into this tree's own default; it compiles the library without
# optimisation, in a fraction of the time of the four builds at -O3.
build_type=Release
[ "$mode" = --source ] && build_type=""

# consumer_project DIR KIND ARGS...: configures and builds the consumer
# project in WORK_DIR/DIR and checks that vrk-tebu::vrk-tebu is a KIND
# library (SHARED or STATIC), and so is vrk-tebu::frame when
# -DVRK_TEBU_WANT_FRAME=ON is among ARGS.
consumer_project() {
  local dir=$work/$1 kind=$2
  shift 2
  cmake -S "$here/consumer" -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE="$build_type" "$@" >"$dir.log" 2>&1 ||
    { cat "$dir.log"; fail "consumer $1 does not configure"; }
  grep -qx -- "-- vrk-tebu::vrk-tebu: ${kind}_LIBRARY" "$dir.log" ||
    { cat "$dir.log"; fail "consumer $1: vrk-tebu::vrk-tebu is not a $kind library"; }
  if [[ " $* " == *" -DVRK_TEBU_WANT_FRAME=ON "* ]]; then
    grep -qx -- "-- vrk-tebu::frame: ${kind}_LIBRARY" "$dir.log" ||
      { cat "$dir.log"; fail "consumer $1: vrk-tebu::frame is not a $kind library"; }
  fi
  cmake --build "$dir" >>"$dir.log" 2>&1 || { cat "$dir.log"; fail "consumer $1 does not build"; }
}

# loads PROGRAM DIR_PATTERN [LIBRARY]: the program loads LIBRARY.so.1
# (default libvrk-tebu) from a directory matching DIR_PATTERN, or (pattern
# "static") not at all.
loads() {
  local program=$1 pattern=$2 name=${3:-libvrk-tebu} resolved
  resolved=$(ldd "$program" 2>/dev/null | sed -n "s/^[[:space:]]*${name}\\.so\\.1 => \\([^ ]*\\) .*/\\1/p" || true)
  if [ "$pattern" = static ]; then
    [ -z "$resolved" ] || fail "$program loads $resolved, though it was linked with the static library"
    echo "$(basename "$program"): linked with $name.a, loads no $name.so"
  else
    [[ "$resolved" =~ ^$pattern/$name\.so\.1$ ]] || fail "$program loads '$resolved', not the copy in $pattern"
    echo "$(basename "$program") loads $resolved"
  fi
}

# The frame example of a consumer build: which libraries it loads, and its
# round trips.
frame_consumer() {
  local program=$1 pattern=$2
  loads "$program" "$pattern" libvrk-tebu-frame
  # The shared frame library brings the shared codec; a static link neither.
  loads "$program" "$pattern"
  bash "$here/check_examples.sh" --frame "$program"
}

run_examples() {
  bash "$here/check_examples.sh" --one-call "$1/consumer" "$1/consumer-c"
}

if [ "$mode" = --source ]; then
  # Nothing but a compiler and CMake: any package lookup of the tree fails.
  no_lookups=()
  for package in GTest PkgConfig Threads Python3; do
    no_lookups+=(-DCMAKE_DISABLE_FIND_PACKAGE_$package=ON)
  done
  consumer_project subdirectory SHARED -DVRK_TEBU_FROM=subdirectory -DVRK_TEBU_SOURCE_DIR="$root" \
    -DBUILD_SHARED_LIBS=ON "${no_lookups[@]}"
  loads "$work/subdirectory/consumer" "$work/subdirectory/vrk-tebu"
  run_examples "$work/subdirectory"
  consumer_project fetchcontent STATIC -DVRK_TEBU_FROM=fetchcontent -DVRK_TEBU_SOURCE_DIR="$root" \
    "${no_lookups[@]}"
  loads "$work/fetchcontent/consumer" static
  run_examples "$work/fetchcontent"
  # The frame library on request; it looks up Threads (and libxxhash by
  # find_library), nothing else.
  no_lookups=()
  for package in GTest PkgConfig Python3; do
    no_lookups+=(-DCMAKE_DISABLE_FIND_PACKAGE_$package=ON)
  done
  consumer_project subdirectory-frame SHARED -DVRK_TEBU_FROM=subdirectory -DVRK_TEBU_SOURCE_DIR="$root" \
    -DBUILD_SHARED_LIBS=ON -DVRK_TEBU_BUILD_FRAME=ON -DVRK_TEBU_WANT_FRAME=ON "${no_lookups[@]}"
  frame_consumer "$work/subdirectory-frame/consumer-frame" "$work/subdirectory-frame/vrk-tebu(/frame)?"
  consumer_project subdirectory-frame-static STATIC -DVRK_TEBU_FROM=subdirectory -DVRK_TEBU_SOURCE_DIR="$root" \
    -DVRK_TEBU_BUILD_FRAME=ON -DVRK_TEBU_WANT_FRAME=ON "${no_lookups[@]}"
  frame_consumer "$work/subdirectory-frame-static/consumer-frame" static
  echo "consumers (--source): built with add_subdirectory and FetchContent, the frame library with" \
    "add_subdirectory, shared and static; round trips passed"
  exit 0
fi

# The CMake package, both kinds; its version file must refuse 2.0.
consumer_project cxx SHARED -DVRK_TEBU_WANT_FRAME=ON "${cmake_args[@]}"
grep -qx -- "-- found vrk-tebu $version in $lib/cmake/vrk-tebu" "$work/cxx.log" ||
  { cat "$work/cxx.log"; fail "find_package did not find $version in $lib/cmake/vrk-tebu"; }
loads "$work/cxx/consumer" "$lib_pattern"
loads "$work/cxx/consumer-c" "$lib_pattern"
run_examples "$work/cxx"
frame_consumer "$work/cxx/consumer-frame" "$lib_pattern"
consumer_project cxx-static STATIC -DVRK_TEBU_USE_STATIC_LIBS=ON -DVRK_TEBU_WANT_FRAME=ON "${cmake_args[@]}"
loads "$work/cxx-static/consumer" static
loads "$work/cxx-static/consumer-c" static
run_examples "$work/cxx-static"
frame_consumer "$work/cxx-static/consumer-frame" static
consumer_project cxx-component STATIC -DVRK_TEBU_WANT_COMPONENTS=static -DVRK_TEBU_WANT_FRAME=ON "${cmake_args[@]}"
loads "$work/cxx-component/consumer" static
loads "$work/cxx-component/consumer-frame" static libvrk-tebu-frame
if cmake -S "$here/consumer" -B "$work/cxx-v2" "${generator[@]}" -DVRK_TEBU_WANT_VERSION=2.0 \
     "${cmake_args[@]}" >"$work/cxx-v2.log" 2>&1; then
  fail "find_package(vrk-tebu 2.0) accepted version $version"
fi
grep -q "$version" "$work/cxx-v2.log" || { cat "$work/cxx-v2.log"; fail "version 2.0 refused for another reason"; }

# Strict C99 through pkg-config: dynamic, and fully static with --static.
[ "$(pkg-config --modversion vrk-tebu)" = "$version" ] || fail "pkg-config does not give version $version"
flags=$(pkg-config --cflags --libs vrk-tebu)
echo "pkg-config --cflags --libs vrk-tebu: $flags"
cc -std=c99 -pedantic -Wall -Wextra -Werror "$root/examples/compress_blocks.c" $flags -o "$work/c99"
loads "$work/c99" "$lib_pattern"
static_flags=$(pkg-config --static --cflags --libs vrk-tebu)
echo "pkg-config --static --cflags --libs vrk-tebu: $static_flags"
cc -std=c99 -pedantic -Wall -Wextra -Werror -static "$root/examples/compress_blocks.c" $static_flags \
  -o "$work/c99-static"
grep -q "statically linked" <<<"$(file "$work/c99-static")" || fail "c99-static is not statically linked"
loads "$work/c99-static" static
bash "$here/check_examples.sh" "$work/c99" "$work/c99-static"

# The frame library through pkg-config: a shared link names the frame
# library alone; --static brings the codec, libxxhash, the C++ runtime and
# threads.
[ "$(pkg-config --modversion vrk-tebu-frame)" = "$version" ] || fail "pkg-config does not give vrk-tebu-frame $version"
flags=$(pkg-config --cflags --libs vrk-tebu-frame)
echo "pkg-config --cflags --libs vrk-tebu-frame: $flags"
cc -std=c99 -pedantic -Wall -Wextra -Werror "$root/examples/frame_file.c" $flags -o "$work/c99-frame"
static_flags=$(pkg-config --static --cflags --libs vrk-tebu-frame)
echo "pkg-config --static --cflags --libs vrk-tebu-frame: $static_flags"
cc -std=c99 -pedantic -Wall -Wextra -Werror -static "$root/examples/frame_file.c" $static_flags \
  -o "$work/c99-frame-static"
grep -q "statically linked" <<<"$(file "$work/c99-frame-static")" || fail "c99-frame-static is not statically linked"
frame_consumer "$work/c99-frame" "$lib_pattern"
frame_consumer "$work/c99-frame-static" static
echo "consumers ($mode): built with find_package and pkg-config, shared and static, codec and frame library," \
  "round trips passed"
