#!/usr/bin/env python3
"""The Python binding against the C libraries it wraps and against its peers,
side by side in one process.

    build/python/venv/bin/python bench/python_bench.py [--rounds N] [FILE...]

Run it with the interpreter that has vrk_tebu installed (bash tests/run.sh
python makes build/python/venv). Inputs: the files named, else
../shared/corpus when it is there, else the repository's own text and code
with a quarter of random bytes. Two sets are measured: the inputs cut into
64 KiB blocks (each compressed alone, a frame or a block stream of its own)
and the inputs as whole files. For each set:

- Python: vrk_tebu.compress/decompress (frames), vrk_tebu.block
  compress/decompress, lz4.frame and lz4.block (Debian's python3-lz4), and
  zlib at level 1;
- C, through a small helper compiled here (python_bench_helper.c) and
  called with ctypes, whose loops run without Python: vrkf_compress and
  vrkf_decompress, vrk_compress and vrk_decompress, LZ4F_compressFrame and
  LZ4F_decompress, LZ4_compress_default and LZ4_decompress_safe;
- VrkFile.read() of each file, written as .vrk to a temporary folder (so
  read from the page cache), and of one file of all the inputs, against
  vrk_tebu.decompress of the same bytes.

Every timed pass goes over all the set's buffers, distinct data for every
call; a measurement repeats passes for at least 40 ms. Each round times
every operation once, in groups that run back to back (a binding, the C
function it wraps and their LZ4 counterparts; VrkFile.read and
decompress), each group in a rotating order. Figures are medians over the
rounds, in MB/s of uncompressed data; every ratio of speeds is taken
within one group of one round and then the median over the rounds, so
that the load of a shared machine moves both sides of a ratio together.
Exit status 1 when a target of issue 19 is not met.
"""
import argparse
import ctypes
import glob
import os
import platform
import random
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

import lz4.block
import lz4.frame

import vrk_tebu

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
BLOCK = 64 * 1024
MIN_SECONDS = 0.04


def cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def default_inputs():
    shared = os.path.join(ROOT, "..", "shared", "corpus")
    if os.path.isdir(shared):
        return [p for p in sorted(glob.glob(os.path.join(shared, "*"))) if os.path.isfile(p)
                and not p.endswith("README.md")]
    return None


