#!/usr/bin/env python3
"""Tests of the vrk-tebu command-line tool, run as a user would run it.

    cli_test.py [unittest arguments]   e.g. cli_test.py RoundTrip

The tool and its helpers come from the environment: VRK_TEBU (the tool),
UNVRK_TEBU (its unvrk-tebu link) and VRK_GEN_STREAM (tests/cli/gen_stream).
Each class is a CTest test of its own. The damaged frames are built by
taking frames the tool wrote and changing them at places found by walking
their fields as docs/frame-format.md lays them out; every damaged frame
must give exit status 1, one line on stderr with the expected words and
the file name, and no output file.

A class whose every test was skipped (a machine where a tmpfs cannot be
mounted, say) exits 77, which CTest shows as skipped.
"""
import fcntl
import hashlib
import os
import pty
import random
import re
import resource
import shutil
import signal
import stat
import struct
import subprocess
import termios
import threading
import sys
import tempfile
import time
import unittest

TOOL = os.environ.get("VRK_TEBU", "vrk-tebu")
UNTOOL = os.environ.get("UNVRK_TEBU", "unvrk-tebu")
GEN = os.environ.get("VRK_GEN_STREAM", "vrk-gen-stream")
SOURCE_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(SOURCE_DIR, "..", ".."))

BLOCK_SIZES = [1 << k for k in range(12, 23)]
DEFAULT_BLOCK = 1 << 16
TIMEOUT = 300


def run(args, input=None, tool=None, **kw):
    """Runs the tool; returns the CompletedProcess with bytes stdout/stderr."""
    kw.setdefault("timeout", TIMEOUT)
    kw.setdefault("stdout", subprocess.PIPE)
    return subprocess.run([tool or TOOL] + list(args), input=input, stderr=subprocess.PIPE, **kw)


def sample(n, seed=1):
    """n bytes that mix text with incompressible runs, so that blocks are
    stored both compressed and raw."""
    rng = random.Random(seed)
    with open(os.path.join(ROOT, "README.md"), "rb") as f:
        text = f.read()
    out = bytearray()
    while len(out) < n:
        if rng.random() < 0.7:
            start = rng.randrange(len(text))
            out += text[start:start + rng.randrange(1, 9000)]
        else:
            out += rng.randbytes(rng.randrange(1, 7000))
    return bytes(out[:n])


class Workdir(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="vrk-cli-")
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def files(self):
        return sorted(os.listdir(self.dir))

    def ok(self, args, input=None, **kw):
        r = run(args, input=input, **kw)
        self.assertEqual(r.returncode, 0, f"{args}: {r.stderr.decode(errors='replace')}")
        return r

    def fails(self, args, fragment, input=None, **kw):
        """The tool must exit 1 with one stderr line holding `fragment`."""
        r = run(args, input=input, **kw)
        err = r.stderr.decode(errors="replace")
        self.assertEqual(r.returncode, 1, f"{args}: {err}")
        lines = err.splitlines()
        self.assertEqual(len(lines), 1, f"{args}: expected one line, got {err!r}")
        self.assertIn(fragment, lines[0], f"{args}")
        self.assertTrue(lines[0].startswith("vrk-tebu: "), lines[0])
        return r


class RoundTrip(Workdir):
    """Sizes around every edge, every block size, through files and pipes."""

    def test_sizes_at_every_block_size(self):
        for bs in BLOCK_SIZES:
            for n in sorted({0, 1, bs - 1, bs, bs + 1, 3 * bs + 17}):
                with self.subTest(block_size=bs, size=n):
                    data = sample(n, seed=n ^ bs)
                    src = self.write("in", data)
                    self.ok(["-q", "-B", str(bs), src])
                    os.rename(src, self.path("orig"))
                    self.ok(["-q", "-d", src + ".vrk"])
                    self.assertEqual(self.read("in"), data)
                    piped = self.ok(["-B", str(bs)], input=data).stdout
                    self.assertEqual(self.ok(["-d"], input=piped).stdout, data)
                    self.assertEqual(self.ok(["-dc", src + ".vrk"]).stdout, data)
                    for f in self.files():
                        os.unlink(self.path(f))

    def test_many_blocks(self):
        data = sample(300 * 4096 + 5, seed=9)
        for args in (["-B4K"], ["-B4K", "-T4"], []):
            with self.subTest(args=args):
                packed = self.ok(args + ["-c"], input=data).stdout
                self.assertEqual(self.ok(["-d", "-T3"], input=packed).stdout, data)

    def test_thread_count_does_not_change_the_frame(self):
        data = sample(40 * DEFAULT_BLOCK + 333, seed=4)
        src = self.write("in", data)
        for bs in ("4K", "64K", "1M"):
            with self.subTest(block_size=bs):
                frames = {t: self.ok(["-c", "-B", bs, "-T", t, src]).stdout for t in ("1", "2", "7", "0")}
                self.assertEqual(len(set(frames.values())), 1, f"frames differ by thread count: {bs}")
                piped = {t: self.ok(["-B", bs, "-T", t], input=data).stdout for t in ("1", "5")}
                self.assertEqual(piped["1"], piped["5"])
                for t in ("1", "4", "0"):
                    self.assertEqual(self.ok(["-dc", "-T", t], input=frames["1"]).stdout, data)

    def test_no_check(self):
        data = sample(100000, seed=2)
        plain = self.ok(["-c"], input=data).stdout
        bare = self.ok(["--no-check", "-c"], input=data).stdout
        self.assertLess(len(bare), len(plain))
        for frame in (plain, bare):
            self.assertEqual(self.ok(["-d", "--no-check"], input=frame).stdout, data)
            self.assertEqual(self.ok(["-d"], input=frame).stdout, data)

    def test_concatenated_frames(self):
        parts = [sample(n, seed=n) for n in (70000, 0, 1, 5000)]
        frames = [self.ok(["-c", "-B4K" if i % 2 else "-B64K"], input=p).stdout for i, p in enumerate(parts)]
        joined = b"".join(frames)
        self.assertEqual(self.ok(["-d"], input=joined).stdout, b"".join(parts))
        self.write("all.vrk", joined)
        self.ok(["-t", self.path("all.vrk")])
        self.ok(["-d", self.path("all.vrk")])
        self.assertEqual(self.read("all"), b"".join(parts))

    def test_corpus_files(self):
        corpus = os.path.join(ROOT, "..", "shared", "corpus")
        if not os.path.isdir(corpus):
            self.skipTest(f"no corpus at {corpus}")
        names = sorted(n for n in os.listdir(corpus) if os.path.isfile(os.path.join(corpus, n)))
        for name in names:
            with self.subTest(file=name):
                with open(os.path.join(corpus, name), "rb") as f:
                    data = f.read()
                packed = self.ok(["-c", "-T0", os.path.join(corpus, name)]).stdout
                self.assertEqual(self.ok(["-d"], input=packed).stdout, data)

    def test_flags_combined_and_attached(self):
        data = sample(20000, seed=3)
        src = self.write("in", data)
        cases = [
            (["-kfB8K", src], 8192), (["-B8KiB", "-f", src], 8192), (["--block-size=1M", "-f", src], 1 << 20),
            (["-fT0", "-B", "4M", src], 4 << 20), (["--threads=3", "-f", "-B", "16384", src], 16384),
            (["-f", "-B2MiB", src], 2 << 20),
        ]
        for args, bs in cases:
            with self.subTest(args=args):
                self.ok(args)
                self.assertEqual(list_frames(self, self.path("in.vrk"))[0]["block"], bs)
                self.assertEqual(self.ok(["-dc", self.path("in.vrk")]).stdout, data)
                self.assertEqual(self.ok(["-cd", self.path("in.vrk")]).stdout, data)
                self.assertEqual(self.ok(["-dcT2", self.path("in.vrk")]).stdout, data)

    def test_all_cores_on_few_cores(self):
        # -T0 compresses on one worker fewer than the cores: one core must
        # still get a worker, and the bytes are those of -T1 whatever the count.
        data = sample(3 << 20, seed=11)
        src = self.write("in", data)
        one = self.ok(["-c", "-T1", src]).stdout
        cores = sorted(os.sched_getaffinity(0))
        for n in sorted({1, 2, min(3, len(cores))}):
            if n > len(cores):
                continue
            pin = set(cores[:n])
            with self.subTest(cores=n):
                packed = self.ok(["-c", "-T0", src], preexec_fn=lambda: os.sched_setaffinity(0, pin)).stdout
                self.assertEqual(packed, one)
                back = self.ok(["-dc", "-T0"], input=packed, preexec_fn=lambda: os.sched_setaffinity(0, pin)).stdout
                self.assertEqual(back, data)

    def test_unvrk_and_options_end(self):
        data = sample(5000, seed=5)
        self.write("-x", data)
        self.ok(["--", "-x"], cwd=self.dir)
        os.unlink(self.path("-x"))
        self.ok(["--", "-x.vrk"], tool=UNTOOL, cwd=self.dir)
        self.assertEqual(self.read("-x"), data)
        self.assertEqual(self.ok(["-c", "--", "-x.vrk"], tool=UNTOOL, cwd=self.dir).stdout, data)
        self.assertEqual(self.ok(["-"], tool=UNTOOL, input=self.read("-x.vrk")).stdout, data)


