// Decompressor: frames fed piece by piece, with the methods and meaning of
// lzma.LZMADecompressor (decompress(data, max_length), eof, unused_data,
// needs_input), over the frame library's push-driven decoder.
//
// By default it goes on across concatenated frames, as decompress() does:
// the end of a frame does not set eof, and at_frame_end tells whether the
// input so far ends on a frame boundary. finish() says the input is over
// (raising VrkTruncatedError unless it ended at a frame's end) and then sets
// eof. With single_frame=True it is lzma's: eof after one frame, the bytes
// after it in unused_data.
//
// Input the decoder could not take yet (the output was limited by
// max_length) is kept in `pending_` and fed first by the next call, so
// that a caller may pass b"" to get more output, as with lzma. Input is
// only copied when it cannot all be taken at once.
//
// With threads, content may come out a call later than its input went in
// (the workers still hold it); finish() delivers the rest.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common.h"

namespace vrk::python {
namespace {

// Where a call writes: the caller's buffer, or a result that grows.
struct fixed_output {
    std::uint8_t *ptr;
    std::size_t cap;
    std::size_t size = 0;
    std::uint8_t *end() const { return ptr + size; }
    std::size_t room() const { return cap - size; }
    void advance(std::size_t n) { size += n; }
    bool grow() { return false; }
};

struct growing_output {
    bytes_builder &b;
    std::uint8_t *end() const { return b.end(); }
    std::size_t room() const { return b.room(); }
    void advance(std::size_t n) { b.advance(n); }
    bool grow() {
        b.reserve_more(std::max<std::size_t>(b.capacity(), 65536));
        return true;
    }
};

// The content decoded but not yet returned, with workers (see take()).
struct held_output {
    std::vector<std::uint8_t> &v;
    std::size_t &len;
    std::uint8_t *end() const { return v.data() + len; }
    std::size_t room() const { return v.size() - len; }
    void advance(std::size_t n) { len += n; }
    bool grow() {
        v.resize(std::max<std::size_t>(2 * v.size(), 1 << 20));
        return true;
    }
};

class decompressor {
public:
    decompressor(bool single_frame, const py::object &max_output_size, bool checksums, long long threads,
                 bool one_worker)
        : single_frame_(single_frame) {
        const vrkf_decoder_options o = decoder_options(checksums, threads, limit_option(max_output_size), one_worker);
        // Held output (see take) serves every case; writing straight into
        // the caller's sink only the calling thread alone.
        on_caller_ = o.threads == 1 && !o.one_worker;
        limit_ = o.max_output;
        vrkf_error err;
        {
            py::gil_scoped_release nogil;
            decoder_ = vrkf_decoder_create(&o, allocator(), &err);
        }
        if (!decoder_)
            raise_error(err);
    }
    decompressor(const decompressor &) = delete;
    decompressor &operator=(const decompressor &) = delete;
    ~decompressor() {
        py::gil_scoped_release nogil;
        vrkf_decoder_free(decoder_);
    }

    py::bytes decompress(const py::object &data, long long max_length) {
        object_lock lock(mutex_);
        check_open();
        const input_view in(data);
        std::size_t cap;
        if (max_length >= 0) {
            cap = static_cast<std::size_t>(max_length);
        } else {
            cap = first_guess(in.data(), in.size());
        }
        bytes_builder out(cap);
        if (max_length >= 0) {
            fixed_output sink{out.data(), cap};
            take(in.data(), in.size(), sink);
            out.advance(sink.size);
        } else {
            growing_output sink{out};
            take(in.data(), in.size(), sink);
        }
        return out.finish();
    }

    std::size_t decompress_into(const py::object &data, const py::object &buffer) {
        object_lock lock(mutex_);
        check_open();
        const input_view in(data);
        const output_view dst(buffer);
        fixed_output sink{dst.data(), dst.size()};
        take(in.data(), in.size(), sink);
        return sink.size;
    }

    py::bytes finish() {
        object_lock lock(mutex_);
        if (finished_)
            throw py::value_error("finish() was already called");
        bytes_builder out(65536);
        growing_output sink{out};
        if (!eof_)
            take(nullptr, 0, sink);  // whatever pending input is left
        if (!eof_) {
            if (on_caller_) {
                end_input(sink);
            } else {
                held_output held{held_, held_len_};
                end_input(held);
                serve(sink);
            }
            eof_ = true;
            needs_input_ = false;
        }
        finished_ = true;
        return out.finish();
    }

