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

Both are :class:`vrk_tebu.VrkCorruptError`. The GIL is released while the
codec runs.
"""
from __future__ import annotations

from ._core import block_compress as compress
from ._core import block_compress_bound as compress_bound
from ._core import block_decompress as decompress
from ._errors import BlockFormatError, BlockOverflowError

__all__ = ["compress", "decompress", "compress_bound", "BlockOverflowError", "BlockFormatError"]