def list_frames(test, path):
    """The per-frame rows of `vrk-tebu -lv PATH`, as dicts of their columns."""
    r = run(["-lv", path])
    test.assertEqual(r.returncode, 0, r.stderr)
    lines = r.stdout.decode().splitlines()
    heads = [i for i, line in enumerate(lines) if line.split()[:1] == ["frame"]]
    test.assertEqual(len(heads), 1, lines)
    frames = []
    for row in lines[heads[0] + 1:]:
        cols = row.split()
        if not row.startswith("    ") or not cols[0].isdigit():
            break
        frames.append({"offset": int(cols[1]), "blocks": int(cols[2]), "stored": int(cols[3]),
                       "compressed": int(cols[4]), "content": int(cols[5]), "block": int(cols[6]),
                       "content_size": None if cols[7] == "-" else int(cols[7]), "checksums": cols[8]})
    test.assertEqual([f["offset"] for f in frames][:1], [0])
    return frames


class Files(Workdir):
    """Names, refusals, --rm and -k, mode and times, several files."""

    def test_names_and_metadata(self):
        data = sample(70000, seed=6)
        src = self.write("a.txt", data)
        os.chmod(src, 0o640)
        os.utime(src, ns=(1_500_000_000_123_456_789, 1_600_000_000_987_654_321))
        self.ok([src])
        self.assertEqual(self.files(), ["a.txt", "a.txt.vrk"])
        for name in ("a.txt", "a.txt.vrk"):
            st = os.stat(self.path(name))
            self.assertEqual(stat.S_IMODE(st.st_mode), 0o640, name)
            self.assertEqual(st.st_mtime_ns, 1_600_000_000_987_654_321, name)
        os.unlink(src)
        self.ok(["-d", src + ".vrk"])
        self.assertEqual(self.read("a.txt"), data)
        st = os.stat(src)
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_mtime_ns), (0o640, 1_600_000_000_987_654_321))

    def test_rm_and_keep(self):
        data = sample(10000, seed=7)
        src = self.write("f", data)
        self.ok(["-k", src])
        self.assertEqual(self.files(), ["f", "f.vrk"])
        os.unlink(src)
        self.ok(["--rm", "-d", src + ".vrk"])
        self.assertEqual(self.files(), ["f"])
        self.ok(["--rm", src])
        self.assertEqual(self.files(), ["f.vrk"])
        # --rm keeps a source whose job failed, and with -c every source.
        self.write("bad.vrk", b"not a frame at all")
        self.fails(["--rm", "-d", self.path("bad.vrk")], "bad.vrk")
        self.assertEqual(self.files(), ["bad.vrk", "f.vrk"])
        self.assertEqual(self.ok(["--rm", "-dc", src + ".vrk"]).stdout, data)
        self.assertEqual(self.files(), ["bad.vrk", "f.vrk"])

    def test_refuses_to_overwrite(self):
        data = sample(3000, seed=8)
        src = self.write("g", data)
        self.write("g.vrk", b"precious")
        self.fails([src], "g.vrk: already exists")
        self.assertEqual(self.read("g.vrk"), b"precious")
        self.fails(["-o", self.path("g.vrk"), src], "already exists")
        self.assertEqual(self.read("g.vrk"), b"precious")
        self.ok(["-f", src])
        self.assertEqual(self.ok(["-dc", src + ".vrk"]).stdout, data)
        self.fails(["-d", src + ".vrk"], "g: already exists")
        self.assertEqual(self.read("g"), data)
        self.write("g", b"other")
        self.ok(["-df", src + ".vrk"])
        self.assertEqual(self.read("g"), data)
        # Nor is a special file that only has the output's name (a FIFO
        # would block, waiting for a reader).
        os.mkfifo(self.path("h"))
        self.write("h.vrk", self.read("g.vrk"))
        self.fails(["-d", self.path("h.vrk")], "h: already exists")
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.path("h")).st_mode))
        os.unlink(self.path("h"))
        os.unlink(self.path("h.vrk"))
        self.assertEqual(self.files(), ["g", "g.vrk"])

    def test_inputs_that_are_refused(self):
        os.mkdir(self.path("d"))
        self.write("x.vrk", self.ok(["-c"], input=b"abc").stdout)
        self.write("plain", b"abc")
        self.write(".vrk", self.read("x.vrk"))
        os.symlink("plain", self.path("link"))
        os.symlink("x.vrk", self.path("link.vrk"))
        cases = [
            ([self.path("link")], "is a symbolic link"),
            (["-d", self.path("link.vrk")], "is a symbolic link"),
            (["-d", self.path("plain")], "unknown suffix"),
            (["-d", self.path(".vrk")], "no name left without the .vrk suffix"),
            ([self.path("x.vrk")], "already has .vrk suffix"),
            ([self.path("d")], "is a directory"),
            (["-d", self.path("d")], "is a directory"),
            ([self.path("missing")], "No such file or directory"),
            (["-d", self.path("x.vrk"), "-o", self.path("x.vrk")], "is the input file itself"),
            (["-d", "/dev/null"], "not a regular file"),
            (["/dev/zero"], "not a regular file"),
        ]
        for args, fragment in cases:
            with self.subTest(args=args):
                self.fails(args, fragment)
                self.assertEqual(self.files(), [".vrk", "d", "link", "link.vrk", "plain", "x.vrk"])
                # -qq silences the message, not the status.
                r = run(["-qq"] + args)
                self.assertEqual((r.returncode, r.stderr), (1, b""))
        # Through -c, or with -f, a link is read as its target; with -f the
        # output replaces what was there (here the link link.vrk itself).
        self.assertEqual(self.ok(["-dc", self.path("link.vrk")]).stdout, b"abc")
        os.unlink(self.path("x.vrk"))
        self.ok(["-f", self.path("link")])
        self.assertFalse(os.path.islink(self.path("link.vrk")))
        self.assertEqual(self.ok(["-dc", self.path("link.vrk")]).stdout, b"abc")

    def test_several_files(self):
        datas = {f"f{i}": sample(9000 * i, seed=i) for i in range(4)}
        paths = [self.write(n, d) for n, d in datas.items()]
        self.ok(paths)
        for p in paths:
            os.unlink(p)
        # One bad file among them: the others are still done, the status is 1.
        self.write("zz.vrk", b"\x00" * 40)
        r = run(["-d"] + [p + ".vrk" for p in paths] + [self.path("zz.vrk")])
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"zz.vrk", r.stderr)
        for n, d in datas.items():
            self.assertEqual(self.read(n), d)
        self.assertEqual(self.ok(["-dc"] + [p + ".vrk" for p in paths]).stdout, b"".join(datas.values()))
        r = run(["-o", self.path("out")] + paths)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"-o takes a single input", r.stderr)
        self.assertFalse(os.path.exists(self.path("out")))

    def test_stdin_that_is_a_file(self):
        data = sample(50000, seed=17)
        src = self.write("s", data)
        # Started at its start or part-way through, the content size in the
        # header is what is left to read.
        for start in (0, 1234):
            with self.subTest(start=start):
                with open(src, "rb") as f:
                    f.seek(start)
                    self.write("x.vrk", self.ok([], stdin=f).stdout)
                self.assertEqual(list_frames(self, self.path("x.vrk"))[0]["content_size"], len(data) - start)
                self.assertEqual(self.ok(["-dc", self.path("x.vrk")]).stdout, data[start:])
        # Past the first MiB a regular file is read at offsets by several
        # threads: from where the descriptor stood, in order, and the
        # descriptor is left at the end, as a read in turn leaves it.
        big = sample(3 * (1 << 20) + 4321, seed=18)
        src = self.write("b", big)
        packed = self.ok(["-c", "-T1", src]).stdout
        frames = self.write("b.vrk", b"garbage!" + packed)
        for args, path, start, expected in ((["-c", "-T8"], src, 777, None), (["-dc", "-T8"], frames, 8, big)):
            with self.subTest(args=args):
                with open(path, "rb") as f:
                    f.seek(start)
                    out = self.ok(args, stdin=f).stdout
                    self.assertEqual(os.lseek(f.fileno(), 0, os.SEEK_CUR), os.path.getsize(path))
                if expected is None:
                    self.assertEqual(self.ok(["-dc"], input=out).stdout, big[start:])
                else:
                    self.assertEqual(out, expected)

    def test_files_that_say_they_are_empty(self):
        # /proc's files are regular, with a size of 0, and hold bytes.
        with open("/proc/version", "rb") as f:
            want = f.read()
        self.assertGreater(len(want), 0)
        self.write("v.vrk", self.ok(["-c", "/proc/version"]).stdout)
        self.assertEqual(list_frames(self, self.path("v.vrk"))[0]["content_size"], None)
        self.assertEqual(self.ok(["-dc", self.path("v.vrk")]).stdout, want)
        # An empty file gives an empty frame, without a size.
        self.ok([self.write("e", b"")])
        (fe,) = list_frames(self, self.path("e.vrk"))
        self.assertEqual((fe["content"], fe["content_size"]), (0, None))
        self.assertEqual(self.ok(["-dc", self.path("e.vrk")]).stdout, b"")

    def test_output_to_special_files_and_stdout(self):
        data = sample(30000, seed=10)
        src = self.write("s", data)
        self.ok(["-o", "/dev/null", src])
        self.ok(["-o", "-", src])
        self.assertEqual(self.ok(["-d", "-o", "-"], input=self.ok(["-o", "-", src]).stdout).stdout, data)
        self.ok(["-o", self.path("named.vrk"), src])
        self.ok(["-d", "-o", self.path("back"), self.path("named.vrk")])
        self.assertEqual(self.read("back"), data)
        self.assertEqual(self.files(), ["back", "named.vrk", "s"])


    def test_name_lengths(self):
        # Any name whose output name fits is taken, whichever way, and
        # whether the output is new or replaces a file (-f); longer ones
        # are refused before any work.
        data = b"name length" * 10
        for n in range(240, 256):
            for replace in (False, True):
                with self.subTest(length=n, replace=replace):
                    src = self.write("c" * n, data)
                    out = src + ".vrk"
                    if n + 4 > 255:
                        self.fails([src], "File name too long")
                    else:
                        if replace:
                            self.write(os.path.basename(out), b"old")
                        self.ok((["-f"] if replace else []) + [src])
                        self.assertEqual(self.ok(["-dc", out]).stdout, data)
                        os.unlink(out)
                    os.unlink(src)
                    packed = self.write("d" * (n - 4) + ".vrk", self.ok(["-c"], input=data).stdout)
                    if replace:
                        self.write("d" * (n - 4), b"old")
                    self.ok(["-d"] + (["-f"] if replace else []) + [packed])
                    self.assertEqual(self.read("d" * (n - 4)), data)
                    for f in self.files():
                        os.unlink(self.path(f))

    def test_hard_links(self):
        data = sample(5000, seed=32)
        src = self.write("h", data)
        os.link(src, self.path("h2"))
        self.write("x.vrk", self.ok(["-c"], input=data).stdout)
        os.link(self.path("x.vrk"), self.path("y.vrk"))
        cases = [([src], "h: has 1 other link -- ignored"), (["--rm", src], "has 1 other link"),
                 (["--rm", "-o", self.path("o.vrk"), src], "has 1 other link"),
                 (["-d", self.path("x.vrk")], "x.vrk: has 1 other link"),
                 (["-d", "--rm", self.path("x.vrk")], "has 1 other link")]
        for args, fragment in cases:
            with self.subTest(args=args):
                self.fails(args, fragment)
                self.assertEqual(self.files(), ["h", "h2", "x.vrk", "y.vrk"])
        # Through -c or -o (without --rm) nothing is lost; -f takes it.
        self.assertEqual(self.ok(["-d"], input=self.ok(["-c", src]).stdout).stdout, data)
        self.ok(["-o", self.path("o.vrk"), src])
        self.ok(["-f", "--rm", src])
        self.assertEqual(self.files(), ["h.vrk", "h2", "o.vrk", "x.vrk", "y.vrk"])
        self.assertEqual(self.read("h2"), data)

    def test_special_mode_bits_dropped(self):
        src = self.write("suid", b"#!/bin/sh\n" * 50)
        os.chmod(src, 0o6755)
        self.ok([src])
        self.assertEqual(stat.S_IMODE(os.stat(src + ".vrk").st_mode), 0o755)
        os.unlink(src)
        os.chmod(src + ".vrk", 0o3750)
        self.ok(["-d", src + ".vrk"])
        self.assertEqual(stat.S_IMODE(os.stat(src).st_mode), 0o750)

    def test_files_smaller_than_they_say(self):
        # sysfs gives every attribute a size of 4096 and holds fewer bytes.
        for path in ("/sys/kernel/mm/transparent_hugepage/enabled", "/sys/kernel/profiling", "/sys/power/state"):
            try:
                with open(path, "rb") as f:
                    want = f.read()
            except OSError:
                continue
            if os.stat(path).st_size > len(want) > 0:
                break
        else:
            self.skipTest("no sysfs file that says it is larger than it is")
        self.assertEqual(self.ok(["-d"], input=self.ok(["-c", path]).stdout).stdout, want)
        with open(path, "rb") as f:
            packed = self.ok([], stdin=f).stdout
        self.assertEqual(self.ok(["-d"], input=packed).stdout, want)

    def test_replace_in_a_directory_without_write_permission(self):
        # -f on a writable file in a directory where no file can be
        # created: written in place, as nothing else could replace it.
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            self.skipTest("needs root and setpriv, to run as an ordinary user")
        as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        os.chmod(self.dir, 0o755)
        data = sample(200_000, seed=33)
        src = self.write("src", data)
        locked = self.path("locked")
        os.mkdir(locked)
        out = os.path.join(locked, "out")
        with open(out, "wb") as f:
            f.write(b"old")
        os.chmod(out, 0o666)

        def tool(*args):
            return subprocess.run(as_nobody + [TOOL] + list(args), capture_output=True, timeout=TIMEOUT)
        r = tool("-o", out, src)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"already exists", r.stderr)
        r = tool("-f", "-o", out, src)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.ok(["-dc", out]).stdout, data)
        self.write("bad.vrk", self.read("locked/out")[:-9])
        os.chmod(self.path("bad.vrk"), 0o644)
        r = tool("-d", "-f", "-o", out, self.path("bad.vrk"))
        self.assertEqual(r.returncode, 1)
        # It could not be kept whole: it is left empty, never partial.
        self.assertEqual(self.read("locked/out"), b"")
        self.assertEqual(os.listdir(locked), ["out"])

    def test_recursive(self):
        tree = self.path("t")
        os.makedirs(os.path.join(tree, "sub", "deeper"))
        datas = {"a": sample(7000, seed=34), "sub/b": sample(300, seed=35), "sub/deeper/c": b""}
        for name, d in datas.items():
            self.write("t/" + name, d)
        self.write("t/sub/packed.vrk", self.ok(["-c"], input=b"packed").stdout)
        os.symlink("a", os.path.join(tree, "link"))
        os.mkfifo(os.path.join(tree, "sub", "fifo"))
        self.fails([tree], "is a directory")
        # What is passed over is named, as gzip does, but is no failure;
        # -q keeps it quiet.
        skipped = [f"{tree}/link: is a symbolic link -- skipped",
                   f"{tree}/sub/fifo: is not a regular file -- skipped",
                   f"{tree}/sub/packed.vrk: already has .vrk suffix -- skipped"]
        r = self.ok(["-r", "--rm", tree])
        self.assertEqual(r.stderr.decode().splitlines(), ["vrk-tebu: " + line for line in skipped])
        found = sorted(os.path.relpath(os.path.join(d, f), tree) for d, _, fs in os.walk(tree) for f in fs)
        self.assertEqual(found, ["a.vrk", "link", "sub/b.vrk", "sub/deeper/c.vrk", "sub/fifo", "sub/packed.vrk"])
        # Depth first, in name order; -dcf takes plain files too and copies
        # them through.
        self.write("t/sub/plain", b"plain")
        r = self.ok(["-dcr", tree])
        self.assertEqual(r.stdout, datas["a"] + datas["sub/b"] + b"packed")
        self.assertIn(f"{tree}/sub/plain: unknown suffix (.vrk expected) -- skipped", r.stderr.decode())
        self.assertEqual(self.ok(["-dcfr", tree]).stdout, datas["a"] + datas["sub/b"] + b"packed" + b"plain")
        os.unlink(self.path("t/sub/plain"))
        self.assertEqual(self.ok(["-q", "-dr", "--rm", tree]).stderr, b"")
        found = sorted(os.path.relpath(os.path.join(d, f), tree) for d, _, fs in os.walk(tree) for f in fs)
        self.assertEqual(found, ["a", "link", "sub/b", "sub/deeper/c", "sub/fifo", "sub/packed"])
        for name, d in datas.items():
            self.assertEqual(self.read("t/" + name), d)