    bool eof() {
        object_lock lock(mutex_);
        return eof_;
    }
    bool needs_input() {
        object_lock lock(mutex_);
        return needs_input_;
    }
    bool at_frame_end() {
        object_lock lock(mutex_);
        return at_boundary_ && pending_.empty() && held_pos_ == held_len_;
    }
    py::bytes unused_data() {
        object_lock lock(mutex_);
        return py::bytes(reinterpret_cast<const char *>(unused_.data()), unused_.size());
    }

private:
    // The room a call without max_length starts with. Room beyond what is
    // written costs: fresh pages fault in when touched, and a result above
    // malloc's mapping threshold is mapped anew on every call. So: a frame
    // that starts here with its content size gets exactly that (concatenated
    // frames then grow the result); otherwise twice the input, about what
    // this codec's frames expand to, growing as needed.
    std::size_t first_guess(const std::uint8_t *data, std::size_t size) const {
        const std::size_t given = size + pending_.size();
        std::uint64_t cap = std::max<std::uint64_t>(65536, 2 * std::uint64_t{given});
        vrkf_frame_header h;
        if (pending_.empty() && (at_boundary_ || fresh()) &&
            vrkf_read_header(data, size, &h, nullptr) == VRKF_OK && h.has_content_size &&
            h.content_size / 88 <= given)
            cap = std::max<std::uint64_t>(h.content_size, 1);
        if (cap > limit_)
            cap = limit_ + 1;
        return static_cast<std::size_t>(std::min<std::uint64_t>(cap, SIZE_MAX / 2));
    }
    bool fresh() const { return vrkf_decoder_offset(decoder_) == 0; }

    void check_open() const {
        if (eof_) {
            PyErr_SetString(PyExc_EOFError, "already at the end of the stream");
            throw py::error_already_set();
        }
    }

    // The calling thread alone: the decoder writes into the caller's sink.
    //
    // Workers (one_worker included): the decoder writes into held_, which
    // grows, and the sink is served from there. The decoder is then never
    // called without input, since such a call waits for the work in flight,
    // and never with a dst it could fill; content still with the workers
    // comes out with a later call's input, or from finish(), so a caller's
    // reads overlap the workers' decoding.
    template <class Sink>
    void take(const std::uint8_t *data, std::size_t size, Sink &sink) {
        if (on_caller_) {
            feed(data, size, sink);
            return;
        }
        if (size > 0 || !pending_.empty()) {
            held_output held{held_, held_len_};
            if (held.room() == 0)
                held.grow();
            feed(data, size, held);
        }
        serve(sink);
        if (!eof_)
            needs_input_ = held_pos_ == held_len_;
    }

    template <class Sink>
    void serve(Sink &sink) {
        for (;;) {
            const std::size_t k = std::min(held_len_ - held_pos_, sink.room());
            std::memcpy(sink.end(), held_.data() + held_pos_, k);
            sink.advance(k);
            held_pos_ += k;
            if (held_pos_ == held_len_) {
                held_pos_ = held_len_ = 0;
                return;
            }
            if (!sink.grow())
                return;
        }
    }

    template <class Sink>
    void end_input(Sink &sink) {
        for (;;) {
            std::size_t produced = 0;
            vrkf_status st;
            {
                py::gil_scoped_release nogil;
                st = vrkf_decode_end(decoder_, sink.end(), sink.room(), &produced);
            }
            sink.advance(produced);
            if (st == VRKF_FAILED)
                raise_error(*vrkf_decoder_error(decoder_), limit_);
            if (st != VRKF_OUTPUT_PENDING)
                return;
            sink.grow();
        }
    }

    // Feeds pending input and then data[0, size) to the decoder until the input is
    // used up, the output is full, or (single_frame) the frame has ended.
    template <class Sink>
    void feed(const std::uint8_t *data, std::size_t size, Sink &sink) {
        const std::uint8_t *src = data;
        std::size_t len = size;
        if (!pending_.empty()) {
            pending_.insert(pending_.end(), data, data + size);
            src = pending_.data();
            len = pending_.size();
        }
        std::size_t at = 0;
        for (;;) {
            std::size_t consumed = 0, produced = 0;
            vrkf_status st;
            {
                py::gil_scoped_release nogil;
                st = vrkf_decode(decoder_, src + at, len - at, sink.end(), sink.room(), &consumed, &produced);
            }
            at += consumed;
            sink.advance(produced);
            if (consumed > 0)
                at_boundary_ = false;
            if (st == VRKF_FAILED) {
                keep(src, at, len);
                raise_error(*vrkf_decoder_error(decoder_), limit_);
            }
            if (st == VRKF_FRAME_END) {
                at_boundary_ = true;
                if (single_frame_) {
                    eof_ = true;
                    needs_input_ = false;
                    unused_.assign(src + at, src + len);
                    pending_.clear();
                    return;
                }
                if (at < len)
                    continue;
                st = VRKF_NEED_INPUT;
            }
            if (st == VRKF_OUTPUT_PENDING) {
                if (sink.room() == 0 && !sink.grow()) {
                    needs_input_ = false;
                    keep(src, at, len);
                    return;
                }
                continue;
            }
            // VRKF_NEED_INPUT: all input taken.
            needs_input_ = true;
            keep(src, at, len);
            return;
        }
    }

