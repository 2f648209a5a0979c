// The frame tests' fixtures (see frame_fixture.h). The layout walk reads
// the documented layout byte by byte; sharing no code with the module, it
// catches a module that agrees with itself but not with the document.
#include "frame_fixture.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <random>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <xxhash.h>

namespace frame_fixture {

// Serves both read paths. It returns 0 at the end of the data, and otherwise at most max_read_
// bytes, so a caller has to cope with short reads. It moves no position; the callers decide which
// offset to use.
std::size_t byte_source::copy_out(void *buf, std::size_t n, std::size_t from) const {
    if (from >= data_.size()) return 0;
    n = std::min({n, max_read_, data_.size() - from});
    // A read that would cross fail_at_ throws without handing over the bytes before it: with
    // fail_at_ 100, a 20-byte read from 90 copies nothing. The test uses the clamped n, so a
    // smaller max_read_ lets reads succeed right up to the limit.
    if (n > 0 && from + n > fail_at_) throw std::system_error(EIO, std::generic_category(), "test source");
    if (n > 0) std::memcpy(buf, data_.data() + from, n);
    return n;
}

std::size_t byte_source::read(void *buf, std::size_t n) {
    n = copy_out(buf, n, pos_);
    // Advances by what was really copied. When copy_out throws, pos_ stays where it was.
    pos_ += n;
    return n;
}

std::size_t byte_source::read_at(void *buf, std::size_t n, std::uint64_t at) {
    if (!positional_) throw std::logic_error("read_at on a source that said it is not positional");
    // The offset counts from the current read position, not from the start of the data, and pos_
    // does not move. Clamping to the data size first keeps the narrowing cast and the sum in
    // range, so a far offset simply reads as the end.
    return copy_out(buf, n, pos_ + static_cast<std::size_t>(std::min<std::uint64_t>(at, data_.size())));
}

void byte_sink::write(const void *buf, std::size_t n) {
    // All or nothing: a write that does not fit leaves data as it was. Subtracting from room_
    // rather than adding to n keeps a huge n from wrapping past the test.
    if (n > room_ - data.size()) throw std::system_error(ENOSPC, std::generic_category(), "test sink");
    const auto *p = static_cast<const std::uint8_t *>(buf);
    data.insert(data.end(), p, p + n);
}

Bytes encode(const Bytes &content, const frame::encode_options &options, std::size_t max_read) {
    byte_source in(content, max_read);
    byte_sink out;
    const frame::encode_result r = frame::encode(in, out, options);
    // Checks the reported totals against both ends, so each test that encodes through here also
    // tests the result's counts.
    if (r.content_bytes != content.size() || r.frame_bytes != out.data.size())
        throw std::logic_error("encode_result disagrees with what was read and written");
    return out.data;
}

Bytes decode(const Bytes &frames, const frame::decode_options &options, std::size_t max_read) {
    byte_source in(frames, max_read);
    byte_sink out;
    const frame::decode_result r = frame::decode(in, out, options);
    // frame_bytes must equal the whole input, so a decoder that stopped early after a good frame
    // is caught here too. Errors from frame::decode pass through, and the partial output is lost
    // with them.
    if (r.content_bytes != out.data.size() || r.frame_bytes != frames.size())
        throw std::logic_error("decode_result disagrees with what was read and written");
    return out.data;
}

Bytes compressible(std::size_t n, std::uint32_t seed) { return support::random_bytes(n, seed, 6); }

// Little-endian: the bytes 00 10 00 80 give 0x80001000. Each byte is widened to 32 unsigned bits
// before its shift, because shifting a promoted int by 24 could reach the sign bit. Reading past
// the end throws std::out_of_range.
std::uint32_t load32(const Bytes &b, std::size_t at) {
    return b.at(at) | std::uint32_t{b.at(at + 1)} << 8 | std::uint32_t{b.at(at + 2)} << 16 |
           std::uint32_t{b.at(at + 3)} << 24;
}

void store32(Bytes &b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; i++) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}

