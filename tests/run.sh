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
#   9. python    builds the Python package (python/) offline on the release
#                build's objects and installs it with pip into a virtual
#                environment of Debian's python3 (--system-site-packages,
#                for pytest and hypothesis), then runs its tests, against
#                the release build's tool.
# Two stages run at a time (VRK_TEBU_STAGES_AT_ONCE), each with every core,
# so that one stage's serial tail (its last long tests, a link) leaves no
# core idle; a stage prints its output when it ends. The stages that run the
# release build's programs (valgrind, cross, python) and the package stage,
# which installs the packages system-wide while the release stage's consumer
# tests would look for them, start once the release stage has passed; the
# fuzzers once the sanitize stage has built them. The others take the next
# free slot in the order above, the longest first.
# Prints the time each stage takes and exits non-zero on any failure.
# With stage names as arguments (`bash tests/run.sh release windows`), runs
# only those; the release build, which the others build on when they need a
# native build, is made first when the release stage is not among them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/.ci/deps.sh"
vrk_install_deps "${vrk_test_packages[@]}"

jobs=$(nproc)
builds=$jobs
timings=()
# The release stage runs every case of the exhaustive sweeps (guard pages
# on every one); the stages that run the tests many times slower run a
# share of each, every value of a swept dimension still beside some of the
# others (support::sweep_step in tests/support.h): the sanitize stage every
# 4th case, memcheck, ThreadSanitizer, qemu (and wine, tests/windows) every
# 8th.
sanitize_sweep_step=${VRK_TEBU_SANITIZE_SWEEP_STEP:-4}
slow_sweep_step=${VRK_TEBU_SLOW_SWEEP_STEP:-8}

