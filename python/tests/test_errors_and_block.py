"""The exceptions (public, picklable, in their hierarchy) and the bare block
streams of vrk_tebu.block with the codec's two failures kept apart."""
import copy
import errno
import pickle

import pytest

import vrk_tebu
from helpers import sample

CLASSES = [vrk_tebu.VrkError, vrk_tebu.VrkCorruptError, vrk_tebu.VrkChecksumError, vrk_tebu.VrkTruncatedError,
           vrk_tebu.VrkOutputLimitError, vrk_tebu.BlockOverflowError, vrk_tebu.BlockFormatError]


def test_hierarchy_and_home():
    for cls in CLASSES:
        assert cls.__module__ == "vrk_tebu" and getattr(vrk_tebu, cls.__name__) is cls
        assert issubclass(cls, vrk_tebu.VrkError)
    assert issubclass(vrk_tebu.VrkTruncatedError, EOFError)
    for cls in (vrk_tebu.VrkChecksumError, vrk_tebu.VrkTruncatedError, vrk_tebu.BlockOverflowError,
                vrk_tebu.BlockFormatError):
        assert issubclass(cls, vrk_tebu.VrkCorruptError)
    assert not issubclass(vrk_tebu.VrkOutputLimitError, vrk_tebu.VrkCorruptError)
    assert vrk_tebu.block.BlockOverflowError is vrk_tebu.BlockOverflowError


def raised(call):
    with pytest.raises(vrk_tebu.VrkError) as e:
        call()
    return e.value


def test_raised_errors_pickle_with_their_facts():
    frame = vrk_tebu.compress(b"hello " * 5000, block_size=4096)
    errors = [
        raised(lambda: vrk_tebu.decompress(frame[:-3])),
        raised(lambda: vrk_tebu.decompress(frame + b"junk")),
        raised(lambda: vrk_tebu.decompress(frame[:-1] + bytes([frame[-1] ^ 1]))),
        raised(lambda: vrk_tebu.decompress(frame, max_output_size=10)),
        raised(lambda: vrk_tebu.block.decompress(vrk_tebu.block.compress(b"abc" * 100), 10)),
        raised(lambda: vrk_tebu.block.decompress(b"\x05ab", 100)),
    ]
    assert [type(e) for e in errors] == [vrk_tebu.VrkTruncatedError, vrk_tebu.VrkCorruptError,
                                         vrk_tebu.VrkChecksumError, vrk_tebu.VrkOutputLimitError,
                                         vrk_tebu.BlockOverflowError, vrk_tebu.BlockFormatError]
    for e in errors:
        for back in (pickle.loads(pickle.dumps(e, protocol)) for protocol in range(pickle.HIGHEST_PROTOCOL + 1)):
            assert type(back) is type(e) and str(back) == str(e) and back.args == e.args
            assert vars(back) == vars(e)
        assert vars(copy.deepcopy(e)) == vars(e)
    assert errors[3].limit == 10
    assert (errors[4].errno, errors[5].errno) == (errno.E2BIG, errno.EINVAL)


def test_block_round_trips():
    for n in (1, 2, 3, 31, 32, 33, 8192, 65536, 1 << 20):
        data = sample(n, seed=n)
        packed = vrk_tebu.block.compress(data)
        assert len(packed) <= vrk_tebu.block.compress_bound(n) - 3
        assert vrk_tebu.block.decompress(packed, n) == data
        assert vrk_tebu.block.decompress(packed, n + 100) == data  # more room is allowed
    assert vrk_tebu.block.compress(b"") == b"" and vrk_tebu.block.decompress(b"", 5) == b""
    assert vrk_tebu.block.compress_bound(100) == 100 + 4 + 3


@pytest.mark.parametrize("stream, size, error", [
    (b"\x00a\x20\x00", 3, vrk_tebu.BlockOverflowError),     # decodes to 4 bytes
    (b"\x00a\x20\x00", 4, None),
    (b"\x03ab", 10, vrk_tebu.BlockFormatError),             # literal run cut short
    (b"\x00a\x20\x01", 10, vrk_tebu.BlockFormatError),      # reaches before the start
    (b"\x00a\xe0", 10, vrk_tebu.BlockFormatError),          # long reference cut short
    (b"\x00a", 0, vrk_tebu.BlockOverflowError),
])
def test_block_errors_are_the_codecs(stream, size, error):
    if error is None:
        assert vrk_tebu.block.decompress(stream, size) == b"aaaa"
        return
    with pytest.raises(error) as e:
        vrk_tebu.block.decompress(stream, size)
    assert e.value.kind == "codec"


def test_block_arguments():
    with pytest.raises(ValueError):
        vrk_tebu.block.decompress(b"\x00a", -1)
    with pytest.raises(ValueError):
        vrk_tebu.block.decompress(b"\x00a", 1 << 32)
    with pytest.raises(TypeError):
        vrk_tebu.block.compress("str")
