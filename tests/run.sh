#!/usr/bin/env bash
# The whole test suite: installs what is missing, then
#   1. release   builds in Release (gcc) and runs every test through CTest,
#                the 4 GiB tests labelled `large` included;
#   2. sanitize  builds the unit tests, the fuzz targets and the command-line
#                tool with clang, ASan+UBSan, and runs the unit tests and the
#                tool's tests (not the `large` ones);
#   3. fuzz      runs the four fuzz targets side by side for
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
#                import tables and runs its test programs under wine;
#   8. cross     cross-builds the library and the unit tests for s390x,
#                powerpc, i686, armhf and aarch64 and runs them (qemu-user;
#                i686 natively where the kernel runs 32-bit x86 programs,
#                else statically linked under qemu-i386, and so always with
#                VRK_TEBU_I686_RUN=qemu), then checks that streams written on
#                this machine and on each target agree byte for byte on the
#                other. Each target's line says how its programs ran;
#   9. python    builds the Python package (python/) offline and installs it
#                with pip into a virtual environment of Debian's python3
#                (--system-site-packages, for pytest and hypothesis), then
#                runs its tests, against the tool built beside it.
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
    vrk-tebu-stream-files vrk-tebu-frame-unit \
    vrk-tebu-fuzz-decompress vrk-tebu-fuzz-compress vrk-tebu-fuzz-frame vrk-tebu-fuzz-frame-push \
    vrk-tebu-fuzz-corpus \
    vrk-tebu-cli-selfcontained vrk-gen-stream vrk-no-tmpfile &&
  # The shared library is not built here; its tests ran in the release stage.
  ctest --test-dir "$build" --output-on-failure -j "$jobs" -LE 'large|shared-library'
}

tsan() {
  local build="$root/build/tsan"
  cmake -S "$root" -B "$build" -G Ninja -C "$root/cmake/sanitize-thread.cmake" &&
  cmake --build "$build" -j "$builds" --target vrk-tebu-threads vrk-tebu-frame-unit &&
  tsan_shards "$build/tests/vrk-tebu-threads" &&
  tsan_shards "$build/tests/vrk-tebu-frame-unit"
}

