// Hand-checked streams: what each call must return, leave in errno and write,
// byte for byte, including the bytes it must not touch.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include "compress.h"
#include "support.h"
#include "vrk-tebu.h"

namespace {

using support::Bytes;
using support::bytes;
using support::concat;
using support::repeat;

// The output buffer starts out filled with this value, so a byte past the expected output that
// differs from it was written by the call.
constexpr std::uint8_t MARKER = 0xA5;

// Both ends are included: iota(0, 31) gives 32 bytes, the most that one literal control byte
// (0x1F) can announce.
Bytes iota(int first, int last) {
    Bytes out;
    for (int v = first; v <= last; v++) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

struct DecodeCase {
    const char *name;
    Bytes stream;
    std::uint32_t dst_len;
    // Zero stands for failure here; the reason is then in `error`.
    std::uint32_t result;
    int error;
    Bytes written;  // dst must start with these; every later byte keeps the marker
};

// The ASSERT macros leave only this helper, so the caller goes on to its remaining checks after a
// mismatch.
void expect_written(const model::Outcome &o, const Bytes &written) {
    // The loop stops at the end of dst, so without this test an expected output longer than dst
    // would pass with its tail unchecked.
    ASSERT_LE(written.size(), o.dst.size());
    for (std::size_t i = 0; i < o.dst.size(); i++) {
        const std::uint8_t want = i < written.size() ? written[i] : MARKER;
        ASSERT_EQ(o.dst[i], want) << "at byte " << i;
    }
}

TEST(DecodeExamples, ResultErrnoAndBytes) {
    // 256 literal runs of 33 bytes each, a control byte and 32 random bytes: 8448 stream bytes
    // that decode to 8192, which is as far back as a reference can reach.
    const Bytes a8192 = concat({[] {
        Bytes runs;
        for (int i = 0; i < 256; i++) {
            const Bytes r = concat({bytes({0x1F}), support::random_bytes(32, 500 + i)});
            runs.insert(runs.end(), r.begin(), r.end());
        }
        return runs;
    }()});
    // The same data decoded by hand: each step of 33 skips the control byte and keeps the 32
    // literals after it.
    Bytes plain8192;
    for (std::size_t i = 0; i < a8192.size(); i += 33)
        plain8192.insert(plain8192.end(), a8192.begin() + i + 1, a8192.begin() + i + 33);
    // FF FF FF is a long reference with length 9 + 255 = 264 and distance 0x1FFF + 1 = 8192. After
    // 8192 bytes of output it starts at position 0, so the first 264 bytes repeat.
    Bytes far_copy = plain8192;
    far_copy.insert(far_copy.end(), plain8192.begin(), plain8192.begin() + 264);

    // In 00 61 20 00, control 00 announces one literal, 61; then 20 00 is a reference of length 3
    // at distance 0 + 1, giving four 61s. A rejected reference writes none of its bytes, so only
    // the literals before it are expected. Where room and input both fall short, E2BIG wins over
    // EINVAL. Dropping the first run from a8192 leaves 8160 bytes of output, so distance 8192 then
    // points before dst.
    const DecodeCase cases[] = {
        {"short reference", bytes({0x00, 0x61, 0x20, 0x00}), 10, 4, 0, repeat(0x61, 4)},
        {"exact room", bytes({0x00, 0x61, 0x20, 0x00}), 4, 4, 0, repeat(0x61, 4)},
        {"reference without room", bytes({0x00, 0x61, 0x20, 0x00}), 3, 0, E2BIG, bytes({0x61})},
        {"reference before dst", bytes({0x00, 0x61, 0x20, 0x01}), 10, 0, EINVAL, bytes({0x61})},
        {"long reference", bytes({0x00, 0x61, 0xE0, 0x00, 0x00}), 10, 10, 0, repeat(0x61, 10)},
        {"long reference without room", bytes({0x00, 0x61, 0xE0, 0x00, 0x00}), 9, 0, E2BIG, bytes({0x61})},
        {"longest at distance 1", bytes({0x00, 0x61, 0xE0, 0xFF, 0x00}), 300, 265, 0, repeat(0x61, 265)},
        {"short reference cut", bytes({0x00, 0x61, 0x20}), 10, 0, EINVAL, bytes({0x61})},
        {"long reference cut after control", bytes({0x00, 0x61, 0xE0}), 10, 0, EINVAL, bytes({0x61})},
        {"long reference cut after extension", bytes({0x00, 0x61, 0xE0, 0x00}), 10, 0, EINVAL, bytes({0x61})},
        {"literal control alone", bytes({0x00}), 10, 0, EINVAL, {}},
        {"literal run cut", bytes({0x01, 0x61}), 10, 0, EINVAL, {}},
        {"literal into no room", bytes({0x00, 0x61}), 0, 0, E2BIG, {}},
        {"room tested before input", bytes({0x01, 0x61}), 0, 0, E2BIG, {}},
        {"reference first", bytes({0x20, 0x00}), 10, 0, EINVAL, {}},
        {"reference first, no room", bytes({0x20, 0x00}), 0, 0, E2BIG, {}},
        {"full literal run", concat({bytes({0x1F}), iota(0, 31)}), 32, 32, 0, iota(0, 31)},
        {"full literal run cut", concat({bytes({0x1F}), iota(0, 30)}), 40, 0, EINVAL, {}},
        {"literal run one byte short of room", concat({bytes({0x1F}), iota(0, 31)}), 31, 0, E2BIG, {}},
        {"longest reference at the window edge", concat({a8192, bytes({0xFF, 0xFF, 0xFF})}), 9000,
         8192 + 264, 0, far_copy},
        {"window edge one byte too far",
         concat({Bytes(a8192.begin() + 33, a8192.end()), bytes({0xFF, 0xFF, 0xFF})}), 9000, 0, EINVAL,
         Bytes(plain8192.begin() + 32, plain8192.end())},
        {"bytes after a complete stream", bytes({0x00, 0x61, 0x00}), 10, 0, EINVAL, bytes({0x61})},
        {"empty input", {}, 10, 0, EINVAL, {}},
    };
    for (const DecodeCase &c : cases) {
        SCOPED_TRACE(c.name);
        const model::Outcome o = support::run_decompress(c.stream, c.dst_len, MARKER);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.error, c.error);
        expect_written(o, c.written);
        // Compares the whole outcome, and shows which side to suspect when a row fails: if only
        // the row disagrees, its expected values are the likely error.
        EXPECT_EQ(o, model::decompress(c.stream, c.dst_len, MARKER)) << "library and model differ";
    }
}

TEST(DecodeExamples, EmptyInputDoesNotReadSource) {
    // Cleared first, so that the EINVAL seen below can only come from this call.
    errno = 0;
    std::uint8_t out[4] = {MARKER, MARKER, MARKER, MARKER};
    EXPECT_EQ(vrk_decompress(nullptr, 0, out, sizeof out), 0u);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(out[0], MARKER);
}

struct EncodeCase {
    const char *name;
    Bytes input;
    std::uint32_t dst_len;
    std::uint32_t result;
    // Left empty in rows that expect 0, where it is not looked at.
    Bytes stream;
    std::optional<std::uint8_t> byte_past;  // what the byte just past the stream holds
};

TEST(EncodeExamples, StreamsAndRoomFailures) {
    // One 0x71 and then the 19 bytes 61 to 73 twice, 39 bytes in all. The stream holds the first
    // 20 as literals (control 0x13), then E0 0A 12: length 9 + 10 = 19 at distance 0x12 + 1 = 19.
    const Bytes q_a_to_s = concat({bytes({0x71}), iota(0x61, 0x73), iota(0x61, 0x73)});
    const Bytes q_stream = concat({bytes({0x13}), Bytes(q_a_to_s.begin(), q_a_to_s.begin() + 20),
                                   bytes({0xE0, 0x0A, 0x12})});
    // Ten 61s become two literals, 80 00 (length 6, distance 1) and two more literals, because the
    // length limit stops the match two bytes before the end. The 300 split as 2 + 264 + 32 + 2.
    // Success can need more room than the stream takes: those ten bytes give 8 bytes of stream but
    // fail with a capacity of 8.
    const EncodeCase cases[] = {
        {"one byte, no room", bytes({0x61}), 3, 0, {}, {}},
        {"one byte", bytes({0x61}), 4, 2, bytes({0x00, 0x61}), {}},
        {"two bytes", bytes({0x61, 0x62}), 4, 3, bytes({0x01, 0x61, 0x62}), {}},
        {"three bytes, no room", bytes({0x61, 0x62, 0x63}), 4, 0, {}, {}},
        {"three bytes", bytes({0x61, 0x62, 0x63}), 5, 4, bytes({0x02, 0x61, 0x62, 0x63}), {}},
        {"repeat of position 0 unused", bytes({0x61, 0x62, 0x63, 0x61, 0x62, 0x63}), 64, 7,
         bytes({0x05, 0x61, 0x62, 0x63, 0x61, 0x62, 0x63}), {}},
        {"ten a, limited by the bytes left", repeat(0x61, 10), 64, 8,
         bytes({0x01, 0x61, 0x61, 0x80, 0x00, 0x01, 0x61, 0x61}), {}},
        {"ten a at the stream's size", repeat(0x61, 10), 8, 0, {}, {}},
        {"ten a one byte more", repeat(0x61, 10), 9, 8,
         bytes({0x01, 0x61, 0x61, 0x80, 0x00, 0x01, 0x61, 0x61}), {}},
        {"300 a", repeat(0x61, 300), 400, 12,
         bytes({0x01, 0x61, 0x61, 0xE0, 0xFF, 0x00, 0xE0, 0x17, 0x00, 0x01, 0x61, 0x61}), {}},
        {"five C6, no room", repeat(0xC6, 5), 8, 0, {}, {}},
        {"five C6", repeat(0xC6, 5), 9, 5, bytes({0x01, 0xC6, 0xC6, 0x20, 0x00}), 0xFF},
        {"one full run", iota(0, 31), 64, 33, concat({bytes({0x1F}), iota(0, 31)}), 0xFF},
        {"full run and one", iota(0, 32), 64, 35, concat({bytes({0x1F}), iota(0, 31), bytes({0x00, 0x20})}), {}},
        {"unrolled part passes the limit", q_a_to_s, 64, 24, q_stream, {}},
        {"unrolled part passes the limit, then a literal", concat({q_a_to_s, bytes({0x7A})}), 64, 26,
         concat({q_stream, bytes({0x00, 0x7A})}), {}},
    };
    for (const EncodeCase &c : cases) {
        SCOPED_TRACE(c.name);
        const model::Outcome o = support::run_compress(c.input, c.dst_len, MARKER);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.error, 0) << "the encoder must leave errno alone";
        if (c.result != 0) {
            EXPECT_EQ(Bytes(o.dst.begin(), o.dst.begin() + c.result), c.stream);
            // The encoder may write beyond the size it returns, though within dst_len. Rows
            // without a value leave that byte to the model comparison below.
            if (c.byte_past) EXPECT_EQ(o.dst.at(c.result), *c.byte_past);
            // Decodes into a dst of exactly the input's size.
            const auto n = static_cast<std::uint32_t>(c.input.size());
            // Decodes the row's own stream, not the encoder's output, so the hand-written bytes
            // are checked even when the encoder produced something else.
            const model::Outcome back = support::run_decompress(c.stream, n, MARKER);
            EXPECT_EQ(back.result, n);
            EXPECT_EQ(back.dst, c.input);
        }
        EXPECT_EQ(o, model::compress(c.input, c.dst_len, MARKER)) << "library and model differ";
    }
}