class PlainThrough(Workdir):
    """-dcf copies input that does not start with a frame, as gzip, zstd and
    lz4 do; compressed input is decompressed, damaged input still fails."""

    def test_plain_compressed_and_mixed(self):
        plain = sample(100_000, seed=36)
        packed_data = sample(50_000, seed=37)
        packed = self.ok(["-c"], input=packed_data).stdout
        files = {"plain": plain, "x.vrk": packed, "empty": b"", "short": b"\x8fv", "also-plain": b"text\n"}
        for name, content in files.items():
            self.write(name, content)
        names = ["plain", "x.vrk", "empty", "short", "x.vrk", "also-plain"]
        want = plain + packed_data + b"" + b"\x8fv" + packed_data + b"text\n"
        paths = [self.path(n) for n in names]
        self.assertEqual(self.ok(["-dcf"] + paths).stdout, want)
        self.assertEqual(self.ok(["-cf"] + paths, tool=UNTOOL).stdout, want)
        self.assertEqual(self.ok(["-dcf"], input=plain).stdout, plain)
        self.assertEqual(self.ok(["-dcf", "-T4"], input=packed).stdout, packed_data)
        # Without -f plain input is an error, and with it a damaged frame is.
        self.fails(["-dc", self.path("plain")], "bad magic")
        self.fails(["-dcf"], "trailing garbage", input=packed + b"garbage")
        self.assertEqual(self.files(), sorted(files))