// Expects one well-formed frame and walks it from the header to the end, listing fields in file
// order; block is -1 for the frame's own fields. A frame cut short at a word makes load32 throw.
// Of several frames joined together, just the first is described.
std::vector<field> layout(const Bytes &frame) {
    std::vector<field> f = {{"magic", 0, 4, -1},           {"version", 4, 1, -1},
                            {"flags", 5, 1, -1},           {"block size code", 6, 1, -1},
                            {"reserved", 7, 1, -1}};
    const std::uint8_t flags = frame.at(5);
    std::size_t at = 8;
    // The optional content size pushes everything after it back by 8 bytes: the first block's word
    // is at 20 with it and at 12 without.
    if (flags & 4) {
        f.push_back({"content size", at, 8, -1});
        at += 8;
    }
    f.push_back({"header checksum", at, 4, -1});
    at += 4;
    for (int block = 0;; block++) {
        const std::uint32_t word = load32(frame, at);
        // The end mark is a zero word standing where the next block's word would be, so it has to
        // be recognised before the word is taken as a payload size.
        if (word == 0) {
            f.push_back({"end mark", at, 4, -1});
            at += 4;
            break;
        }
        // The top bit marks a raw block and is not part of the length: 0x80001000 is a raw payload
        // of 4096 bytes.
        const std::size_t payload = word & 0x7FFFFFFF;
        f.push_back({"word", at, 4, block});
        f.push_back({"block content size", at + 4, 4, block});
        f.push_back({"payload", at + 8, payload, block});
        // The 8 covers the word and the block content size, which both come before the payload.
        at += 8 + payload;
        if (flags & 1) {
            f.push_back({"block checksum", at, 4, block});
            at += 4;
        }
    }
    if (flags & 2) f.push_back({"content checksum", at, 8, -1});
    return f;
}

// The result refers into the caller's vector, so that vector must outlive it. A missing field
// throws, so a misspelt name stops the test instead of damaging the wrong bytes.
const field &find_field(const std::vector<field> &fields, const std::string &name, int block) {
    for (const field &f : fields)
        if (f.name == name && f.block == block) return f;
    throw std::logic_error("no field " + name);
}

// Frame counts are compared for successes only; for failures the position, codec errno and message
// text must agree instead. Content is compared in both cases, so two runs that fail alike but
// delivered different amounts are not the same.
bool api_outcome::same_as(const api_outcome &o) const {
    if (content != o.content || err.kind != o.err.kind) return false;
    if (!failed()) return frames == o.frames;
    // One side is made a std::string so that the characters are compared and not the addresses.
    return err.offset == o.err.offset && err.frame == o.err.frame && err.block == o.err.block &&
           err.codec_errno == o.err.codec_errno && std::string(err.message) == o.err.message;
}

std::string api_outcome::describe() const {
    return std::to_string(content.size()) + " bytes, " +
           (failed() ? std::string(vrkf_error_kind_name(err.kind)) + ": " + err.message
                     : std::to_string(frames) + " frames");
}

vrkf_decoder_options decoder_options(unsigned threads, bool verify) {
    vrkf_decoder_options o;
    vrkf_decoder_options_init(&o);
    o.threads = threads;
    o.verify_checksums = verify;
    return o;
}

vrkf_encoder_options encoder_options(std::uint32_t block_size, unsigned threads) {
    vrkf_encoder_options o;
    vrkf_encoder_options_init(&o);
    o.block_size = block_size;
    o.threads = threads;
    return o;
}

// The drivers raise a piece to at least 1 byte and cut it to what is left, so 0 acts as 1 and a
// size past the end means the whole input at once.
std::function<std::size_t()> pieces_of(std::size_t n) {
    return [n] { return n; };
}

std::function<std::size_t()> random_pieces(std::size_t max, std::uint32_t seed) {
    // The generator is shared so that copies of the returned function continue one sequence
    // instead of each replaying it. It also lets the lambda change the generator without being
    // mutable. max must be at least 1.
    auto rng = std::make_shared<std::mt19937>(seed);
    return [rng, max] { return std::uniform_int_distribution<std::size_t>(1, max)(*rng); };
}

api_outcome api_decompress(const Bytes &frames, const vrkf_decoder_options *options, std::size_t capacity) {
    api_outcome r;
    r.content.resize(capacity);
    std::size_t size = 0;
    const vrkf_error_kind k =
        vrkf_decompress(frames.data(), frames.size(), r.content.data(), capacity, &size, options, nullptr, &r.err);
    if (k != r.err.kind) throw std::logic_error("vrkf_decompress returns another kind than it reports");
    // Tested before the resize below, which would otherwise grow the content with zeros and hide
    // the wrong size.
    if (size > capacity) throw std::logic_error("vrkf_decompress reports more than dst holds");
    r.content.resize(size);
    // The one-shot call gives no frame count, so a second pass supplies it for comparison with the
    // push decoder. It works on a copy of the options, leaving the caller's list_only and threads
    // alone.
    if (k == VRKF_OK) {
        // The frame count, from a lister over the same input.
        vrkf_decoder_options lo = options ? *options : decoder_options();
        lo.list_only = 1;
        lo.threads = 1;
        r.frames = api_decode(frames, &lo, pieces_of(frames.size() + 1), 1).frames;
    }
    return r;
}

