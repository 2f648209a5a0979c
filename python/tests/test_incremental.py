"""Compressor and Decompressor fed at random split points, with max_length
at random, against the one-shot functions; their lzma-like attributes."""
import lzma

import pytest
from hypothesis import given, strategies as st

import vrk_tebu
from helpers import sample

BLOCK_SIZES = st.sampled_from([4096, 8192, 65536])


@st.composite
def frames(draw):
    """1 to 3 frames, each of its own size, block size and checksums, made
    one-shot or streamed; their joined content."""
    parts, content = [], b""
    for _ in range(draw(st.integers(1, 3))):
        data = sample(draw(st.integers(0, 40_000)), seed=draw(st.integers(0, 1000)))
        bs, checks = draw(BLOCK_SIZES), draw(st.booleans())
        if draw(st.booleans()):
            parts.append(vrk_tebu.compress(data, block_size=bs, checksums=checks))
        else:
            c = vrk_tebu.Compressor(block_size=bs, checksums=checks)
            parts.append(c.compress(data) + c.flush())
        content += data
    return b"".join(parts), content


def split(draw, data):
    cuts = sorted(draw(st.lists(st.integers(0, len(data)), max_size=8)))
    return [data[a:b] for a, b in zip([0] + cuts, cuts + [len(data)])]


@given(st.data())
def test_decompressor_at_random_splits_and_lengths(draw):
    packed, content = draw.draw(frames())
    d = vrk_tebu.Decompressor()
    out = []
    lengths = st.one_of(st.just(-1), st.integers(0, 70_000))
    for piece in split(draw.draw, packed):
        limit = draw.draw(lengths)
        got = d.decompress(piece, limit)
        assert limit < 0 or len(got) <= limit
        out.append(got)
    while not d.needs_input:
        limit = draw.draw(st.integers(1, 70_000))
        got = d.decompress(b"", limit)
        assert len(got) <= limit
        out.append(got)
    assert d.at_frame_end
    out.append(d.finish())
    assert b"".join(out) == content == vrk_tebu.decompress(packed)
    assert d.eof and d.unused_data == b""


@given(st.data())
def test_decompress_into_at_random_splits(draw):
    packed, content = draw.draw(frames())
    d = vrk_tebu.Decompressor()
    out = bytearray()
    buf = bytearray(draw.draw(st.integers(1, 50_000)))
    for piece in split(draw.draw, packed):
        n = d.decompress_into(piece, buf)
        out += buf[:n]
        while not d.needs_input:
            n = d.decompress_into(b"", buf)
            out += buf[:n]
    d.finish()
    assert out == content


@given(st.data())
def test_compressor_at_random_splits(draw):
    data = sample(draw.draw(st.integers(0, 100_000)), seed=draw.draw(st.integers(0, 1000)))
    bs, checks = draw.draw(BLOCK_SIZES), draw.draw(st.booleans())
    whole = vrk_tebu.Compressor(block_size=bs, checksums=checks)
    expected = whole.compress(data) + whole.flush()
    c = vrk_tebu.Compressor(block_size=bs, checksums=checks)
    assert b"".join(c.compress(p) for p in split(draw.draw, data)) + c.flush() == expected
    assert vrk_tebu.decompress(expected) == data
    sized = vrk_tebu.Compressor(block_size=bs, checksums=checks, content_size=len(data))
    pieces = split(draw.draw, data)
    assert b"".join(sized.compress(p) for p in pieces) + sized.flush() == \
        vrk_tebu.compress(data, block_size=bs, checksums=checks)


@given(st.data())
def test_single_frame_stops_as_lzma_does(draw):
    data = sample(draw.draw(st.integers(0, 30_000)), seed=1)
    tail = draw.draw(st.binary(max_size=50))
    for name, packed, make in (
            ("vrk", vrk_tebu.compress(data, block_size=4096), lambda: vrk_tebu.Decompressor(single_frame=True)),
            ("lzma", lzma.compress(data), lzma.LZMADecompressor)):
        stream = packed + tail
        d = make()
        out, at = b"", 0
        for piece in split(draw.draw, stream):
            if d.eof:
                with pytest.raises(EOFError):
                    d.decompress(piece)
                break
            out += d.decompress(piece)
            at += len(piece)
            if d.eof:
                # The rest of the call that reached the end is kept.
                assert d.unused_data == stream[len(packed):at], name
                assert not d.needs_input, name
        assert d.eof, name
        assert out == data, name


def test_needs_input_and_held_back_input():
    data = sample(100_000, seed=2)
    packed = vrk_tebu.compress(data)
    d = vrk_tebu.Decompressor()
    first = d.decompress(packed, 10)
    assert first == data[:10] and not d.needs_input and not d.at_frame_end
    rest = d.decompress(b"", 50_000)
    assert rest == data[10:50_010] and not d.needs_input
    assert d.decompress(b"") == data[50_010:]
    assert d.needs_input and d.at_frame_end and not d.eof
    assert d.decompress(b"", 0) == b""
    d = vrk_tebu.Decompressor()
    assert d.decompress(packed, 0) == b"" and not d.needs_input
    assert d.finish() == data and d.eof  # finish() hands over what was held back


def test_at_frame_end_follows_the_frame_boundaries():
    a, b = vrk_tebu.compress(b"first" * 100), vrk_tebu.compress(b"second" * 100)
    d = vrk_tebu.Decompressor()
    assert not d.at_frame_end
    d.decompress(a[:-1])
    assert not d.at_frame_end
    d.decompress(a[-1:])
    assert d.at_frame_end and not d.eof
    d.decompress(b[:1])
    assert not d.at_frame_end
    assert d.decompress(b[1:]) == b"second" * 100
    assert d.at_frame_end
    assert d.finish() == b"" and d.eof
    with pytest.raises(EOFError):
        d.decompress(b)
    with pytest.raises(ValueError):
        d.finish()


@pytest.mark.parametrize("cut, offset", [(0, 0), (1, 0), (4, 4), (19, 16), (20, 20), (27, 24)])
def test_finish_reports_where_the_input_was_cut(cut, offset):
    packed = vrk_tebu.compress(b"hello, hello, hello, hello!\n" * 3, block_size=4096)
    d = vrk_tebu.Decompressor()
    d.decompress(packed[:cut])
    with pytest.raises(vrk_tebu.VrkTruncatedError) as e:
        d.finish()
    assert isinstance(e.value, EOFError)
    assert e.value.offset == offset and e.value.kind == "truncated" and e.value.frame == 0


def test_compressor_after_flush():
    c = vrk_tebu.Compressor()
    frame = c.compress(b"abc") + c.flush()
    assert vrk_tebu.decompress(frame) == b"abc"
    with pytest.raises(ValueError):
        c.compress(b"more")
    with pytest.raises(ValueError):
        c.flush()
    empty = vrk_tebu.Compressor()
    assert vrk_tebu.decompress(empty.flush()) == b""
