"""python -m vrk_tebu: the vrk-tebu tool's basic jobs, for a shell without it.

    python -m vrk_tebu [-z|-d] [-c] [-k|--rm] [-f] [-T N] [-B SIZE] [--no-check] [-q] [FILE...]

As the C tool: FILE becomes FILE.vrk and FILE stays (-k, the default; --rm
removes it after success); -d restores FILE from FILE.vrk; -c writes to
standard output; no FILE, or -, filters standard input to standard output.
An existing output is not overwritten without -f, compressed data is not
written to or read from a terminal without -f, and the frames written are
byte for byte the tool's (the content size is recorded for regular files).

Output goes to a temporary file beside the destination and is renamed into
place only when complete, with the source's mode and times; on any failure
it is removed and the source is left as it was. Each failure is one line on
stderr naming the file (and, for damage, the frame, block and offset); the
exit status is then 1, after the other files have been tried.
"""
from __future__ import annotations

import argparse
import os
import shutil
import stat
import sys
import tempfile
from typing import BinaryIO, List, Optional

from . import Compressor, Decompressor, VrkError, __version__

PROGRAM = "vrk_tebu"
SUFFIX = ".vrk"
CHUNK = 1 << 20
MAX_THREADS = 256


class Failure(Exception):
    """A file that could not be handled; the message is the whole line."""


def _block_size(text: str) -> int:
    units = {"": 1, "K": 1 << 10, "KiB": 1 << 10, "M": 1 << 20, "MiB": 1 << 20}
    digits = text.rstrip("KMiB")
    suffix = text[len(digits):]
    if not digits.isdigit() or suffix not in units:
        raise argparse.ArgumentTypeError(f"invalid block size '{text}' (a power of two from 4K to 4M)")
    n = int(digits) * units[suffix]
    if n < 4096 or n > 4 << 20 or n & (n - 1):
        raise argparse.ArgumentTypeError(f"invalid block size '{text}' (a power of two from 4K to 4M)")
    return n


def _workers(threads: int, compress: bool) -> int:
    """-T0 as the tool reads it: a worker per core the process may run on,
    one fewer for compression, whose reading and writing thread keeps a core
    busy beside the workers (frame bytes go out in job order, so a worker
    it preempts holds back every job after its own)."""
    if threads != 0:
        return threads
    try:
        cores = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cores = os.cpu_count() or 1
    cores = max(1, min(cores, MAX_THREADS))
    return cores - 1 if compress and cores > 1 else cores


def _threads(text: str) -> int:
    if not text.isdigit() or int(text) > MAX_THREADS:
        raise argparse.ArgumentTypeError(f"invalid thread count '{text}' (0 to {MAX_THREADS})")
    return int(text)


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog=PROGRAM, description="Compress FILEs to FILE.vrk (keeping them), or decompress FILE.vrk to FILE. "
        "With no FILE, or when FILE is -, read standard input and write standard output.")
    job = p.add_mutually_exclusive_group()
    job.add_argument("-z", "--compress", dest="decompress", action="store_false", help="compress (the default)")
    job.add_argument("-d", "--decompress", dest="decompress", action="store_true", help="decompress")
    p.add_argument("-c", "--stdout", action="store_true", help="write to standard output, keep FILEs")
    p.add_argument("-k", "--keep", dest="remove", action="store_false", help="keep input FILEs (the default)")
    p.add_argument("--rm", dest="remove", action="store_true", help="remove input FILEs after success")
    p.add_argument("-f", "--force", action="store_true",
                   help="overwrite existing files; write compressed data to (or read it from) a terminal")
    p.add_argument("-T", "--threads", type=_threads, default=1, metavar="N",
                   help="code blocks on N worker threads, beside the one that reads and writes; "
                   "0 for one per core (one fewer when compressing; default 1)")
    p.add_argument("-B", "--block-size", type=_block_size, default=65536, metavar="SIZE",
                   help="block size, a power of two from 4K to 4M (default 64K); suffixes K, KiB, M, MiB")
    p.add_argument("--no-check", dest="checksums", action="store_false",
                   help="compress without checksums; decompress without checking them")
    p.add_argument("-q", "--quiet", action="store_true", help="no error messages")
    p.add_argument("-V", "--version", action="version", version=f"{PROGRAM} {__version__}")
    p.add_argument("files", nargs="*", metavar="FILE")
    p.set_defaults(decompress=False, remove=False)
    return p


