"""VrkFile and open(): .vrk files as io.BufferedIOBase objects.

Reading goes through three layers, as in the standard library's gzip, bz2
and lzma modules: VrkFile (the public object: modes, closing rules, the
lock), an io.BufferedReader (peek, readline and small reads, in C) and
_FrameReader, a raw stream whose readinto() decodes straight into the
buffer it is handed, through Decompressor.decompress_into. A read() of the
whole file skips the buffers: it takes the rest of the compressed file in
one read and decodes it in one call, so that it costs what decompress() of
the same bytes costs.

Seeking is by decoding: forward by decoding and dropping content, backward
by starting again from the first frame (the file must be seekable for
that). Positions past the end are allowed, as in io.BytesIO; reads there
give b"".

Writing compresses into one frame per VrkFile: blocks go to the file as
they fill, and close() writes the last block and the end of the frame. The
frame cannot be ended early (every block but the last is full), so flush()
passes on only what is complete. Mode "a" appends a new frame to the file;
readers decode the concatenation.

Every public method takes the object's lock, so one VrkFile may be shared
by threads; each call is then atomic with respect to the others.
"""
from __future__ import annotations

import builtins
import io
import os
import threading
from typing import IO, Any, Iterator, Optional, Union

from ._core import Compressor, Decompressor, decompress, decompress_reader

__all__ = ["VrkFile", "open"]

_CLOSED, _READ, _WRITE = 0, 1, 2

# Compressed bytes taken from the file at a time: several blocks of the
# default size, so that a decode call does a block's worth of work or more.
_CHUNK = 256 * 1024
# Files with more compressed bytes left than this are decoded piece by
# piece when read whole (malloc maps larger blocks afresh each time).
_WHOLE_READ = 128 * 1024
# The decoded-content buffer in front of the raw stream (peek, readline),
# below malloc's threshold for a mapping of its own.
_BUFFER = 64 * 1024