def repository_inputs():
    """Text and code of this repository, with random stretches mixed in."""
    rng = random.Random(1)
    out = []
    for pattern in ("README.md", "docs/*.md", "codec/*.cpp", "frame/*.cpp", "programs/*.cpp", "tests/*.cpp"):
        for path in sorted(glob.glob(os.path.join(ROOT, pattern))):
            with open(path, "rb") as f:
                data = f.read()
            out.append((os.path.relpath(path, ROOT), data + rng.randbytes(len(data) // 4)))
    return out


def build_helper(workdir):
    native = os.environ.get("VRK_TEBU_CMAKE_BUILD", os.path.join(ROOT, "build", "python", "cmake"))
    archive = os.path.join(native, "libvrk-tebu-python-native.a")
    if not os.path.exists(archive):
        sys.exit(f"{archive} missing: run `bash tests/run.sh python` first (or set VRK_TEBU_CMAKE_BUILD)")
    lib = os.path.join(workdir, "python_bench_helper.so")
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", lib, os.path.join(ROOT, "bench", "python_bench_helper.c"),
                    "-I" + os.path.join(ROOT, "include"), archive, "-llz4", "-lxxhash", "-lstdc++", "-lpthread"],
                   check=True)
    h = ctypes.CDLL(lib)
    h.vrkb_time.restype = ctypes.c_double
    h.vrkb_time.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                            ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    return h


C_OPS = {"vrkf_compress": 0, "vrkf_decompress": 1, "LZ4F_compressFrame": 2, "LZ4F_decompress": 3,
         "vrk_compress": 4, "vrk_decompress": 5, "LZ4_compress_default": 6, "LZ4_decompress_safe": 7}


class c_loop:
    """One C function over a list of input buffers, with room for results."""

    def __init__(self, helper, which, inputs, capacities):
        self.helper, self.which, self.n = helper, C_OPS[which], len(inputs)
        self._keep = [bytes(b) for b in inputs]
        self._out = [ctypes.create_string_buffer(max(1, c)) for c in capacities]
        ptrs = ctypes.c_void_p * self.n
        sizes = ctypes.c_size_t * self.n
        self.src = ptrs(*[ctypes.cast(ctypes.c_char_p(b), ctypes.c_void_p) for b in self._keep])
        self.src_len = sizes(*[len(b) for b in self._keep])
        self.dst = ptrs(*[ctypes.addressof(o) for o in self._out])
        self.cap = sizes(*capacities)
        self.out_len = sizes()

    def __call__(self, passes):
        t = self.helper.vrkb_time(self.which, self.src, self.src_len, self.dst, self.cap, self.out_len, self.n,
                                  passes)
        if t < 0:
            raise RuntimeError("a C call failed")
        return t

    def results(self):
        return [self._out[i].raw[:self.out_len[i]] for i in range(self.n)]


def py_loop(fn, items):
    def run(passes):
        t0 = time.perf_counter()
        for _ in range(passes):
            for x in items:
                fn(x)
        return time.perf_counter() - t0
    return run


def measure_set(name, pieces, helper, rounds, tmp):
    """pieces: the set's buffers. Returns {op: [MB/s per round]}, ratios."""
    size = sum(len(p) for p in pieces)
    frames = [vrk_tebu.compress(p) for p in pieces]
    vblocks = [vrk_tebu.block.compress(p) for p in pieces]
    lz4f = [lz4.frame.compress(p) for p in pieces]
    lz4b = [lz4.block.compress(p) for p in pieces]
    z1 = [zlib.compress(p, 1) for p in pieces]
    for packed, unpack in ((frames, vrk_tebu.decompress), (lz4f, lz4.frame.decompress),
                           (lz4b, lz4.block.decompress), (z1, zlib.decompress)):
        assert [unpack(x) for x in packed] == pieces
    assert [vrk_tebu.block.decompress(b, len(p)) for b, p in zip(vblocks, pieces)] == pieces
    sized = list(zip(vblocks, [len(p) for p in pieces]))

    c = {}
    for op, inputs, caps in (
            ("vrkf_compress", pieces, [vrk_tebu.compress_bound(len(p)) for p in pieces]),
            ("vrkf_decompress", frames, [len(p) for p in pieces]),
            ("LZ4F_compressFrame", pieces, [len(p) + len(p) // 100 + 1024 for p in pieces]),
            ("LZ4F_decompress", lz4f, [len(p) for p in pieces]),
            ("vrk_compress", pieces, [vrk_tebu.block.compress_bound(len(p)) for p in pieces]),
            ("vrk_decompress", vblocks, [len(p) for p in pieces]),
            ("LZ4_compress_default", pieces, [len(p) + len(p) // 200 + 64 for p in pieces]),
            ("LZ4_decompress_safe", [b[4:] for b in lz4b], [len(p) for p in pieces])):
        c[op] = c_loop(helper, op, inputs, caps)
    c["vrkf_compress"](1)
    assert c["vrkf_compress"].results() == frames  # the binding's frames are the library's
    c["vrkf_decompress"](1)
    assert c["vrkf_decompress"].results() == pieces

    ops = {
        "vrk_tebu.compress": py_loop(vrk_tebu.compress, pieces),
        "vrk_tebu.decompress": py_loop(vrk_tebu.decompress, frames),
        "vrk_tebu.block.compress": py_loop(vrk_tebu.block.compress, pieces),
        "vrk_tebu.block.decompress": py_loop(lambda s: vrk_tebu.block.decompress(*s), sized),
        "lz4.frame.compress": py_loop(lz4.frame.compress, pieces),
        "lz4.frame.decompress": py_loop(lz4.frame.decompress, lz4f),
        "lz4.block.compress": py_loop(lz4.block.compress, pieces),
        "lz4.block.decompress": py_loop(lz4.block.decompress, lz4b),
        "zlib.compress level 1": py_loop(lambda p: zlib.compress(p, 1), pieces),
        "zlib.decompress": py_loop(zlib.decompress, z1),
    }
    ops.update(c)
    if name == "files":
        paths = []
        for i, f in enumerate(frames):
            paths.append(os.path.join(tmp, f"{i}.vrk"))
            with open(paths[-1], "wb") as out:
                out.write(f)

        def read_file(path):
            with vrk_tebu.open(path) as f:
                return f.read()
        assert [read_file(p) for p in paths] == pieces
        ops["VrkFile.read"] = py_loop(read_file, paths)
        # And one file of all the inputs: what a file read costs beyond the
        # decoding (open, read, close) shrinks with the file's size.
        whole = vrk_tebu.compress(b"".join(pieces))
        paths_all = [os.path.join(tmp, "all.vrk")]
        with open(paths_all[0], "wb") as out:
            out.write(whole)
        ops["VrkFile.read, one file"] = py_loop(read_file, paths_all)
        ops["vrk_tebu.decompress, one file"] = py_loop(vrk_tebu.decompress, [whole])

    passes = {}
    for op, run in ops.items():  # warm up, and passes for MIN_SECONDS
        t = max(run(1), 1e-6)
        passes[op] = max(1, int(MIN_SECONDS / t) + 1)
    # The operations a ratio compares run back to back, in a rotating order.
    groups = [[f"vrk_tebu.{k}", f"vrkf_{k}", f"lz4.frame.{k}", c] for k, c in
              (("compress", "LZ4F_compressFrame"), ("decompress", "LZ4F_decompress"))]
    groups += [[f"vrk_tebu.block.{k}", v, f"lz4.block.{k}", c] for k, v, c in
               (("compress", "vrk_compress", "LZ4_compress_default"),
                ("decompress", "vrk_decompress", "LZ4_decompress_safe"))]
    groups.append(["zlib.compress level 1", "zlib.decompress"])
    if "VrkFile.read" in ops:
        groups.append(["VrkFile.read", "vrk_tebu.decompress"])
        groups.append(["VrkFile.read, one file", "vrk_tebu.decompress, one file"])
    speeds = {op: [] for op in ops}
    pairs = {}
    for r in range(rounds):
        for group in groups:
            order = group[r % len(group):] + group[:r % len(group)]
            got = {op: size * passes[op] / ops[op](passes[op]) / 1e6 for op in order}
            for op, v in got.items():
                speeds[op].append(v)
            for a in group:
                for b in group:
                    pairs.setdefault((a, b), []).append(got[a] / got[b])
    ratios = {
        "vrk_tebu": size / sum(map(len, frames)), "vrk_tebu.block": size / sum(map(len, vblocks)),
        "lz4.frame": size / sum(map(len, lz4f)), "lz4.block": size / sum(map(len, lz4b)),
        "zlib level 1": size / sum(map(len, z1)),
    }
    return speeds, pairs, ratios


def median_ratio(pairs, a, b):
    return statistics.median(pairs[(a, b)])


def median_ratio_of_ratios(pairs, a, b, c, d):
    """(a / b) / (c / d), each term from the same round."""
    return statistics.median(x / y for x, y in zip(pairs[(a, b)], pairs[(c, d)]))


def report(name, speeds, pairs, ratios):
    med = {op: statistics.median(v) for op, v in speeds.items()}
    print(f"\n{name}: MB/s of uncompressed data (median of {len(speeds['vrkf_compress'])} rounds)")
    rows = [("vrk_tebu (frame)", "vrk_tebu", "vrk_tebu.compress", "vrk_tebu.decompress"),
            ("vrk_tebu.block", "vrk_tebu.block", "vrk_tebu.block.compress", "vrk_tebu.block.decompress"),
            ("lz4.frame", "lz4.frame", "lz4.frame.compress", "lz4.frame.decompress"),
            ("lz4.block", "lz4.block", "lz4.block.compress", "lz4.block.decompress"),
            ("zlib level 1", "zlib level 1", "zlib.compress level 1", "zlib.decompress"),
            ("C vrkf_compress/decompress", "vrk_tebu", "vrkf_compress", "vrkf_decompress"),
            ("C vrk_compress/decompress", "vrk_tebu.block", "vrk_compress", "vrk_decompress"),
            ("C LZ4F frame", "lz4.frame", "LZ4F_compressFrame", "LZ4F_decompress"),
            ("C LZ4 block", "lz4.block", "LZ4_compress_default", "LZ4_decompress_safe")]
    print(f"  {'':28} {'ratio':>6} {'compress':>9} {'decompress':>10}")
    for label, ratio, comp, dec in rows:
        print(f"  {label:28} {ratios[ratio]:6.3f} {med[comp]:9.0f} {med[dec]:10.0f}")
    if "VrkFile.read" in med:
        print(f"  {'VrkFile.read() of the files':28} {'':6} {'':9} {med['VrkFile.read']:10.0f}")
        print(f"  {'VrkFile.read() of one file':28} {'':6} {'':9} {med['VrkFile.read, one file']:10.0f}")

    checks = []
    for kind in ("compress", "decompress"):
        checks.append((f"vrk_tebu.{kind} / vrkf_{kind}", median_ratio(pairs, f"vrk_tebu.{kind}", f"vrkf_{kind}"),
                       0.95))
    for what, py_vrk, c_vrk, py_lz4, c_lz4 in (
            ("frame compress", "vrk_tebu.compress", "vrkf_compress", "lz4.frame.compress", "LZ4F_compressFrame"),
            ("frame decompress", "vrk_tebu.decompress", "vrkf_decompress", "lz4.frame.decompress",
             "LZ4F_decompress"),
            ("block compress", "vrk_tebu.block.compress", "vrk_compress", "lz4.block.compress",
             "LZ4_compress_default"),
            ("block decompress", "vrk_tebu.block.decompress", "vrk_decompress", "lz4.block.decompress",
             "LZ4_decompress_safe")):
        py = median_ratio(pairs, py_vrk, py_lz4)
        c = median_ratio(pairs, c_vrk, c_lz4)
        value = median_ratio_of_ratios(pairs, py_vrk, py_lz4, c_vrk, c_lz4)
        checks.append((f"{what} vs lz4: binding {py:.3f}, C {c:.3f}; (binding / lz4) / (C / LZ4)", value, 1.0))
    if "VrkFile.read" in med:
        checks.append(("VrkFile.read / vrk_tebu.decompress, file by file", median_ratio(
            pairs, "VrkFile.read", "vrk_tebu.decompress"), 0.9))
        checks.append(("VrkFile.read / vrk_tebu.decompress, one file of all the inputs", median_ratio(
            pairs, "VrkFile.read, one file", "vrk_tebu.decompress, one file"), 0.9))
    for label, value, target in checks:
        print(f"  {label}: {value:.3f} (target >= {target}: {'met' if value >= target else 'NOT met'})")
    return checks


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rounds", type=int, default=9)
    p.add_argument("files", nargs="*")
    args = p.parse_args()
    paths = args.files or default_inputs()
    if paths:
        inputs = []
        for path in paths:
            with open(path, "rb") as f:
                inputs.append((os.path.basename(path), f.read()))
    else:
        inputs = repository_inputs()
    blocks = [data[i:i + BLOCK] for _, data in inputs for i in range(0, len(data), BLOCK)]
    files = [data for _, data in inputs]
    print(f"python_bench: {cpu_name()}, {os.cpu_count()} CPUs; Python {platform.python_version()} "
          f"({sys.executable}); vrk_tebu {vrk_tebu.__version__}, lz4 {lz4.library_version_string()}, "
          f"zlib {zlib.ZLIB_RUNTIME_VERSION}")
    print(f"inputs: {len(inputs)} files, {sum(map(len, files))} bytes"
          f" ({'given' if args.files else 'shared corpus' if paths else 'the repository'});"
          f" {len(blocks)} blocks of up to 64 KiB")
    ok = True
    with tempfile.TemporaryDirectory(prefix="vrk-pybench-") as tmp:
        helper = build_helper(tmp)
        for name, pieces in (("64 KiB blocks", blocks), ("files", files)):
            speeds, pairs, ratios = measure_set(name, pieces, helper, args.rounds, tmp)
            ok = all(value >= target for _, value, target in report(name, speeds, pairs, ratios)) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