def _pump(src: BinaryIO, dst: BinaryIO, args: argparse.Namespace, content_size: Optional[int]) -> None:
    """Compresses or decompresses all of src into dst."""
    if args.decompress:
        d = Decompressor(checksums=args.checksums, threads=_workers(args.threads, False), one_worker=True)
        while True:
            raw = src.read(CHUNK)
            if not raw:
                break
            out = d.decompress(raw)
            if out:
                dst.write(out)
        dst.write(d.finish())
    else:
        c = Compressor(block_size=args.block_size, checksums=args.checksums,
                       threads=_workers(args.threads, True), content_size=content_size, one_worker=True)
        while True:
            raw = src.read(CHUNK)
            if not raw:
                break
            dst.write(c.compress(raw))
        dst.write(c.flush())


def _known_size(f: BinaryIO) -> Optional[int]:
    """The bytes left in a regular file (None for pipes and files that say
    they are empty, as /proc's do)."""
    try:
        st = os.fstat(f.fileno())
        at = f.tell()
    except (OSError, ValueError):
        return None
    if stat.S_ISREG(st.st_mode) and at < st.st_size:
        return st.st_size - at
    return None


def _output_name(name: str, decompress: bool) -> str:
    if not decompress:
        if name.endswith(SUFFIX):
            raise Failure(f"{name}: already has {SUFFIX} suffix -- ignored")
        return name + SUFFIX
    if not name.endswith(SUFFIX):
        raise Failure(f"{name}: unknown suffix ({SUFFIX} expected) -- ignored (use -c)")
    if os.path.basename(name) == SUFFIX:
        raise Failure(f"{name}: no name left without the {SUFFIX} suffix -- ignored (use -c)")
    return name[:-len(SUFFIX)]


def _run_one(name: str, args: argparse.Namespace) -> None:
    stdout = sys.stdout.buffer
    if name == "-":
        src = sys.stdin.buffer
        if args.decompress and src.isatty() and not args.force:
            raise Failure("will not read compressed data from a terminal (use -f to force)")
        if not args.decompress and stdout.isatty() and not args.force:
            raise Failure("will not write compressed data to a terminal (use -f to force)")
        _pump(src, stdout, args, _known_size(src))
        stdout.flush()
        return

    to_file = not args.stdout
    if to_file and not args.force and os.path.islink(name):
        raise Failure(f"{name}: is a symbolic link -- ignored (use -f or -c)")
    try:
        src = open(name, "rb")
    except OSError as e:
        raise Failure(f"{name}: cannot open: {e.strerror}") from None
    with src:
        st = os.fstat(src.fileno())
        if stat.S_ISDIR(st.st_mode):
            raise Failure(f"{name}: is a directory -- ignored")
        if not to_file:
            if not args.decompress and stdout.isatty() and not args.force:
                raise Failure("will not write compressed data to a terminal (use -f to force)")
            _pump(src, stdout, args, _known_size(src))
            stdout.flush()
            return
        if not stat.S_ISREG(st.st_mode):
            raise Failure(f"{name}: is not a regular file -- ignored (use -c)")
        target = _output_name(name, args.decompress)
        if os.path.lexists(target) and not args.force:
            raise Failure(f"{target}: already exists; not overwritten (use -f)")
        folder = os.path.dirname(os.path.abspath(target))
        fd, temp = tempfile.mkstemp(prefix="." + os.path.basename(target) + ".", dir=folder)
        try:
            with os.fdopen(fd, "wb") as out:
                _pump(src, out, args, _known_size(src))
                out.flush()
                os.fsync(out.fileno())
            shutil.copystat(name, temp)
            os.replace(temp, target)
        except BaseException:
            os.unlink(temp)
            raise
    if args.remove:
        os.unlink(name)


def main(argv: Optional[List[str]] = None) -> int:
    args = _parser().parse_args(argv)
    files = args.files or ["-"]
    if files.count("-") > 1:
        _parser().error("standard input given more than once")
    ok = True
    for name in files:
        shown = "stdin" if name == "-" else name
        try:
            _run_one(name, args)
        except Failure as e:
            message = str(e)
        except VrkError as e:
            message = f"{shown}: {e}"
        except BrokenPipeError:
            # The reader of our output has gone (| head): nothing to say, and
            # nothing for the interpreter to flush at exit either.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
            return 1
        except OSError as e:
            message = f"{e.filename or shown}: {e.strerror}"
        except MemoryError:
            message = f"{shown}: out of memory"
        else:
            continue
        ok = False
        if not args.quiet:
            print(f"{PROGRAM}: {message}", file=sys.stderr)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
