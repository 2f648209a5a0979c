// Compressor: one frame, fed piece by piece, with the methods and meaning
// of lzma.LZMACompressor (compress, flush). The frame library's encoder
// does the work; this class adds the lock, the Python results and the
// rule that nothing is taken after flush().
//
// A result is sized for what the call can produce: the bound of the input
// given plus one pending block (threads hold a few more jobs, which the
// result grows for when the encoder says output is pending).
#include "common.h"

namespace vrk::python {
namespace {

class compressor {
public:
    compressor(long long block_size, bool checksums, long long threads, const py::object &content_size,
               bool one_worker) {
        const vrkf_encoder_options o = encoder_options(block_size, checksums, threads, one_worker);
        block_size_ = o.block_size;
        vrkf_error err;
        {
            py::gil_scoped_release nogil;
            encoder_ = vrkf_encoder_create(&o, allocator(), &err);
        }
        if (!encoder_)
            raise_error(err);
        if (!content_size.is_none()) {
            const long long n = content_size.cast<long long>();
            if (n < 0)
                throw py::value_error("content_size must be None or at least 0");
            vrkf_encoder_set_content_size(encoder_, static_cast<std::uint64_t>(n));
        }
    }
    compressor(const compressor &) = delete;
    compressor &operator=(const compressor &) = delete;
    ~compressor() {
        // Joins the workers, which never need the GIL.
        py::gil_scoped_release nogil;
        vrkf_encoder_free(encoder_);
    }

    py::bytes compress(const py::object &data) {
        object_lock lock(mutex_);
        if (flushed_)
            throw py::value_error("compressor has been flushed");
        const input_view in(data);
        return run(in.data(), in.size(), VRKF_CONTINUE);
    }

    py::bytes flush() {
        object_lock lock(mutex_);
        if (flushed_)
            throw py::value_error("repeated call to flush()");
        py::bytes out = run(nullptr, 0, VRKF_END_FRAME);
        flushed_ = true;
        return out;
    }

private:
    py::bytes run(const std::uint8_t *src, std::size_t n, vrkf_end_op op) {
        const std::size_t block = block_size_;
        std::size_t at = 0;
        bytes_builder out(vrkf_compress_bound(n, block_size_) + block);
        for (;;) {
            std::size_t consumed = 0, produced = 0;
            vrkf_status st;
            {
                py::gil_scoped_release nogil;
                st = vrkf_encode(encoder_, src + at, n - at, out.end(), out.room(), op, &consumed, &produced);
            }
            at += consumed;
            out.advance(produced);
            switch (st) {
            case VRKF_FAILED: fail();
            case VRKF_OUTPUT_PENDING: out.reserve_more(2 * block + VRKF_MAX_HEADER_SIZE); continue;
            case VRKF_NEED_INPUT:
                if (op == VRKF_CONTINUE)
                    return out.finish();
                continue;
            case VRKF_FRAME_END: return out.finish();
            }
        }
    }

    [[noreturn]] void fail() {
        const vrkf_error &err = *vrkf_encoder_error(encoder_);
        // The content size announced is the caller's promise, not damage.
        if (err.kind == VRKF_ERROR_CONTENT_SIZE)
            throw py::value_error(err.message);
        raise_error(err);
    }

    std::mutex mutex_;
    vrkf_encoder *encoder_ = nullptr;
    std::uint32_t block_size_ = 0;
    bool flushed_ = false;
};

}  // namespace

void register_compressor(py::module_ &m) {
    using namespace py::literals;
    py::class_<compressor>(m, "Compressor", R"(Compressor(*, block_size=65536, checksums=True, threads=1, content_size=None, one_worker=False)

Compresses data incrementally into one frame, as lzma.LZMACompressor does
into one .xz stream: compress(data) returns the frame bytes ready so far
(often b"" while a block fills), flush() the rest, ending the frame. The
concatenation of the results is exactly compress() of the concatenated
data (without the content size in the header, unless content_size is
given; then the data must add up to it, or ValueError).

block_size is a power of two from 4 KiB to 4 MiB; checksums adds a
checksum per block and one of the content; threads (0: one per core, at
most 256) compress blocks in parallel. With one_worker=True, threads=1
means one worker thread beside the calling one, as the command-line
tool's -T1: it compresses and checksums blocks while the caller's thread
reads, writes and makes the content checksum. The frame's bytes never
depend on threads, one_worker or on how the data was split. The GIL is released while blocks
are compressed, flush() included. One Compressor may be shared by threads:
its calls take its lock and run one at a time.)")
        .def(py::init<long long, bool, long long, const py::object &, bool>(), py::kw_only(),
             "block_size"_a = VRKF_DEFAULT_BLOCK_SIZE, "checksums"_a = true, "threads"_a = 1,
             "content_size"_a = py::none(), "one_worker"_a = false)
        .def("compress", &compressor::compress, "data"_a, R"(compress(data) -> bytes

Feeds data (any bytes-like object) and returns the frame bytes that are
ready: the header with the first call, then each block as it fills.)")
        .def("flush", &compressor::flush, R"(flush() -> bytes

Compresses what is left and ends the frame; returns the remaining bytes.
The compressor takes nothing after this (ValueError).)");
}

}  // namespace vrk::python