namespace {

struct decoder_free {
    void operator()(vrkf_decoder *d) const { vrkf_decoder_free(d); }
};
struct encoder_free {
    void operator()(vrkf_encoder *e) const { vrkf_encoder_free(e); }
};

// For breaches of the interface's contract, which throw. A failure the library reports properly is
// returned in the outcome instead, so tests can expect it.
void require(bool ok, const char *what) {
    if (!ok) throw std::logic_error(what);
}

}  // namespace

// Feeds the input in pieces, drains the output of each before taking the next, then ends the
// stream. An out_size of 0 selects vrkf_decode_direct, which points at the content instead of
// filling a buffer. Content delivered before a failure stays in the outcome.
api_outcome api_decode(const Bytes &frames, const vrkf_decoder_options *options,
                       const std::function<std::size_t()> &next_in, std::size_t out_size) {
    vrkf_error err;
    const std::unique_ptr<vrkf_decoder, decoder_free> d(vrkf_decoder_create(options, nullptr, &err));
    require(d != nullptr, "vrkf_decoder_create failed");
    const std::uint64_t limit = options ? options->max_output : UINT64_MAX;
    api_outcome r;
    Bytes out(out_size);
    std::size_t pos = 0;
    const auto failed = [&] {
        const vrkf_error *e = vrkf_decoder_error(d.get());
        require(e != nullptr && e->kind != VRKF_OK, "VRKF_FAILED without an error");
        // The error is copied because the decoder that holds it is freed when api_decode returns.
        r.err = *e;
        r.frames = vrkf_decoder_frames(d.get());
        return r;
    };
    const auto take = [&](std::size_t produced) {
        // Has to come before the insert, which would read past the end of out if the decoder
        // claimed too much.
        require(produced <= out_size, "more produced than dst holds");
        r.content.insert(r.content.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(produced));
        require(r.content.size() <= limit, "more content than max_output");
    };
    while (pos < frames.size()) {
        const std::size_t k = std::min(std::max<std::size_t>(next_in(), 1), frames.size() - pos);
        std::size_t fed = 0;
        int idle = 0;
        for (;;) {
            std::size_t c = 0, p = 0;
            vrkf_status s;
            if (out_size == 0) {
                const void *content = nullptr;
                s = vrkf_decode_direct(d.get(), frames.data() + pos + fed, k - fed, &c, &content, &p);
                require(p == 0 || content != nullptr, "content without a place");
                if (p) {
                    const auto *q = static_cast<const std::uint8_t *>(content);
                    r.content.insert(r.content.end(), q, q + p);
                    require(r.content.size() <= limit, "more content than max_output");
                }
            } else {
                s = vrkf_decode(d.get(), frames.data() + pos + fed, k - fed, out.data(), out_size, &c, &p);
                take(p);
            }
            require(c <= k - fed, "more consumed than given");
            fed += c;
            // Comes after the content has been appended, so bytes delivered by the failing call
            // itself are counted. The offset check below applies to calls that succeeded.
            if (s == VRKF_FAILED) return failed();
            require(vrkf_decoder_offset(d.get()) == pos + fed, "offset disagrees with what was consumed");
            if (s == VRKF_NEED_INPUT) require(fed == k, "NEED_INPUT with input left");
            // Pending output means dst took something: it is full, or too full
            // for the next block's content, which waits for a fresh one.
            if (s == VRKF_OUTPUT_PENDING && out_size) require(p > 0, "OUTPUT_PENDING with nothing produced");
            // A consumed piece is not enough: while output is pending, the decoder is called again
            // with 0 bytes of input until it has handed everything over.
            if (fed == k && s != VRKF_OUTPUT_PENDING) break;
            // Counts calls in a row that neither consume nor produce. Two are tolerated and the
            // third throws, so a stuck decoder fails the test rather than hanging it.
            idle = c == 0 && p == 0 ? idle + 1 : 0;
            require(idle < 3, "no progress");
        }
        pos += k;
    }
    // take captures out_size by reference, so its limit follows this change.
    if (out_size == 0) out.resize(out_size = 65536);  // the end drains into a buffer
    // Only here does the decoder learn that no more input will come, so a frame cut short can
    // surface as late as this loop. Empty input skips the loop above and arrives here directly.
    for (int idle = 0;;) {
        std::size_t p = 0;
        const vrkf_status s = vrkf_decode_end(d.get(), out.data(), out_size, &p);
        take(p);
        if (s == VRKF_FAILED) return failed();
        if (s == VRKF_FRAME_END) break;
        require(s == VRKF_OUTPUT_PENDING, "vrkf_decode_end returns neither an end nor pending output");
        idle = p == 0 ? idle + 1 : 0;
        require(idle < 3, "no progress at the end");
    }
    r.frames = vrkf_decoder_frames(d.get());
    return r;
}