# Runs a test program under ThreadSanitizer as gtest shards side by side
# (each test runs in exactly one shard), one per core up to 8: the frame
# tests alone take minutes under TSan in one process. Each shard's log is
# printed when it fails.
tsan_shards() {
  local exe=$1 n=$((jobs < 8 ? jobs : 8)) i rc=0 pids=() logs=()
  for ((i = 0; i < n; i++)); do
    logs+=("$(mktemp)")
    GTEST_TOTAL_SHARDS=$n GTEST_SHARD_INDEX=$i TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" \
      "$exe" >"${logs[$i]}" 2>&1 &
    pids+=($!)
  done
  for ((i = 0; i < n; i++)); do
    if wait "${pids[$i]}"; then
      echo "tsan $(basename "$exe") shard $((i + 1))/$n: $(grep -E '^\[  PASSED  \]' "${logs[$i]}")"
    else
      echo "tsan $(basename "$exe") shard $((i + 1))/$n: FAILED"; cat "${logs[$i]}"; rc=1
    fi
    rm -f "${logs[$i]}"
  done
  return "$rc"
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

# 64-bit and 32-bit, big- and little-endian. Targets build and test side by
# side, each in its own log, printed when it fails. Where size_t has 64 bits
# the 4 GiB tests are left out (too slow under emulation); on 32-bit targets
# they run to show their skips.
cross_targets=(s390x-linux-gnu powerpc-linux-gnu i686-linux-gnu arm-linux-gnueabihf aarch64-linux-gnu)
cross_32bit=" powerpc-linux-gnu i686-linux-gnu arm-linux-gnueabihf "
cross_target() {
  local t=$1 dir="$root/build/cross"
  local labels=(-LE large)
  [[ $cross_32bit == *" $t "* ]] && labels=()
  local extra=()
  [ "$t" = i686-linux-gnu ] && extra=(-DVRK_TEBU_I686_RUN="${VRK_TEBU_I686_RUN:-auto}")
  cmake -S "$root" -B "$dir/$t" -G Ninja -DCMAKE_BUILD_TYPE=Release --toolchain "$root/cmake/$t.cmake" \
    -DVRK_TEBU_BUILD_BENCH=OFF -DVRK_TEBU_BUILD_EXAMPLES=OFF -DVRK_TEBU_BUILD_PROGRAMS=OFF \
    -DVRK_TEBU_STREAMS_FROM="$dir/host/tests/streams" "${extra[@]}" &&
  cmake --build "$dir/$t" -j 2 &&
  ctest --test-dir "$dir/$t" --output-on-failure -j 3 "${labels[@]}" &&
  "$dir/host/tests/vrk-tebu-stream-files" check "$dir/$t/tests/streams"
}

cross() {
  local dir="$root/build/cross" t rc=0
  mkdir -p "$dir"
  # This machine's streams, which every target checks.
  cmake -S "$root" -B "$dir/host" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVRK_TEBU_BUILD_BENCH=OFF \
    -DVRK_TEBU_BUILD_EXAMPLES=OFF -DVRK_TEBU_BUILD_PROGRAMS=OFF >"$dir/host.log" 2>&1 &&
  cmake --build "$dir/host" -j "$builds" --target vrk-tebu-stream-files >>"$dir/host.log" 2>&1 &&
  "$dir/host/tests/vrk-tebu-stream-files" write "$dir/host/tests/streams" || { cat "$dir/host.log"; return 1; }
  # An emulated call costs ten or more native ones: with fewer than 16 cores
  # for five targets, the exhaustive decoder test takes a share of the first
  # bytes (the native stages take them all).
  local step=$(( jobs >= 16 ? 1 : (16 + jobs - 1) / jobs ))
  # As many targets at once as there are cores for, three each (two build
  # jobs, then up to three tests), and at least one.
  local at_once=$(( jobs / 3 ))
  if (( at_once < 1 )); then at_once=1; fi
  if (( at_once > ${#cross_targets[@]} )); then at_once=${#cross_targets[@]}; fi
  local -A target_of=() status_of=()
  run_one() {
    local start=$SECONDS status=0
    VRK_TEBU_HOSTILE_FIRST_BYTE_STEP=$step cross_target "$1" >"$dir/$1.log" 2>&1 || status=$?
    echo "$((SECONDS - start))" >"$dir/$1.time"
    return "$status"
  }
  # Waits for one of the targets' jobs (not for the fuzzers, which may be
  # running in the background too).
  reap() {
    local done_pid status=0
    wait -n -p done_pid "${!target_of[@]}" || status=$?
    status_of[${target_of[$done_pid]}]=$status
    unset "target_of[$done_pid]"
  }
  for t in "${cross_targets[@]}"; do
    if (( ${#target_of[@]} >= at_once )); then reap; fi
    run_one "$t" &
    target_of[$!]=$t
  done
  while (( ${#target_of[@]} > 0 )); do reap; done
  for t in "${cross_targets[@]}"; do
    if [ "${status_of[$t]}" -eq 0 ]; then
      echo "cross $t ($(cat "$dir/$t.time") s): $(grep -E 'tests passed' "$dir/$t.log" | tail -n 1);" \
        "$(grep -c '(Skipped)$' "$dir/$t.log" || true) skipped; $(tail -n 1 "$dir/$t.log");" \
        "ran $(sed -n 's/^-- .* programs run: //p' "$dir/$t.log" | tail -n 1)"
    else
      echo "cross $t: FAILED"; cat "$dir/$t.log"; rc=1
    fi
  done
  return "$rc"
}

# The package as the README installs it: a venv of /usr/bin/python3 (never
# another python3 on PATH), pip without the network or build isolation,
# the native objects and the tool from python/native in a build of their own.
python_stage() {
  local build="$root/build/python" py=/usr/bin/python3
  rm -rf "$build/venv" && mkdir -p "$build" &&
  "$py" -m venv --system-site-packages "$build/venv" &&
  cmake -S "$root/python/native" -B "$build/cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$build/cmake.log" &&
  cmake --build "$build/cmake" -j "$builds" --target vrk-tebu-python-native vrk-tebu-cli &&
  VRK_TEBU_CMAKE_BUILD="$build/cmake" VRK_TEBU_JOBS="$builds" "$build/venv/bin/pip" install -q \
    --no-build-isolation --no-index --no-deps "$root/python" &&
  (cd "$build" && VRK_TEBU="$build/cmake/vrk-tebu/programs/vrk-tebu" \
    "$build/venv/bin/python" -m pytest -q -p no:cacheprovider "$root/python/tests")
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

wanted=" ${*:-release sanitize fuzz tsan valgrind package windows cross python} "
for stage in $wanted; do
  case " release sanitize fuzz tsan valgrind package windows cross python " in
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
if want cross; then timed cross cross || status=1; fi
if want python; then timed python python_stage || status=1; fi
if [ -n "$fuzz_pid" ]; then
  wait "$fuzz_pid" || status=1
  cat "$fuzz_log"
  timings+=("$(tail -n 1 "$fuzz_log") (beside tsan and valgrind)")
fi
printf '== %s\n' "${timings[@]}" "total: $((SECONDS - total)) s"
exit "$status"
