// The one-shot calls: compress(), decompress(), their _into forms, the
// bound, and the readers of frame headers and frame lists.
//
// compress() writes into a bytes object of vrkf_compress_bound() bytes and
// shrinks it, so the frame is written once, in place. decompress() must
// size its result before it decodes, and finds the size the cheapest way
// that is exact:
//   1. the first frame's header records its content size (as every frame of
//      compress() and of the tool's regular files does): decode into exactly
//      that; if more frames follow, the output limit stops the call at the
//      second one and step 2 takes over;
//   2. otherwise the lister walks every frame's block headers without
//      decoding (a few bytes per block) and sums their content sizes;
//   3. where the lister fails, the sum exceeds max_output_size, or the sizes
//      cannot be true (the codec turns 3 bytes into at most 264, so no valid
//      input decodes to more than 88 times its size), the streaming decoder
//      runs into a result that grows as content arrives. It reports the
//      first error in input order, as the other steps do, and never holds
//      more than the content decoded: a header that claims terabytes costs
//      nothing.
// Sizes the headers claim are thus never allocated unless they are
// possible, and never above max_output_size.
#include <limits>
#include <vector>

#include "common.h"

namespace vrk::python {
namespace {

constexpr std::uint64_t MAX_EXPANSION = 88;

std::uint64_t plausible_content(std::size_t input) {
    const std::uint64_t n = input;
    return n > (UINT64_MAX - 64) / MAX_EXPANSION ? UINT64_MAX : n * MAX_EXPANSION + 64;
}

struct decoder_deleter {
    void operator()(vrkf_decoder *d) const { vrkf_decoder_free(d); }
};
using decoder_ptr = std::unique_ptr<vrkf_decoder, decoder_deleter>;

decoder_ptr make_decoder(const vrkf_decoder_options &o) {
    vrkf_error err;
    decoder_ptr d(vrkf_decoder_create(&o, allocator(), &err));
    if (!d) {
        py::gil_scoped_acquire gil;
        raise_error(err);
    }
    return d;
}

// Step 2: the content of all frames by their block headers, or nullopt
// when the lister finds damage (the decoder will report it, or an earlier
// error). Runs without the GIL.
std::optional<std::uint64_t> listed_content(const std::uint8_t *src, std::size_t n) {
    vrkf_decoder_options o;
    vrkf_decoder_options_init(&o);
    o.list_only = 1;
    vrkf_error err;
    decoder_ptr d(vrkf_decoder_create(&o, allocator(), &err));
    if (!d)
        return std::nullopt;
    std::uint64_t total = 0;
    std::size_t at = 0;
    for (;;) {
        std::size_t consumed = 0, produced = 0;
        const vrkf_status st = vrkf_decode(d.get(), src + at, n - at, nullptr, 0, &consumed, &produced);
        at += consumed;
        if (st == VRKF_FAILED)
            return std::nullopt;
        if (st == VRKF_FRAME_END) {
            vrkf_frame_info info;
            if (vrkf_decoder_frame_info(d.get(), &info) != VRKF_OK)
                return std::nullopt;
            total += info.content_bytes;
            if (at < n)
                continue;
        } else if (st != VRKF_NEED_INPUT) {
            return std::nullopt;
        }
        if (at == n)
            break;
    }
    std::size_t produced = 0;
    if (vrkf_decode_end(d.get(), nullptr, 0, &produced) != VRKF_FRAME_END)
        return std::nullopt;
    return total;
}

// Step 3: the streaming decoder into a growing result.
py::bytes decode_growing(const input_view &in, const vrkf_decoder_options &o) {
    decoder_ptr d;
    {
        py::gil_scoped_release nogil;
        d = make_decoder(o);
    }
    const std::uint64_t start = std::min<std::uint64_t>({o.max_output, plausible_content(in.size()),
                                                         std::max<std::uint64_t>(4 * std::uint64_t{in.size()}, 65536)});
    bytes_builder out(static_cast<std::size_t>(start));
    std::size_t at = 0;
    bool ended = false;
    for (;;) {
        std::size_t consumed = 0, produced = 0;
        vrkf_status st;
        {
            py::gil_scoped_release nogil;
            st = ended ? vrkf_decode_end(d.get(), out.end(), out.room(), &produced)
                       : vrkf_decode(d.get(), in.data() + at, in.size() - at, out.end(), out.room(), &consumed,
                                     &produced);
        }
        at += consumed;
        out.advance(produced);
        if (st == VRKF_FAILED)
            raise_error(*vrkf_decoder_error(d.get()), o.max_output);
        if (st == VRKF_OUTPUT_PENDING) {
            out.reserve_more(out.capacity() < 65536 ? 65536 : out.capacity());
            continue;
        }
        if (ended)
            break;  // VRKF_FRAME_END from vrkf_decode_end: the input ended well
        if (at == in.size())
            ended = true;
    }
    return out.finish();
}

// One vrkf_decompress into a result of exactly `size` bytes; nullopt when
// it fails on the output limit (more content than `size`), which step 1
// leaves to the next steps.
std::optional<py::bytes> decode_exact(const input_view &in, std::uint64_t size, const vrkf_decoder_options &o,
                                      bool limit_is_size) {
    bytes_builder out(static_cast<std::size_t>(size));
    std::size_t n = 0;
    vrkf_error err;
    vrkf_error_kind kind;
    {
        py::gil_scoped_release nogil;
        kind = vrkf_decompress(in.data(), in.size(), out.data(), out.capacity(), &n, &o, allocator(), &err);
    }
    if (kind == VRKF_ERROR_OUTPUT_LIMIT && limit_is_size)
        return std::nullopt;
    if (kind != VRKF_OK)
        raise_error(err, o.max_output);
    out.advance(n);
    return out.finish();
}

py::bytes decompress(const py::object &data, const py::object &max_output_size, bool checksums, long long threads) {
    const std::uint64_t limit = limit_option(max_output_size);
    const vrkf_decoder_options o = decoder_options(checksums, threads, limit);
    const input_view in(data);
    const std::uint64_t plausible = plausible_content(in.size());

    vrkf_frame_header h;  // a few bytes to check: not worth a release of the GIL
    const bool sized = vrkf_read_header(in.data(), in.size(), &h, nullptr) == VRKF_OK && h.has_content_size;
    if (sized && h.content_size <= plausible && h.content_size <= limit) {
        // An output limit hit at exactly the first frame's size is the
        // second frame's doing, unless the caller's limit is that size.
        if (auto r = decode_exact(in, h.content_size, o, h.content_size < limit))
            return std::move(*r);
    }
    std::optional<std::uint64_t> total;
    {
        py::gil_scoped_release nogil;
        total = listed_content(in.data(), in.size());
    }
    if (total && *total <= plausible && *total <= limit)
        return std::move(*decode_exact(in, *total, o, false));
    return decode_growing(in, o);
}

// decompress() of what a file object holds, read piece by piece with its
// readinto into one small buffer that stays in the cache, the pieces fed to
// the push decoder as they come. Reading a whole file into memory first
// costs the copy into fresh pages, each faulted in; this costs a copy into
// warm ones. The result starts at the first frame's content size when
// `size_hint` (the bytes left in the file, 0 if unknown) makes it
// possible, else twice the hint, and grows. Same errors, offsets and result
// as decompress() of the file's bytes.
py::bytes decompress_reader(const py::object &readinto, std::uint64_t size_hint, bool checksums) {
    // Below malloc's threshold for a mapping of its own: the same warm
    // memory call after call.
    constexpr std::size_t PIECE = 64 * 1024;
    const vrkf_decoder_options o = decoder_options(checksums, 1, UINT64_MAX);
    decoder_ptr d;
    {
        py::gil_scoped_release nogil;
        d = make_decoder(o);
    }
    const std::unique_ptr<std::uint8_t[]> storage(new std::uint8_t[PIECE]);  // not cleared
    const struct {
        std::uint8_t *ptr;
        std::uint8_t *data() const { return ptr; }
        std::size_t size() const { return PIECE; }
    } piece{storage.get()};
    py::memoryview view = py::memoryview::from_memory(piece.data(), static_cast<py::ssize_t>(piece.size()));
    std::optional<bytes_builder> out;
    bool ended = false;
    try {
        while (!ended) {
            const py::object got = readinto(view);
            if (got.is_none())
                throw py::value_error("the file gave no data (non-blocking?)");
            const std::size_t n = got.cast<std::size_t>();
            if (n > piece.size())
                throw py::value_error("readinto returned more than the buffer holds");
            if (!out) {
                std::uint64_t cap = std::max<std::uint64_t>(65536, 2 * size_hint);
                vrkf_frame_header h;
                if (vrkf_read_header(piece.data(), n, &h, nullptr) == VRKF_OK && h.has_content_size &&
                    size_hint != 0 && h.content_size <= plausible_content(static_cast<std::size_t>(size_hint)))
                    cap = h.content_size;
                out.emplace(static_cast<std::size_t>(std::min<std::uint64_t>(cap, SIZE_MAX / 2)));
            }
            ended = n == 0;
            std::size_t at = 0;
            for (;;) {
                std::size_t consumed = 0, produced = 0;
                vrkf_status st;
                {
                    py::gil_scoped_release nogil;
                    st = ended ? vrkf_decode_end(d.get(), out->end(), out->room(), &produced)
                               : vrkf_decode(d.get(), piece.data() + at, n - at, out->end(), out->room(), &consumed,
                                             &produced);
                }
                at += consumed;
                out->advance(produced);
                if (st == VRKF_FAILED)
                    raise_error(*vrkf_decoder_error(d.get()));
                if (st == VRKF_OUTPUT_PENDING) {
                    out->reserve_more(std::max<std::size_t>(out->capacity(), 65536));
                    continue;
                }
                if (ended || at == n)
                    break;
            }
        }
    } catch (...) {
        view.attr("release")();
        throw;
    }
    view.attr("release")();
    return out->finish();
}

std::size_t decompress_into(const py::object &data, const py::object &out, bool checksums, long long threads) {
    const input_view in(data);
    const output_view dst(out);
    const vrkf_decoder_options o = decoder_options(checksums, threads, UINT64_MAX);
    std::size_t n = 0;
    vrkf_error err;
    vrkf_error_kind kind;
    {
        py::gil_scoped_release nogil;
        kind = vrkf_decompress(in.data(), in.size(), dst.data(), dst.size(), &n, &o, allocator(), &err);
    }
    if (kind != VRKF_OK)
        raise_error(err, dst.size());
    return n;
}

py::bytes compress(const py::object &data, long long block_size, bool checksums, long long threads) {
    const vrkf_encoder_options o = encoder_options(block_size, checksums, threads);
    const input_view in(data);
    const std::size_t bound = vrkf_compress_bound(in.size(), o.block_size);
    bytes_builder out(bound);
    std::size_t n = 0;
    vrkf_error err;
    vrkf_error_kind kind;
    {
        py::gil_scoped_release nogil;
        kind = vrkf_compress(in.data(), in.size(), out.data(), out.capacity(), &n, &o, allocator(), &err);
    }
    if (kind != VRKF_OK)
        raise_error(err);
    out.advance(n);
    return out.finish();
}

std::size_t compress_into(const py::object &data, const py::object &out, long long block_size, bool checksums,
                          long long threads) {
    const vrkf_encoder_options o = encoder_options(block_size, checksums, threads);
    const input_view in(data);
    const output_view dst(out);
    std::size_t n = 0;
    vrkf_error err;
    vrkf_error_kind kind;
    {
        py::gil_scoped_release nogil;
        kind = vrkf_compress(in.data(), in.size(), dst.data(), dst.size(), &n, &o, allocator(), &err);
    }
    if (kind != VRKF_OK)
        raise_error(err, dst.size());
    return n;
}

py::tuple header_tuple(const vrkf_frame_header &h) {
    return py::make_tuple(h.block_size, bool(h.block_checksums), bool(h.content_checksum),
                          h.has_content_size ? py::object(py::int_(h.content_size)) : py::object(py::none()),
                          h.header_size);
}

py::tuple read_header(const py::object &data) {
    const input_view in(data);
    vrkf_frame_header h;
    vrkf_error err;
    if (vrkf_read_header(in.data(), in.size(), &h, &err) != VRKF_OK)
        raise_error(err);
    return header_tuple(h);
}

// Every frame, walked by the lister; the frame library's own checks.
py::list list_frames(const py::object &data) {
    const input_view in(data);
    vrkf_decoder_options o;
    vrkf_decoder_options_init(&o);
    o.list_only = 1;
    decoder_ptr d;
    {
        py::gil_scoped_release nogil;
        d = make_decoder(o);
    }
    py::list frames;
    std::size_t at = 0;
    for (;;) {
        std::size_t consumed = 0, produced = 0;
        vrkf_status st;
        {
            py::gil_scoped_release nogil;
            st = at < in.size() ? vrkf_decode(d.get(), in.data() + at, in.size() - at, nullptr, 0, &consumed, &produced)
                                : vrkf_decode_end(d.get(), nullptr, 0, &produced);
        }
        const bool at_end = at == in.size();
        at += consumed;
        if (st == VRKF_FAILED)
            raise_error(*vrkf_decoder_error(d.get()));
        if (st == VRKF_FRAME_END && !at_end) {
            vrkf_frame_info f;
            if (vrkf_decoder_frame_info(d.get(), &f) == VRKF_OK)
                frames.append(py::make_tuple(f.offset, f.frame_bytes, f.content_bytes, f.blocks, f.raw_blocks,
                                             header_tuple(f.header)));
        }
        if (at_end)
            return frames;
    }
}

}  // namespace

void register_oneshot(py::module_ &m) {
    using namespace py::literals;
    m.def("compress", &compress, "data"_a, py::kw_only(), "block_size"_a = VRKF_DEFAULT_BLOCK_SIZE,
          "checksums"_a = true, "threads"_a = 1, R"(compress(data, *, block_size=65536, checksums=True, threads=1) -> bytes

Compresses data (any bytes-like object: bytes, bytearray, memoryview,
array, numpy array...; read in place, not copied) into one frame, its
content size in the header: the same bytes as the vrk-tebu tool writes for
a file with the same options.

block_size: a power of two from 4096 to 4194304. checksums: a checksum of
each block and of the whole content. threads: blocks compressed at once
(0: one per core, at most 256); the frame does not depend on it. The GIL
is released meanwhile.)");
    m.def("compress_into", &compress_into, "data"_a, "out"_a, py::kw_only(), "block_size"_a = VRKF_DEFAULT_BLOCK_SIZE,
          "checksums"_a = true, "threads"_a = 1, R"(compress_into(data, out, *, block_size=65536, checksums=True, threads=1) -> int

As compress(), writing the frame into out (any writable buffer) and
returning its size. A buffer of compress_bound(len(data), block_size)
bytes always suffices; a smaller one that the frame does not fit raises
VrkOutputLimitError, out then holding a partial frame.)");
    m.def("decompress", &decompress, "data"_a, py::kw_only(), "max_output_size"_a = py::none(), "checksums"_a = true,
          "threads"_a = 1, R"(decompress(data, *, max_output_size=None, checksums=True, threads=1) -> bytes

Decodes every frame in data (at least one) and returns their contents,
concatenated. Bytes after a frame that do not start another raise
VrkCorruptError (kind "trailing_garbage"); an input that ends inside a
frame raises VrkTruncatedError; damage raises VrkCorruptError or
VrkChecksumError with the offset of the field at fault.

max_output_size: the most content accepted; more raises
VrkOutputLimitError before it is decoded (a header that announces more is
refused at once), so a small input cannot make a large allocation.
checksums=False skips verifying checksums. threads: blocks decoded at once
(0: one per core). The GIL is released meanwhile.)");
    m.def("decompress_into", &decompress_into, "data"_a, "out"_a, py::kw_only(), "checksums"_a = true,
          "threads"_a = 1, R"(decompress_into(data, out, *, checksums=True, threads=1) -> int

As decompress(), writing the content into out (any writable buffer) and
returning its size. Content that does not fit raises VrkOutputLimitError;
out then holds the content of the blocks before that point.)");
    m.def(
        "compress_bound",
        [](long long n, long long block_size) {
            if (n < 0)
                throw py::value_error("n must be at least 0");
            return vrkf_compress_bound(static_cast<std::size_t>(n), block_size_option(block_size));
        },
        "n"_a, "block_size"_a = VRKF_DEFAULT_BLOCK_SIZE, R"(compress_bound(n, block_size=65536) -> int

The largest frame compress() makes of n bytes with this block size: n plus
12 bytes per block plus 32.)");
    m.def("read_header", &read_header, "data"_a);
    m.def("decompress_reader", &decompress_reader, "readinto"_a, "size_hint"_a, "checksums"_a);
    m.def("list_frames", &list_frames, "data"_a);
}

}  // namespace vrk::python
