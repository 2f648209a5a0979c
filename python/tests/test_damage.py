"""Damaged frames: each entry point raises the right exception with the
offset, frame and block of the field at fault, and nothing from the
damaged block or after it comes out first. Where the C tool is there, its
message for the same input is the exception's.

The frame under test has 4 KiB blocks: a compressed block, a raw one and a
short compressed last block, with every checksum and the content size.
Offsets are predicted from the layout (helpers.walk), not from the library.
"""
import io
import random
import struct
import subprocess
import tracemalloc

import pytest

import vrk_tebu
from helpers import fix_header, flip, put, tool, u32, walk

B = 4096
_rng = random.Random(22)
_words = [b"frame", b"block", b"offset", b"size", b"the", b"of", b"checksum", b"\n"]
_text = b" ".join(_rng.choice(_words) for _ in range(3000))
DATA = _text[:B] + _rng.randbytes(B) + _text[B:B + 1000]
FRAME = vrk_tebu.compress(DATA, block_size=B)
FIELDS = walk(FRAME)
N = len(FRAME)


def field(name, block=None):
    return next(f for f in FIELDS if f["name"] == name and (block is None or f["block"] == block))


def start(name, block=None):
    return field(name, block)["start"]


WORD = [start("block word", b) for b in range(3)]
SIZE = [start("block content size", b) for b in range(3)]
HC = start("header checksum")
END = start("end mark")
CC = start("content checksum")
assert [f["name"] for f in FIELDS if f["block"] is not None].count("raw payload") == 1


def short_then_full():
    short, full = vrk_tebu.compress(DATA[:1000], block_size=B), vrk_tebu.compress(DATA[:B], block_size=B)
    fs, ff = walk(short), walk(full)
    head = short[:fs[[f["name"] for f in fs].index("header checksum")]["end"]]
    block_of = lambda fr, fl, i: fr[min(f["start"] for f in fl if f["block"] == i):
                                    max(f["end"] for f in fl if f["block"] == i)]
    # The header says 1000 bytes: make it say 1000 + 4096 so that only the
    # order of the blocks is wrong.
    spliced = fix_header(put(head, 8, 1000 + B, 8)) + block_of(short, fs, 0) + block_of(full, ff, 0)
    return spliced + b"\0\0\0\0" + b"\0" * 8, len(head) + len(block_of(short, fs, 0))


SPLICED, SPLICE_AT = short_then_full()

