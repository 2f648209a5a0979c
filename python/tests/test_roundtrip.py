"""Round trips through every entry point, at the sizes where blocks and
frames change shape, and the facts the frame records about them."""
import array
import io

import pytest

import vrk_tebu
from helpers import sample, walk

SIZES = [0, 1, 4095, 4096, 4097, 3 * 4096 + 17, 65535, 65536, 65537, 300_001]


def decode_incrementally(frame, step):
    d = vrk_tebu.Decompressor()
    out = b"".join(d.decompress(frame[i:i + step]) for i in range(0, len(frame), step))
    return out + d.finish()


@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("block_size", [4096, 65536])
def test_every_entry_point_round_trips(n, block_size):
    data = sample(n, seed=n ^ block_size)
    frame = vrk_tebu.compress(data, block_size=block_size)
    assert vrk_tebu.decompress(frame) == data

    out = bytearray(vrk_tebu.compress_bound(n, block_size))
    size = vrk_tebu.compress_into(data, out, block_size=block_size)
    assert bytes(out[:size]) == frame
    back = bytearray(n)
    assert vrk_tebu.decompress_into(frame, back) == n and back == data

    c = vrk_tebu.Compressor(block_size=block_size)
    streamed = b"".join(c.compress(data[i:i + 7777]) for i in range(0, n, 7777)) + c.flush()
    assert vrk_tebu.decompress(streamed) == data
    assert decode_incrementally(streamed, 5000) == data

    buf = io.BytesIO()
    with vrk_tebu.open(buf, "wb", block_size=block_size) as f:
        assert f.write(data) == n
    assert buf.getvalue() == streamed  # the same frame, without a content size either
    buf.seek(0)
    with vrk_tebu.open(buf) as f:
        assert f.read() == data

    if n:
        assert vrk_tebu.block.decompress(vrk_tebu.block.compress(data[:65536]), min(n, 65536)) == data[:65536]


def test_compressor_with_content_size_makes_the_one_shot_frame():
    data = sample(200_000, seed=3)
    c = vrk_tebu.Compressor(content_size=len(data))
    assert c.compress(data[:1000]) + c.compress(data[1000:]) + c.flush() == vrk_tebu.compress(data)
    short = vrk_tebu.Compressor(content_size=10)
    with pytest.raises(ValueError):
        short.compress(b"x" * 11)
    short = vrk_tebu.Compressor(content_size=10)
    short.compress(b"x" * 9)
    with pytest.raises(ValueError):
        short.flush()


@pytest.mark.parametrize("checksums", [True, False])
def test_threads_change_nothing(checksums):
    data = sample(40 * 4096 + 333, seed=4)
    frames = {t: vrk_tebu.compress(data, block_size=4096, checksums=checksums, threads=t) for t in (1, 2, 7, 0)}
    assert len(set(frames.values())) == 1
    single = vrk_tebu.Compressor(block_size=4096, checksums=checksums)
    single = single.compress(data) + single.flush()
    for t, one_worker in ((1, False), (1, True), (3, False), (0, False)):
        assert vrk_tebu.decompress(frames[1], threads=t) == data
        c = vrk_tebu.Compressor(block_size=4096, checksums=checksums, threads=t, one_worker=one_worker)
        streamed = c.compress(data[:50_000]) + c.compress(data[50_000:]) + c.flush()
        assert streamed == single
        d = vrk_tebu.Decompressor(threads=t, one_worker=one_worker)
        assert d.decompress(streamed[:30_000]) + d.decompress(streamed[30_000:]) + d.finish() == data
        d = vrk_tebu.Decompressor(threads=t, one_worker=one_worker)
        pieces = [d.decompress(streamed[i:i + 7000], 5000) for i in range(0, len(streamed), 7000)]
        while not d.needs_input:
            pieces.append(d.decompress(b"", 5000))
        assert b"".join(pieces) + d.finish() == data


def test_streamed_frames_do_not_depend_on_threads_or_splits():
    data = sample(30 * 4096 + 5, seed=5)
    made = set()
    for threads, step in ((1, len(data)), (1, 1000), (4, 333), (0, 50_000)):
        c = vrk_tebu.Compressor(block_size=4096, threads=threads)
        made.add(b"".join(c.compress(data[i:i + step]) for i in range(0, len(data), step)) + c.flush())
    assert len(made) == 1


