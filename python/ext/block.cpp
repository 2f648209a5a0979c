// vrk_tebu.block: the codec's two functions on bare streams, for callers
// that keep the sizes themselves. The codec's lengths are 32-bit, so
// larger inputs are refused before any work; the empty input has no
// stream and maps to b"" both ways. The GIL is released around each call,
// and errno is read on the same side of that boundary as the call that set
// it.
#include <cerrno>
#include <limits>

#include "common.h"
#include "vrk-tebu.h"

namespace vrk::python {
namespace {

constexpr std::uint64_t MAX_BLOCK_INPUT = std::numeric_limits<std::uint32_t>::max();

py::bytes block_compress(const py::object &data) {
    const input_view in(data);
    if (in.size() == 0)
        return py::bytes();
    if (in.size() > MAX_BLOCK_INPUT)
        throw py::value_error("a block holds at most 4294967295 bytes; use the frame functions for more");
    const std::uint64_t bound = VRK_COMPRESS_BOUND(in.size());
    bytes_builder out(static_cast<std::size_t>(bound < MAX_BLOCK_INPUT ? bound : MAX_BLOCK_INPUT));
    std::uint32_t n;
    {
        py::gil_scoped_release nogil;
        n = vrk_compress(in.data(), static_cast<std::uint32_t>(in.size()), out.data(),
                         static_cast<std::uint32_t>(out.capacity()));
    }
    if (n == 0)  // only above 4164816768 bytes, where no capacity promises success
        throw py::value_error("the stream of this block would exceed 4 GiB; use the frame functions");
    out.advance(n);
    return out.finish();
}

py::bytes block_decompress(const py::object &data, long long uncompressed_size) {
    if (uncompressed_size < 0 || static_cast<std::uint64_t>(uncompressed_size) > MAX_BLOCK_INPUT)
        throw py::value_error("uncompressed_size must be from 0 to 4294967295");
    const input_view in(data);
    if (in.size() == 0)
        return py::bytes();
    if (in.size() > MAX_BLOCK_INPUT)
        throw py::value_error("a block stream holds at most 4294967295 bytes");
    bytes_builder out(static_cast<std::size_t>(uncompressed_size));
    std::uint32_t n;
    int code = 0;
    {
        py::gil_scoped_release nogil;
        n = vrk_decompress(in.data(), static_cast<std::uint32_t>(in.size()), out.data(),
                           static_cast<std::uint32_t>(uncompressed_size));
        if (n == 0)
            code = errno;
    }
    if (n == 0)
        raise_block_error(code);
    out.advance(n);
    return out.finish();
}

}  // namespace

void register_block(py::module_ &m) {
    py::module_ block = m.def_submodule("block", "The codec's bare block streams (see vrk_tebu.block).");
    block.def("compress", &block_compress, py::arg("data"),
              R"(compress(data) -> bytes

Compresses data (any bytes-like object of at most 4 GiB - 1 bytes) into
one bare block stream, as vrk_compress writes it: no header, no sizes, no
checksum. Keep len(data) beside the stream to decompress it. b"" gives b"".
The same input always gives the same stream.)");
    block.def("decompress", &block_decompress, py::arg("data"), py::arg("uncompressed_size"),
              R"(decompress(data, uncompressed_size) -> bytes

Decodes one bare block stream (all of data: pass exactly the stream) into
at most uncompressed_size bytes and returns them; normally that is the size
the block had, kept beside the stream. b"" gives b"".

Raises BlockOverflowError (E2BIG) when the stream decodes to more than
uncompressed_size bytes, and BlockFormatError (EINVAL) when it ends inside
an item or refers to bytes before its start.)");
    block.def(
        "compress_bound", [](long long n) {
            if (n < 0 || static_cast<std::uint64_t>(n) > MAX_BLOCK_INPUT)
                throw py::value_error("n must be from 0 to 4294967295");
            return VRK_COMPRESS_BOUND(static_cast<std::uint64_t>(n));
        },
        py::arg("n"),
        R"(compress_bound(n) -> int

The largest stream compress() writes for n bytes, plus the few bytes of
room the codec asks for: n + ceil(n / 32) + 3.)");
}

}  // namespace vrk::python