# name, damaged input, exception class, kind, offset, frame, block
CASES = [
    ("magic", flip(FRAME, 3), vrk_tebu.VrkCorruptError, "not_a_frame", 0, None, None),
    ("version 0", put(FRAME, 4, 0, 1), vrk_tebu.VrkCorruptError, "unknown_version", 4, 0, None),
    ("version 2", put(FRAME, 4, 2, 1), vrk_tebu.VrkCorruptError, "unknown_version", 4, 0, None),
    ("flag bit 3", put(FRAME, 5, FRAME[5] | 8, 1), vrk_tebu.VrkCorruptError, "bad_header", 5, 0, None),
    ("flag bit 7", put(FRAME, 5, FRAME[5] | 0x80, 1), vrk_tebu.VrkCorruptError, "bad_header", 5, 0, None),
    ("block code 11", put(FRAME, 6, 11, 1), vrk_tebu.VrkCorruptError, "bad_header", 6, 0, None),
    ("block code 23", put(FRAME, 6, 23, 1), vrk_tebu.VrkCorruptError, "bad_header", 6, 0, None),
    ("reserved byte", put(FRAME, 7, 1, 1), vrk_tebu.VrkCorruptError, "bad_header", 7, 0, None),
    ("header checksum", flip(FRAME, HC + 2, 5), vrk_tebu.VrkCorruptError, "bad_header", HC, 0, None),
    ("content size flipped", flip(FRAME, 9), vrk_tebu.VrkCorruptError, "bad_header", HC, 0, None),
    ("content size above", fix_header(put(FRAME, 8, len(DATA) + 1, 8)), vrk_tebu.VrkCorruptError,
     "content_size", END, 0, None),
    ("content size below", fix_header(put(FRAME, 8, len(DATA) - 1, 8)), vrk_tebu.VrkCorruptError,
     "content_size", SIZE[2], 0, 2),
    ("payload size 0", put(FRAME, WORD[0], 1 << 31), vrk_tebu.VrkCorruptError, "size_out_of_range", WORD[0], 0, 0),
    ("compressed payload of a whole block", put(FRAME, WORD[0], B), vrk_tebu.VrkCorruptError,
     "size_out_of_range", WORD[0], 0, 0),
    ("raw payload above the block size", put(FRAME, WORD[1], (1 << 31) | (B + 1)), vrk_tebu.VrkCorruptError,
     "size_out_of_range", WORD[1], 0, 1),
    ("payload size's top bit", put(FRAME, WORD[2], u32(FRAME, WORD[2]) | (1 << 30)), vrk_tebu.VrkCorruptError,
     "size_out_of_range", WORD[2], 0, 2),
    ("content size 0", put(FRAME, SIZE[0], 0), vrk_tebu.VrkCorruptError, "size_out_of_range", SIZE[0], 0, 0),
    ("content size above the block size", put(FRAME, SIZE[1], B + 1), vrk_tebu.VrkCorruptError,
     "size_out_of_range", SIZE[1], 0, 1),
    ("raw bit set on a compressed block", put(FRAME, WORD[0], u32(FRAME, WORD[0]) | (1 << 31)),
     vrk_tebu.VrkCorruptError, "size_out_of_range", WORD[0], 0, 0),
    ("raw bit cleared on a raw block", put(FRAME, WORD[1], u32(FRAME, WORD[1]) & 0x7FFFFFFF),
     vrk_tebu.VrkCorruptError, "size_out_of_range", WORD[1], 0, 1),
    ("compressed payload not shorter", put(FRAME, SIZE[2], 200), vrk_tebu.VrkCorruptError,
     "size_out_of_range", WORD[2], 0, 2),
    ("end mark in place of a block", put(FRAME, WORD[1], 0), vrk_tebu.VrkCorruptError, "content_size",
     WORD[1], 0, None),
    ("short block before a full one", SPLICED, vrk_tebu.VrkCorruptError, "size_out_of_range", SPLICE_AT, 0, 1),
    ("raw payload", flip(FRAME, start("raw payload") + 100, 3), vrk_tebu.VrkChecksumError, "block_checksum",
     start("block checksum", 1), 0, 1),
    ("block checksum 0", flip(FRAME, start("block checksum", 0) + 3, 7), vrk_tebu.VrkChecksumError,
     "block_checksum", start("block checksum", 0), 0, 0),
    ("block checksum 2", flip(FRAME, start("block checksum", 2)), vrk_tebu.VrkChecksumError,
     "block_checksum", start("block checksum", 2), 0, 2),
    ("content checksum", flip(FRAME, CC + 5, 1), vrk_tebu.VrkChecksumError, "content_checksum", CC, 0, None),
    ("trailing garbage", FRAME + b"garbage!", vrk_tebu.VrkCorruptError, "trailing_garbage", N, 0, None),
    ("second frame cut in its magic", FRAME + b"\x8f", vrk_tebu.VrkTruncatedError, "truncated", N, 1, None),
    ("second frame cut after its magic", FRAME + FRAME[:4], vrk_tebu.VrkTruncatedError, "truncated", N + 4, 1,
     None),
    ("second frame of version 9", FRAME + put(FRAME, 4, 9, 1), vrk_tebu.VrkCorruptError, "unknown_version",
     N + 4, 1, None),
    ("second frame's content checksum", FRAME + flip(FRAME, CC), vrk_tebu.VrkChecksumError, "content_checksum",
     N + CC, 1, None),
    ("second frame's block 1", FRAME + flip(FRAME, start("block checksum", 1)), vrk_tebu.VrkChecksumError,
     "block_checksum", N + start("block checksum", 1), 1, 1),
]
for f in FIELDS:
    for cut in sorted({f["start"], f["start"] + 1, f["end"] - 1} - {0}):
        if f["start"] <= cut < f["end"]:
            # Where the end mark should be, a decoder cannot tell it from the
            # next block's word: the error names that block.
            block = 3 if f["name"] == "end mark" else f["block"]
            CASES.append((f"cut in {f['name']} {f['block']} at {cut}", FRAME[:cut], vrk_tebu.VrkTruncatedError,
                          "truncated", f["start"], 0, block))
CASES.append(("empty input", b"", vrk_tebu.VrkTruncatedError, "truncated", 0, 0, None))


def content_before(frame, block):
    """The most content that may come out before an error in that place."""
    if frame is None:
        return 0
    return frame * len(DATA) + (len(DATA) if block is None else block * B)


def check(e, cls, kind, offset, frame, block):
    assert type(e) is cls, (type(e), e)
    assert (e.kind, e.offset, e.frame, e.block) == (kind, offset, frame, block), str(e)


@pytest.mark.parametrize("name, damaged, cls, kind, offset, frame, block", CASES, ids=[c[0] for c in CASES])
def test_damage_raises_at_the_field(name, damaged, cls, kind, offset, frame, block):
    with pytest.raises(cls) as e:
        vrk_tebu.decompress(damaged)
    check(e.value, cls, kind, offset, frame, block)

    room = bytearray(3 * len(DATA))
    with pytest.raises(cls) as e:
        vrk_tebu.decompress_into(damaged, room)
    check(e.value, cls, kind, offset, frame, block)

    limit = content_before(frame, block)
    for step in (len(damaged) or 1, 1000, 7):
        d = vrk_tebu.Decompressor()
        out = b""
        with pytest.raises(cls) as e:
            for i in range(0, len(damaged), step):
                out += d.decompress(damaged[i:i + step], 1500)
                while not d.needs_input:
                    out += d.decompress(b"", 1500)
            out += d.finish()
        check(e.value, cls, kind, offset, frame, block)
        # Nothing from the damaged block or after it came out.
        assert (DATA + DATA).startswith(out) and len(out) <= limit, (step, len(out), limit)
        with pytest.raises(cls):  # the decompressor stays failed
            d.decompress(b"")

    with vrk_tebu.open(io.BytesIO(damaged)) as f:
        with pytest.raises(cls) as e:
            f.read()
        check(e.value, cls, kind, offset, frame, block)