_PathType = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class _FrameReader(io.RawIOBase):
    """The content of the frames in fp, as a raw, read-only stream."""

    def __init__(self, fp: Any, checksums: bool, opened_here: bool) -> None:
        self._fp = fp
        self._checksums = checksums
        # Where the first frame starts, for seeking back; a file opened here
        # starts at 0 and is asked whether it can seek only when it must.
        self._origin: Optional[int] = 0
        self._can_seek: Optional[bool] = None
        if not opened_here:
            try:
                self._can_seek = bool(fp.seekable())
                self._origin = fp.tell() if self._can_seek else None
            except (AttributeError, OSError):
                self._can_seek, self._origin = False, None
        # Made when first needed: a read of everything uses decompress().
        self._decoder: Optional[Decompressor] = None
        self._fresh = True  # nothing fed to the decoder yet
        self._decoded = 0   # content bytes delivered since the first frame
        self._pos = 0       # the position seen by callers (may be past the end)
        self._size = -1     # the content's size, once the end has been seen
        self._eof = False

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        if self._can_seek is None:
            try:
                self._can_seek = bool(self._fp.seekable())
            except (AttributeError, OSError):
                self._can_seek = False
        return self._can_seek

    def _end_of_input(self, checked: bool = False) -> None:
        # The compressed file ended: it must end on a frame boundary (an
        # empty file, or one cut inside a frame, raises VrkTruncatedError).
        # The decoder wanted input, so it holds no content back.
        if not checked:
            assert self._decoder is not None
            held = self._decoder.finish()
            assert not held, "content held back at the end of the input"
        self._eof = True
        self._size = self._decoded

    def readinto(self, b: Any) -> int:
        with memoryview(b) as view, view.cast("B") as out:
            if not len(out) or self._pos > self._decoded:
                return 0
            if self._decoder is None:
                self._decoder = Decompressor(checksums=self._checksums)
            while not self._eof:
                if self._decoder.needs_input:
                    raw = self._fp.read(_CHUNK)
                    if not raw:
                        self._end_of_input()
                        break
                    self._fresh = False
                else:
                    raw = b""
                n = self._decoder.decompress_into(raw, out)
                if n:
                    self._decoded += n
                    self._pos = self._decoded
                    return n
        return 0

    def readall(self) -> bytes:
        if self._eof or self._pos > self._decoded:
            return b""
        left = self._bytes_left() if self._fresh and isinstance(self._fp, io.FileIO) else 0
        if left > _WHOLE_READ:
            # A large file at once, read in pieces into one small buffer and
            # decoded as they come (what decompress() of the file's bytes
            # gives): reading it whole would fault in fresh pages for all of
            # it, which costs more than the read.
            data = decompress_reader(self._fp.readinto, left, self._checksums)
            checked = True
        else:
            rest = self._fp.read()
            if rest is None:
                rest = b""
            if self._fresh:
                data = decompress(rest, checksums=self._checksums)
                checked = True
            else:
                assert self._decoder is not None
                data = self._decoder.decompress(rest)
                checked = False
        self._decoded += len(data)
        self._pos = self._decoded
        self._end_of_input(checked=checked)
        return data

    def _bytes_left(self) -> int:
        """What is left of a regular file (0 when unknown)."""
        try:
            st = os.fstat(self._fp.fileno())
            left = st.st_size - self._fp.tell()
        except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
            return 0
        return left if left > 0 else 0

    def _rewind(self) -> None:
        assert self._origin is not None
        self._fp.seek(self._origin)
        self._decoder = None
        self._fresh = True
        self._decoded = self._pos = 0
        self._eof = False

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        if not self.seekable() or self._origin is None:
            raise io.UnsupportedOperation("the underlying file is not seekable")
        if whence == io.SEEK_SET:
            if offset < 0:
                raise ValueError(f"negative seek value {offset}")
            target = offset
        elif whence == io.SEEK_CUR:
            target = max(0, self._pos + offset)
        elif whence == io.SEEK_END:
            if self._size < 0:
                self._skip_to(None)
            target = max(0, self._size + offset)
        else:
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        if target < self._decoded:
            self._rewind()
        self._skip_to(target)
        self._pos = target
        return target

    def _skip_to(self, target: Optional[int]) -> None:
        """Decodes and drops content up to target (None: to the end)."""
        scratch = bytearray(_BUFFER)
        while target is None or self._decoded < target:
            want = _BUFFER if target is None else min(_BUFFER, target - self._decoded)
            self._pos = self._decoded
            if not self.readinto(memoryview(scratch)[:want]):
                break

    def tell(self) -> int:
        return self._pos

    def close(self) -> None:
        self._decoder = None  # type: ignore[assignment]
        super().close()