# Sets cpu to the processor time (user + system) of this shell and its
# finished child processes so far, in whole seconds. A stage's CPU seconds
# over two approximate its wall time on a two-core machine, whatever the load
# of this one. Each stage runs in a subshell of its own and counts there, so
# that the fuzzers running beside it are not counted in it. (`times` runs in
# this shell, not in a pipe or $(...): a subshell's count starts from zero.)
cpu_seconds() {
  local f
  f=$(mktemp)
  times >"$f"
  cpu=$(awk '{ for (i = 1; i <= 2; i++) { split($i, a, /[ms]/); s += a[1] * 60 + a[2] } }
             END { printf "%d", s }' "$f")
  rm -f "$f"
}

# Runs a stage and records its time, wall and processor. Each stage chains
# its steps with &&, since errexit does not reach into a function whose
# status is tested.
timed() {
  local name=$1 start=$SECONDS rc=0 cpu_file
  shift
  cpu_file=$(mktemp)
  ( rc=0; "$@" || rc=$?; cpu_seconds; echo "$cpu" >"$cpu_file"; exit "$rc" ) || rc=$?
  local cpu verdict=""
  cpu=$(cat "$cpu_file")
  rm -f "$cpu_file"
  [ "$rc" -eq 0 ] || verdict=", FAILED"
  echo "== stage $name: $((SECONDS - start)) s (CPU $cpu s)$verdict"
  return "$rc"
}

# The release build, everything the later stages use included: valgrind
# runs its test programs, the cross stage its vrk-tebu-stream-files, the
# python stage links its objects (vrk-tebu-python-native) and drives its
# tool. Only this builds in it, so that no two builds ever share the tree.
release_build() {
  local build="$root/build/release"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release &&
  cmake --build "$build" -j "$builds" --target all vrk-tebu-python-native
}

release() {
  release_build &&
  ctest --test-dir "$root/build/release" --output-on-failure -j "$jobs"
}

sanitize() {
  local build="$root/build/sanitize"
  cmake -S "$root" -B "$build" -G Ninja -C "$root/cmake/sanitize-address.cmake" -DVRK_TEBU_LARGE_TESTS=OFF &&
  cmake --build "$build" -j "$builds" --target vrk-tebu-unit vrk-tebu-threads \
    vrk-tebu-stream-files vrk-tebu-frame-unit \
    vrk-tebu-fuzz-decompress vrk-tebu-fuzz-compress vrk-tebu-fuzz-frame vrk-tebu-fuzz-frame-push \
    vrk-tebu-fuzz-corpus \
    vrk-tebu-cli-selfcontained vrk-gen-stream vrk-no-tmpfile &&
  # The shared library is not built here; its tests ran in the release stage.
  VRK_TEBU_SWEEP_STEP=$sanitize_sweep_step \
    ctest --test-dir "$build" --output-on-failure -j "$jobs" -LE 'large|shared-library'
}

tsan() {
  local build="$root/build/tsan"
  cmake -S "$root" -B "$build" -G Ninja -C "$root/cmake/sanitize-thread.cmake" &&
  cmake --build "$build" -j "$builds" --target vrk-tebu-threads vrk-tebu-frame-unit &&
  VRK_TEBU_SWEEP_STEP=$slow_sweep_step tsan_shards "$build/tests/vrk-tebu-threads" "$build/tests/vrk-tebu-frame-unit"
}

# Runs test programs under ThreadSanitizer as gtest shards, all side by side
# (each test runs in exactly one shard of its program): the thread tests in
# one shard per test (there are few), the others in one per core up to 8,
# since the frame tests alone take minutes under TSan in one process. Each
# shard's log is printed when it fails.
tsan_shards() {
  local exe n i k=0 rc=0 pids=() logs=() names=()
  for exe in "$@"; do
    n=$("$exe" --gtest_list_tests | grep -c '^  ')
    if (( n > jobs )); then n=$jobs; fi
    if (( n > 8 )); then n=8; fi
    for ((i = 0; i < n; i++)); do
      logs+=("$(mktemp)")
      names+=("$(basename "$exe") shard $((i + 1))/$n")
      GTEST_TOTAL_SHARDS=$n GTEST_SHARD_INDEX=$i TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" \
        "$exe" >"${logs[$k]}" 2>&1 &
      pids+=($!)
      k=$((k + 1))
    done
  done
  for ((i = 0; i < k; i++)); do
    if wait "${pids[$i]}"; then
      echo "tsan ${names[$i]}: $(grep -E '^\[  PASSED  \]' "${logs[$i]}")"
    else
      echo "tsan ${names[$i]}: FAILED"; cat "${logs[$i]}"; rc=1
    fi
    rm -f "${logs[$i]}"
  done
  return "$rc"
}

# Memcheck processes side by side, as many as there are cores. Each spends
# about 2 s starting (reading the program's symbols) before a test runs, as
# long as many of the tests take, so a machine of few cores runs several
# tests in one process: up to four processes per core in all, the tests of
# a program dealt among its processes in turn, so that neighbours of one
# suite, which tend to cost alike, are spread over them. With enough cores
# each test has a process of its own.
valgrind_tests() {
  local bin="$root/build/release/tests"
  local skip='^(HostileStreams\.EveryStreamOfUpToThreeBytes)$'
  local exe tests=() programs=() per_process
  for exe in vrk-tebu-unit vrk-tebu-threads; do
    while read -r t; do
      tests+=("$t"); programs+=("$exe")
    done < <("$bin/$exe" --gtest_list_tests | awk '/^[^ ]/ {suite=$1} /^  / {print suite $1}' | grep -Ev "$skip")
  done
  (( ${#tests[@]} > 0 )) || { echo "memcheck: no tests listed"; return 1; }
  per_process=$(( (${#tests[@]} + 4 * jobs - 1) / (4 * jobs) ))
  for exe in vrk-tebu-unit vrk-tebu-threads; do
    local mine=() i n batches
    for ((i = 0; i < ${#tests[@]}; i++)); do
      [ "${programs[$i]}" = "$exe" ] && mine+=("${tests[$i]}")
    done
    n=${#mine[@]}
    (( n > 0 )) || continue
    batches=$(( (n + per_process - 1) / per_process ))
    for ((b = 0; b < batches; b++)); do
      local filter=""
      for ((i = b; i < n; i += batches)); do filter+="${filter:+:}${mine[$i]}"; done
      echo "$exe $filter"
    done
  done | VRK_TEBU_SWEEP_STEP=$slow_sweep_step xargs -P "$jobs" -L 1 sh -c '
    log=$(mktemp) start=$(date +%s)
    if valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect \
         "'"$bin"'/$0" --gtest_filter="$1" >"$log" 2>&1 &&
       grep -q "^\[  PASSED  \] $(echo "$1" | tr : "\n" | wc -l) test" "$log"; then
      echo "memcheck ok ($(($(date +%s) - start)) s): $1"; rm -f "$log"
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
  local large=OFF
  [[ $cross_32bit == *" $t "* ]] && large=ON
  local extra=()
  [ "$t" = i686-linux-gnu ] && extra=(-DVRK_TEBU_I686_RUN="${VRK_TEBU_I686_RUN:-auto}")
  cmake -S "$root" -B "$dir/$t" -G Ninja -DCMAKE_BUILD_TYPE=Release --toolchain "$root/cmake/$t.cmake" \
    -DVRK_TEBU_BUILD_BENCH=OFF -DVRK_TEBU_BUILD_EXAMPLES=OFF -DVRK_TEBU_BUILD_PROGRAMS=OFF \
    -DVRK_TEBU_LARGE_TESTS=$large -DVRK_TEBU_STREAMS_FROM="$dir/host-streams" "${extra[@]}" &&
  cmake --build "$dir/$t" -j 2 &&
  ctest --test-dir "$dir/$t" --output-on-failure -j 3 &&
  "$stream_files" check "$dir/$t/tests/streams"
}

cross() {
  local dir="$root/build/cross" t rc=0
  mkdir -p "$dir"
  # This machine's streams, which every target checks, written by the
  # release build's program.
  local stream_files="$root/build/release/tests/vrk-tebu-stream-files"
  rm -rf "$dir/host-streams" && "$stream_files" write "$dir/host-streams" || return 1
  # An emulated call costs ten or more native ones: the sweeps, the
  # exhaustive decoder test of short streams among them, run every 8th case
  # (slow_sweep_step above; the native stages run them all).
  # As many targets at once as there are cores for, three each (two build
  # jobs, then up to three tests), and at least one.
  local at_once=$(( jobs / 3 ))
  if (( at_once < 1 )); then at_once=1; fi
  if (( at_once > ${#cross_targets[@]} )); then at_once=${#cross_targets[@]}; fi
  local -A target_of=() status_of=()
  run_one() {
    local start=$SECONDS status=0
    VRK_TEBU_SWEEP_STEP=$slow_sweep_step cross_target "$1" >"$dir/$1.log" 2>&1 || status=$?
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
# The extension links the release build's objects (its archive
# vrk-tebu-python-native, of the same compile rules as the tree pip
# configures on its own) and the tests drive its tool; python/native, that
# tree, is configured and its build of both planned (ninja -n), which
# checks the project pip builds without compiling the same files again.
python_stage() {
  local build="$root/build/python" py=/usr/bin/python3 release="$root/build/release"
  rm -rf "$build/venv" && mkdir -p "$build" &&
  cmake -S "$root/python/native" -B "$build/cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$build/cmake.log" &&
  ninja -C "$build/cmake" -n vrk-tebu-python-native vrk-tebu-cli >>"$build/cmake.log" &&
  "$py" -m venv --system-site-packages "$build/venv" &&
  VRK_TEBU_CMAKE_BUILD="$release" VRK_TEBU_JOBS="$builds" "$build/venv/bin/pip" install -q \
    --no-build-isolation --no-index --no-deps "$root/python" &&
  (cd "$build" && VRK_TEBU="$release/programs/vrk-tebu" \
    "$build/venv/bin/python" -m pytest -q -p no:cacheprovider "$root/python/tests")
}

fuzz_log="$root/build/fuzz-stage.log"
# The four targets run side by side, beside the other stages: 90 s each with
# 8 cores or more, on fewer an eighth of that per core (30 s at least), so
# that they take the same share of the machine.
fuzz_seconds=${VRK_TEBU_FUZZ_SECONDS:-$(( jobs >= 8 ? 90 : (90 * jobs / 8 > 30 ? 90 * jobs / 8 : 30) ))}
fuzz() {
  local start=$SECONDS cpu rc=0
  bash "$root/fuzz/run.sh" "$fuzz_seconds" >"$fuzz_log" 2>&1 || rc=$?
  cpu_seconds
  if [ "$rc" -eq 0 ]; then
    echo "fuzz: $((SECONDS - start)) s (CPU $cpu s)" >>"$fuzz_log"
  else
    echo "fuzz: $((SECONDS - start)) s (CPU $cpu s), FAILED" >>"$fuzz_log"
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

# The slots: a stage starts in the background, its output in a log of its
# own that is printed, its time line last, when it ends.
stages_at_once=${VRK_TEBU_STAGES_AT_ONCE:-2}
stage_logs="$root/build/stages"
stage_order=(release sanitize cross tsan valgrind windows package python)
after_release=" valgrind cross python package "
rm -rf "$stage_logs" && mkdir -p "$stage_logs"
pending=()
for stage in "${stage_order[@]}"; do
  if want "$stage"; then pending+=("$stage"); fi
done
declare -A stage_of=()
passed=" "
stop=""
ready() {
  ! { [[ $after_release == *" $1 "* ]] && want release && [[ $passed != *" release "* ]]; }
}
start_stage() {
  local func=$1
  case $1 in
    valgrind) func=valgrind_tests ;;
    python) func=python_stage ;;
  esac
  echo "== stage $1 started at $((SECONDS - total)) s"
  timed "$1" "$func" >"$stage_logs/$1.log" 2>&1 &
  stage_of[$!]=$1
}
# Starts what may start, in order, while slots are free.
fill_slots() {
  local rest=() stage
  for stage in "${pending[@]}"; do
    if [ -z "$stop" ] && (( ${#stage_of[@]} < stages_at_once )) && ready "$stage"; then
      start_stage "$stage"
    elif [ -z "$stop" ]; then
      rest+=("$stage")
    fi
  done
  pending=("${rest[@]}")
}
fuzz_pid=""
start_fuzz() {
  fuzz &
  fuzz_pid=$!
}
# Waits for one stage (not for the fuzzers), prints its log and records its
# line. A failed release or sanitize stage starts nothing more: the rest
# builds on them.
reap_stage() {
  local done_pid rc=0 stage
  wait -n -p done_pid "${!stage_of[@]}" || rc=$?
  stage=${stage_of[$done_pid]}
  unset "stage_of[$done_pid]"
  cat "$stage_logs/$stage.log"
  timings+=("$(tail -n 1 "$stage_logs/$stage.log" | sed 's/^== stage //')")
  if [ "$rc" -eq 0 ]; then
    passed+="$stage "
    if [ "$stage" = sanitize ] && want fuzz; then start_fuzz; fi
  else
    status=1
    case $stage in
      release|sanitize) stop=1; [ ${#pending[@]} -eq 0 ] || echo "== not run: ${pending[*]} ($stage failed)" ;;
    esac
  fi
}

total=$SECONDS
cpu_seconds
total_cpu=$cpu
status=0
# Stages that use the release build, without the release stage: the build
# comes first.
if ! want release && { want valgrind || want cross || want python; }; then
  echo "== the release build, for: $(for s in valgrind cross python; do want "$s" && printf '%s ' "$s"; done)"
  release_build || exit 1
fi
if want fuzz && ! want sanitize; then start_fuzz; fi
fill_slots
while (( ${#stage_of[@]} > 0 )); do
  reap_stage
  fill_slots
done
if [ -n "$fuzz_pid" ]; then
  wait "$fuzz_pid" || status=1
  cat "$fuzz_log"
  timings+=("$(tail -n 1 "$fuzz_log") (beside the stages after sanitize)")
fi
cpu_seconds
printf '== %s\n' "${timings[@]}" "total: $((SECONDS - total)) s (CPU $((cpu - total_cpu)) s)"
exit "$status"