def test_concatenated_frames_decode_to_the_concatenation():
    a, b, c = sample(70_000, seed=6), b"", sample(5000, seed=7)
    joined = vrk_tebu.compress(a) + vrk_tebu.compress(b, block_size=4096, checksums=False) + vrk_tebu.compress(c)
    assert vrk_tebu.decompress(joined) == a + b + c
    assert decode_incrementally(joined, 999) == a + b + c
    out = bytearray(len(a) + len(c))
    assert vrk_tebu.decompress_into(joined, out) == len(out) and out == a + c
    with vrk_tebu.open(io.BytesIO(joined)) as f:
        assert f.read() == a + b + c


def test_frame_info_and_list_frames():
    a = sample(5 * 65536 + 7, seed=11)
    frame_a = vrk_tebu.compress(a)
    c = vrk_tebu.Compressor(block_size=4096, checksums=False)
    frame_b = c.compress(b"xyz" * 3000) + c.flush()
    h = vrk_tebu.frame_info(frame_a[:20])
    assert h == vrk_tebu.FrameHeader(65536, True, True, len(a), 20)
    assert vrk_tebu.frame_info(frame_b) == vrk_tebu.FrameHeader(4096, False, False, None, 12)
    fa, fb = vrk_tebu.list_frames(frame_a + frame_b)
    assert (fa.offset, fa.frame_bytes, fa.content_bytes, fa.blocks) == (0, len(frame_a), len(a), 6)
    assert (fb.offset, fb.frame_bytes, fb.content_bytes, fb.blocks) == (len(frame_a), len(frame_b), 9000, 3)
    assert fb.header == vrk_tebu.frame_info(frame_b)
    blocks = [f for f in walk(frame_a) if f["name"] in ("payload", "raw payload")]
    assert fa.raw_blocks == sum(f["name"] == "raw payload" for f in blocks)
    with pytest.raises(vrk_tebu.VrkTruncatedError):
        vrk_tebu.frame_info(frame_a[:19])


def test_compress_bound_holds_for_incompressible_data():
    rng = __import__("random").Random(8)
    for n in (0, 1, 4096, 100_000):
        for bs in (4096, 1 << 22):
            data = rng.randbytes(n)
            assert len(vrk_tebu.compress(data, block_size=bs)) <= vrk_tebu.compress_bound(n, bs)


@pytest.mark.parametrize("make", [
    lambda d: d,
    bytearray,
    memoryview,
    lambda d: memoryview(b"xx" + d + b"yy")[2:-2],
    lambda d: array.array("B", d),
], ids=["bytes", "bytearray", "memoryview", "memoryview slice", "array"])
def test_buffer_inputs(make):
    data = sample(100_000, seed=9)
    frame = vrk_tebu.compress(data)
    assert vrk_tebu.compress(make(data)) == frame
    assert vrk_tebu.decompress(make(frame)) == data
    assert vrk_tebu.block.decompress(make(vrk_tebu.block.compress(make(data))), len(data)) == data
    c = vrk_tebu.Compressor(content_size=len(data))
    assert c.compress(make(data)) + c.flush() == frame
    d = vrk_tebu.Decompressor()
    assert d.decompress(make(frame)) == data


def test_numpy_arrays_in_and_out():
    np = pytest.importorskip("numpy")
    values = np.arange(50_000, dtype=np.int32) % 1000
    frame = vrk_tebu.compress(values)
    assert frame == vrk_tebu.compress(values.tobytes())
    out = np.empty_like(values)
    assert vrk_tebu.decompress_into(frame, out) == values.nbytes
    assert (out == values).all()
    grid = values.reshape(100, 500)
    assert vrk_tebu.compress(grid) == frame  # C-contiguous, any shape
    with pytest.raises((BufferError, ValueError)):  # numpy says ValueError
        vrk_tebu.compress(grid[:, ::2])  # not contiguous: refused, not copied
    with pytest.raises(BufferError):
        vrk_tebu.decompress_into(frame, bytes(values.nbytes))  # not writable


def test_options_out_of_range():
    for bs in (0, 2048, 4095, 65537, 1 << 23):
        with pytest.raises(ValueError):
            vrk_tebu.compress(b"x", block_size=bs)
        with pytest.raises(ValueError):
            vrk_tebu.Compressor(block_size=bs)
    for t in (-1, 257):
        with pytest.raises(ValueError):
            vrk_tebu.compress(b"x", threads=t)
        with pytest.raises(ValueError):
            vrk_tebu.Decompressor(threads=t)
    with pytest.raises(ValueError):
        vrk_tebu.decompress(b"", max_output_size=-1)
    with pytest.raises(TypeError):
        vrk_tebu.compress("text is not bytes")
