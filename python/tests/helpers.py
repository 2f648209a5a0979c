"""What the tests share: sample data, the frame walker, the C tool.

walk() lays a single frame out field by field from docs/frame-format.md,
so that damage can be placed on a field and the offset of the error
predicted from the layout rather than from the library under test.
"""
import ctypes
import os
import random
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))


def sample(n, seed=1):
    """n bytes mixing text with incompressible runs, so that a frame holds
    blocks stored compressed and raw."""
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


def u32(b, at):
    return struct.unpack_from("<I", b, at)[0]


_xxhash = None


def header_checksum(header):
    """low32(XXH3_64) of the header bytes before the checksum field, from
    libxxhash itself."""
    global _xxhash
    if _xxhash is None:
        _xxhash = ctypes.CDLL("libxxhash.so.0")
        _xxhash.XXH3_64bits.restype = ctypes.c_uint64
        _xxhash.XXH3_64bits.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    return _xxhash.XXH3_64bits(bytes(header), len(header)) & 0xFFFFFFFF


def walk(frame):
    """The fields of one frame: dicts with name, start, end and block (the
    0-based index of the block the field belongs to, or None)."""
    fields = []

    def add(name, size, block=None):
        start = fields[-1]["end"] if fields else 0
        fields.append({"name": name, "start": start, "end": start + size, "block": block})

    add("magic", 4)
    for name in ("version", "flags", "block size code", "reserved byte"):
        add(name, 1)
    flags = frame[5]
    if flags & 4:
        add("content size", 8)
    add("header checksum", 4)
    block = 0
    while u32(frame, fields[-1]["end"]) != 0:
        word = u32(frame, fields[-1]["end"])
        add("block word", 4, block)
        add("block content size", 4, block)
        add("raw payload" if word >> 31 else "payload", word & 0x7FFFFFFF, block)
        if flags & 1:
            add("block checksum", 4, block)
        block += 1
    add("end mark", 4)
    if flags & 2:
        add("content checksum", 8)
    assert fields[-1]["end"] == len(frame), "frame layout not understood"
    return fields


def put(frame, at, value, size=4):
    b = bytearray(frame)
    struct.pack_into({1: "<B", 4: "<I", 8: "<Q"}[size], b, at, value)
    return bytes(b)


def fix_header(frame):
    """The frame with its header checksum made right again."""
    fields = walk_header(frame)
    hc = fields["header checksum"]
    return put(frame, hc, header_checksum(frame[:hc]))


def walk_header(frame):
    at = 16 if frame[5] & 4 else 8
    return {"header checksum": at}


def flip(frame, at, bit=0):
    b = bytearray(frame)
    b[at] ^= 1 << bit
    return bytes(b)


def tool():
    """The vrk-tebu tool: $VRK_TEBU, else a build of this tree, else PATH;
    None when there is none."""
    env = os.environ.get("VRK_TEBU")
    if env:
        return env
    for build in ("python", "release"):
        path = os.path.join(ROOT, "build", build, "programs", "vrk-tebu")
        if os.access(path, os.X_OK):
            return path
    return shutil.which("vrk-tebu")