class Removal(Workdir):
    """--rm removes the file that was read, only that, and only once its
    output is on disk."""

    def test_source_replaced_or_changed_while_read(self):
        # The output is a FIFO, so the job cannot end before the test has
        # read it: the source is swapped (or written to) meanwhile.
        # On four threads the workers read the regular file themselves.
        old = random.Random(38).randbytes(3_000_000)
        for direction, threads in (("compress", "-T1"), ("compress", "-T4"), ("decompress", "-T1"),
                                   ("decompress", "-T4")):
            for change in ("replaced", "appended"):
                with self.subTest(direction=direction, threads=threads, change=change):
                    if direction == "compress":
                        src, args = self.write("log", old), [threads]
                    else:
                        src, args = self.write("log.vrk", self.ok(["-c"], input=old).stdout), ["-d", threads]
                    fifo = self.path("out")
                    os.mkfifo(fifo)
                    p = subprocess.Popen([TOOL, "--rm", "-o", fifo] + args + [src], stderr=subprocess.PIPE)
                    with open(fifo, "rb") as f:
                        got = f.read(100_000)
                        if change == "replaced":
                            self.write("log.new", b"NEW\n")
                            os.rename(self.path("log.new"), src)
                        else:
                            with open(src, "ab") as g:
                                g.write(b"more")
                        got += f.read()
                    err = p.stderr.read().decode()
                    p.stderr.close()
                    self.assertEqual(p.wait(timeout=TIMEOUT), 1, err)
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertIn(os.path.basename(src), err)
                    if change == "replaced":
                        self.assertIn("not removed", err)
                        self.assertEqual(got if direction == "decompress" else self.ok(["-d"], input=got).stdout, old)
                        self.assertEqual(self.read(os.path.basename(src)), b"NEW\n")
                    else:
                        self.assertTrue(os.path.exists(src))
                    for f in self.files():
                        os.unlink(self.path(f))

    def test_durability_choices(self):
        datas = {f"f{i}": sample(3000 + i, seed=i) for i in range(5)}
        for choice in ([], ["--sync"], ["--no-sync"]):
            with self.subTest(choice=choice):
                paths = [self.write(n, d) for n, d in datas.items()]
                self.ok(choice + ["--rm"] + paths)
                self.assertEqual(self.files(), sorted(n + ".vrk" for n in datas))
                self.ok(choice + ["-d", "--rm"] + [p + ".vrk" for p in paths])
                self.assertEqual(self.files(), sorted(datas))
                for n, d in datas.items():
                    self.assertEqual(self.read(n), d)

    def test_outputs_synced_before_sources_go(self):
        # What the policy promises, seen in the system calls: by default
        # one syncfs for the batch and before the first source is removed,
        # no fsync per file; --sync syncs each output before its source
        # goes; --no-sync syncs nothing.
        if shutil.which("strace") is None:
            self.skipTest("no strace")
        datas = {f"g{i}": sample(2000 + i, seed=40 + i) for i in range(6)}
        # LeakSanitizer cannot run under ptrace; the other checks can.
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        for choice, syncs in (([], {"syncfs": 1}), (["--sync"], {"fsync": 12}), (["--no-sync"], {})):
            for f in self.files():
                os.unlink(self.path(f))
            with self.subTest(choice=choice):
                paths = [self.write(n, d) for n, d in datas.items()]
                log = os.path.join(tempfile.gettempdir(), f"vrk-strace-{os.getpid()}")
                r = subprocess.run(["strace", "-f", "-qq", "-o", log, "-e", "trace=fsync,fdatasync,syncfs,unlink,unlinkat",
                                    TOOL, "--rm"] + choice + paths, capture_output=True, timeout=TIMEOUT, env=env)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(log) as f:
                    calls = [line.split()[1].split("(")[0] for line in f if "(" in line]
                os.unlink(log)
                seen = {c: calls.count(c) for c in set(calls) if c in ("fsync", "fdatasync", "syncfs")}
                self.assertEqual(seen, syncs, calls)
                removed = [i for i, c in enumerate(calls) if c in ("unlink", "unlinkat")]
                self.assertEqual(len(removed), len(datas), calls)
                if choice == []:
                    self.assertLess(calls.index("syncfs"), removed[0])


class Sparse(Workdir):
    """Zeros restored as holes, in the file system's blocks, with the size
    exact; --no-sparse writes them."""

    def test_holes(self):
        probe = self.path("probe")
        with open(probe, "wb") as f:
            f.truncate(64 << 20)
        if os.stat(probe).st_blocks * 512 > (1 << 20):
            self.skipTest("this file system has no holes")
        os.unlink(probe)
        cases = [
            ("three bytes in 256 MiB", 256 << 20, [(100_000_007, b"abc")]),
            ("data first, a hole to the end", (1 << 20) + 5, [(0, b"x" * 5000)]),
            ("zeros only, not a whole block", 3 * 4096 + 100, []),
            ("data at the unaligned end", 10_000, [(9_999, b"z")]),
            ("no zeros", 50_000, [(0, sample(50_000, seed=39))]),
        ]
        for name, size, pieces in cases:
            with self.subTest(case=name):
                src = self.path("s")
                with open(src, "wb") as f:
                    f.truncate(size)
                    for at, b in pieces:
                        f.seek(at)
                        f.write(b)
                before = os.stat(src).st_blocks
                self.ok([src])
                os.rename(src, self.path("orig"))
                self.ok(["-d", src + ".vrk"])
                st = os.stat(src)
                self.assertEqual(st.st_size, size)
                self.assertLessEqual(st.st_blocks, before + 8, "restored file has more blocks than its source")
                subprocess.run(["cmp", src, self.path("orig")], check=True)
                if size >= 1 << 28:
                    self.assertLess(st.st_blocks * 512, 1 << 20)
                os.unlink(src)
                self.ok(["-d", "--no-sparse", src + ".vrk"])
                self.assertEqual(os.stat(src).st_size, size)
                self.assertGreaterEqual(os.stat(src).st_blocks * 512, size if size < (1 << 28) else 1 << 28)
                subprocess.run(["cmp", src, self.path("orig")], check=True)
                for f in self.files():
                    os.unlink(self.path(f))


class Listing(Workdir):
    """-l and -t on single and concatenated frames."""

    def test_list_and_test(self):
        a, b = sample(5 * DEFAULT_BLOCK + 7, seed=11), sample(9000, seed=12)
        self.write("a", a)
        self.ok([self.path("a")])
        frame_a = self.read("a.vrk")
        frame_b = self.ok(["-c", "-B4K", "--no-check"], input=b).stdout
        self.write("ab.vrk", frame_a + frame_b)
        frames = list_frames(self, self.path("ab.vrk"))
        self.assertEqual(len(frames), 2)
        fa, fb = frames
        self.assertEqual((fa["offset"], fa["compressed"], fa["content"]), (0, len(frame_a), len(a)))
        self.assertEqual((fb["offset"], fb["compressed"], fb["content"]), (len(frame_a), len(frame_b), len(b)))
        self.assertEqual((fa["blocks"], fb["blocks"]), (6, 3))
        self.assertEqual((fa["block"], fb["block"]), (DEFAULT_BLOCK, 4096))
        self.assertEqual((fa["content_size"], fb["content_size"]), (len(a), None))
        self.assertEqual((fa["checksums"], fb["checksums"]), ("block+content", "none"))
        summary = self.ok(["-l", self.path("ab.vrk")]).stdout.decode().splitlines()
        self.assertEqual(len(summary), 2)
        self.assertEqual(summary[1].split()[:2], ["2", "9"])
        self.assertTrue(summary[1].endswith("ab.vrk"))
        self.assertEqual(summary[1].split()[-3:-1], ["mixed", "mixed"])
        many = self.ok(["-l", self.path("a.vrk"), self.path("ab.vrk")]).stdout.decode().splitlines()
        self.assertEqual(many[-1].split()[:2], ["3", "15"])
        self.assertIn("2 files", many[-1])
        # Incompressible input is stored: every block raw.
        self.write("r", random.Random(5).randbytes(3 * 4096))
        self.ok(["-B4K", self.path("r")])
        (fr,) = list_frames(self, self.path("r.vrk"))
        self.assertEqual((fr["blocks"], fr["stored"]), (3, 3))
        # A listing that fails prints no titles, only its one error line.
        self.assertEqual(self.fails(["-l", self.path("a")], "bad magic").stdout, b"")
        self.ok(["-t", self.path("ab.vrk"), self.path("a.vrk")])
        self.ok(["-t"], input=frame_a + frame_b)
        self.assertEqual(self.files(), ["a", "a.vrk", "ab.vrk", "r", "r.vrk"])


def u32(b, at):
    return struct.unpack_from("<I", b, at)[0]


def header_checksum(header):
    """The header checksum: the low 32 bits of XXH3-64 of the bytes before it
    (libxxhash, the library the frame module uses too)."""
    import ctypes
    lib = ctypes.CDLL("libxxhash.so.0")
    lib.XXH3_64bits.restype = ctypes.c_uint64
    lib.XXH3_64bits.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    return lib.XXH3_64bits(bytes(header), len(header)) & 0xFFFFFFFF


def walk(frame):
    """The fields of a single frame as dicts: name, start, end, block (a
    0-based index or None) and the words a decoder uses when the input ends
    inside the field."""
    fields = []

    def add(name, size, truncated, block=None):
        start = fields[-1]["end"] if fields else 0
        fields.append({"name": name, "start": start, "end": start + size, "block": block, "truncated": truncated})

    add("magic", 4, "input ends inside the magic number")
    for name in ("version", "flags", "block size code", "reserved byte"):
        add(name, 1, f"input ends inside the frame header ({name})")
    flags = frame[5]
    if flags & 4:
        add("content size", 8, "input ends inside the frame header (content size)")
    add("header checksum", 4, "input ends inside the frame header (header checksum)")
    block = 0
    while u32(frame, fields[-1]["end"]) != 0:
        word = u32(frame, fields[-1]["end"])
        add("block word", 4, "input ends inside a block header (no end mark)", block)
        add("block content size", 4, "input ends inside a block header (content size)", block)
        add("raw payload" if word >> 31 else "payload", word & 0x7FFFFFFF, "input ends inside a block's payload", block)
        if flags & 1:
            add("block checksum", 4, "input ends inside a block checksum", block)
        block += 1
    add("end mark", 4, "input ends inside a block header (no end mark)", block)
    if flags & 2:
        add("content checksum", 8, "input ends inside the content checksum")
    assert fields[-1]["end"] == len(frame), "frame layout not understood"
    return fields


