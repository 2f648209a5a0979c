"""Builds vrk_tebu._core: the pybind11 binding of the frame library.

The extension links the frame library's and the codec's objects, built by
CMake from the repository's own files (native/CMakeLists.txt, which says
why the objects rather than libvrk-tebu-frame.a), so that the codec's CPU
variants and their per-file flags stay CMake's business. The build folder
is one of its own under build_temp, or the one VRK_TEBU_CMAKE_BUILD names
(tests/run.sh shares its python stage's). Linked statically, the extension
needs libxxhash and the C++ runtime at run time, not an installed
libvrk-tebu; it exports PyInit__core alone (ext/exports.map).

Environment:
  VRK_TEBU_SOURCE       the repository (default: the folder above this one)
  VRK_TEBU_CMAKE_BUILD  the CMake build folder to configure and build in
  VRK_TEBU_JOBS         parallel build jobs (default 4)
"""
import os
import re
import subprocess
from pathlib import Path

from pybind11.setup_helpers import ParallelCompile, Pybind11Extension, build_ext
from setuptools import setup

HERE = Path(__file__).resolve().parent
SOURCE = Path(os.environ.get("VRK_TEBU_SOURCE", HERE.parent)).resolve()
NATIVE = "libvrk-tebu-python-native.a"


def project_version():
    text = (SOURCE / "CMakeLists.txt").read_text()
    return re.search(r"project\(vrk-tebu VERSION ([0-9.]+)", text).group(1)


class cmake_build_ext(build_ext):
    """Builds the static libraries first, then the extension over them."""

    def run(self):
        build = Path(os.environ.get("VRK_TEBU_CMAKE_BUILD") or Path(self.build_temp) / "cmake").resolve()
        if not (build / "CMakeCache.txt").exists():
            subprocess.run(["cmake", "-S", str(HERE / "native"), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                            f"-DVRK_TEBU_SOURCE={SOURCE}"], check=True)
        subprocess.run(["cmake", "--build", str(build), "-j", os.environ.get("VRK_TEBU_JOBS", "4"), "--target",
                        "vrk-tebu-python-native"], check=True)
        for ext in self.extensions:
            ext.extra_objects = [str(build / NATIVE)]
        super().run()


# The binding's files compile side by side (pybind11 is slow to compile).
ParallelCompile("VRK_TEBU_JOBS", default=4).install()

ext = Pybind11Extension(
    "vrk_tebu._core",
    sorted(str(p.relative_to(HERE)) for p in (HERE / "ext").glob("*.cpp")),
    include_dirs=[str(SOURCE / "include")],
    # A change to any of these rebuilds (setuptools compares times only).
    depends=["ext/common.h", "ext/exports.map", str(SOURCE / "include" / "vrk-tebu-frame.h"),
             str(SOURCE / "include" / "vrk-tebu.h")],
    libraries=["xxhash", "pthread"],
    extra_compile_args=["-O2", "-Wall", "-Wextra"],
    extra_link_args=["-Wl,--exclude-libs,ALL", "-Wl,--as-needed", f"-Wl,--version-script={HERE / 'ext' / 'exports.map'}"],
    cxx_std=20,
)

setup(version=project_version(), ext_modules=[ext], cmdclass={"build_ext": cmake_build_ext})