// A result of 0 does not tell empty input from lack of room; the encoder gives the same answer for
// both.
TEST(EncodeExamples, EmptyArgumentsWriteNothing) {
    const struct {
        Bytes input;
        std::uint32_t dst_len;
    } cases[] = {{{}, 16}, {bytes({0x61, 0x62, 0x63}), 0}, {{}, 0}};
    for (const auto &c : cases) {
        const model::Outcome o = support::run_compress(c.input, c.dst_len, MARKER);
        EXPECT_EQ(o.result, 0u);
        EXPECT_EQ(o.error, 0);
        EXPECT_EQ(o.dst, Bytes(c.dst_len, MARKER));
    }
}

// These values pin the hash: a different slot can change which earlier position a lookup finds,
// and so the bytes of the stream.
TEST(EncodeExamples, SlotIndexValues) {
    const struct {
        std::uint8_t b0, b1, b2;
        std::uint32_t slot;
    } cases[] = {{0x61, 0x62, 0x63, 61}, {0x61, 0x62, 0x64, 56}, {0x41, 0x41, 0x41, 483},
                 {0x20, 0x20, 0x20, 868}, {0x00, 0x00, 0x00, 0},  {0xFF, 0xFF, 0xFF, 4},
                 {0x01, 0x00, 0x00, 32}};
    for (const auto &c : cases) {
        // The first byte goes into the highest place, so 01 00 00 is 0x010000.
        const std::uint32_t v = (std::uint32_t{c.b0} << 16) | (std::uint32_t{c.b1} << 8) | c.b2;
        EXPECT_EQ(vrk::encoder::slot_index(v), c.slot);
        // Bytes shifted out of a rolling value must not change the slot.
        EXPECT_EQ(vrk::encoder::slot_index(v | 0xAB000000u), c.slot);
        // The model takes the three bytes separately, so it also checks the packing order above.
        EXPECT_EQ(model::slot_index(c.b0, c.b1, c.b2), c.slot);
    }
}