class Damage(Workdir):
    """Damaged frames through the tool: exit status 1, one line naming the
    file, the frame, the block and the offset of the damaged field, the same
    with 1 and 4 threads, and no output file left behind."""

    def make_frame(self, data, *args):
        return self.ok(["-c", "-B4K"] + list(args), input=data).stdout

    def setUp(self):
        super().setUp()
        rng = random.Random(22)
        words = [b"frame", b"block", b"offset", b"size", b"the", b"of", b"checksum", b"\n"]
        text = b" ".join(rng.choice(words) for _ in range(3000))
        # A compressed block, a raw one, and a short compressed last block.
        self.data = text[:4096] + rng.randbytes(4096) + text[4096:5096]
        self.write("src", self.data)
        self.ok(["-B4K", self.path("src")])
        self.frame = self.read("src.vrk")
        os.unlink(self.path("src.vrk"))
        self.fields = walk(self.frame)
        kinds = [f["name"] for f in self.fields if f["block"] is not None]
        self.assertEqual(kinds.count("payload"), 2)
        self.assertEqual(kinds.count("raw payload"), 1)
        self.assertIn("content size", [f["name"] for f in self.fields])

    def field(self, name, block=None, nth=0):
        found = [f for f in self.fields if f["name"] == name and (block is None or f["block"] == block)]
        return found[nth]

    def put(self, frame, at, value, size=4, fix_header=False):
        b = bytearray(frame)
        struct.pack_into({1: "<B", 4: "<I", 8: "<Q"}[size], b, at, value)
        if fix_header:
            hc = self.field("header checksum")["start"]
            struct.pack_into("<I", b, hc, header_checksum(b[:hc]))
        return bytes(b)

    def flip(self, frame, at, bit=0):
        b = bytearray(frame)
        b[at] ^= 1 << bit
        return bytes(b)

    def expect(self, damaged, fragment, offset, frame=1, block=None):
        """Checks one damaged input through the tool every way it is read."""
        self.write("d.vrk", damaged)
        if frame is None:
            where = f"at offset {offset}"
        elif block is None:
            where = f"frame {frame} at offset {offset}: "
        else:
            where = f"frame {frame}, block {block + 1} at offset {offset}: "
        for args in (["-d", self.path("d.vrk")], ["-t", "-T4", self.path("d.vrk")], ["-d", "-T3", "-o", self.path("d")]):
            with self.subTest(args=args[:-1]):
                stdin = open(self.path("d.vrk"), "rb") if args[-2] == "-o" else None
                try:
                    r = self.fails(args, fragment, stdin=stdin)
                finally:
                    if stdin:
                        stdin.close()
                line = r.stderr.decode()
                name = "stdin" if stdin else self.path("d.vrk")
                self.assertTrue(line.startswith(f"vrk-tebu: {name}: "), line)
                self.assertIn(where, line)
                self.assertEqual(self.files(), ["d.vrk", "src"])

    def test_damage_in_a_later_job(self):
        """A frame of four jobs (200 blocks of 4K), so that workers start:
        a block checksum in the third job and the content checksum, which
        the calling thread checks beside the tool's one worker (-d, the
        default -T1) and a worker checks with more (-T4, -T3), give the
        same line."""
        rng = random.Random(23)
        words = [b"frame", b"block", b"offset", b"job", b"worker", b"\n"]
        data = b" ".join(rng.choice(words) for _ in range(200000))[:200 * 4096]
        frame = self.make_frame(data)
        fields = walk(frame)
        sums = [f for f in fields if f["name"] == "block checksum"]
        self.assertEqual(len(sums), 200)
        total = fields[-1]
        self.assertEqual(total["name"], "content checksum")
        cases = [
            ("block checksum", self.flip(frame, sums[150]["start"] + 1, 3), "block checksum mismatch",
             sums[150]["start"], 150),
            ("content checksum", self.flip(frame, total["start"] + 7, 6), "content checksum mismatch",
             total["start"], None),
        ]
        for name, damaged, fragment, offset, block in cases:
            with self.subTest(field=name):
                self.expect(damaged, fragment, offset, block=block)

    def test_truncated_at_every_field(self):
        self.expect(b"", "input is empty, no frame", 0)
        for f in self.fields:
            cuts = {f["start"], f["start"] + 1, f["end"] - 1} - {0}
            for cut in sorted(c for c in cuts if f["start"] <= c < f["end"]):
                with self.subTest(field=f["name"], block=f["block"], cut=cut):
                    self.expect(self.frame[:cut], f["truncated"], f["start"], block=f["block"])

    def test_header_fields_out_of_range(self):
        cases = [
            ("magic", lambda fr: self.flip(fr, 3), "not a vrk-tebu frame (bad magic)", 0),
            ("version 0", lambda fr: self.put(fr, 4, 0, 1), "unknown frame version 0", 4),
            ("version 2", lambda fr: self.put(fr, 4, 2, 1), "unknown frame version 2", 4),
            ("flag bit 3", lambda fr: self.put(fr, 5, fr[5] | 8, 1), "reserved flag bits set", 5),
            ("flag bit 7", lambda fr: self.put(fr, 5, fr[5] | 0x80, 1), "reserved flag bits set", 5),
            ("block code 11", lambda fr: self.put(fr, 6, 11, 1), "block size code 11 out of range", 6),
            ("block code 23", lambda fr: self.put(fr, 6, 23, 1), "block size code 23 out of range", 6),
            ("block code 255", lambda fr: self.put(fr, 6, 255, 1), "block size code 255 out of range", 6),
            ("reserved byte", lambda fr: self.put(fr, 7, 1, 1), "reserved header byte is 1", 7),
            ("header checksum", lambda fr: self.flip(fr, self.field("header checksum")["start"] + 2, 5),
             "header checksum mismatch", self.field("header checksum")["start"]),
            ("content size flipped", lambda fr: self.flip(fr, 8 + 1), "header checksum mismatch",
             self.field("header checksum")["start"]),
        ]
        for name, damage, fragment, offset in cases:
            with self.subTest(case=name):
                self.expect(damage(self.frame), fragment, offset, frame=None if name == "magic" else 1)
        # A content size that is wrong but covered by a correct header checksum.
        n = len(self.data)
        end = self.field("end mark")["start"]
        self.expect(self.put(self.frame, 8, n + 1, 8, fix_header=True), f"frame holds {n} bytes, but its header says {n + 1}",
                    end)
        last = self.field("block content size", block=2)["start"]
        self.expect(self.put(self.frame, 8, n - 1, 8, fix_header=True), "blocks hold more than the content size", last,
                    block=2)

    def test_block_fields_out_of_range(self):
        word = {b: self.field("block word", block=b)["start"] for b in range(3)}
        size = {b: self.field("block content size", block=b)["start"] for b in range(3)}
        w0, w1 = u32(self.frame, word[0]), u32(self.frame, word[1])
        cases = [
            ("payload size 0", word[0], 1 << 31, "payload size 0", word[0], 0),
            ("compressed payload of a whole block", word[0], 4096, "too large for blocks of 4096", word[0], 0),
            ("raw payload above the block size", word[1], (1 << 31) | 4097, "too large for blocks of 4096", word[1], 1),
            ("payload size's top bit", word[2], u32(self.frame, word[2]) | (1 << 30), "too large", word[2], 2),
            ("content size 0", size[0], 0, "block content size 0 out of range", size[0], 0),
            ("content size above the block size", size[1], 4097, "block content size 4097 out of range", size[1], 1),
            ("raw bit set on a compressed block", word[0], w0 | (1 << 31), "differs from its content size", word[0], 0),
            ("raw bit cleared on a raw block", word[1], w1 & 0x7FFFFFFF, "payload size 4096 too large", word[1], 1),
            ("compressed payload not shorter", size[2], 200, "is not shorter than its content", word[2], 2),
            ("end mark in place of a block", word[1], 0, "but its header says", word[1], None),
        ]
        for name, at, value, fragment, offset, block in cases:
            with self.subTest(case=name):
                self.expect(self.put(self.frame, at, value), fragment, offset, block=block)
        # Only the last block may be short: a short block followed by a full one.
        short, full = self.make_frame(self.data[:1000]), self.make_frame(self.data[:4096])
        fs, ff = walk(short), walk(full)
        head = short[:fs[5]["end"] if fs[5]["name"] == "header checksum" else fs[6]["end"]]
        block_of = lambda fr, fl, i: fr[min(f["start"] for f in fl if f["block"] == i):
                                        max(f["end"] for f in fl if f["block"] == i)]
        spliced = head + block_of(short, fs, 0) + block_of(full, ff, 0) + full[-12:]
        self.expect(spliced, "only the last may be shorter", len(head) + len(block_of(short, fs, 0)), block=1)

    def test_flipped_bits_in_payload_and_checksums(self):
        raw = self.field("raw payload")
        cases = [("raw payload", self.flip(self.frame, raw["start"] + 100, 3), "block checksum mismatch",
                  self.field("block checksum", block=1)["start"], 1)]
        for b in (0, 2):
            ck = self.field("block checksum", block=b)
            cases.append((f"block checksum {b}", self.flip(self.frame, ck["start"] + 3, 7), "block checksum mismatch",
                          ck["start"], b))
        cc = self.field("content checksum")
        cases.append(("content checksum", self.flip(self.frame, cc["start"] + 5, 1), "content checksum mismatch",
                      cc["start"], None))
        for name, damaged, fragment, offset, block in cases:
            with self.subTest(case=name):
                self.expect(damaged, fragment, offset, block=block)
        # A compressed payload with a flipped bit fails in the codec or in the
        # checksum, whichever sees it first, at the block it belongs to.
        pay = self.field("payload", block=0)
        for at in range(pay["start"], pay["end"], max(1, (pay["end"] - pay["start"]) // 13)):
            with self.subTest(case="compressed payload", at=at):
                r = run(["-d", "-c"], input=self.flip(self.frame, at, at % 8))
                self.assertEqual(r.returncode, 1)
                line = r.stderr.decode()
                self.assertRegex(line, r"^vrk-tebu: stdin: frame 1, block 1 at offset \d+: "
                                       r"(codec error: .*\((E2BIG|EINVAL)\)|block checksum mismatch|"
                                       r"codec error: block decodes to \d+ bytes.*)$")

    def test_trailing_bytes_and_later_frames(self):
        n = len(self.frame)
        self.expect(self.frame + b"garbage!", "trailing garbage after frame 1", n, frame=None)
        # The start of a magic number is a second frame cut short.
        self.expect(self.frame + b"\x8f", "input ends inside the magic number", n, frame=2)
        self.expect(self.frame + self.frame[:4], "input ends inside the frame header (version)", n + 4, frame=2)
        self.expect(self.frame + self.put(self.frame, 4, 9, 1), "unknown frame version 9", n + 4, frame=2)
        cc = self.field("content checksum")["start"]
        self.expect(self.frame + self.flip(self.frame, cc), "content checksum mismatch", n + cc, frame=2)


class Usage(Workdir):
    """Options that are refused, and the help that lists them all."""

    def test_bad_values(self):
        for args in (["-B3K"], ["-B8M"], ["-B5000"], ["-B", "64k"], ["-B1G"], ["-B", ""], ["-Bx"],
                     ["-T", "-1"], ["-T", "x"], ["-T257"], ["--threads="], ["-o"], ["--bogus"], ["-Q"],
                     ["-c", "-o", "x"], ["-o", ""], ["-r", "-o", "x"]):
            with self.subTest(args=args):
                r = run(args, input=b"")
                self.assertEqual(r.returncode, 1, args)
                self.assertIn(b"vrk-tebu: ", r.stderr)
                self.assertIn(b"--help", r.stderr)
                self.assertEqual(r.stdout, b"")
        self.assertEqual(self.files(), [])

    def test_help_and_man_page_name_every_option(self):
        with open(os.path.join(ROOT, "programs", "vrk_tebu.cpp")) as f:
            code = f.read()
        table = code[code.index("long_options[] = {"):]
        table = table[:table.index("};")]
        longs = [w.split('"')[1] for w in table.split("{")[2:] if '"' in w]
        shorts = code[code.index('getopt_long(argc, argv, "') + len('getopt_long(argc, argv, "'):]
        shorts = [c for c in shorts[:shorts.index('"')] if c != ":"]
        help_text = self.ok(["--help"]).stdout.decode()
        # It must read on an 80-column terminal without wrapping.
        self.assertEqual([line for line in help_text.splitlines() if len(line) > 79], [])
        with open(os.path.join(ROOT, "programs", "vrk-tebu.1")) as f:
            man = f.read().replace("\\-", "-").replace("\\fB", "").replace("\\fR", "").replace("\\fI", "")
        self.assertGreater(len(longs), 10)
        for text, where in ((help_text, "--help"), (man, "vrk-tebu.1")):
            for name in longs:
                self.assertIn("--" + name, text, where)
            for c in shorts:
                self.assertIn("-" + c, text, where)
        version = self.ok(["--version"]).stdout.decode()
        self.assertTrue(version.startswith("vrk-tebu "), version)


class IoErrors(Workdir):
    """Full disks, unreadable files, closed pipes."""

    def test_dev_full(self):
        src = self.write("f", sample(300000, seed=13))
        self.write("f.vrk", self.ok(["-c", src]).stdout)
        with open("/dev/full", "wb") as full:
            for args in (["-c", src], ["-dc", src + ".vrk"], ["-c", "-T4", src]):
                with self.subTest(args=args):
                    self.fails(args, "stdout: cannot write: No space left on device", stdout=full)
        self.fails(["-o", "/dev/full", src], "/dev/full: cannot write: No space left on device")
        self.fails(["-d", "-o", "/dev/full", src + ".vrk"], "/dev/full: cannot write: No space left on device")
        self.assertEqual(self.files(), ["f", "f.vrk"])

    def test_read_error(self):
        # Reading /proc/self/mem from offset 0 fails with EIO: an input that
        # breaks after it was opened, on the thread that reads it.
        for args in (["-c", "-T1", "/proc/self/mem"], ["-c", "-T4", "/proc/self/mem"],
                     ["-o", self.path("out.vrk"), "/proc/self/mem"], ["-d", "-o", self.path("out"), "/proc/self/mem"]):
            with self.subTest(args=args):
                self.fails(args, "/proc/self/mem: cannot read: Input/output error")
                self.assertEqual(self.files(), [])

    def test_closed_pipe_ends_quietly(self):
        data = sample(2_000_000, seed=14)
        self.write("p.vrk", self.ok(["-c"], input=data).stdout)
        for ignore in (False, True):
            with self.subTest(sigpipe_ignored=ignore):
                pre = (lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN)) if ignore else None
                p = subprocess.Popen([TOOL, "-dc", self.path("p.vrk")], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, preexec_fn=pre)
                head = p.stdout.read(10)
                p.stdout.close()
                err = p.stderr.read()
                p.stderr.close()
                rc = p.wait(timeout=TIMEOUT)
                self.assertEqual(head, data[:10])
                self.assertEqual(err, b"")
                self.assertIn(rc, (1, -signal.SIGPIPE))

    def test_non_blocking_descriptors(self):
        # Descriptors left non-blocking by the caller: EAGAIN means wait.
        data = sample(600_000, seed=41)
        r_in, w_in = os.pipe()
        os.set_blocking(r_in, False)
        r_out, w_out = os.pipe()
        os.set_blocking(w_out, False)
        p = subprocess.Popen([TOOL, "-c"], stdin=r_in, stdout=w_out, stderr=subprocess.PIPE)
        os.close(r_in)
        os.close(w_out)
        got = []
        reader = threading.Thread(target=lambda: got.append(b"".join(iter(lambda: (time.sleep(0.01), os.read(r_out, 8192))[1], b""))))
        reader.start()
        for at in range(0, len(data), 100_000):
            os.write(w_in, data[at:at + 100_000])
            time.sleep(0.05)
        os.close(w_in)
        err = p.stderr.read()
        self.assertEqual(p.wait(timeout=TIMEOUT), 0, err)
        reader.join()
        os.close(r_out)
        self.assertEqual(self.ok(["-d"], input=got[0]).stdout, data)

    def test_unreadable_file(self):
        src = self.write("secret", b"x" * 1000)
        os.chmod(src, 0)
        os.chmod(self.dir, 0o777)
        as_nobody = []
        if os.geteuid() == 0:
            # root reads anything; the check needs an ordinary user.
            if subprocess.run(["setpriv", "--help"], capture_output=True).returncode != 0:
                self.skipTest("no setpriv to drop root")
            as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        r = subprocess.run(as_nobody + [TOOL, src], capture_output=True, timeout=TIMEOUT)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"secret: cannot open: Permission denied", r.stderr)
        self.assertEqual(self.files(), ["secret"])


