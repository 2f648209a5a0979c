"""The codec's bare block streams, without a frame.

A block stream is what ``vrk_compress`` writes: no magic number, no sizes,
no checksum. Keep the uncompressed size (and, if the storage can damage
it, a checksum) beside the stream; :func:`decompress` needs the size. Use
the frame functions of :mod:`vrk_tebu` unless a format of your own stores
those facts.

A block holds at most 4 GiB - 1 bytes (the codec's lengths are 32-bit).
The empty input has no stream: ``compress(b"")`` is ``b""`` and
``decompress(b"", n)`` is ``b""`` for any ``n``.

Failures of the decoder keep the codec's two reasons apart:

- :class:`BlockOverflowError` (``E2BIG``): the stream decodes to more than
  ``uncompressed_size`` bytes;
- :class:`BlockFormatError` (``EINVAL``): the stream ends inside an item or
  refers to bytes before the start of the block.

Both are :class:`vrk_tebu.VrkCorruptError`, with ``errno`` set. The GIL is
released while the codec runs.

>>> packed = vrk_tebu.block.compress(b"abcabcabcabc")
>>> vrk_tebu.block.decompress(packed, 12)
b'abcabcabcabc'
"""
from __future__ import annotations

from typing import TYPE_CHECKING

from ._core import block as _native
from ._errors import BlockFormatError, BlockOverflowError

if TYPE_CHECKING:
    from ._core import Buffer

__all__ = ["compress", "decompress", "compress_bound", "BlockOverflowError", "BlockFormatError"]


def compress(data: "Buffer") -> bytes:
    """One bare stream of data (any bytes-like object, at most 4 GiB - 1
    bytes). The same input always gives the same stream."""
    return _native.compress(data)


def decompress(data: "Buffer", uncompressed_size: int) -> bytes:
    """Decodes the stream data (pass exactly the stream) into at most
    uncompressed_size bytes, normally the size the block had. Raises
    BlockOverflowError (E2BIG) when it decodes to more, BlockFormatError
    (EINVAL) when it ends inside an item or refers to bytes before its
    start."""
    return _native.decompress(data, uncompressed_size)


def compress_bound(n: int) -> int:
    """The room compress() needs for n bytes: n + ceil(n / 32) + 3."""
    return _native.compress_bound(n)
