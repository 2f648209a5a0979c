#!/usr/bin/env bash
# The Debian packages: builds them with CPack in a tree configured for /usr,
# checks their metadata and contents, runs lintian on every package built
# (any error fails), installs them with dpkg, builds the consumers against
# the installed copy, and purges them again so that the machine is left as
# it was.
#
#     deb.sh WORK_DIR
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 WORK_DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

version=$(sed -n 's/^project(vrk-tebu VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
deb_version="$version-1"
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
runtime=libvrk-tebu1
dev=libvrk-tebu-dev
tool=vrk-tebu
frame_runtime=libvrk-tebu-frame1
frame_dev=libvrk-tebu-frame-dev
libdir="usr/lib/$multiarch"

rm -rf "$work"
# -g, so that the -dbgsym package has the debugging data to hold.
cmake -S "$root" -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_C_FLAGS=-g -DCMAKE_CXX_FLAGS=-g \
  -DVRK_TEBU_BUILD_TESTS=OFF -DVRK_TEBU_BUILD_BENCH=OFF -DVRK_TEBU_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$work" >/dev/null
(cd "$work" && cpack -G DEB >/dev/null)
runtime_deb="$work/packages/${runtime}_${deb_version}_${arch}.deb"
dev_deb="$work/packages/${dev}_${deb_version}_${arch}.deb"
dbgsym_deb="$work/packages/${runtime}-dbgsym_${deb_version}_${arch}.ddeb"
[ -f "$runtime_deb" ] && [ -f "$dev_deb" ] && [ -f "$dbgsym_deb" ] ||
  fail "cpack did not write $runtime_deb, $dev_deb and $dbgsym_deb"
tool_deb="$work/packages/${tool}_${deb_version}_${arch}.deb"
[ -f "$tool_deb" ] || fail "cpack did not write $tool_deb"
frame_runtime_deb="$work/packages/${frame_runtime}_${deb_version}_${arch}.deb"
frame_dev_deb="$work/packages/${frame_dev}_${deb_version}_${arch}.deb"
frame_dbgsym_deb="$work/packages/${frame_runtime}-dbgsym_${deb_version}_${arch}.ddeb"
[ -f "$frame_runtime_deb" ] && [ -f "$frame_dev_deb" ] && [ -f "$frame_dbgsym_deb" ] ||
  fail "cpack did not write $frame_runtime_deb, $frame_dev_deb and $frame_dbgsym_deb"
mapfile -t debs < <(find "$work/packages" -maxdepth 1 -name '*.deb' -o -maxdepth 1 -name '*.ddeb' | sort)

for deb in "${debs[@]}"; do
  echo "== dpkg-deb --info $(basename "$deb")"
  dpkg-deb --info "$deb"
  echo "== dpkg-deb --contents $(basename "$deb")"
  dpkg-deb --contents "$deb"
done

field() { dpkg-deb --field "$1" "$2"; }
expect_field() {
  local got
  got=$(field "$1" "$2")
  [ "$got" = "$3" ] || fail "$(basename "$1"): $2 is '$got', expected '$3'"
}
for deb in "${debs[@]}"; do
  expect_field "$deb" Version "$deb_version"
  expect_field "$deb" Architecture "$arch"
  [[ "$(field "$deb" Maintainer)" =~ ^[^\<]+\ \<[^@]+@[^\>]+\>$ ]] || fail "$(basename "$deb"): bad Maintainer"
  # A synopsis line, then an extended description (debug packages: CPack's
  # one line, as debhelper writes it).
  [[ $deb == *.ddeb ]] || [ "$(field "$deb" Description | wc -l)" -ge 2 ] ||
    fail "$(basename "$deb"): no extended description"
done
expect_field "$runtime_deb" Package "$runtime"
expect_field "$runtime_deb" Section libs
expect_field "$dev_deb" Package "$dev"
expect_field "$dev_deb" Section libdevel
expect_field "$dev_deb" Depends "$runtime (= $deb_version)"
expect_field "$dbgsym_deb" Package "$runtime-dbgsym"
expect_field "$dbgsym_deb" Depends "$runtime (= $deb_version)"
expect_field "$frame_runtime_deb" Package "$frame_runtime"
expect_field "$frame_runtime_deb" Section libs
expect_field "$frame_dev_deb" Package "$frame_dev"
expect_field "$frame_dev_deb" Section libdevel
expect_field "$frame_dev_deb" Depends "$frame_runtime (= $deb_version), $dev (= $deb_version), libxxhash-dev"
expect_field "$frame_dbgsym_deb" Package "$frame_runtime-dbgsym"
expect_field "$frame_dbgsym_deb" Depends "$frame_runtime (= $deb_version)"
for deb in "$runtime_deb" "$dev_deb" "$dbgsym_deb" "$frame_runtime_deb" "$frame_dev_deb" "$frame_dbgsym_deb"; do
  expect_field "$deb" Multi-Arch same
done
# The loader cache is updated by trigger, with no maintainer scripts.
for deb in "$runtime_deb" "$frame_runtime_deb"; do
  [ "$(dpkg-deb --info "$deb" triggers)" = "activate-noawait ldconfig" ] || fail "no ldconfig trigger in $(basename "$deb")"
  for script in preinst postinst prerm postrm; do
    ! dpkg-deb --info "$deb" "$script" >/dev/null 2>&1 || fail "$(basename "$deb") has a $script script"
  done
done
expect_field "$tool_deb" Package "$tool"
expect_field "$tool_deb" Section utils
# The tool runs on the frame library of its own version, plus what
# dpkg-shlibdeps finds for the C and C++ runtimes.
tool_depends=$(field "$tool_deb" Depends)
[[ "$tool_depends" == "$frame_runtime (= $deb_version), "*libc6* ]] ||
  fail "$tool Depends is '$tool_depends', expected $frame_runtime (= $deb_version) first, then the shared libraries it uses"

# The runtime package depends on libc6 alone, at least at the newest glibc
# symbol version the library binds to.
extract="$work/extract"
dpkg-deb --extract "$runtime_deb" "$extract"
needed=$(objdump -T "$extract/$libdir/libvrk-tebu.so.$version" |
  sed -n 's/.*(GLIBC_\([0-9.]*\)).*/\1/p' | sort -V | tail -n 1)
[ -n "$needed" ] || fail "no glibc symbol versions in the library"
depends=$(field "$runtime_deb" Depends)
[[ "$depends" =~ ^libc6\ \(\>=\ ([0-9.]+)\)$ ]] || fail "runtime Depends is '$depends', expected libc6 (>= x) alone"
dpkg --compare-versions "${BASH_REMATCH[1]}" ge "$needed" ||
  fail "Depends asks libc6 >= ${BASH_REMATCH[1]}, the library binds to GLIBC_$needed"
echo "runtime Depends: $depends (newest glibc symbol version bound: $needed)"

# A shipped library is stripped; its debugging data is in the -dbgsym
# package under its build ID, and the library names that file.
# stripped_with_dbgsym LIBRARY DBGSYM_DEB PACKAGE: sets debug_file.
stripped_with_dbgsym() {
  local library=$1 dbgsym=$2 package=$3 build_id
  grep -q ", stripped" <<<"$(file "$library")" || fail "$(basename "$library") is not stripped: $(file "$library")"
  ! grep -q '\.debug_info' <<<"$(readelf -S "$library")" || fail "$(basename "$library") has debugging sections"
  build_id=$(readelf -n "$library" | sed -n 's/.*Build ID: \([0-9a-f]*\)/\1/p')
  [ -n "$build_id" ] || fail "$(basename "$library") has no build ID"
  debug_file="usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug"
  dpkg-deb --extract "$dbgsym" "$work/extract-$package-dbgsym"
  grep -q '\.debug_info' <<<"$(readelf -S "$work/extract-$package-dbgsym/$debug_file")" ||
    fail "$package-dbgsym has no debugging data at /$debug_file"
  grep -q "${build_id:2}.debug" <<<"$(readelf --string-dump=.gnu_debuglink "$library")" ||
    fail "$(basename "$library") does not link to its debugging data"
  echo "debugging data of build ID $build_id in $package-dbgsym"
}
library="$extract/$libdir/libvrk-tebu.so.$version"
stripped_with_dbgsym "$library" "$dbgsym_deb" "$runtime"
codec_debug_file=$debug_file
grep -qx "libvrk-tebu 1 $runtime (>= $deb_version)" <<<"$(dpkg-deb --info "$runtime_deb" shlibs)" ||
  fail "no shlibs entry for libvrk-tebu.so.1"

# The frame library: the same, its exports exactly the vrkf_ functions, and
# a dependency on the codec's package (which dpkg-shlibdeps cannot know,
# the codec library being this build's own) beside the shared libraries it
# binds to.
frame_extract="$work/extract-frame"
dpkg-deb --extract "$frame_runtime_deb" "$frame_extract"
frame_library="$frame_extract/$libdir/libvrk-tebu-frame.so.$version"
stripped_with_dbgsym "$frame_library" "$frame_dbgsym_deb" "$frame_runtime"
frame_debug_file=$debug_file
cmake -DLIBRARY="$frame_library" -DFRAME=ON -DHEADER="$root/include/vrk-tebu-frame.h" \
  -P "$root/tests/check_shared_library.cmake"
grep -qx "libvrk-tebu-frame 1 $frame_runtime (>= $deb_version)" <<<"$(dpkg-deb --info "$frame_runtime_deb" shlibs)" ||
  fail "no shlibs entry for libvrk-tebu-frame.so.1"
frame_depends=$(field "$frame_runtime_deb" Depends)
for dependency in "$runtime (>= $deb_version)" "libc6 (>=" "libstdc++6 (>=" "libxxhash0 (>="; do
  [[ ", $frame_depends" == *", $dependency"* ]] || fail "$frame_runtime Depends is '$frame_depends', without $dependency"
done
echo "$frame_runtime Depends: $frame_depends"

# Contents: exactly the files each package should carry (directories aside).
contents() { dpkg-deb --contents "$1" | awk '$1 !~ /^d/ { $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }' | sort; }
docs() { printf '%s\n' "./usr/share/doc/$1/copyright" "./usr/share/doc/$1/changelog.Debian.gz" "./usr/share/doc/$1/changelog.gz"; }
expected_runtime=$(printf '%s\n' \
  "./$libdir/libvrk-tebu.so.$version" \
  "./$libdir/libvrk-tebu.so.1 -> libvrk-tebu.so.$version" \
  "$(docs "$runtime")" | sort)
expected_dev=$(printf '%s\n' \
  "./usr/include/vrk-tebu.h" \
  "./$libdir/libvrk-tebu.so -> libvrk-tebu.so.1" \
  "./$libdir/libvrk-tebu.a" \
  "./$libdir/cmake/vrk-tebu/vrk-tebu-config.cmake" \
  "./$libdir/cmake/vrk-tebu/vrk-tebu-config-version.cmake" \
  "./$libdir/cmake/vrk-tebu/vrk-tebu-shared-targets.cmake" \
  "./$libdir/cmake/vrk-tebu/vrk-tebu-shared-targets-release.cmake" \
  "./$libdir/cmake/vrk-tebu/vrk-tebu-static-targets.cmake" \
  "./$libdir/cmake/vrk-tebu/vrk-tebu-static-targets-release.cmake" \
  "./$libdir/pkgconfig/vrk-tebu.pc" \
  "$(docs "$dev")" | sort)
expected_dbgsym=$(printf '%s\n' "./$codec_debug_file" "./usr/share/doc/$runtime-dbgsym -> $runtime" | sort)
expected_frame_runtime=$(printf '%s\n' \
  "./$libdir/libvrk-tebu-frame.so.$version" \
  "./$libdir/libvrk-tebu-frame.so.1 -> libvrk-tebu-frame.so.$version" \
  "$(docs "$frame_runtime")" | sort)
expected_frame_dev=$(printf '%s\n' \
  "./usr/include/vrk-tebu-frame.h" \
  "./$libdir/libvrk-tebu-frame.so -> libvrk-tebu-frame.so.1" \
  "./$libdir/libvrk-tebu-frame.a" \
  "./$libdir/cmake/vrk-tebu/vrk-tebu-frame-shared-targets.cmake" \
  "./$libdir/cmake/vrk-tebu/vrk-tebu-frame-shared-targets-release.cmake" \
  "./$libdir/cmake/vrk-tebu/vrk-tebu-frame-static-targets.cmake" \
  "./$libdir/cmake/vrk-tebu/vrk-tebu-frame-static-targets-release.cmake" \
  "./$libdir/pkgconfig/vrk-tebu-frame.pc" \
  "$(docs "$frame_dev")" | sort)
expected_frame_dbgsym=$(printf '%s\n' "./$frame_debug_file" "./usr/share/doc/$frame_runtime-dbgsym -> $frame_runtime" | sort)
[ "$(contents "$runtime_deb")" = "$expected_runtime" ] || { contents "$runtime_deb"; fail "unexpected contents of $runtime"; }
[ "$(contents "$dev_deb")" = "$expected_dev" ] || { contents "$dev_deb"; fail "unexpected contents of $dev"; }
[ "$(contents "$dbgsym_deb")" = "$expected_dbgsym" ] || { contents "$dbgsym_deb"; fail "unexpected contents of $runtime-dbgsym"; }
[ "$(contents "$frame_runtime_deb")" = "$expected_frame_runtime" ] ||
  { contents "$frame_runtime_deb"; fail "unexpected contents of $frame_runtime"; }
[ "$(contents "$frame_dev_deb")" = "$expected_frame_dev" ] || { contents "$frame_dev_deb"; fail "unexpected contents of $frame_dev"; }
[ "$(contents "$frame_dbgsym_deb")" = "$expected_frame_dbgsym" ] ||
  { contents "$frame_dbgsym_deb"; fail "unexpected contents of $frame_runtime-dbgsym"; }
expected_tool=$(printf '%s\n' \
  "./usr/bin/vrk-tebu" \
  "./usr/bin/unvrk-tebu -> vrk-tebu" \
  "./usr/share/man/man1/vrk-tebu.1.gz" \
  "./usr/share/man/man1/unvrk-tebu.1.gz -> vrk-tebu.1.gz" \
  "$(docs "$tool")" | sort)
[ "$(contents "$tool_deb")" = "$expected_tool" ] || { contents "$tool_deb"; fail "unexpected contents of $tool"; }

# Debian's own checks: lintian on every package built. Errors fail; the
# warnings left are explained in the README (Debian packages).
lintian_log="$work/lintian.log"
lintian_rc=0
lintian --fail-on error --info --display-info "${debs[@]}" >"$lintian_log" 2>&1 || lintian_rc=$?
echo "== lintian $(basename -a "${debs[@]}" | tr '\n' ' ')"
grep -E '^[EWI]: ' "$lintian_log" || echo "(no tags)"
case $lintian_rc in
  0) ;;
  1) cat "$lintian_log"; fail "lintian reports errors" ;;
  *) cat "$lintian_log"; fail "lintian failed to run (exit status $lintian_rc)" ;;