class DiskFull(Workdir):
    """A small tmpfs that fills: the output is removed, the source stays."""

    def test_small_tmpfs(self):
        mnt = self.path("mnt")
        os.mkdir(mnt)
        if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", mnt],
                                                capture_output=True).returncode != 0:
            self.skipTest("cannot mount a tmpfs here")
        try:
            data = random.Random(3).randbytes(600_000)
            src = os.path.join(mnt, "src")
            with open(src, "wb") as f:
                f.write(data[:150_000])
            self.fails([src], "No space left on device")
            self.assertEqual(sorted(os.listdir(mnt)), ["src"])
            big = self.write("big", data)
            self.fails(["-o", os.path.join(mnt, "big.vrk"), big], "No space left on device")
            self.assertEqual(sorted(os.listdir(mnt)), ["src"])
            self.ok([big])
            for threads in ("1", "4"):
                self.fails(["--rm", "-d", "-T", threads, "-o", os.path.join(mnt, "big"), big + ".vrk"],
                           "No space left on device")
                self.assertEqual(sorted(os.listdir(mnt)), ["src"])
                self.assertTrue(os.path.exists(big + ".vrk"))
            with open(src, "rb") as f:
                self.assertEqual(f.read(), data[:150_000])
        finally:
            subprocess.run(["umount", mnt], check=True)


