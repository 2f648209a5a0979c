#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the benchmark use,
# when any is missing. Sourced by bench/run.sh, tests/run.sh and fuzz/run.sh.

# The Release build and the benchmark with its peers and its chart.
vrk_packages=(
  cmake ninja-build g++ gcc pkg-config binutils
  libgtest-dev
  liblz4-dev libsnappy-dev liblzo2-dev libzstd-dev libdeflate-dev
  gnuplot-nox libxxhash-dev
)
# The fuzzers and sanitizer builds.
vrk_fuzz_packages=(clang libclang-rt-14-dev llvm-14)
# The command-line tool: its tests run on python3, bench/cli.sh times the
# peers' programs under /usr/bin/time.
vrk_cli_packages=(python3 lz4 zstd gzip time)
# The Python package (python/): built with setuptools and pybind11 from
# Debian alone, tested with pytest and hypothesis; its benchmark compares
# with python3-lz4 and zlib.
vrk_python_packages=(
  python3-dev python3-venv python3-pip python3-setuptools python3-wheel python3-pybind11 pybind11-dev
  python3-pytest python3-hypothesis python3-numpy python3-lz4
)
# The rest of the test suite: valgrind, the Debian packages and lintian, the
# Windows DLL and its SDK zip (lld-link links against the MSVC import library).
vrk_test_packages=(
  "${vrk_fuzz_packages[@]}" "${vrk_cli_packages[@]}" "${vrk_python_packages[@]}" valgrind dpkg-dev file perl
  g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev wine wine64 lld lintian
)

# The cross stage: compilers for the other CPUs, qemu-user to run their
# programs, GoogleTest's sources to build it for each.
vrk_cross_packages=(
  qemu-user googletest
  g++-s390x-linux-gnu g++-powerpc-linux-gnu g++-i686-linux-gnu g++-arm-linux-gnueabihf
  g++-aarch64-linux-gnu
)
vrk_test_packages+=("${vrk_cross_packages[@]}")

vrk_install_deps() {
  local missing=()
  local p
  for p in "${vrk_packages[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -q >&2 &&
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}" >&2
}
