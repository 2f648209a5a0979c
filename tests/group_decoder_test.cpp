// The decoder's group loops, through every variant this CPU runs (the
// wrappers run each and demand the same outcome), on streams built to reach
// them: from the first output byte (small blocks, where the distance test
// is per item) and past a whole window, with small distances, long
// references, literal runs of every length and a mix. Each stream is also
// made to fail inside a group, at every item of a stretch: a distance one
// byte too far, a capacity one byte short, a cut inside the item. Buffers
// sit against guard pages, and results, errno and every byte of dst must
// equal the reference model's, with two markers, so that a piece written
// past the last good item or past the result shows.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support.h"

namespace {

using support::Bytes;
using support::Edge;

constexpr Edge EDGES[] = {Edge::end, Edge::start};
constexpr std::size_t PREFIXES[] = {0, 9000};
constexpr std::size_t OUTPUT = 3000;

::testing::AssertionResult same_as_model(support::GuardedRegion &in, support::GuardedRegion &out,
                                         const Bytes &stream, std::uint32_t cap) {
    for (const std::uint8_t marker : {0xA5, 0x5A}) {
        const model::Outcome want = model::decompress(stream, cap, marker);
        for (const Edge edge : EDGES) {
            if (!(support::run_decompress_guarded(in, out, edge, stream, cap, marker) == want))
                return ::testing::AssertionFailure()
                       << "capacity " << cap << ", marker " << int{marker} << ", model result " << want.result;
        }
    }
    return ::testing::AssertionSuccess();
}

struct Case {
    support::Shape shape;
    std::size_t prefix;
    support::ItemStream s;
};

std::vector<Case> cases() {
    std::vector<Case> all;
    for (const support::Shape shape : support::SHAPES)
        for (const std::size_t prefix : PREFIXES)
            all.push_back({shape, prefix, support::item_stream(shape, prefix, OUTPUT, 7)});
    return all;
}

std::string name_of(const Case &c) {
    return std::string(support::shape_name(c.shape)) + " after " + std::to_string(c.prefix) + " bytes";
}

// Whole streams at their exact capacity, a little more and far more, and
// every capacity from 300 bytes short to 1 short (the room test of the
// lanes refuses the items that would end within 32 bytes of dst_len; under
// a sweep step, every k-th of those).
TEST(GroupDecoder, DecodesAndRunsOutOfRoomLikeTheModel) {
    support::GuardedRegion in(1 << 15), out(1 << 15);
    std::size_t phase = 0;
    for (const Case &c : cases()) {
        SCOPED_TRACE(name_of(c));
        phase++;
        const auto size = static_cast<std::uint32_t>(c.s.size);
        ASSERT_EQ(model::decompress(c.s.stream, size).result, size);
        for (const std::uint32_t cap : {size, size + 1, size + 31, size + 32, size + 33, 2 * size})
            ASSERT_TRUE(same_as_model(in, out, c.s.stream, cap));
        for (std::uint32_t short_by = 1; short_by <= 300; short_by++) {
            if (!support::in_sweep(short_by, phase)) continue;
            ASSERT_TRUE(same_as_model(in, out, c.s.stream, size - short_by));
        }
    }
}

// A reference one byte too far planted before each of the first 300 items
// (from the first output byte on, where the distance test is per item),
// then the rest of the stream: the items before it stay, nothing of it or
// after it is written. (Under a sweep step, before every k-th item.)
TEST(GroupDecoder, DistanceTooFarInsideAGroup) {
    support::GuardedRegion in(1 << 15), out(1 << 15);
    std::size_t phase = 0;
    for (const Case &c : cases()) {
        if (c.prefix != 0) continue;
        SCOPED_TRACE(name_of(c));
        phase++;
        for (std::size_t k = 0; k < 300 && k < c.s.item_at.size(); k++) {
            if (!support::in_sweep(k, phase)) continue;
            const std::size_t at = c.s.item_at[k];
            const auto too_far = static_cast<std::uint32_t>(c.s.item_out_at[k] + 1);
            for (const std::uint32_t length : {3u, 20u}) {
                Bytes stream(c.s.stream.begin(), c.s.stream.begin() + static_cast<long>(at));
                const Bytes bad = support::reference(length, too_far);
                stream.insert(stream.end(), bad.begin(), bad.end());
                stream.insert(stream.end(), c.s.stream.begin() + static_cast<long>(at), c.s.stream.end());
                SCOPED_TRACE("before item " + std::to_string(k) + ", length " + std::to_string(length));
                ASSERT_EQ(model::decompress(stream, 1 << 15).error, EINVAL);
                ASSERT_TRUE(same_as_model(in, out, stream, static_cast<std::uint32_t>(c.s.size + length + 64)));
            }
        }
    }
}

// avx2 hands a stream longer than seven eighths of dst_len to the portable
// decoder: every shape at the capacities that put it one byte on either
// side of that line and on it, where the output fits or runs out of room
// (whichever the shape's size makes them), decodes as the model does.
TEST(GroupDecoder, StreamsOnEitherSideOfTheLiteralShareThatSkipsGroups) {
    support::GuardedRegion in(1 << 15), out(1 << 15);
    for (const Case &c : cases()) {
        SCOPED_TRACE(name_of(c));
        const std::size_t len = c.s.stream.size();
        std::size_t tried = 0;
        for (std::size_t cap = len; cap <= 2 * len; cap++) {
            const std::size_t line = cap - cap / 8;
            if (line + 1 < len || line > len + 1) continue;
            tried++;
            ASSERT_TRUE(same_as_model(in, out, c.s.stream, static_cast<std::uint32_t>(cap)));
        }
        ASSERT_GE(tried, 3u);
    }
}

// The stream cut inside or after each of 150 items in the middle of the
// stretch and at every byte of its last 200: a truncated item fails, every
// item before it stays, in a roomy dst and in one of the full size.
TEST(GroupDecoder, CutInsideAGroup) {
    support::GuardedRegion in(1 << 15), out(1 << 15);
    std::size_t phase = 0;
    for (const Case &c : cases()) {
        SCOPED_TRACE(name_of(c));
        phase++;
        std::vector<std::size_t> cuts;
        const std::size_t middle = c.s.item_at.size() / 2;
        for (std::size_t k = middle; k < middle + 150 && k + 1 < c.s.item_at.size(); k++) {
            cuts.push_back(c.s.item_at[k] + 1);
            cuts.push_back(c.s.item_at[k + 1] - 1);
        }
        for (std::size_t cut = c.s.stream.size() - 200; cut < c.s.stream.size(); cut++) cuts.push_back(cut);
        const auto size = static_cast<std::uint32_t>(c.s.size);
        for (std::size_t i = 0; i < cuts.size(); i++) {
            if (!support::in_sweep(i, phase)) continue;  // under a sweep step, every k-th cut
            const std::size_t cut = cuts[i];
            const Bytes stream(c.s.stream.begin(), c.s.stream.begin() + static_cast<long>(cut));
            SCOPED_TRACE("cut at " + std::to_string(cut));
            ASSERT_TRUE(same_as_model(in, out, stream, size));
            ASSERT_TRUE(same_as_model(in, out, stream, 2 * size));
        }
    }
}

// One planted item at every offset of a group's first window from 4 to 33,
// after a literal run of 3 or 4 bytes and two-byte items, with more two-byte
// items after it: the offsets where an item of the first 16-byte half
// reaches into the second (AVX2 maps each half on its own), where the
// second half is entered, where the first half holds 8 items and where the
// window ends. Planted are runs of every length, short and long
// references, overlapping ones and ones that fail (a distance one byte too
// far; dst ending inside the item or 32 bytes or less past it).
TEST(GroupDecoder, AnItemAtEveryOffsetOfTheFirstWindow) {
    support::GuardedRegion in(1 << 12), out(1 << 15);
    const Bytes text = support::random_bytes(64, 5, 26);
    struct Planted {
        std::string name;
        Bytes (*item)(std::uint32_t out_pos, std::uint32_t length, const Bytes &text);
        std::uint32_t length;
    };
    std::vector<Planted> planted;
    const auto run = [](std::uint32_t, const std::uint32_t length, const Bytes &t) {
        return support::literal_runs(Bytes(t.begin(), t.begin() + length));
    };
    for (std::uint32_t length = 1; length <= 32; length++) planted.push_back({std::to_string(length) + "-byte run", run, length});
    const auto at_distance = [](std::uint32_t, const std::uint32_t length, const Bytes &) {
        return support::reference(length, length == 40 ? 2 : length == 3 ? 1 : 8);
    };
    const auto to_first_byte = [](const std::uint32_t o, const std::uint32_t length, const Bytes &) {
        return support::reference(length, o);
    };
    const auto too_far = [](const std::uint32_t o, const std::uint32_t length, const Bytes &) {
        return support::reference(length, o + 1);
    };
    planted.insert(planted.end(), {{"3-byte reference at distance 1", at_distance, 3},
                                   {"8-byte reference at distance 8", at_distance, 8},
                                   {"40-byte reference at distance 2", at_distance, 40},
                                   {"reference to the first byte", to_first_byte, 5},
                                   {"264-byte reference to the first byte", to_first_byte, 264},
                                   {"reference one byte too far", too_far, 4},
                                   {"long reference one byte too far", too_far, 20}});
    const Bytes run_then_reference = support::concat({support::literal_runs({0x51}), support::reference(3, 3)});
    for (const Planted &p : planted)
        for (std::size_t offset = 4; offset <= 33; offset++) {
            // 3- or 4-byte run (4 or 5 stream bytes), then pairs of a
            // 1-byte run and a 3-byte reference at distance 3.
            const std::size_t lead = 4 + offset % 2;
            Bytes stream = support::literal_runs(Bytes(text.begin() + 40, text.begin() + static_cast<long>(40 + lead - 1)));
            std::uint32_t out_pos = static_cast<std::uint32_t>(lead - 1);
            for (std::size_t i = 0; lead + 2 * i < offset; i++) {
                const Bytes &fill = i % 2 ? support::reference(3, 3) : support::literal_runs({0x50});
                stream.insert(stream.end(), fill.begin(), fill.end());
                out_pos += i % 2 ? 3 : 1;
            }
            ASSERT_EQ(stream.size(), offset);
            const Bytes item = p.item(out_pos, p.length, text);
            stream.insert(stream.end(), item.begin(), item.end());
            for (int i = 0; i < 10; i++) stream.insert(stream.end(), run_then_reference.begin(), run_then_reference.end());
            SCOPED_TRACE(p.name + " at offset " + std::to_string(offset));
            const model::Outcome whole = model::decompress(stream, 1 << 15);
            const std::uint32_t item_end = out_pos + p.length;
            ASSERT_TRUE(same_as_model(in, out, stream, 1 << 15));
            std::vector<std::uint32_t> caps = {item_end - 1, item_end, item_end + 31, item_end + 32, item_end + 33};
            if (whole.result != 0) caps.insert(caps.end(), {whole.result, whole.result - 1});
            for (const std::uint32_t cap : caps) ASSERT_TRUE(same_as_model(in, out, stream, cap));
        }
}

// The last windows a group loop takes before its input margin stops it:
// streams of literal runs of 1 to 4 bytes (items of 2 to 5 bytes, so that
// item starts fall on every offset of a window, the last ones among a
// group's 16 items too), of every length from 64 to 400 bytes, against the
// guard page after src. A literal run near a
// window's end has its piece read 32 bytes past its control byte, the
// furthest any group reads; a group loop that ran one byte too near the
// end of src would read past it.
TEST(GroupDecoder, LastWindowsReadOnlyInsideSrc) {
    support::GuardedRegion in(1 << 12), out(1 << 12);
    const Bytes values = support::random_bytes(400, 31);
    // First the furthest read itself, for windows of 64 and of 32 bytes: a
    // one-byte run at offset W - 3 as the last item that fits (after runs
    // of 4 bytes and one of 5 or 3), then 0 to 40 bytes of small items, so
    // that src ends at every distance from that run's piece.
    Bytes head64, head32;
    for (int i = 0; i < 11; i++) head64.insert(head64.end(), {3, 1, 2, 3, 4});
    head64.insert(head64.end(), {4, 1, 2, 3, 4, 5, 0, 9});
    for (int i = 0; i < 5; i++) head32.insert(head32.end(), {3, 1, 2, 3, 4});
    head32.insert(head32.end(), {2, 1, 2, 3, 0, 9});
    ASSERT_EQ(head64.size(), 63u);
    ASSERT_EQ(head32.size(), 31u);
    for (const Bytes *head : {&head64, &head32})
    for (std::size_t pad = 0; pad <= 40; pad++) {
        Bytes stream = *head;
        for (std::size_t i = 0; i < pad / 3; i++) stream.insert(stream.end(), {1, 7, 8});
        for (std::size_t i = 0; i < pad % 3; i++) stream.insert(stream.end(), {0, 6});
        SCOPED_TRACE(std::to_string(stream.size()) + " bytes");
        ASSERT_TRUE(same_as_model(in, out, stream, 1024));
        stream.insert(stream.begin(), 0x00);  // the same, one byte later in src
        stream.insert(stream.begin(), 0x00);
        ASSERT_TRUE(same_as_model(in, out, stream, 1024));
    }
    for (std::uint32_t seed = 0; seed < 40; seed++) {
        const Bytes lengths = support::random_bytes(400, seed + 100, 4);
        Bytes stream;
        for (std::size_t i = 0; stream.size() < 400; i++) {
            const std::size_t run = 1 + lengths[i];
            stream.push_back(static_cast<std::uint8_t>(run - 1));
            stream.insert(stream.end(), values.begin() + static_cast<long>(i % 300),
                          values.begin() + static_cast<long>(i % 300 + run));
            if (stream.size() < 64) continue;
            SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(stream.size()) + " bytes");
            ASSERT_TRUE(same_as_model(in, out, stream, 1024));
        }
    }
}

}  // namespace