namespace {

// Holds references, so the data and the mode must outlive every call of the callback. The counter
// is atomic because decoding may use several threads.
struct reader_context {
    const Bytes &data;
    const read_mode &mode;
    std::atomic<std::size_t> calls{0};
};

std::size_t read_payload(void *opaque, void *dst, std::size_t n, std::uint64_t offset) {
    auto &r = *static_cast<reader_context *>(opaque);
    r.calls++;
    // Tested before the end of the data, so a failure point at or past the end still gives a
    // failure rather than an end.
    if (offset >= r.mode.fail_at) return VRKF_READ_FAILED;
    const std::size_t end = std::min(r.data.size(), r.mode.ends_at);
    if (offset >= end) return 0;
    const std::size_t at = static_cast<std::size_t>(offset);
    // Bytes before the failure point are delivered and the next call fails, unlike byte_source:
    // with fail_at 100, a 20-byte read at 90 returns 10, and the read at 100 then fails.
    n = std::min({n, r.mode.max_read, end - at, r.mode.fail_at - at});
    std::memcpy(dst, r.data.data() + at, n);
    return n;
}

}  // namespace

// Drives the decoder with payloads fetched through the callback: whatever it calls skippable is
// skipped, and the rest is fed from the decoder's own offset. mode.ends_at shortens both the fed
// input and what the callback can read.
api_outcome api_decode_reading(const Bytes &frames, const vrkf_decoder_options *options, const read_mode &mode,
                               std::size_t *reads) {
    vrkf_error err;
    const std::unique_ptr<vrkf_decoder, decoder_free> d(vrkf_decoder_create(options, nullptr, &err));
    require(d != nullptr, "vrkf_decoder_create failed");
    reader_context ctx{frames, mode};
    require(vrkf_decoder_read_payloads(d.get(), read_payload, &ctx) == VRKF_OK, "vrkf_decoder_read_payloads refused");
    const std::size_t end = std::min(frames.size(), mode.ends_at);
    api_outcome r;
    const auto finish = [&](bool failed) {
        if (failed) {
            const vrkf_error *e = vrkf_decoder_error(d.get());
            require(e != nullptr && e->kind != VRKF_OK, "VRKF_FAILED without an error");
            r.err = *e;
        }
        r.frames = vrkf_decoder_frames(d.get());
        if (reads) *reads = ctx.calls;
        return r;
    };
    for (;;) {
        if (const std::uint64_t k = vrkf_decoder_skippable(d.get())) {
            require(vrkf_decoder_skip(d.get(), k) == VRKF_OK, "vrkf_decoder_skip refused what was skippable");
            require(vrkf_decoder_skippable(d.get()) == 0, "still skippable after a skip");
            // Goes back to ask for the offset afresh, since the skip has moved it.
            continue;
        }
        const std::uint64_t at = vrkf_decoder_offset(d.get());
        // A skip can carry the offset beyond a shortened input, for instance to 1200 when end is
        // 1000. Testing with >= stops there, before the subtraction below could wrap.
        if (at >= end) break;
        const std::size_t n = std::min<std::size_t>(mode.feed, end - static_cast<std::size_t>(at));
        const std::uint8_t *const src = frames.data() + at;
        std::size_t fed = 0;
        for (int idle = 0;;) {
            std::size_t c = 0, p = 0;
            const void *content = nullptr;
            const vrkf_status s = vrkf_decode_lent(d.get(), src + fed, n - fed, &c, &content, &p);
            require(c <= n - fed, "more consumed than given");
            if (p) {
                require(content != nullptr, "content without a place");
                const auto *q = static_cast<const std::uint8_t *>(content);
                // Copied before the next call, so nothing here depends on how long the lent
                // pointer stays valid.
                r.content.insert(r.content.end(), q, q + p);
            }
            fed += c;
            if (s == VRKF_FAILED) return finish(true);
            require(vrkf_decoder_offset(d.get()) == at + fed, "offset disagrees with what was consumed");
            if (s == VRKF_NEED_INPUT) require(fed == n, "NEED_INPUT with input left");
            if (fed == n && s != VRKF_OUTPUT_PENDING) break;
            idle = c == 0 && p == 0 ? idle + 1 : 0;
            require(idle < 3, "no progress");
        }
    }
    Bytes out(65536);
    for (int idle = 0;;) {
        std::size_t p = 0;
        const vrkf_status s = vrkf_decode_end(d.get(), out.data(), out.size(), &p);
        r.content.insert(r.content.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(p));
        if (s == VRKF_FAILED) return finish(true);
        if (s == VRKF_FRAME_END) break;
        require(s == VRKF_OUTPUT_PENDING, "vrkf_decode_end returns neither an end nor pending output");
        idle = p == 0 ? idle + 1 : 0;
        require(idle < 3, "no progress at the end");
    }
    return finish(false);
}