@pytest.mark.skipif(tool() is None, reason="no vrk-tebu tool built")
@pytest.mark.parametrize("name, damaged, cls, kind, offset, frame, block", CASES[::3], ids=[c[0] for c in CASES[::3]])
def test_message_is_the_tools(name, damaged, cls, kind, offset, frame, block):
    r = subprocess.run([tool(), "-dc"], input=damaged, capture_output=True, timeout=60)
    assert r.returncode == 1
    with pytest.raises(cls) as e:
        vrk_tebu.decompress(damaged)
    assert r.stderr.decode().strip() == f"vrk-tebu: stdin: {e.value}"


def test_flipped_bits_in_a_compressed_payload():
    pay = field("payload", 0)
    for at in range(pay["start"], pay["end"], max(1, (pay["end"] - pay["start"]) // 13)):
        damaged = flip(FRAME, at, at % 8)
        with pytest.raises(vrk_tebu.VrkCorruptError) as e:
            vrk_tebu.decompress(damaged)
        assert (e.value.frame, e.value.block) == (0, 0)
        if e.value.kind == "codec":
            assert e.value.offset == pay["start"]
            assert e.value.codec_errno in (0, 7, 22)  # short, E2BIG, EINVAL
        else:
            assert (e.value.kind, e.value.offset) == ("block_checksum", start("block checksum", 0))
        # Without checksums the codec alone may let a flip through: then the
        # content is wrong but the frame is well formed.
        try:
            vrk_tebu.decompress(damaged, checksums=False)
        except vrk_tebu.VrkCorruptError as e2:
            assert e2.kind == "codec"


def streamed(data, block_size=B):
    c = vrk_tebu.Compressor(block_size=block_size)
    return c.compress(data) + c.flush()


def test_output_limit():
    n = len(DATA)
    assert vrk_tebu.decompress(FRAME, max_output_size=n) == DATA
    # A header that announces more than the limit: refused at its content size.
    with pytest.raises(vrk_tebu.VrkOutputLimitError) as e:
        vrk_tebu.decompress(FRAME, max_output_size=n - 1)
    assert (e.value.kind, e.value.offset, e.value.frame, e.value.block, e.value.limit) == ("output_limit", 8, 0,
                                                                                            None, n - 1)
    # No size in the header: the block that would pass the limit.
    plain = streamed(DATA)
    plain_fields = walk(plain)
    sizes = [f["start"] for f in plain_fields if f["name"] == "block content size"]
    for limit, block in ((0, 0), (B, 1), (2 * B, 2), (n - 1, 2)):
        for call in (lambda: vrk_tebu.decompress(plain, max_output_size=limit),
                     lambda: vrk_tebu.Decompressor(max_output_size=limit).decompress(plain)):
            with pytest.raises(vrk_tebu.VrkOutputLimitError) as e:
                call()
            assert (e.value.offset, e.value.block) == (sizes[block], block)
    # The content before the block that passes the limit comes out; the call
    # that meets the limit raises (and drops what it had decoded).
    d = vrk_tebu.Decompressor(max_output_size=B + 10)
    got = d.decompress(plain, 100) + d.decompress(b"", 1000)
    assert got == DATA[:1100]
    with pytest.raises(vrk_tebu.VrkOutputLimitError):
        d.decompress(b"")
    # Across frames.
    with pytest.raises(vrk_tebu.VrkOutputLimitError) as e:
        vrk_tebu.decompress(FRAME + FRAME, max_output_size=n + 5)
    assert (e.value.offset, e.value.frame) == (N + 8, 1)
    # decompress_into: the buffer is the limit.
    with pytest.raises(vrk_tebu.VrkOutputLimitError) as e:
        vrk_tebu.decompress_into(FRAME, bytearray(n - 1))
    assert e.value.limit == n - 1
    with pytest.raises(vrk_tebu.VrkOutputLimitError):
        vrk_tebu.compress_into(DATA, bytearray(100))


def test_headers_that_announce_terabytes_cost_nothing():
    bomb = fix_header(put(vrk_tebu.compress(b"x" * 100, block_size=B), 8, 1 << 40, 8))
    plain_bomb = streamed(b"\0" * (4 << 20), block_size=1 << 22)
    tracemalloc.start()
    try:
        with pytest.raises(vrk_tebu.VrkCorruptError) as e:
            vrk_tebu.decompress(bomb)
        assert e.value.kind == "content_size"
        with pytest.raises(vrk_tebu.VrkOutputLimitError):
            vrk_tebu.decompress(bomb, max_output_size=1 << 20)
        with pytest.raises(vrk_tebu.VrkOutputLimitError):
            vrk_tebu.decompress(plain_bomb, max_output_size=1 << 20)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # The decoder's own buffers for 4 MiB blocks, not the sizes claimed.
    assert peak < 32 << 20, peak
