"""vrk-tebu compression: the .vrk frame format and the codec's bare blocks.

One-shot calls, for data in memory::

    packed = vrk_tebu.compress(data)            # one frame
    data = vrk_tebu.decompress(packed)          # every frame, concatenated
    n = vrk_tebu.compress_into(data, buffer)    # into a buffer of your own

Incremental objects with the methods of lzma's (Compressor.compress/flush,
Decompressor.decompress/eof/unused_data/needs_input), files with
vrk_tebu.open() or VrkFile (io.BufferedIOBase; text through "rt"/"wt"),
the codec's bare streams in vrk_tebu.block, and a command line,
``python -m vrk_tebu``, with the basic options of the vrk-tebu tool.

Every input may be any bytes-like object (bytes, bytearray, memoryview,
array.array, numpy arrays) and is read where it lies. The GIL is released
while data is compressed or decoded, so threads run side by side; every
object here may be shared by threads (each has a lock; its calls run one
at a time). Errors about data are VrkError and its subclasses, which carry
the offset of the damage and pickle.
"""
from __future__ import annotations

from typing import List, NamedTuple, Optional

from ._errors import (
    BlockFormatError,
    BlockOverflowError,
    VrkChecksumError,
    VrkCorruptError,
    VrkError,
    VrkOutputLimitError,
    VrkTruncatedError,
)
from . import _core
from ._core import (
    DEFAULT_BLOCK_SIZE,
    FORMAT_VERSION,
    MAX_BLOCK_SIZE,
    MIN_BLOCK_SIZE,
    Compressor,
    Decompressor,
    compress,
    compress_bound,
    compress_into,
    decompress,
    decompress_into,
)
from ._file import VrkFile, open
from . import block

__version__ = _core.LIBRARY_VERSION

__all__ = [
    "compress", "decompress", "compress_into", "decompress_into", "compress_bound",
    "frame_info", "list_frames", "FrameHeader", "FrameInfo",
    "Compressor", "Decompressor", "VrkFile", "open", "block",
    "VrkError", "VrkCorruptError", "VrkChecksumError", "VrkTruncatedError", "VrkOutputLimitError",
    "BlockOverflowError", "BlockFormatError",
    "MIN_BLOCK_SIZE", "MAX_BLOCK_SIZE", "DEFAULT_BLOCK_SIZE", "FORMAT_VERSION",
]


class FrameHeader(NamedTuple):
    """What a frame's header says (see frame_info)."""

    block_size: int
    block_checksums: bool
    content_checksum: bool
    content_size: Optional[int]  # None when the header does not record it
    header_size: int             # 12, or 20 with the content size


class FrameInfo(NamedTuple):
    """One frame of an input, as list_frames walks it."""

    offset: int          # of the frame's first byte
    frame_bytes: int     # the frame's size
    content_bytes: int   # the content its blocks hold
    blocks: int
    raw_blocks: int      # blocks stored uncompressed
    header: FrameHeader


def frame_info(data: "bytes | bytearray | memoryview") -> FrameHeader:
    """The header of the frame at the start of data (12 or 20 bytes are
    enough), checked but nothing after it read. Raises VrkTruncatedError
    when data ends inside the header, VrkCorruptError when it is not one.

    >>> vrk_tebu.frame_info(vrk_tebu.compress(b"abc")).content_size
    3
    """
    return FrameHeader(*_core.read_header(data))


def list_frames(data: "bytes | bytearray | memoryview") -> List[FrameInfo]:
    """Every frame in data, walked without decoding (payloads are skipped,
    so checksums and codec errors go unseen; everything else is checked, and
    raises as decompress() would)."""
    return [FrameInfo(*f[:5], FrameHeader(*f[5])) for f in _core.list_frames(data)]
