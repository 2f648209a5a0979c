// Fixtures of the frame module's tests: sources and sinks in memory that
// read short, fail or fill up on demand, one-call wrappers of encode and
// decode, and an independent walk over a frame's fields (written from
// docs/frame-format.md, not from the module) that gives every field's offset.
#ifndef VRK_TEBU_TESTS_FRAME_FIXTURE_H
#define VRK_TEBU_TESTS_FRAME_FIXTURE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "support.h"
#include "vrk-tebu-frame.h"

namespace frame_fixture {

using support::Bytes;
namespace frame = vrk::frame;

inline constexpr std::size_t NO_LIMIT = std::numeric_limits<std::size_t>::max();

// Returns at most max_read bytes per call; throws std::system_error (EIO)
// when asked for bytes at or past fail_at. With `positional`, it also reads
// at offsets (read_at, by the same rules), as a regular file does.
class byte_source : public frame::source {
public:
    explicit byte_source(const Bytes &data, std::size_t max_read = NO_LIMIT, std::size_t fail_at = NO_LIMIT,
                         bool positional = false)
        : data_(data), max_read_(max_read), fail_at_(fail_at), positional_(positional) {}
    std::size_t read(void *buf, std::size_t n) override;
    bool positional() override { return positional_; }
    std::size_t read_at(void *buf, std::size_t n, std::uint64_t at) override;
    std::size_t position() const { return pos_; }

private:
    std::size_t copy_out(void *buf, std::size_t n, std::size_t from) const;
    const Bytes &data_;
    std::size_t pos_ = 0, max_read_, fail_at_;
    bool positional_;
};

// Keeps what it is given; throws std::system_error (ENOSPC) for a write
// that would take it past `room` bytes, as a full disk does.
class byte_sink : public frame::sink {
public:
    explicit byte_sink(std::size_t room = NO_LIMIT) : room_(room) {}
    void write(const void *buf, std::size_t n) override;
    Bytes data;

private:
    std::size_t room_;
};

Bytes encode(const Bytes &content, const frame::encode_options &options, std::size_t max_read = NO_LIMIT);
Bytes decode(const Bytes &frames, const frame::decode_options &options, std::size_t max_read = NO_LIMIT);

// Compressible bytes: random draws from a small alphabet.
Bytes compressible(std::size_t n, std::uint32_t seed);

// One field of a frame as docs/frame-format.md lays it out.
struct field {
    std::string name;  // "magic", ..., "word", "content size", "payload", ...
    std::size_t offset;
    std::size_t size;
    int block;  // 0-based block the field belongs to, -1 for the frame's own
};

// Every field of the one frame at the start of `frame`, in order (the input
// must be a well-formed frame).
std::vector<field> layout(const Bytes &frame);
const field &find_field(const std::vector<field> &fields, const std::string &name, int block = -1);

// Sets the header checksum of the frame at `at` to match its header.
void fix_header_checksum(Bytes &frame, std::size_t at = 0);

// The C interface driven directly. An outcome is the content delivered and,
// on failure, the library's error; two runs agree when both are the same.
struct api_outcome {
    Bytes content;
    vrkf_error err{};  // kind VRKF_OK on success
    std::uint64_t frames = 0;

    bool failed() const { return err.kind != VRKF_OK; }
    bool same_as(const api_outcome &o) const;
    std::string describe() const;
};

// vrkf_decompress into a buffer of `capacity` bytes.
api_outcome api_decompress(const Bytes &frames, const vrkf_decoder_options *options, std::size_t capacity);

// A decoder fed pieces of the sizes next_in() gives (at least 1 byte each),
// drained into buffers of out_size bytes (0: vrkf_decode_direct, content
// taken where the decoder holds it), ended with vrkf_decode_end.
// Checks the contract of every call on the way (what is consumed and
// produced, the status) and throws std::logic_error where it fails.
api_outcome api_decode(const Bytes &frames, const vrkf_decoder_options *options,
                       const std::function<std::size_t()> &next_in, std::size_t out_size);

// A decoder whose workers read the payloads themselves
// (vrkf_decoder_read_payloads). The input ends at ends_at for the reader and
// the caller alike; the reader gives at most max_read bytes a call and fails
// for a read that starts at or past fail_at (bytes before it are read). The
// caller reads `feed` bytes at the decoder's offset, feeds them with
// vrkf_decode_lent, and skips what vrkf_decoder_skippable says, past the
// end too, as a caller that does not know the input's size. Checks the
// contract of every call as api_decode does; `reads` counts the reader's calls.
struct read_mode {
    std::size_t feed = 64;
    std::size_t max_read = NO_LIMIT;
    std::size_t ends_at = NO_LIMIT;
    std::size_t fail_at = NO_LIMIT;
};
api_outcome api_decode_reading(const Bytes &frames, const vrkf_decoder_options *options, const read_mode &mode,
                               std::size_t *reads = nullptr);

// An encoder fed pieces of next_in() bytes, drained into buffers of
// out_size bytes, the frame ended after the content. With flush_every, a
// flush follows every that many pieces (each then ends a frame). With
// `reading`, the encoder's workers read the content through a reader over
// `content` as api_decode_reading's (vrkf_encoder_read_content), and only
// its length is fed. A failure throws std::logic_error, or with `failure`
// is kept there, the frame bytes so far returned.
Bytes api_encode(const Bytes &content, const vrkf_encoder_options *options, const std::function<std::size_t()> &next_in,
                 std::size_t out_size, std::optional<std::uint64_t> content_size = std::nullopt,
                 std::size_t flush_every = 0, const read_mode *reading = nullptr, vrkf_error *failure = nullptr);

vrkf_decoder_options decoder_options(unsigned threads = 1, bool verify = true);
vrkf_encoder_options encoder_options(std::uint32_t block_size, unsigned threads = 1);

// A piece size that never changes, and one drawn from [1, max] by a seed.
std::function<std::size_t()> pieces_of(std::size_t n);
std::function<std::size_t()> random_pieces(std::size_t max, std::uint32_t seed);

std::uint32_t load32(const Bytes &b, std::size_t at);
void store32(Bytes &b, std::size_t at, std::uint32_t v);

}  // namespace frame_fixture

#endif