class VrkFile(io.BufferedIOBase):
    """A .vrk file (one or more frames) as a binary file object.

    ``VrkFile(file, mode="r", *, block_size=65536, checksums=True,
    threads=1)``

    ``file`` is a name (str or bytes), a path-like object, or a file object
    opened in binary mode to read from or write to. A file named is opened
    here and closed by close(); a file object given is left open.

    ``mode`` is ``"r"`` (the default) to read, ``"w"`` to write (truncating),
    ``"x"`` to create a file that must not exist, or ``"a"`` to append a new
    frame to the end of a file; each may carry ``"b"``. Text goes through
    :func:`vrk_tebu.open`.

    Reading decodes every frame of the file one after the other and raises
    :class:`vrk_tebu.VrkCorruptError` (or a subclass) at damage, at trailing
    bytes that do not start a frame, and (:class:`vrk_tebu.VrkTruncatedError`,
    an ``EOFError`` too) at a file that ends inside a frame. All of
    io.BufferedIOBase is there: read, read1, readinto, readinto1, peek,
    readline, readlines, iteration by lines, seek and tell (in content
    bytes; backward seeks decode again from the start), fileno, name and
    mode (``"rb"`` or ``"wb"``).

    Writing makes one frame with the given ``block_size`` (a power of two,
    4 KiB to 4 MiB), block and content checksums if ``checksums``, and
    ``threads`` threads compressing blocks (0: one per core); the bytes do
    not depend on ``threads``. Blocks go to the file as they fill; close()
    (or the end of a ``with`` block) ends the frame. ``block_size`` and
    ``threads`` are refused when reading; ``checksums=False`` then skips
    verifying the checksums.

    A VrkFile may be shared by threads: each method holds the object's lock
    for the length of the call.
    """

    def __init__(
        self,
        file: Union[_PathType, IO[bytes]],
        mode: str = "r",
        *,
        block_size: Optional[int] = None,
        checksums: bool = True,
        threads: Optional[int] = None,
    ) -> None:
        self._lock = threading.RLock()
        self._fp: Any = None
        self._closefp = False
        self._mode = _CLOSED
        self._raw: Optional[_FrameReader] = None
        self._buffer: Optional[io.BufferedReader] = None
        self._compressor: Optional[Compressor] = None
        if mode in ("r", "rb"):
            if block_size is not None or threads is not None:
                raise ValueError("block_size and threads are for writing; this file is opened to read")
            mode_code = _READ
        elif mode in ("w", "wb", "x", "xb", "a", "ab"):
            self._compressor = Compressor(
                block_size=65536 if block_size is None else block_size,
                checksums=checksums,
                threads=1 if threads is None else threads)
            mode_code = _WRITE
        else:
            raise ValueError(f"invalid mode: {mode!r}")

        if isinstance(file, (str, bytes, os.PathLike)):
            # Unbuffered for reading: the reader takes large pieces itself.
            self._fp = builtins.open(file, mode[0] + "b", buffering=0 if mode_code == _READ else -1)
            self._closefp = True
        elif hasattr(file, "read") or hasattr(file, "write"):
            self._fp = file
        else:
            raise TypeError("file must be a str, bytes or path-like object, or a file object")
        self._mode = mode_code
        self._pos = 0
        if mode_code == _READ:
            # The buffer in front comes with the first read that needs it: a
            # read of everything goes to the raw reader directly, and a buffer
            # allocated for nothing would cost that read fresh pages.
            self._raw = _FrameReader(self._fp, checksums, self._closefp)

    # -- state ----------------------------------------------------------

    def close(self) -> None:
        """Ends the frame (when writing) and closes the file if it was
        opened here. Later calls do nothing; other methods then raise
        ValueError."""
        with self._lock:
            if self._mode == _CLOSED:
                return
            try:
                if self._mode == _READ:
                    assert self._raw is not None
                    (self._buffer or self._raw).close()
                else:
                    assert self._compressor is not None
                    tail = self._compressor.flush()
                    self._fp.write(tail)
            finally:
                try:
                    if self._closefp:
                        self._fp.close()
                finally:
                    self._fp = None
                    self._closefp = False
                    self._buffer = None
                    self._raw = None
                    self._compressor = None
                    self._mode = _CLOSED

    @property
    def closed(self) -> bool:
        """True once close() has been called."""
        return self._mode == _CLOSED

    def _check_open(self) -> None:
        if self._mode == _CLOSED:
            raise ValueError("I/O operation on closed file")

    def _check_read(self) -> io.BufferedReader:
        self._check_open()
        if self._mode != _READ:
            raise io.UnsupportedOperation("file not open for reading")
        if self._buffer is None:
            assert self._raw is not None
            self._buffer = io.BufferedReader(self._raw, _BUFFER)
        return self._buffer

    def _check_write(self) -> Compressor:
        self._check_open()
        if self._mode != _WRITE:
            raise io.UnsupportedOperation("file not open for writing")
        assert self._compressor is not None
        return self._compressor

    def fileno(self) -> int:
        """The file descriptor of the underlying file."""
        with self._lock:
            self._check_open()
            return self._fp.fileno()

    @property
    def name(self) -> Any:
        """The name of the underlying file (AttributeError if it has none)."""
        with self._lock:
            self._check_open()
            return self._fp.name

    @property
    def mode(self) -> str:
        """``"rb"`` when reading, ``"wb"`` when writing (modes w, x and a)."""
        return "wb" if self._mode == _WRITE else "rb"

    def readable(self) -> bool:
        """True when the file was opened to read."""
        with self._lock:
            self._check_open()
            return self._mode == _READ

    def writable(self) -> bool:
        """True when the file was opened to write (modes w, x and a)."""
        with self._lock:
            self._check_open()
            return self._mode == _WRITE

    def seekable(self) -> bool:
        """True when reading a file that can seek (seeks decode again)."""
        with self._lock:
            return self.readable() and self._check_read().seekable()

    # -- reading --------------------------------------------------------

    def read(self, size: Optional[int] = -1) -> bytes:
        """Up to size bytes of content (all the rest if size is negative or
        None); b"" at the end."""
        with self._lock:
            if (size is None or size < 0) and self._buffer is None and self._mode == _READ:
                assert self._raw is not None
                return self._raw.readall()
            return self._check_read().read(-1 if size is None else size)

    def read1(self, size: int = -1) -> bytes:
        """Up to size bytes with at most one read of the underlying file
        (size < 0: what one read gives)."""
        with self._lock:
            buffer = self._check_read()
            return buffer.read1(size if size >= 0 else _BUFFER)

    def readinto(self, b: Any) -> int:
        """Fills b (any writable buffer) with content; returns the count,
        0 at the end. Large buffers are decoded into directly."""
        with self._lock:
            return self._check_read().readinto(b)

    def readinto1(self, b: Any) -> int:
        """As readinto, with at most one read of the underlying file."""
        with self._lock:
            return self._check_read().readinto1(b)

    def peek(self, size: int = 0) -> bytes:
        """Content ahead of the position, not consumed: at least one byte
        unless at the end; how many more is not fixed."""
        with self._lock:
            return self._check_read().peek(size)

    def readline(self, size: Optional[int] = -1) -> bytes:
        """One line, its b"\\n" included (at most size bytes if size >= 0)."""
        with self._lock:
            return self._check_read().readline(-1 if size is None else size)

    def __iter__(self) -> Iterator[bytes]:
        with self._lock:
            return iter(self._check_read())

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        """Moves to a content position: forward by decoding, backward by
        decoding again from the start. whence is io.SEEK_SET, SEEK_CUR or
        SEEK_END (which decodes to the end first). Returns the position."""
        with self._lock:
            buffer = self._check_read()
            if not buffer.seekable():
                raise io.UnsupportedOperation("the underlying file is not seekable")
            return buffer.seek(offset, whence)

    def tell(self) -> int:
        """The position in the content (bytes read, or bytes written)."""
        with self._lock:
            self._check_open()
            if self._mode == _READ:
                return self._check_read().tell()
            return self._pos

    # -- writing --------------------------------------------------------

    def write(self, data: Any) -> int:
        """Compresses data (any bytes-like object); returns its length.
        Whole blocks reach the file at once, the rest at close()."""
        with self._lock:
            compressor = self._check_write()
            with memoryview(data) as view:
                n = view.nbytes
                out = compressor.compress(view)
            if out:
                self._fp.write(out)
            self._pos += n
            return n

    def flush(self) -> None:
        """Flushes the underlying file. The frame's last, partial block stays
        in memory until close(): a frame cannot end a block early."""
        with self._lock:
            self._check_open()
            if self._mode == _WRITE and hasattr(self._fp, "flush"):
                self._fp.flush()