TEST(Errno, DecoderKeepsItOnSuccessAndSetsItOnFailure) {
    const Bytes good = bytes({0x00, 0x61, 0x20, 0x00});
    std::uint8_t out[16];
    // Includes both codes the decoder sets and one it does not, so a kept or replaced value cannot
    // match by chance in every round.
    for (const int before : {0, EINVAL, E2BIG, 12345}) {
        errno = before;
        EXPECT_EQ(vrk_decompress(good.data(), 4, out, sizeof out), 4u);
        EXPECT_EQ(errno, before);
        errno = before;
        // The literal takes one byte and the reference needs three more, so a room of 3 is one
        // short.
        EXPECT_EQ(vrk_decompress(good.data(), 4, out, 3), 0u);
        EXPECT_EQ(errno, E2BIG);
        errno = before;
        // Three source bytes cut the reference before its distance byte.
        EXPECT_EQ(vrk_decompress(good.data(), 3, out, sizeof out), 0u);
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST(Errno, EncoderNeverTouchesIt) {
    const Bytes input = repeat(0x61, 100);
    std::uint8_t out[256];
    for (const int before : {0, EINVAL, E2BIG, 12345}) {
        // The first three capacities are too small for the stream; 256 is above the bound of 107
        // for 100 bytes, so failing and successful calls are both covered.
        for (const std::uint32_t cap : {0u, 1u, 5u, 256u}) {
            errno = before;
            vrk_compress(input.data(), 100, out, cap);
            EXPECT_EQ(errno, before);
        }
    }
}

}  // namespace