// Encodes content piece by piece into frames, gathering output through a buffer of out_size bytes.
// With failure given, an encoder error is stored there and the output so far is returned; without
// it, the error is thrown.
Bytes api_encode(const Bytes &content, const vrkf_encoder_options *options, const std::function<std::size_t()> &next_in,
                 std::size_t out_size, std::optional<std::uint64_t> content_size, std::size_t flush_every,
                 const read_mode *reading, vrkf_error *failure) {
    vrkf_error err;
    const std::unique_ptr<vrkf_encoder, encoder_free> e(vrkf_encoder_create(options, nullptr, &err));
    require(e != nullptr, "vrkf_encoder_create failed");
    if (content_size) require(vrkf_encoder_set_content_size(e.get(), *content_size) == VRKF_OK, "set_content_size");
    // A local copy, because the context keeps a reference and needs a mode to refer to even when
    // reading is null.
    const read_mode mode = reading ? *reading : read_mode{};
    reader_context ctx{content, mode};
    if (reading)
        require(vrkf_encoder_read_content(e.get(), read_payload, &ctx) == VRKF_OK, "vrkf_encoder_read_content refused");
    Bytes frames, out(out_size);
    std::size_t pos = 0, piece = 0;
    bool last = false;
    while (!last) {
        // For empty content this is 0 and the piece is also the last one, so the loop still runs
        // once and ends a frame.
        const std::size_t k = std::min(std::max<std::size_t>(next_in(), 1), content.size() - pos);
        last = pos + k == content.size();
        piece++;
        // The last piece ends the frame even when a flush falls due on it. With flush_every 3,
        // pieces 3, 6 and so on are flushed; 0 means no flushes.
        const vrkf_end_op op = last ? VRKF_END_FRAME
                               : flush_every && piece % flush_every == 0 ? VRKF_FLUSH
                                                                         : VRKF_CONTINUE;
        std::size_t fed = 0;
        for (int idle = 0;;) {
            std::size_t c = 0, p = 0;
            // With a reader the encoder is told only how many bytes there are and fetches them
            // through read_payload.
            const std::uint8_t *const src = reading ? nullptr : content.data() + pos + fed;
            const vrkf_status s = vrkf_encode(e.get(), src, k - fed, out.data(), out_size, op, &c, &p);
            require(c <= k - fed && p <= out_size, "more consumed or produced than given");
            fed += c;
            frames.insert(frames.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(p));
            if (s == VRKF_FAILED && failure) {
                *failure = *vrkf_encoder_error(e.get());
                return frames;
            }
            if (s == VRKF_FAILED) throw std::logic_error(vrkf_encoder_error(e.get())->message);
            if (s == VRKF_OUTPUT_PENDING) require(p == out_size, "OUTPUT_PENDING with room left in dst");
            // Until then the same op is repeated with the input that remains, so a flush or an end
            // that needs several buffers is carried through before the next piece.
            if (s != VRKF_OUTPUT_PENDING) {
                require(fed == k, "the encoder left input it did not ask more room for");
                require((s == VRKF_FRAME_END) == (op != VRKF_CONTINUE), "FRAME_END exactly after a flush or an end");
                break;
            }
            idle = c == 0 && p == 0 ? idle + 1 : 0;
            require(idle < 3, "no progress");
        }
        pos += k;
    }
    return frames;
}

// Call this after all other header changes: the flags decide where the checksum lies, 16 bytes
// into the frame with a content size and 8 without. The checksum is the low 32 bits of XXH3 over
// the bytes before it. at is the frame's start, so a later frame in a joined input can be mended
// too.
void fix_header_checksum(Bytes &frame, std::size_t at) {
    const std::size_t n = (frame.at(at + 5) & 4) ? 16 : 8;
    store32(frame, at + n, static_cast<std::uint32_t>(XXH3_64bits(frame.data() + at, n)));
}

}  // namespace frame_fixture
