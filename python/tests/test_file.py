"""VrkFile and open(): reads, seeks and lines against io.BytesIO of the same
content; modes, names, closing rules, text mode and damaged files."""
import io
import os
import pathlib

import pytest
from hypothesis import given, strategies as st

import vrk_tebu
from helpers import sample

LINES = b"".join(b"line %d %s\n" % (i, b"x" * (i % 37)) for i in range(3000)) + b"no newline at the end"


def packed_file(tmp_path, data, name="f.vrk", **kw):
    path = tmp_path / name
    with vrk_tebu.open(path, "wb", **kw) as f:
        f.write(data)
    return path


OPS = st.one_of(
    st.tuples(st.just("read"), st.one_of(st.none(), st.integers(-1, 70_000))),
    st.tuples(st.just("read1"), st.integers(-1, 70_000)),
    st.tuples(st.just("readinto"), st.integers(0, 70_000)),
    st.tuples(st.just("readinto1"), st.integers(0, 70_000)),
    st.tuples(st.just("readline"), st.integers(-1, 200)),
    st.tuples(st.just("peek"), st.integers(0, 10)),
    st.tuples(st.just("next"), st.just(0)),
    st.tuples(st.just("seek0"), st.integers(0, 200_000)),
    st.tuples(st.just("seek1"), st.integers(-100_000, 100_000)),
    st.tuples(st.just("seek2"), st.integers(-100_000, 100)),
)


@given(st.lists(OPS, max_size=25), st.sampled_from([4096, 65536]))
def test_reads_seeks_and_lines_as_bytesio(ops, block_size):
    frame = vrk_tebu.compress(LINES[:60_000], block_size=block_size) + vrk_tebu.compress(LINES[60_000:])
    f, model = vrk_tebu.VrkFile(io.BytesIO(frame)), io.BytesIO(LINES)
    with f:
        for op, arg in ops:
            if op in ("read", "read1", "readline"):
                got, want = getattr(f, op)(arg), getattr(model, op)(arg)
                if op == "read1" and arg != 0:
                    # read1 may stop short; it returns a prefix of what read would.
                    assert want.startswith(got) and (got or not want)
                    model.seek(model.tell() - len(want) + len(got))
                else:
                    assert got == want, (op, arg)
            elif op in ("readinto", "readinto1"):
                a, b = bytearray(arg), bytearray(arg)
                n, m = getattr(f, op)(a), model.readinto(b)
                if op == "readinto1":
                    assert n <= m and a[:n] == b[:n] and (n or not m)
                    model.seek(model.tell() - m + n)
                else:
                    assert (n, a[:n]) == (m, b[:m])
            elif op == "peek":
                ahead = f.peek(arg)
                rest = model.getvalue()[model.tell():]
                assert rest.startswith(ahead) and (ahead or not rest)
            elif op == "next":
                assert next(f, None) == next(model, None)
            else:
                whence = int(op[-1])
                assert f.seek(arg, whence) == model.seek(arg, whence), (op, arg)
            assert f.tell() == model.tell(), (op, arg)


def test_negative_absolute_seek_and_seek_past_the_end():
    f, model = vrk_tebu.VrkFile(io.BytesIO(vrk_tebu.compress(b"0123456789"))), io.BytesIO(b"0123456789")
    for target in (-1, -100):
        with pytest.raises(ValueError):
            f.seek(target)
        with pytest.raises(ValueError):
            model.seek(target)
    assert f.seek(25) == model.seek(25) == 25
    assert f.read() == model.read() == b""
    assert f.seek(-20, io.SEEK_CUR) == model.seek(-20, io.SEEK_CUR) == 5
    assert f.read(3) == model.read(3) == b"567"


def test_lines_and_iteration(tmp_path):
    path = packed_file(tmp_path, LINES, block_size=4096)
    with vrk_tebu.open(path) as f:
        assert list(f) == io.BytesIO(LINES).readlines()
    with vrk_tebu.open(path) as f:
        assert f.readlines() == LINES.splitlines(keepends=True)
    with vrk_tebu.open(path, "rt", encoding="ascii", newline="") as t:
        assert t.read() == LINES.decode()
    with vrk_tebu.open(tmp_path / "t.vrk", "wt", encoding="utf-8") as t:
        t.write("grüße\nzweite zeile\n")
    with vrk_tebu.open(tmp_path / "t.vrk", "rt", encoding="utf-8") as t:
        assert t.readlines() == ["grüße\n", "zweite zeile\n"]


def test_modes_and_names(tmp_path):
    data = sample(150_000, seed=3)
    path = packed_file(tmp_path, data)
    with pytest.raises(FileExistsError):
        vrk_tebu.open(path, "x")
    with vrk_tebu.open(str(path), "ab", block_size=4096) as f:   # a second frame
        f.write(b"appended")
    with vrk_tebu.open(os.fsencode(path), "rb") as f:
        assert f.read() == data + b"appended"
    assert len(vrk_tebu.list_frames(path.read_bytes())) == 2
    with vrk_tebu.open(path, "w") as f:
        assert f.mode == "wb" and f.name == str(path) and f.writable() and not f.readable()
        f.write(memoryview(b"replaced"))
        assert f.tell() == 8
    with vrk_tebu.open(pathlib.Path(path)) as f:
        assert f.mode == "rb" and f.name == str(path) and f.readable() and f.seekable()
        assert os.fstat(f.fileno()).st_ino == os.stat(path).st_ino
        assert f.read() == b"replaced"
    for bad in ("rw", "r+", "wx", "", "bt"):
        with pytest.raises(ValueError):
            vrk_tebu.open(path, bad)
    with pytest.raises(ValueError):
        vrk_tebu.open(path, "rb", encoding="utf-8")
    with pytest.raises(ValueError):
        vrk_tebu.VrkFile(path, "r", block_size=4096)
    with pytest.raises(TypeError):
        vrk_tebu.VrkFile(42)


