// The C++ layer over the frame library (vrk-tebu-frame.h) that the tool
// and the tests use: whole inputs moved from a `source` to a `sink`, damage
// thrown as `frame::error` naming the frame, the block and the byte offset
// in the compressed input, with the library's one-line message.
//
// It knows nothing of files, options or terminals, and nothing of the
// format beyond what the C interface says. Blocks are compressed and
// decompressed on `threads` worker threads (at most 256) with the output in
// order and memory bounded by a few blocks per thread (with `one_worker`,
// one thread is a worker beside the calling thread rather than the calling
// thread itself); the bytes of a frame never depend on the thread count. While encode() or decode() runs, the
// source is read first by the calling thread and, past the first MiB, by
// a thread of its own, one call at a time. On two threads or more, a
// source that is positional() is read at offsets, several reads at once,
// instead: decoding blocks of 32 KiB or more, the calling thread reads the
// headers and the workers their payloads (smaller ones, by a few threads
// a chunk at a time); encoding with a content_size, the workers read the
// content. The calling thread does all the writing to the sink and the
// progress calls. Neither is touched after the
// call returns or throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vrk-tebu-frame.h"

namespace vrk::frame {

// The first four bytes of every frame (the tool's -dcf tells plain input by them).
inline constexpr std::uint8_t MAGIC[4] = {0x8F, 0x76, 0x72, 0x6B};
inline constexpr std::uint8_t VERSION = VRKF_FORMAT_VERSION;
inline constexpr std::uint32_t MIN_BLOCK_SIZE = VRKF_MIN_BLOCK_SIZE;
inline constexpr std::uint32_t MAX_BLOCK_SIZE = VRKF_MAX_BLOCK_SIZE;
inline constexpr std::uint32_t DEFAULT_BLOCK_SIZE = VRKF_DEFAULT_BLOCK_SIZE;

// Where bytes come from. read() returns the number of bytes placed at buf,
// 0 only at the end of the input; it may return fewer than n at any time (a
// pipe), and the module asks again. It throws std::system_error (or another
// std::exception) on an I/O error.
class source {
public:
    virtual ~source() = default;
    virtual std::size_t read(void *buf, std::size_t n) = 0;
    // Skips n bytes; returns how many were skipped (fewer only at the end).
    // The default reads and discards; a seekable source may do better.
    virtual std::uint64_t skip(std::uint64_t n);
    // Reads at offsets, for a source that can serve several threads at
    // once (a regular file). positional() says whether read_at may be used
    // from now on; read_at(buf, n, at) then places bytes from offset `at`,
    // counted from where read() would go on, without consuming them, with
    // read()'s return and throws, and may be called from several threads at
    // once (but not beside read or skip). The module reads a whole input
    // this way and then skip()s what it read. By default a source reads
    // only in turn.
    virtual bool positional() { return false; }
    virtual std::size_t read_at(void *buf, std::size_t n, std::uint64_t at);
};

// Where bytes go. write() takes all n bytes or throws.
class sink {
public:
    virtual ~sink() = default;
    virtual void write(const void *buf, std::size_t n) = 0;
};

// Called from the calling thread, in order, after each chunk of input
// (about 1 MiB) has been handled and its output written to the sink: bytes of content so far, and of frames written (encode) or read
// (decode) so far. Whatever it throws ends the call.
using progress_fn = std::function<void(std::uint64_t content_bytes, std::uint64_t frame_bytes)>;

struct encode_options {
    std::uint32_t block_size = DEFAULT_BLOCK_SIZE;  // a power of two, MIN_ to MAX_BLOCK_SIZE
    bool block_checksums = true;
    bool content_checksum = true;
    std::optional<std::uint64_t> content_size;  // recorded in the header; must then match
    unsigned threads = 1;                        // at least 1
    bool one_worker = false;  // with threads 1: compress on a worker beside the calling thread
    progress_fn progress;
};

struct decode_options {
    unsigned threads = 1;          // 0 counts as 1
    bool one_worker = false;       // with threads 1: decode on a worker beside the calling thread
    bool verify_checksums = true;  // false skips computing them, not parsing them
    progress_fn progress;
};

// What a decoder found wrong, with where it found it. what() is one line
// such as "frame 1, block 3 at offset 131104: block checksum mismatch".
class error : public std::runtime_error {
public:
    enum class kind {
        not_a_frame,       // wrong magic at the start of the input
        unknown_version,
        bad_header,        // reserved bits, block size code, header checksum
        truncated,
        size_out_of_range, // a block size field the header does not allow
        codec,             // the codec refused a block (E2BIG or EINVAL)
        block_checksum,
        content_checksum,
        content_size,      // content size in the header differs from the content
        trailing_garbage,  // bytes after a frame that do not start another one
        unsupported_block_size,  // larger than the decoder was allowed
        output_limit,            // more content than the decoder was allowed
    };
    // From the library's report of damage.
    explicit error(const vrkf_error &e);
    kind what_kind() const noexcept { return kind_; }
    std::uint64_t offset() const noexcept { return offset_; }  // in the compressed input
    // 0-based (the library and the messages count from 1); for
    // trailing_garbage, the index of the frame that would have followed,
    // which is the count of good frames.
    std::uint64_t frame_index() const noexcept { return frame_index_; }
    std::optional<std::uint64_t> block_index() const noexcept { return block_index_; }
    int codec_errno() const noexcept { return codec_errno_; }
private:
    kind kind_;
    std::uint64_t offset_;
    std::uint64_t frame_index_;
    std::optional<std::uint64_t> block_index_;
    int codec_errno_;
};

struct encode_result {
    std::uint64_t content_bytes = 0;
    std::uint64_t frame_bytes = 0;
};

// Writes all of `in` as one frame to `out`. Throws what source or sink throw,
// and std::invalid_argument for options out of range or a content_size that
// the input does not match.
encode_result encode(source &in, sink &out, const encode_options &options);

struct decode_result {
    std::uint64_t content_bytes = 0;
    std::uint64_t frame_bytes = 0;  // compressed bytes consumed, all frames
    std::uint64_t frames = 0;
};

// Decodes every frame of `in` (at least one) to `out`. Throws frame::error on
// damage, and what source or sink throw. On error, what has reached `out` is
// content that preceded the damaged block; callers that must not leave a
// partial result behind discard it.
decode_result decode(source &in, sink &out, const decode_options &options);

struct frame_info {
    std::uint64_t offset = 0;  // of the frame's first byte
    std::uint32_t block_size = 0;
    bool block_checksums = false;
    bool content_checksum = false;
    std::optional<std::uint64_t> content_size;  // from the header
    std::uint64_t content_bytes = 0;            // sum of the blocks' sizes
    std::uint64_t frame_bytes = 0;
    std::uint64_t blocks = 0;
    std::uint64_t raw_blocks = 0;               // blocks stored uncompressed
};

// Walks the frames of `in` without decoding their blocks (payloads are
// skipped). Throws frame::error for damage it can see without decoding.
std::vector<frame_info> list(source &in);

}  // namespace vrk::frame
