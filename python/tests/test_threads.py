"""The GIL released around the library's work, objects shared by threads,
and no references or memory kept behind by many calls."""
import collections
import gc
import io
import sys
import threading
import time
import tracemalloc

import pytest

import vrk_tebu
from helpers import sample

BIG = sample(1 << 20, seed=1) * 24  # 24 MiB: tens of milliseconds of work per call
BIG_FRAME = vrk_tebu.compress(BIG)


def python_work_during(call):
    """How many steps of a Python loop the main thread made while `call`
    ran on another thread: 0 if the call held the GIL throughout."""
    span = []
    stamps = []

    def worker():
        t0 = time.perf_counter()
        call()
        span.extend((t0, time.perf_counter()))

    t = threading.Thread(target=worker)
    t.start()
    while t.is_alive():
        stamps.append(time.perf_counter())
    t.join()
    t0, t1 = span
    return sum(t0 < s < t1 for s in stamps)


def flush_of_a_full_block():
    c = vrk_tebu.Compressor(block_size=1 << 22)
    c.compress(BIG[:(1 << 22) - 1])
    return c.flush


def feed_decompressor():
    d = vrk_tebu.Decompressor()
    return lambda: d.decompress(BIG_FRAME)


@pytest.mark.parametrize("make_call", [
    lambda: lambda: vrk_tebu.compress(BIG),
    lambda: lambda: vrk_tebu.decompress(BIG_FRAME),
    lambda: lambda: vrk_tebu.decompress_into(BIG_FRAME, bytearray(len(BIG))),
    lambda: lambda: vrk_tebu.Compressor().compress(BIG),
    flush_of_a_full_block,
    feed_decompressor,
    lambda: lambda: vrk_tebu.VrkFile(io.BytesIO(BIG_FRAME)).read(),
    lambda: lambda: [vrk_tebu.block.compress(BIG[i:i + (4 << 20)]) for i in range(0, len(BIG), 4 << 20)],
], ids=["compress", "decompress", "decompress_into", "Compressor.compress", "Compressor.flush",
        "Decompressor.decompress", "VrkFile.read", "block.compress"])
def test_python_runs_while_the_library_works(make_call):
    call = make_call()
    assert python_work_during(call) > 100


def run_threads(n, target):
    errors = []

    def guarded(i):
        try:
            target(i)
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors


def test_one_compressor_shared_by_threads():
    # Every call feeds the same bytes, so every order of the calls makes the
    # same frame: what threads can break is the compressor's own state.
    c = vrk_tebu.Compressor(block_size=4096)
    parts = []

    def feed(i):
        for _ in range(50):
            parts.append(c.compress(b"A" * 1000))

    run_threads(8, feed)
    head = [p for p in parts if p.startswith(b"\x8fvrk")]
    assert len(head) == 1
    frame = head[0] + b"".join(p for p in parts if p is not head[0]) + c.flush()
    alone = vrk_tebu.Compressor(block_size=4096)
    assert frame == alone.compress(b"A" * 400_000) + alone.flush()


def test_one_file_written_by_threads():
    out = io.BytesIO()
    f = vrk_tebu.VrkFile(out, "wb", block_size=4096)

    def write(i):
        for _ in range(50):
            f.write(bytes([65 + i]) * 1000)

    run_threads(8, write)
    f.close()
    content = vrk_tebu.decompress(out.getvalue())
    runs = [content[i:i + 1000] for i in range(0, len(content), 1000)]
    assert all(len(set(r)) == 1 for r in runs)  # no write was torn apart
    assert collections.Counter(r[0] for r in runs) == {65 + i: 50 for i in range(8)}


UNIQUE = b"".join(b"%09d\n" % i for i in range(100_000))  # every 1000-byte piece names its place


def check_pieces(pieces):
    offsets = sorted(int(p[:9]) * 10 for p in pieces)
    assert offsets == list(range(0, len(UNIQUE), 1000))
    for p in pieces:
        at = int(p[:9]) * 10
        assert p == UNIQUE[at:at + 1000]


def test_one_decompressor_drained_by_threads():
    d = vrk_tebu.Decompressor()
    first = d.decompress(vrk_tebu.compress(UNIQUE, block_size=4096), 1000)
    pieces = [first]

    def drain(i):
        while True:
            p = d.decompress(b"", 1000)
            if not p:
                return
            pieces.append(p)

    run_threads(6, drain)
    check_pieces(pieces)


def test_one_file_read_by_threads():
    f = vrk_tebu.VrkFile(io.BytesIO(vrk_tebu.compress(UNIQUE, block_size=4096)))
    pieces = []

    def read(i):
        while True:
            p = f.read(1000)
            if not p:
                return
            pieces.append(p)

    run_threads(6, read)
    check_pieces(pieces)


def test_functions_from_many_threads_at_once():
    def job(i):
        data = sample(200_000 + i * 1000, seed=i)
        for _ in range(5):
            frame = vrk_tebu.compress(data, block_size=4096)
            assert vrk_tebu.decompress(frame) == data
            assert vrk_tebu.block.decompress(vrk_tebu.block.compress(data), len(data)) == data

    run_threads(8, job)


def test_no_references_or_memory_left_behind():
    data = bytearray(sample(100_000, seed=3))
    frame = vrk_tebu.compress(data)
    out = bytearray(len(data))
    damaged = frame[:-2]
    objects = (data, frame, out, damaged)

    def calls():
        vrk_tebu.compress(data)
        vrk_tebu.decompress(frame)
        vrk_tebu.decompress_into(frame, out)
        vrk_tebu.compress_into(data, bytearray(len(frame) + 100))
        c = vrk_tebu.Compressor()
        c.compress(data[:1000])
        c.flush()
        d = vrk_tebu.Decompressor()
        d.decompress(frame, 5000)
        d.decompress(b"", -1)
        vrk_tebu.block.decompress(vrk_tebu.block.compress(data), len(data))
        try:
            vrk_tebu.decompress(damaged)
        except vrk_tebu.VrkTruncatedError:
            pass

    for _ in range(20):
        calls()
    gc.collect()
    counts = [sys.getrefcount(o) for o in objects]
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(300):
            calls()
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(o) for o in objects] == counts
    assert grown < 64 * 1024, grown