def test_closing_rules(tmp_path):
    raw = io.BytesIO()
    f = vrk_tebu.VrkFile(raw, "w")
    f.write(b"abc")
    f.close()
    f.close()  # again: nothing
    assert f.closed and not raw.closed  # a file object given stays open
    assert vrk_tebu.decompress(raw.getvalue()) == b"abc"
    for call in (lambda: f.write(b"x"), f.tell, f.fileno, lambda: f.read(), f.readable):
        with pytest.raises(ValueError):
            call()
    path = packed_file(tmp_path, b"abc")
    f = vrk_tebu.open(path)
    inner = f._fp
    f.close()
    assert inner.closed  # a file opened by name is closed with it
    with vrk_tebu.open(io.BytesIO(raw.getvalue())) as g:
        with pytest.raises(io.UnsupportedOperation):
            g.write(b"x")
    with vrk_tebu.open(io.BytesIO(), "w") as g:
        with pytest.raises(io.UnsupportedOperation):
            g.read()
        with pytest.raises(io.UnsupportedOperation):
            g.seek(0)


def test_unseekable_input_reads_but_does_not_seek():
    class Pipe(io.RawIOBase):
        def __init__(self, data):
            self._data = io.BytesIO(data)

        def readable(self):
            return True

        def readinto(self, b):
            return self._data.readinto(memoryview(b)[:1000])  # short reads, as a pipe gives

    frame = vrk_tebu.compress(LINES)
    with vrk_tebu.VrkFile(Pipe(frame)) as f:
        assert not f.seekable()
        assert f.readline() == LINES.split(b"\n")[0] + b"\n"
        with pytest.raises(io.UnsupportedOperation):
            f.seek(0)
        assert f.read() == LINES[LINES.index(b"\n") + 1:]


@pytest.mark.parametrize("damage, error, kind", [
    (lambda fr: fr[:-3], vrk_tebu.VrkTruncatedError, "truncated"),
    (lambda fr: b"", vrk_tebu.VrkTruncatedError, "truncated"),
    (lambda fr: fr + b"junk", vrk_tebu.VrkCorruptError, "trailing_garbage"),
    (lambda fr: b"text, not a frame", vrk_tebu.VrkCorruptError, "not_a_frame"),
])
def test_damaged_files_raise_when_read(damage, error, kind):
    frame = damage(vrk_tebu.compress(LINES))
    for read in (lambda f: f.read(), lambda f: f.read(100_000_000), lambda f: list(f),
                 lambda f: f.seek(0, io.SEEK_END)):
        with vrk_tebu.open(io.BytesIO(frame)) as f:
            with pytest.raises(error) as e:
                read(f)
            assert e.value.kind == kind
    if error is vrk_tebu.VrkTruncatedError:
        with pytest.raises(EOFError):
            vrk_tebu.open(io.BytesIO(frame)).read()


def test_write_in_pieces_and_flush(tmp_path):
    data = sample(300_000, seed=4)
    path = tmp_path / "w.vrk"
    with vrk_tebu.open(path, "wb", block_size=4096, threads=3) as f:
        for i in range(0, len(data), 10_007):
            f.write(data[i:i + 10_007])
        f.flush()
        # Whole blocks are on disk already, the last partial one is not.
        assert 0 < path.stat().st_size < len(vrk_tebu.compress(data, block_size=4096))
    with vrk_tebu.open(path) as f:
        assert f.read() == data
    c = vrk_tebu.Compressor(block_size=4096)
    assert path.read_bytes() == c.compress(data) + c.flush()


def test_large_files_read_whole_fail_as_decompress_does(tmp_path):
    # Past 128 KiB a whole read decodes the file piece by piece: the same
    # content, and the same error with the same offset, as decompress().
    data = sample(1_500_000, seed=5)
    frame = vrk_tebu.compress(data, block_size=4096)
    second = vrk_tebu.Compressor(block_size=65536)
    second = second.compress(data[:300_000]) + second.flush()
    flipped = bytearray(frame)
    flipped[len(frame) // 2] ^= 4
    for name, content in (("good", frame + second), ("cut", frame[:-5]), ("garbage", frame + b"junk"),
                          ("flipped", bytes(flipped)), ("cut second", frame + second[:len(second) // 2])):
        path = tmp_path / f"{name}.vrk"
        path.write_bytes(content)
        try:
            expected = vrk_tebu.decompress(content)
        except vrk_tebu.VrkError as e:
            with vrk_tebu.open(path) as f:
                with pytest.raises(type(e)) as got:
                    f.read()
            assert (got.value.kind, got.value.offset, got.value.frame, got.value.block, str(got.value)) == \
                (e.kind, e.offset, e.frame, e.block, str(e)), name
        else:
            with vrk_tebu.open(path) as f:
                assert f.read() == expected == data + data[:300_000]
                assert f.tell() == len(expected) and f.read() == b""