def no_core_dump():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def start_half_fed(test, args, feed, until, what):
    """Starts the tool with `args` reading a pipe, feeds it the first half of
    `feed`, and returns it once until(p) holds (`what`: the awaited state,
    for the failure message)."""
    p = subprocess.Popen([TOOL] + args, stdin=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=no_core_dump)
    p.stdin.write(feed[:len(feed) // 2])
    p.stdin.flush()
    deadline = time.monotonic() + 60
    while not until(p):
        test.assertIsNone(p.poll(), f"the job ended before {what}")
        test.assertLess(time.monotonic(), deadline, f"no {what}")
        time.sleep(0.01)
    return p


def interrupt(test, p, sig):
    """Sends `sig` to a job started by start_half_fed; it must die of it."""
    p.send_signal(sig)
    try:
        p.stdin.close()
    except BrokenPipeError:
        pass
    test.assertEqual(p.wait(timeout=TIMEOUT), -sig)
    p.stderr.close()


class Signals(Workdir):
    """An interrupted job leaves no partial output behind: SIGKILL included,
    where the output has no name until it is complete (Linux)."""

    def open_in(self, pid):
        """Descriptors of process `pid` on files of the work directory, the
        unnamed output file ("#123 (deleted)") among them."""
        found = []
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith(self.dir + "/"):
                found.append(target)
        return found

    def test_interrupted_jobs_leave_nothing(self):
        packed = self.ok(["-c", "-B4K"], input=sample(4_000_000, seed=15)).stdout
        signals = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGPIPE, signal.SIGKILL)
        cases = [(sig, mode, threads) for sig in signals
                 for mode in ("compress", "decompress") for threads in ("1", "4")]
        for sig, mode, threads in cases:
            with self.subTest(signal=sig.name, mode=mode, threads=threads):
                args = ["-q", "-T", threads, "-o", self.path("out")] + (["-d"] if mode == "decompress" else [])
                feed = packed if mode == "decompress" else sample(4_000_000, seed=16)
                # Signalled with half its input read and its output open.
                p = start_half_fed(self, args, feed, lambda p: self.open_in(p.pid), "output file opened")
                interrupt(self, p, sig)
                self.assertEqual(self.files(), [])

    def test_file_size_limit(self):
        # ulimit -f: SIGXFSZ ends the job, or, when it is ignored, the
        # write fails with EFBIG; either way nothing is left.
        data = random.Random(30).randbytes(2_000_000)
        src = self.write("src", data)
        packed = self.write("packed.vrk", self.ok(["-c", src]).stdout)
        limit = 256 * 1024
        for ignored in (False, True):
            for args in ([src], ["--sync", src], ["-d", "-o", self.path("back"), packed]):
                with self.subTest(ignored=ignored, args=args[:-1]):
                    def limited():
                        no_core_dump()
                        hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
                        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
                        signal.signal(signal.SIGXFSZ, signal.SIG_IGN if ignored else signal.SIG_DFL)
                    r = run(args, preexec_fn=limited)
                    if ignored:
                        self.assertEqual(r.returncode, 1, r.stderr)
                        self.assertIn(b"File too large", r.stderr)
                    else:
                        self.assertEqual(r.returncode, -signal.SIGXFSZ, r.stderr)
                    self.assertEqual(self.files(), ["packed.vrk", "src"])


class NamedFallback(Workdir):
    """Where the file system has no unnamed files, the output is written
    under a temporary name (.NAME.XXXXXX) and renamed. A preload that makes
    every O_TMPFILE open fail (VRK_NO_TMPFILE, tests/cli/no_tmpfile.c)
    brings that path about on any machine."""

    TEMP = re.compile(r"^\.out\.[A-Za-z0-9]{6}$")

    def setUp(self):
        super().setUp()
        shim = os.environ.get("VRK_NO_TMPFILE")
        if not shim:
            self.skipTest("VRK_NO_TMPFILE (the preload) is not set")
        self._saved = {k: os.environ.get(k) for k in ("LD_PRELOAD", "ASAN_OPTIONS")}
        os.environ["LD_PRELOAD"] = shim
        # The sanitizer's runtime then is not the first library loaded.
        os.environ["ASAN_OPTIONS"] = "verify_asan_link_order=0:" + (self._saved["ASAN_OPTIONS"] or "")

    def tearDown(self):
        for k, v in self._saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
        super().tearDown()

    # Names of 240 to 255 bytes, new and replacing (-f): the temporary name
    # is cut short to fit, so every name whose output name fits still works.
    test_name_lengths = Files.test_name_lengths

    def start(self, mode, feed, threads="1", extra=()):
        """Starts a job writing `out` from a pipe, fed half its input; returns
        it once the temporary file is there."""
        args = ["-q", "-T", threads, *extra, "-o", self.path("out")] + (["-d"] if mode == "decompress" else [])
        return start_half_fed(self, args, feed, lambda p: any(self.TEMP.match(f) for f in self.files()),
                              "temporary file")

    def test_complete_jobs_are_renamed_into_place(self):
        # New outputs, and with -f outputs that replace a file, which stays
        # as it was until the rename.
        data = sample(3_000_000, seed=40)
        packed = self.ok(["-c", "-B4K"], input=data).stdout
        for mode, feed, expect in (("compress", data, None), ("decompress", packed, data)):
            for replace in (False, True):
                with self.subTest(mode=mode, replace=replace):
                    if replace:
                        self.write("out", b"old")
                    p = self.start(mode, feed, extra=["-f"] if replace else [])
                    self.assertEqual(len(self.files()), 2 if replace else 1)
                    if replace:
                        self.assertEqual(self.read("out"), b"old")
                    p.stdin.write(feed[len(feed) // 2:])
                    p.stdin.close()
                    self.assertEqual(p.wait(timeout=TIMEOUT), 0)
                    p.stderr.close()
                    self.assertEqual(self.files(), ["out"])
                    got = self.read("out")
                    self.assertEqual(got if expect else self.ok(["-dc", self.path("out")]).stdout, expect or data)
                    os.unlink(self.path("out"))

    def test_signals_remove_the_temporary_file_but_sigkill(self):
        data = sample(3_000_000, seed=41)
        packed = self.ok(["-c", "-B4K"], input=data).stdout
        signals = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGPIPE, signal.SIGKILL)
        for sig in signals:
            for mode, feed in (("compress", data), ("decompress", packed)):
                for threads in ("1", "4"):
                    with self.subTest(signal=sig.name, mode=mode, threads=threads):
                        interrupt(self, self.start(mode, feed, threads), sig)
                        left = self.files()
                        if sig == signal.SIGKILL:
                            # The documented leftover, and only it.
                            self.assertEqual(len(left), 1, left)
                            self.assertRegex(left[0], self.TEMP)
                            os.unlink(self.path(left[0]))
                        else:
                            self.assertEqual(left, [])


class Terminal(Workdir):
    """Refusals, prompts and progress that depend on a terminal."""

    def pty_run(self, args, stdin=None, stdout=None, stderr=None, feed=None, answer=None):
        master, slave = pty.openpty()
        fds = {"stdin": stdin, "stdout": stdout, "stderr": stderr}
        kw = {k: (slave if v == "tty" else v) for k, v in fds.items()}
        if kw["stdin"] is None:
            kw["stdin"] = subprocess.PIPE if feed is not None else subprocess.DEVNULL
        kw["stdout"] = kw["stdout"] or subprocess.PIPE
        kw["stderr"] = kw["stderr"] or subprocess.PIPE
        p = subprocess.Popen([TOOL] + args, **kw)
        os.close(slave)
        if answer is not None:
            os.write(master, answer)
        if feed is not None:
            # A tool that refuses to start may be gone before it is fed.
            try:
                for chunk in feed:
                    p.stdin.write(chunk)
                    p.stdin.flush()
                    time.sleep(0.1)
            except BrokenPipeError:
                pass
            try:
                p.stdin.close()
            except BrokenPipeError:
                pass
        seen = b""
        while True:
            try:
                got = os.read(master, 65536)
            except OSError:
                break
            if not got:
                break
            seen += got
        rc = p.wait(timeout=TIMEOUT)
        out = err = b""
        if p.stdout:
            out = p.stdout.read()
            p.stdout.close()
        if p.stderr:
            err = p.stderr.read()
            p.stderr.close()
        os.close(master)
        return rc, out, err, seen

    def test_compressed_data_and_terminals(self):
        rc, _, err, seen = self.pty_run([], stdout="tty", feed=[b"abc"])
        self.assertEqual(rc, 1)
        self.assertIn(b"will not write compressed data to a terminal", err)
        self.assertNotIn(b"\x8fvrk", seen)
        rc, _, err, _ = self.pty_run(["-d"], stdin="tty")
        self.assertEqual(rc, 1)
        self.assertIn(b"will not read compressed data from a terminal", err)
        rc, out, err, seen = self.pty_run(["-c", "-f"], stdout="tty", feed=[b"abc"])
        self.assertEqual(rc, 0, err)
        self.assertIn(b"\x8fvrk", seen)

    def test_overwrite_prompt(self):
        src = self.write("q", b"data" * 100)
        self.write("q.vrk", b"old")
        for answer, rc_want, content in ((b"n\n", 1, b"old"), (b"y\n", 0, None)):
            with self.subTest(answer=answer):
                rc, _, _, seen = self.pty_run([src], stdin="tty", stderr="tty", answer=answer)
                self.assertIn(b"already exists; overwrite", seen)
                self.assertEqual(rc, rc_want)
                if content:
                    self.assertEqual(self.read("q.vrk"), content)
                else:
                    self.assertEqual(self.ok(["-dc", src + ".vrk"]).stdout, b"data" * 100)

    def test_progress_only_on_a_terminal(self):
        chunks = [sample(200_000, seed=s) for s in range(12)]
        rc, _, _, seen = self.pty_run(["-o", self.path("p.vrk")], stderr="tty", feed=chunks)
        self.assertEqual(rc, 0)
        self.assertIn(b"MiB/s", seen)
        self.assertIn(b"\r", seen)
        # The line is wiped at the end, so nothing but blanks follows the last \r.
        self.assertEqual(seen.rsplit(b"\r", 1)[1].strip(), b"")
        rc, _, _, seen = self.pty_run(["-q", "-f", "-o", self.path("p.vrk")], stderr="tty", feed=chunks)
        self.assertEqual((rc, seen), (0, b""))
        rc, _, err, _ = self.pty_run(["-f", "-o", self.path("p.vrk")], feed=chunks)
        self.assertEqual((rc, err), (0, b""))
        # Standard output is a pipeline's (tar -I, | less), whose terminal
        # stays clean unless -v asks.
        with open(self.path("c.vrk"), "wb") as out:
            rc, _, _, seen = self.pty_run(["-c"], stdout=out, stderr="tty", feed=chunks)
        self.assertEqual((rc, seen), (0, b""))
        self.assertEqual(self.ok(["-dc", self.path("c.vrk")]).stdout, b"".join(chunks))
        rc, _, _, seen = self.pty_run(["-c", "-v"], stdout=subprocess.DEVNULL, stderr="tty", feed=chunks)
        self.assertEqual(rc, 0)
        # Progress lines and then the summary line.
        self.assertGreater(seen.count(b"MiB/s"), 1, seen)
        rc, _, err, _ = self.pty_run(["-v", "-f", "-o", self.path("p.vrk")], feed=chunks)
        self.assertEqual(rc, 0)
        lines = err.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("stdin:", lines[0])
        self.assertIn("p.vrk", lines[0])


    def window(self, columns):
        """A pty of 24 rows and `columns` columns: (master, slave)."""
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        return master, slave

    @staticmethod
    def drain(master):
        seen = b""
        while True:
            try:
                got = os.read(master, 65536)
            except OSError:
                break
            if not got:
                break
            seen += got
        os.close(master)
        return seen

    def test_progress_fits_the_window(self):
        # A name longer than the narrow window, fed slowly through a FIFO.
        chunks = [sample(150_000, seed=s) for s in range(10)]
        for columns in (60, 200):
            with self.subTest(columns=columns):
                fifo = self.path("in-" + "n" * 100 + str(columns))
                os.mkfifo(fifo)
                master, slave = self.window(columns)
                p = subprocess.Popen([TOOL, "-o", self.path("out.vrk"), fifo], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=slave)
                os.close(slave)
                with open(fifo, "wb") as f:
                    for chunk in chunks:
                        f.write(chunk)
                        f.flush()
                        time.sleep(0.12)
                reader = threading.Thread(target=lambda: setattr(self, "seen", self.drain(master)))
                reader.start()
                self.assertEqual(p.wait(timeout=TIMEOUT), 0)
                reader.join()
                lines = [x for x in re.split(rb"[\r\n]", self.seen) if x.strip()]
                self.assertTrue(lines, self.seen)
                self.assertTrue(all(b"MiB/s" in x for x in lines), lines)
                self.assertLess(max(len(x) for x in lines), columns, lines)
                # Wide enough, the whole name shows; narrow, its end does.
                if columns == 200:
                    self.assertIn(fifo.encode(), lines[0])
                else:
                    self.assertIn(b"..." + b"n" * 10, lines[0])
                os.unlink(self.path("out.vrk"))
                os.unlink(fifo)

    def test_progress_follows_a_resize(self):
        # 200 columns, then 50 and SIGWINCH (sent by hand: the tool is not
        # in the pty's session): every line drawn after fits the new width.
        fifo = self.path("in-" + "w" * 100)
        os.mkfifo(fifo)
        master, slave = self.window(200)
        p = subprocess.Popen([TOOL, "-o", self.path("out.vrk"), fifo], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=slave)
        seen = bytearray()

        def drain():
            while True:
                try:
                    got = os.read(master, 65536)
                except OSError:
                    break
                if not got:
                    break
                seen.extend(got)
        reader = threading.Thread(target=drain)
        reader.start()
        def feed_until_drawn(f, since, seed):
            # Feeds until a progress line has come after byte `since`.
            deadline = time.monotonic() + 60
            while b"MiB/s" not in bytes(seen[since:]):
                self.assertLess(time.monotonic(), deadline, "no progress line drawn")
                f.write(sample(100_000, seed=seed))
                f.flush()
                seed += 1
                time.sleep(0.1)
            return seed
        with open(fifo, "wb") as f:
            seed = feed_until_drawn(f, 0, 50)
            time.sleep(0.2)
            wide = len(seen)
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 50, 0, 0))
            p.send_signal(signal.SIGWINCH)
            feed_until_drawn(f, wide, seed)
        os.close(slave)
        self.assertEqual(p.wait(timeout=TIMEOUT), 0)
        reader.join()
        os.close(master)
        before = [x for x in re.split(rb"[\r\n]", bytes(seen[:wide])) if x.strip()]
        after = [x for x in re.split(rb"[\r\n]", bytes(seen[wide:])) if x.strip()]
        self.assertTrue(before and after, seen)
        self.assertGreater(max(len(x) for x in before), 50)
        self.assertLess(max(len(x) for x in after), 50, after)

    def test_progress_with_a_known_size(self):
        # A regular file: total, percentage and time left. The job is made
        # to last by stopping it again and again.
        src = self.write("big", sample(1 << 20, seed=31) * 48)
        master, slave = self.window(120)
        p = subprocess.Popen([TOOL, "-T1", "-o", self.path("big.vrk"), src], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=slave)
        os.close(slave)
        reader = threading.Thread(target=lambda: setattr(self, "seen", self.drain(master)))
        reader.start()
        while p.poll() is None:
            time.sleep(0.01)
            try:
                os.kill(p.pid, signal.SIGSTOP)
                time.sleep(0.15)
                os.kill(p.pid, signal.SIGCONT)
            except ProcessLookupError:
                break
        self.assertEqual(p.wait(timeout=TIMEOUT), 0)
        reader.join()
        lines = [x for x in re.split(rb"[\r\n]", self.seen) if x.strip()]
        self.assertTrue(lines, self.seen)
        self.assertRegex(lines[0].decode(), r"big: [\d.]+ \w+ / 48 MiB \(\d+%\) => .*, \d+:\d\d left$")
        self.assertLess(max(len(x) for x in lines), 120)

    def test_end_of_input_typed_once(self):
        # "hello", Enter, Ctrl-D: one read returns 0, and that is the end.
        master, slave = pty.openpty()
        p = subprocess.Popen([TOOL, "-o", self.path("typed.vrk")], stdin=slave, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        os.close(slave)
        os.write(master, b"hello\n")
        time.sleep(0.3)
        os.write(master, b"\x04")
        try:
            rc = p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            rc = None
        p.stderr.close()
        os.close(master)
        self.assertEqual(rc, 0, "a second Ctrl-D was needed")
        self.assertEqual(self.ok(["-dc", self.path("typed.vrk")]).stdout, b"hello\n")

    def test_a_terminal_by_any_name(self):
        master, slave = pty.openpty()
        name = os.ttyname(slave)
        try:
            src = self.write("s", b"data" * 100)
            self.fails(["-o", name, src], "will not write compressed data to a terminal")
            self.fails(["-dc", name], "will not read compressed data from a terminal")
            self.fails(["-l", name], "will not read compressed data from a terminal")
            self.ok(["-f", "-o", name, src])
            self.assertIn(b"\x8fvrk", os.read(master, 65536))
            self.assertEqual(self.files(), ["s"])
        finally:
            os.close(slave)
            os.close(master)


class Tar(Workdir):
    """tar -I vrk-tebu in both directions."""

    def test_tar(self):
        tree = self.path("tree")
        os.makedirs(os.path.join(tree, "sub", "deeper"))
        for i, n in enumerate((0, 1, 5000, 300_000)):
            with open(os.path.join(tree, "sub" if i % 2 else "", f"f{i}"), "wb") as f:
                f.write(sample(n, seed=i))
        os.symlink("f0", os.path.join(tree, "link"))
        archive = self.path("x.tar.vrk")
        subprocess.run(["tar", "-I", TOOL, "-cf", archive, "-C", self.dir, "tree"], check=True, timeout=TIMEOUT)
        frames = list_frames(self, archive)
        self.assertEqual(len(frames), 1)
        os.mkdir(self.path("out"))
        subprocess.run(["tar", "-I", TOOL, "-xf", archive, "-C", self.path("out")], check=True, timeout=TIMEOUT)
        subprocess.run(["diff", "-r", "--no-dereference", tree, self.path("out/tree")], check=True)


class Large(Workdir):
    """More than 4 GiB through pipes, never stored."""

    def test_above_4_gib_through_a_pipe(self):
        size = (4 << 30) + (3 << 20) + 12345
        cmd = (f"set -o pipefail; '{GEN}' {size} | '{TOOL}' -T0 | '{TOOL}' -d -T0 | '{GEN}' --verify {size}")
        r = subprocess.run(["bash", "-c", cmd], capture_output=True, timeout=1800)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        self.assertEqual(r.stderr, b"")


def main():
    program = unittest.main(exit=False)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.testsRun and len(result.skipped) == result.testsRun:
        print("SKIPPED: " + "; ".join(reason for _, reason in result.skipped))
        sys.exit(77)
    sys.exit(0)


if __name__ == "__main__":
    main()
