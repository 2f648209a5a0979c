"""Interchange with the vrk-tebu tool both ways, and python -m vrk_tebu as a
user runs it."""
import os
import subprocess
import sys

import pytest

import vrk_tebu
from helpers import sample, tool

TOOL = tool()
needs_tool = pytest.mark.skipif(TOOL is None, reason="no vrk-tebu tool built (set VRK_TEBU)")


def run(args, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("timeout", 120)
    return subprocess.run(args, **kw)


def py_tool(*args, **kw):
    return run([sys.executable, "-m", "vrk_tebu", *args], **kw)


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs sched_setaffinity")
@pytest.mark.parametrize("cores", [1, 2, 3])
def test_every_core_count_reads_minus_t0(tmp_path, cores):
    # -T0 counts the cores the process may run on (one fewer worker when
    # compressing), down to one core: the frame of -T1, and back.
    data = sample(700_000, seed=cores)
    (tmp_path / "in").write_bytes(data)
    allowed = sorted(os.sched_getaffinity(0))[:cores]
    if len(allowed) < cores:
        pytest.skip(f"fewer than {cores} cores")
    pinned = lambda: os.sched_setaffinity(0, allowed)
    one = py_tool("-c", "-T1", "-B4K", str(tmp_path / "in"), capture_output=True)
    many = py_tool("-c", "-T0", "-B4K", str(tmp_path / "in"), capture_output=True, preexec_fn=pinned)
    assert one.returncode == many.returncode == 0, many.stderr
    assert many.stdout == one.stdout
    back = run([sys.executable, "-m", "vrk_tebu", "-dc", "-T0"], input=many.stdout, capture_output=True,
               preexec_fn=pinned)
    assert back.returncode == 0 and back.stdout == data


@needs_tool
@pytest.mark.parametrize("n, block, checks", [(0, "64K", True), (1, "4K", True), (300_001, "4K", False),
                                               (1 << 20, "1M", True)])
def test_same_bytes_as_the_tool(tmp_path, n, block, checks):
    data = sample(n, seed=n)
    src = tmp_path / "in"
    src.write_bytes(data)
    bs = {"4K": 4096, "64K": 65536, "1M": 1 << 20}[block]
    extra = [] if checks else ["--no-check"]
    # A pipe: no size, as with Compressor.
    from_pipe = run([TOOL, "-c", "-B", block, *extra], input=data).stdout
    c = vrk_tebu.Compressor(block_size=bs, checksums=checks)
    assert from_pipe == c.compress(data) + c.flush()
    # A regular file: the tool records the content size, as compress() does,
    # unless the file says it is empty (as files of /proc do, whatever they hold).
    from_file = run([TOOL, "-c", "-B", block, *extra, str(src)]).stdout
    assert from_file == (vrk_tebu.compress(data, block_size=bs, checksums=checks) if n else from_pipe)
    # The Python command line writes the tool's bytes both ways too.
    assert py_tool("-c", "-B", block, *extra, str(src)).stdout == from_file
    assert py_tool("-c", "-B", block, *extra, input=data).stdout == from_pipe


@needs_tool
def test_files_written_by_one_read_by_the_other(tmp_path):
    a, b = sample(500_000, seed=1), sample(70_000, seed=2)
    with vrk_tebu.open(tmp_path / "py.vrk", "wb", block_size=4096, threads=2) as f:
        f.write(a)
    with vrk_tebu.open(tmp_path / "py.vrk", "ab") as f:  # a second frame
        f.write(b)
    r = run([TOOL, "-dc", str(tmp_path / "py.vrk")])
    assert r.returncode == 0 and r.stdout == a + b
    listed = run([TOOL, "-l", str(tmp_path / "py.vrk")]).stdout.decode().splitlines()
    assert listed[1].split()[:2] == ["2", str(len(a) // 4096 + 1 + 2)]  # frames, blocks

    (tmp_path / "a").write_bytes(a)
    run([TOOL, "-q", "-B1M", "-T3", str(tmp_path / "a")], check=True)
    tool_frame = (tmp_path / "a.vrk").read_bytes()
    piped = run([TOOL, "-c", "--no-check"], input=b).stdout
    mixed = tool_frame + vrk_tebu.compress(b) + piped
    assert vrk_tebu.decompress(mixed) == a + b + b
    with vrk_tebu.open(tmp_path / "a.vrk") as f:
        assert f.read() == a
    (tmp_path / "mixed.vrk").write_bytes(mixed)
    assert run([TOOL, "-dc", str(tmp_path / "mixed.vrk")]).stdout == a + b + b
    assert py_tool("-dc", str(tmp_path / "mixed.vrk")).stdout == a + b + b


def test_python_command_line_round_trip(tmp_path):
    data = sample(200_000, seed=3)
    src = tmp_path / "notes.txt"
    src.write_bytes(data)
    os.utime(src, (1_000_000_000, 1_000_000_000))
    os.chmod(src, 0o640)
    r = py_tool(str(src))
    assert r.returncode == 0, r.stderr
    packed = tmp_path / "notes.txt.vrk"
    assert src.exists() and vrk_tebu.decompress(packed.read_bytes()) == data
    assert packed.stat().st_mtime == 1_000_000_000 and packed.stat().st_mode & 0o777 == 0o640
    # Refusals: existing output, suffixes.
    r = py_tool(str(src))
    assert r.returncode == 1 and r.stderr.decode().count("\n") == 1
    assert "already exists" in r.stderr.decode() and "notes.txt.vrk" in r.stderr.decode()
    assert py_tool("-f", "-T0", "-B4K", str(src)).returncode == 0
    assert vrk_tebu.list_frames(packed.read_bytes())[0].header.block_size == 4096
    os.unlink(src)
    assert py_tool("-d", "--rm", str(packed)).returncode == 0
    assert src.read_bytes() == data and not packed.exists()
    r = py_tool("-d", str(src))
    assert r.returncode == 1 and "unknown suffix" in r.stderr.decode()
    # Filters.
    assert py_tool("-d", input=py_tool(input=data).stdout).stdout == data
    assert py_tool("-k", "-dc", input=vrk_tebu.compress(data)).stdout == data


def test_python_command_line_on_damage(tmp_path):
    data = sample(100_000, seed=4)
    bad = tmp_path / "bad.vrk"
    frame = bytearray(vrk_tebu.compress(data, block_size=4096))
    frame[40] ^= 0x10
    bad.write_bytes(bytes(frame))
    with pytest.raises(vrk_tebu.VrkCorruptError) as e:
        vrk_tebu.decompress(bytes(frame))
    r = py_tool("-d", str(bad))
    assert r.returncode == 1
    assert r.stderr.decode() == f"vrk_tebu: {bad}: {e.value}\n"
    assert sorted(os.listdir(tmp_path)) == ["bad.vrk"]  # no output, no temporary file
    assert bad.read_bytes() == bytes(frame)
    # Later files are still tried; the status says one failed.
    good = tmp_path / "good.vrk"
    good.write_bytes(vrk_tebu.compress(b"fine"))
    r = py_tool("-d", str(bad), str(good))
    assert r.returncode == 1 and (tmp_path / "good").read_bytes() == b"fine"
    r = py_tool("-d", input=bytes(frame[:-5]))
    assert r.returncode == 1 and r.stderr.decode().startswith("vrk_tebu: stdin: frame 1")
    for bad_args in (["-B", "3K"], ["-B", "8M"], ["-T", "x"], ["-T", "257"]):
        assert py_tool(*bad_args, input=b"").returncode == 2


def test_python_command_line_help_names_the_options():
    text = py_tool("--help").stdout.decode()
    for option in ("-d", "-c", "-k", "-f", "-T", "-B", "--rm", "--no-check"):
        assert option in text