esac

# Install, use, purge: every package built. A copy that was installed
# before this run is not ours to replace or remove.
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
packages=()
for deb in "${debs[@]}"; do
  packages+=("$(field "$deb" Package)")
done
for package in "${packages[@]}"; do
  if installed "$package"; then
    echo "NOTE: $package is already installed on this machine; the install step is skipped" >&2
    exit 0
  fi
done
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
purge() { $sudo dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true; }
trap purge EXIT
$sudo dpkg --install "${debs[@]}"
for package in "${packages[@]}"; do
  installed "$package" || fail "dpkg did not install $package"
done
for f in "/$libdir/libvrk-tebu.so.$version" "/$libdir/libvrk-tebu.so.1" "/$libdir/libvrk-tebu.so" \
         "/$libdir/libvrk-tebu.a" /usr/include/vrk-tebu.h "/$libdir/cmake/vrk-tebu/vrk-tebu-config.cmake" \
         "/$libdir/pkgconfig/vrk-tebu.pc" "/$codec_debug_file" \
         "/$libdir/libvrk-tebu-frame.so.$version" "/$libdir/libvrk-tebu-frame.so.1" "/$libdir/libvrk-tebu-frame.so" \
         "/$libdir/libvrk-tebu-frame.a" /usr/include/vrk-tebu-frame.h \
         "/$libdir/cmake/vrk-tebu/vrk-tebu-frame-shared-targets.cmake" "/$libdir/pkgconfig/vrk-tebu-frame.pc" \
         "/$frame_debug_file"; do
  dpkg -S "$f" >/dev/null || fail "$f is not owned by an installed package"