    // Keeps src[at, len) as the pending input.
    void keep(const std::uint8_t *src, std::size_t at, std::size_t len) {
        if (!pending_.empty() && src == pending_.data()) {
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
        } else {
            pending_.assign(src + at, src + len);
        }
    }

    std::mutex mutex_;
    vrkf_decoder *decoder_ = nullptr;
    bool single_frame_;
    bool on_caller_ = true;  // no workers: content comes out with its input
    std::uint64_t limit_ = UINT64_MAX;
    bool eof_ = false;
    bool finished_ = false;
    bool needs_input_ = true;
    bool at_boundary_ = false;
    std::vector<std::uint8_t> pending_;
    std::vector<std::uint8_t> unused_;
    std::vector<std::uint8_t> held_;  // with workers: content not yet returned
    std::size_t held_pos_ = 0, held_len_ = 0;
};

}  // namespace

void register_decompressor(py::module_ &m) {
    using namespace py::literals;
    py::class_<decompressor>(m, "Decompressor", R"(Decompressor(single_frame=False, *, max_output_size=None, checksums=True, threads=1, one_worker=False)

Decodes frames fed piece by piece, with the methods and attributes of
lzma.LZMADecompressor: decompress(data, max_length=-1), eof, unused_data,
needs_input.

By default it decodes concatenated frames one after the other, as
decompress() does: the end of a frame does not set eof. at_frame_end is
True when the input given so far is whole frames (at least one) and all
their content has been returned; call finish() at the end of the input to
have a truncated one raise VrkTruncatedError. Bytes after a frame that do
not start another raise VrkCorruptError (kind "trailing_garbage").

With single_frame=True it behaves exactly as lzma's: eof is set at the end
of the first frame, and the bytes after it are in unused_data.

max_output_size caps the content of all frames together
(VrkOutputLimitError, before any byte past it is produced, also when a
frame's header announces more); checksums=False skips verifying checksums
(they are still parsed); threads (0: one per core) decode blocks in
parallel, content then coming out up to a few blocks behind the input
(finish() delivers the rest). With one_worker=True, threads=1 means one
worker thread beside the calling one, as the command-line tool's -T1, and
content comes out behind the input as with more threads.

Damage raises VrkCorruptError (or a subclass) with the offset of the field
at fault in the input fed so far; content returned before it is content
of the blocks before the damaged one. The decompressor then stays failed.
The GIL is released while blocks are decoded. One Decompressor may be
shared by threads: its calls take its lock and run one at a time.)")
        .def(py::init<bool, const py::object &, bool, long long, bool>(), "single_frame"_a = false, py::kw_only(),
             "max_output_size"_a = py::none(), "checksums"_a = true, "threads"_a = 1, "one_worker"_a = false)
        .def("decompress", &decompressor::decompress, "data"_a, "max_length"_a = -1,
             R"(decompress(data, max_length=-1) -> bytes

Feeds data (any bytes-like object) and returns the content it makes
available: all of it if max_length is negative, else at most max_length
bytes, the input not yet used being kept for the next call (which may pass
b""); needs_input is then False. Raises EOFError after eof.)")
        .def("decompress_into", &decompressor::decompress_into, "data"_a, "out"_a,
             R"(decompress_into(data, out) -> int

As decompress(data, len(out)), writing the content into out (any writable
buffer) instead of a new bytes object; returns the number of bytes written.)")
        .def("finish", &decompressor::finish, R"(finish() -> bytes

Declares the end of the input: returns the content still held back (input
kept by max_length), then raises VrkTruncatedError (an EOFError too) unless
the input ended at the end of a frame. Sets eof; no input is taken after.)")
        .def_property_readonly("eof", &decompressor::eof,
                               "True after the end of the frame (single_frame) or after finish().")
        .def_property_readonly("needs_input", &decompressor::needs_input,
                               "False when decompress() can give more content without more input.")
        .def_property_readonly("at_frame_end", &decompressor::at_frame_end,
                               "True when the input so far is whole frames and all their content was returned.")
        .def_property_readonly("unused_data", &decompressor::unused_data,
                               "Bytes after the end of the frame (single_frame=True), else b\"\".");
}

}  // namespace vrk::python
