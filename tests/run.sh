#!/usr/bin/env bash
# The whole test suite: installs what is missing, then
#   1. release   builds in Release (gcc) and runs every test through CTest,
#                the 4 GiB tests labelled `large` included;
#   2. sanitize  builds the unit tests, the fuzz targets and the command-line
#                tool with clang, ASan+UBSan, and runs the unit tests and the
#                tool's tests (not the `large` ones);
#   3. fuzz      runs the three fuzz targets side by side for
#                VRK_TEBU_FUZZ_SECONDS each (default 90), in the background of
#                stages 4 and 5;
#   4. tsan      builds the thread tests and the frame module's tests with
#                ThreadSanitizer and runs them;
#   5. valgrind  runs the release build's tests under memcheck, one process
#                per test, except the exhaustive and `large` ones, whose
#                billions of calls are for native speed;
#   6. package   builds the Debian packages, checks them, installs them with
#                dpkg, builds consumers against them and purges them again;
#   7. windows   cross-builds the DLL with mingw-w64, checks its export and
#                import tables and runs its test programs under wine.
# Prints the time each stage takes and exits non-zero on any failure.
# With stage names as arguments (`bash tests/run.sh release windows`), runs
# only those, in the order above; the release stage is the one the others
# build on when they need a native build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/.ci/deps.sh"
vrk_install_deps "${vrk_test_packages[@]}"

jobs=$(nproc)
builds=$((jobs < 8 ? jobs : 8))
timings=()

# Runs a stage and records its time. Each stage chains its steps with &&,
# since errexit does not reach into a function whose status is tested.
timed() {
  local name=$1 start=$SECONDS rc=0
  shift
  "$@" || rc=$?
  local verdict=""
  [ "$rc" -eq 0 ] || verdict=", FAILED"
  timings+=("$name: $((SECONDS - start)) s$verdict")
  echo "== stage $name: $((SECONDS - start)) s$verdict"
  return "$rc"
}

release() {
  local build="$root/build/release"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release &&
  cmake --build "$build" -j "$builds" &&
  ctest --test-dir "$build" --output-on-failure -j "$jobs"
}

sanitize() {
  local build="$root/build/sanitize"
  cmake -S "$root" -B "$build" -G Ninja -C "$root/cmake/sanitize-address.cmake" &&
  cmake --build "$build" -j "$builds" --target vrk-tebu-unit vrk-tebu-threads vrk-tebu-large \
    vrk-tebu-frame-unit \
    vrk-tebu-fuzz-decompress vrk-tebu-fuzz-compress vrk-tebu-fuzz-frame vrk-tebu-fuzz-corpus \
    vrk-tebu-cli-selfcontained vrk-gen-stream &&
  # The shared library is not built here; its tests ran in the release stage.
  ctest --test-dir "$build" --output-on-failure -j "$jobs" -LE 'large|shared-library'
}

tsan() {
  local build="$root/build/tsan"
  cmake -S "$root" -B "$build" -G Ninja -C "$root/cmake/sanitize-thread.cmake" &&
  cmake --build "$build" -j "$builds" --target vrk-tebu-threads vrk-tebu-frame-unit &&
  TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" "$build/tests/vrk-tebu-threads" &&
  TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" "$build/tests/vrk-tebu-frame-unit"
}

# One memcheck process per test, as many at once as there are cores.
valgrind_tests() {
  local bin="$root/build/release/tests"
  local skip='^(HostileStreams\.EveryStreamOfUpToThreeBytes)$'
  local t
  for exe in vrk-tebu-unit vrk-tebu-threads; do
    "$bin/$exe" --gtest_list_tests | awk '/^[^ ]/ {suite=$1} /^  / {print suite $1}' |
      grep -Ev "$skip" | while read -r t; do echo "$exe $t"; done
  done | xargs -P "$jobs" -L 1 sh -c '
    log=$(mktemp)
    if valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect \
         "'"$bin"'/$0" --gtest_filter="$1" >"$log" 2>&1; then
      echo "memcheck ok: $1"; rm -f "$log"
    else
      echo "memcheck FAILED: $1"; cat "$log"; rm -f "$log"; exit 255
    fi'
}

package() {
  bash "$root/tests/packaging/deb.sh" "$root/build/package"
}

windows() {
  local build="$root/build/windows"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    --toolchain "$root/cmake/mingw-w64-x86_64.cmake" -DVRK_TEBU_BUILD_BENCH=OFF &&
  cmake --build "$build" -j "$builds" &&
  ctest --test-dir "$build" --output-on-failure -j "$jobs"
}

fuzz_log="$root/build/fuzz-stage.log"
fuzz() {
  local start=$SECONDS
  if bash "$root/fuzz/run.sh" "${VRK_TEBU_FUZZ_SECONDS:-90}" >"$fuzz_log" 2>&1; then
    echo "fuzz: $((SECONDS - start)) s" >>"$fuzz_log"
  else
    echo "fuzz: $((SECONDS - start)) s, FAILED" >>"$fuzz_log"
    return 1
  fi
}

wanted=" ${*:-release sanitize fuzz tsan valgrind package windows} "
for stage in $wanted; do
  case " release sanitize fuzz tsan valgrind package windows " in
    *" $stage "*) ;;
    *) echo "unknown stage: $stage" >&2; exit 2 ;;
  esac
done
want() { [[ $wanted == *" $1 "* ]]; }

total=$SECONDS
status=0
if want release; then timed release release || exit 1; fi
if want sanitize; then timed sanitize sanitize || exit 1; fi
mkdir -p "$root/build"
fuzz_pid=""
if want fuzz; then
  fuzz &
  fuzz_pid=$!
fi
# Later failures wait for the fuzzers rather than leave them running.
if want tsan; then timed tsan tsan || status=1; fi
if want valgrind; then timed valgrind valgrind_tests || status=1; fi
if want package; then timed package package || status=1; fi
if want windows; then timed windows windows || status=1; fi
if [ -n "$fuzz_pid" ]; then
  wait "$fuzz_pid" || status=1
  cat "$fuzz_log"
  timings+=("$(tail -n 1 "$fuzz_log") (beside tsan and valgrind)")
fi
printf '== %s\n' "${timings[@]}" "total: $((SECONDS - total)) s"
exit "$status"
