"""Builds vrk_tebu._core: the pybind11 binding of the frame library.

The extension links the repository's static libraries, libvrk-tebu-frame.a
and libvrk-tebu.a, built here by CMake from the same sources and options
as every other build (the codec's CPU variants and their per-file flags
stay CMake's business), into a build folder of its own (or the one named
by VRK_TEBU_CMAKE_BUILD, which tests/run.sh shares with its python stage).
Static linking makes the extension self-contained: it needs libxxhash and
the C++ runtime at run time, not an installed libvrk-tebu, and the
libraries' internal symbols are kept out of its symbol table
(--exclude-libs).

Environment:
  VRK_TEBU_SOURCE       the repository (default: the folder above this one)
  VRK_TEBU_CMAKE_BUILD  the CMake build folder to configure and build in
  VRK_TEBU_JOBS         parallel build jobs (default 4)
"""
import os
import re
import subprocess
from pathlib import Path

from pybind11.setup_helpers import Pybind11Extension, build_ext
from setuptools import setup

HERE = Path(__file__).resolve().parent
SOURCE = Path(os.environ.get("VRK_TEBU_SOURCE", HERE.parent)).resolve()
LIBRARIES = ("libvrk-tebu-frame.a", "libvrk-tebu.a")
TARGETS = ("vrk-tebu-frame-static", "vrk-tebu-static")


def project_version():
    text = (SOURCE / "CMakeLists.txt").read_text()
    return re.search(r"project\(vrk-tebu VERSION ([0-9.]+)", text).group(1)


class cmake_build_ext(build_ext):
    """Builds the static libraries first, then the extension over them."""

    def run(self):
        build = Path(os.environ.get("VRK_TEBU_CMAKE_BUILD") or Path(self.build_temp) / "cmake").resolve()
        if not (build / "CMakeCache.txt").exists():
            subprocess.run(
                ["cmake", "-S", str(SOURCE), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                 "-DVRK_TEBU_BUILD_TESTS=OFF", "-DVRK_TEBU_BUILD_BENCH=OFF", "-DVRK_TEBU_BUILD_EXAMPLES=OFF",
                 "-DVRK_TEBU_BUILD_STATIC=ON", "-DCMAKE_POSITION_INDEPENDENT_CODE=ON"],
                check=True)
        subprocess.run(["cmake", "--build", str(build), "-j", os.environ.get("VRK_TEBU_JOBS", "4"), "--target",
                        *TARGETS], check=True)
        found = {}
        for lib in LIBRARIES:
            paths = sorted(build.rglob(lib))
            if not paths:
                raise RuntimeError(f"{lib} not found under {build} after building {' '.join(TARGETS)}")
            found[lib] = str(paths[0])
        for ext in self.extensions:
            # The frame library first: it uses the codec library.
            ext.extra_objects = [found[lib] for lib in LIBRARIES]
        super().run()


ext = Pybind11Extension(
    "vrk_tebu._core",
    sorted(str(p.relative_to(HERE)) for p in (HERE / "ext").glob("*.cpp")),
    include_dirs=[str(SOURCE / "include")],
    libraries=["xxhash", "pthread"],
    extra_compile_args=["-O2", "-Wall", "-Wextra"],
    extra_link_args=["-Wl,--exclude-libs,ALL", "-Wl,--as-needed"],
    cxx_std=20,
)

setup(version=project_version(), ext_modules=[ext], cmdclass={"build_ext": cmake_build_ext})