def open(
    file: Union[_PathType, IO[bytes]],
    mode: str = "rb",
    *,
    block_size: Optional[int] = None,
    checksums: bool = True,
    threads: Optional[int] = None,
    encoding: Optional[str] = None,
    errors: Optional[str] = None,
    newline: Optional[str] = None,
) -> Union[VrkFile, io.TextIOWrapper]:
    """Opens a .vrk file in binary or text mode.

    ``mode`` is one of ``"r"``, ``"rb"``, ``"w"``, ``"wb"``, ``"x"``,
    ``"xb"``, ``"a"``, ``"ab"`` (binary: a :class:`VrkFile`) or ``"rt"``,
    ``"wt"``, ``"xt"``, ``"at"`` (text: an io.TextIOWrapper over one, with
    ``encoding``, ``errors`` and ``newline`` as for the built-in open). The
    other arguments are VrkFile's.

    >>> with vrk_tebu.open("notes.txt.vrk", "wt", encoding="utf-8") as f:
    ...     f.write("hello\\n")
    """
    if "t" in mode:
        if "b" in mode:
            raise ValueError(f"invalid mode: {mode!r}")
    else:
        for arg, value in (("encoding", encoding), ("errors", errors), ("newline", newline)):
            if value is not None:
                raise ValueError(f"argument {arg!r} is for text mode only")
    binary = VrkFile(file, mode.replace("t", ""), block_size=block_size, checksums=checksums, threads=threads)
    if "t" in mode:
        return io.TextIOWrapper(binary, io.text_encoding(encoding), errors, newline)
    return binary
