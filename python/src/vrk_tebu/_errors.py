"""The exceptions of vrk_tebu.

Every class is defined here but belongs to the public module: its
``__module__`` is ``vrk_tebu``, so tracebacks name ``vrk_tebu.VrkCorruptError``
and pickles refer to that name. Each instance keeps its facts in plain
attributes (and its message in ``args``), which is all that pickle and copy
need: ``pickle.loads(pickle.dumps(e))`` gives an equal message and the same
attributes.

The extension raises them through :func:`_frame_error` and
:func:`_block_error`, which map the frame library's and the codec's error
kinds onto the classes below.
"""
from __future__ import annotations

import errno as _errno
from typing import Optional

__all__ = [
    "VrkError",
    "VrkCorruptError",
    "VrkChecksumError",
    "VrkTruncatedError",
    "VrkOutputLimitError",
    "BlockOverflowError",
    "BlockFormatError",
]


class VrkError(Exception):
    """Base class of the errors vrk_tebu raises about compressed data.

    Attributes (``None`` where they do not apply):

    - ``kind``: the frame library's name for what is wrong, one of
      ``not_a_frame``, ``unknown_version``, ``bad_header``, ``truncated``,
      ``size_out_of_range``, ``codec``, ``block_checksum``,
      ``content_checksum``, ``content_size``, ``trailing_garbage``, and
      ``output_limit`` for :class:`VrkOutputLimitError`;
    - ``offset``: the byte offset of the field at fault, counted from the
      first byte of the compressed input (across concatenated frames);
    - ``frame``: the 0-based index of the frame at fault;
    - ``block``: the 0-based index of the block within that frame.

    Messages count frames and blocks from 1, as the command-line tool does.
    Errors of kind ``codec`` also have ``codec_errno``: ``errno.E2BIG`` or
    ``errno.EINVAL`` as the codec reported it, or 0 when the block decoded
    to fewer bytes than its content size.
    """

    def __init__(
        self,
        message: str,
        *,
        kind: Optional[str] = None,
        offset: Optional[int] = None,
        frame: Optional[int] = None,
        block: Optional[int] = None,
    ) -> None:
        super().__init__(message)
        self.kind = kind
        self.offset = offset
        self.frame = frame
        self.block = block


class VrkCorruptError(VrkError):
    """The input is not a valid sequence of frames: damaged, cut short, of
    another format, or followed by bytes that do not start another frame.
    ``offset`` says where; content before the damaged block may have been
    returned by an incremental decoder, nothing from it or after it."""


class VrkChecksumError(VrkCorruptError):
    """A block checksum or the content checksum of a frame does not match
    the content decoded (``kind`` is ``block_checksum`` or
    ``content_checksum``)."""


class VrkTruncatedError(VrkCorruptError, EOFError):
    """The input ends inside a frame (``kind`` is ``truncated``; ``offset``
    is that of the field the input ends in). An ``EOFError`` too, as the
    standard library's compressed files raise on a file cut short."""


class VrkOutputLimitError(VrkError):
    """Decoding would give more bytes than the caller allowed
    (``max_output_size``, or the room of the buffer given to an ``_into``
    function). ``limit`` is that number of bytes; ``offset``, ``frame`` and
    ``block`` name the frame or block that would pass it, where known.
    Nothing past the limit is written."""

    def __init__(self, message: str, *, limit: Optional[int] = None, **where: Optional[int]) -> None:
        super().__init__(message, kind="output_limit", **where)
        self.limit = limit


class BlockOverflowError(VrkCorruptError):
    """:func:`vrk_tebu.block.decompress`: the stream decodes to more bytes
    than ``uncompressed_size`` (the codec's ``E2BIG``). ``errno`` is
    ``errno.E2BIG``."""

    errno = _errno.E2BIG


class BlockFormatError(VrkCorruptError):
    """:func:`vrk_tebu.block.decompress`: the stream ends inside an item or
    refers to bytes before the start of the block (the codec's ``EINVAL``).
    ``errno`` is ``errno.EINVAL``."""

    errno = _errno.EINVAL


for _cls in (VrkError, VrkCorruptError, VrkChecksumError, VrkTruncatedError, VrkOutputLimitError,
             BlockOverflowError, BlockFormatError):
    _cls.__module__ = "vrk_tebu"
del _cls

_CHECKSUM_KINDS = frozenset(("block_checksum", "content_checksum"))


def _frame_error(kind: str, message: str, offset: int, frame: Optional[int], block: Optional[int],
                 codec_errno: Optional[int] = None) -> VrkError:
    """The exception for an error the frame library reported."""
    cls: type
    if kind == "truncated":
        cls = VrkTruncatedError
    elif kind in _CHECKSUM_KINDS:
        cls = VrkChecksumError
    elif kind == "block_size_limit":
        cls = VrkError
    else:
        cls = VrkCorruptError
    exc = cls(message, kind=kind, offset=offset, frame=frame, block=block)
    if codec_errno is not None:
        exc.codec_errno = codec_errno
    return exc


def _limit_error(message: str, limit: Optional[int], offset: Optional[int], frame: Optional[int],
                 block: Optional[int]) -> VrkOutputLimitError:
    return VrkOutputLimitError(message, limit=limit, offset=offset, frame=frame, block=block)


def _block_error(code: int) -> VrkError:
    """The exception for a failed vrk_decompress, from its errno."""
    if code == _errno.E2BIG:
        return BlockOverflowError("stream decodes to more than uncompressed_size bytes (E2BIG)", kind="codec")
    return BlockFormatError("malformed stream: it ends inside an item or refers to bytes before its start (EINVAL)",
                            kind="codec")