done
# With merged /usr the cache may name /lib instead of /usr/lib.
for name in libvrk-tebu libvrk-tebu-frame; do
  grep -Eq "$name\.so\.1 .*=> (/usr)?/lib/$multiarch/$name\.so\.1$" <<<"$(/sbin/ldconfig -p)" ||
    fail "the loader cache does not know $name.so.1"
done
bash "$here/consumers.sh" --system "$work/system-consumers"
# The installed tool, found on PATH as a user finds it, with its manual page.
[ "$(command -v vrk-tebu)" = /usr/bin/vrk-tebu ] || fail "vrk-tebu is not /usr/bin/vrk-tebu on PATH"
for name in libvrk-tebu-frame libvrk-tebu; do
  grep -Eq "$name\.so\.1 => (/usr)?/lib/$multiarch/$name\.so\.1 " <<<"$(ldd /usr/bin/vrk-tebu)" ||
    fail "the installed tool does not load the installed $name.so.1"
done
tool_work="$work/tool"
mkdir -p "$tool_work"
cp "$root/README.md" "$tool_work/readme"
vrk-tebu -q "$tool_work/readme"
mv "$tool_work/readme" "$tool_work/readme.orig"
unvrk-tebu -q "$tool_work/readme.vrk"
cmp "$tool_work/readme" "$tool_work/readme.orig" || fail "the installed tool does not round-trip README.md"
vrk-tebu -t "$tool_work/readme.vrk" || fail "vrk-tebu -t fails on its own output"
tar -I vrk-tebu -cf "$tool_work/x.tar.vrk" -C "$root" codec include
mkdir "$tool_work/x" && tar -I vrk-tebu -xf "$tool_work/x.tar.vrk" -C "$tool_work/x"
diff -r "$root/codec" "$tool_work/x/codec" >/dev/null || fail "tar -I vrk-tebu does not round-trip codec/"
grep -q '^\.TH VRK-TEBU 1' <<<"$(zcat /usr/share/man/man1/vrk-tebu.1.gz)" || fail "no manual page vrk-tebu(1)"
echo "installed tool: $(vrk-tebu --version); round trips through a file and tar -I passed"

trap - EXIT
$sudo dpkg --purge "${packages[@]}"
for package in "${packages[@]}"; do
  ! installed "$package" || fail "$package still installed after purge"
done
for f in "/$libdir/libvrk-tebu.so.$version" /usr/include/vrk-tebu.h "/$libdir/pkgconfig/vrk-tebu.pc" \
         "/$codec_debug_file" "/usr/share/doc/$runtime" \
         "/$libdir/libvrk-tebu-frame.so.$version" /usr/include/vrk-tebu-frame.h "/$libdir/pkgconfig/vrk-tebu-frame.pc" \
         "/$frame_debug_file" "/usr/share/doc/$frame_runtime" "/$libdir/cmake/vrk-tebu" \
         /usr/bin/vrk-tebu /usr/bin/unvrk-tebu /usr/share/man/man1/vrk-tebu.1.gz; do
  [ ! -e "$f" ] || fail "$f left behind by the purge"
done
echo "Debian packages: built, checked, linted, installed, used and purged"
