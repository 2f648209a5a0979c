// Both halves with their buffers against inaccessible pages: inputs end
// exactly at a guard page (and, in a second pass, start exactly after one)
// and are read-only, outputs likewise end at or start after a guard. Any
// read or write outside src[0, src_len) or dst[0, dst_len) faults here in a
// plain Release build, so these tests speak for the code that ships, not
// only for sanitizer builds. Every call must also match the reference model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "support.h"

namespace {

using support::Bytes;
using support::Edge;

constexpr Edge EDGES[] = {Edge::end, Edge::start};

// Inputs of every shape the encoder handles differently, kept small enough
// that every truncation of their streams can be decoded.
bool chosen(const std::string &n) {
    return n == "random/1" || n == "random/2" || n == "random/3" || n == "run/5" ||
           n == "random/33" || n == "run/300" || n == "alphabet2/300" || n == "random/300" ||
           n == "period/8192" || n == "period/3" || n == "period/264" || n == "mixed";
}

std::vector<support::Sample> samples(std::size_t or_up_to = 0) {
    std::vector<support::Sample> out;
    for (support::Sample &s : support::generated_samples())
        if (chosen(s.name) || s.data.size() <= or_up_to) out.push_back(std::move(s));
    return out;
}

struct Counter {
    std::uint64_t calls = 0;
    ~Counter() {
        std::printf("guard-page calls: %llu\n", static_cast<unsigned long long>(calls));
    }
};

TEST(GuardPages, DecoderOnTruncatedCorruptedAndTightCapacities) {
    support::GuardedRegion in(1 << 16), out(1 << 16);
    Counter counter;
    auto expect_model = [&](const Bytes &stream, std::uint32_t cap) {
        const model::Outcome want = model::decompress(stream, cap);
        for (const Edge edge : EDGES) {
            const model::Outcome got = support::run_decompress_guarded(in, out, edge, stream, cap);
            counter.calls++;
            if (got != want) return ::testing::AssertionFailure() << "capacity " << cap;
        }
        return ::testing::AssertionSuccess();
    };

    std::uint64_t state = 0x2545F4914F6CDD1Dull;
    auto below = [&](std::uint32_t n) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return n ? static_cast<std::uint32_t>(state >> 33) % n : 0u;
    };

    std::size_t phase = 0;
    for (const support::Sample &sample : samples()) {
        SCOPED_TRACE(sample.name);
        const auto n = static_cast<std::uint32_t>(sample.data.size());
        const model::Outcome enc = model::compress(sample.data, support::bound(n));
        const Bytes stream(enc.dst.begin(), enc.dst.begin() + enc.result);
        phase++;

        // Every capacity from well below the last item to past the size
        // (under a sweep step, every k-th of them and of the cuts below).
        for (std::uint32_t cap = n > 270 ? n - 270 : 0; cap <= n + 2; cap++) {
            if (!support::in_sweep(cap, phase)) continue;
            ASSERT_TRUE(expect_model(stream, cap));
        }
        // Every truncation, into the full size and into one byte less.
        for (std::size_t cut = 0; cut < stream.size(); cut++) {
            if (!support::in_sweep(cut, phase)) continue;
            const Bytes part(stream.begin(), stream.begin() + static_cast<long>(cut));
            ASSERT_TRUE(expect_model(part, n)) << "cut " << cut;
            ASSERT_TRUE(expect_model(part, n - 1)) << "cut " << cut;
        }
        // Bytes changed, removed or added.
        for (int round = 0; round < 200; round++) {
            Bytes bad = stream;
            const std::uint32_t at = below(static_cast<std::uint32_t>(bad.size()));
            switch (round % 3) {
            case 0: bad[at] ^= static_cast<std::uint8_t>(1 + below(255)); break;
            case 1: bad.erase(bad.begin() + at); break;
            default: bad.insert(bad.begin() + at, static_cast<std::uint8_t>(below(256))); break;
            }
            ASSERT_TRUE(expect_model(bad, n)) << "round " << round;
            ASSERT_TRUE(expect_model(bad, below(2 * n + 300))) << "round " << round;
        }
    }
}

TEST(GuardPages, EncoderFailingAndSucceedingNearTheThreshold) {
    support::GuardedRegion in(1 << 16), out(1 << 16);
    Counter counter;
    // The chosen samples and every generated input of up to 100 bytes.
    for (const support::Sample &sample : samples(100)) {
        SCOPED_TRACE(sample.name);
        const Bytes &data = sample.data;
        const std::uint32_t size = model::compress(data, support::bound(data.size())).result;
        ASSERT_GT(size, 0u);
        // Small inputs at every capacity; others from far below the stream's
        // size, where the room tests of literals and references fail, to
        // past the size + 4 that always suffices.
        const std::uint32_t low = data.size() <= 100 ? 0 : size - std::min(size, 300u);
        for (std::uint32_t cap = low; cap <= size + 5; cap++) {
            const model::Outcome want = model::compress(data, cap);
            for (const Edge edge : EDGES) {
                const model::Outcome got =
                    support::run_compress_guarded(in, out, edge, data, cap);
                counter.calls++;
                ASSERT_EQ(got, want) << "capacity " << cap;
            }
        }
    }
}

// With room to spare no room test can fail, and the encoder runs its
// unchecked loops up to the last bytes of src. Inputs end in a repeat whose
// reference is limited by the bytes left, or reaches the very end (limit 17
// or 18, length 19), at every offset near the end, before and past the
// first window; each must match the model without touching a guard page.
TEST(GuardPages, EncoderWithRoomToSpareEndingInAReference) {
    support::GuardedRegion in(1 << 16), out(1 << 16);
    Counter counter;
    std::vector<Bytes> inputs;
    for (const support::Sample &sample : samples(100)) inputs.push_back(sample.data);
    for (const std::size_t lead : {std::size_t{0}, std::size_t{9000}}) {
        for (std::size_t prefix = 0; prefix <= 40; prefix++) {
            for (std::size_t half = 15; half <= 22; half++) {
                const Bytes repeated = support::random_bytes(half, static_cast<std::uint32_t>(half));
                inputs.push_back(support::concat({support::random_bytes(lead + prefix, 7),
                                                  repeated, repeated}));
            }
        }
    }
    for (const Bytes &data : inputs) {
        SCOPED_TRACE("input of " + std::to_string(data.size()) + " bytes");
        const std::uint32_t roomy = support::bound(data.size());
        for (const std::uint32_t cap : {roomy, roomy + 40}) {
            const model::Outcome want = model::compress(data, cap);
            ASSERT_GT(want.result, 0u);
            for (const Edge edge : EDGES) {
                counter.calls++;
                ASSERT_EQ(support::run_compress_guarded(in, out, edge, data, cap), want)
                    << "capacity " << cap;
            }
        }
    }
}

// The regions themselves, which every guarded test stands on: a loaded input
// holds its bytes and is read-only, and a byte past either edge of a loaded
// or placed buffer is out of reach, also when the region is used again.
// (Death tests fork or re-run the program; under wine they would start it
// again for each case, so the Windows build, whose regions change the pages'
// protection as before, leaves them out.)
#if !defined(_WIN32)
TEST(GuardedRegionDeathTest, LoadedInputsAreReadOnlyAndEdgesFault) {
    support::GuardedRegion region(5000);
    const Bytes data = support::random_bytes(300, 3);
    // A buffer placed and written, then loaded, as the tests use one region
    // for both.
    std::uint8_t *const placed = region.place(100, Edge::start);
    std::memset(placed, 0x5A, 100);
    EXPECT_EQ(placed[99], 0x5A);
    const std::uint8_t *const at_end = region.load(data, Edge::end);
    ASSERT_TRUE(std::equal(data.begin(), data.end(), at_end));
    const std::uint8_t *const at_start = region.load(data, Edge::start);
    ASSERT_TRUE(std::equal(data.begin(), data.end(), at_start));

    struct Case {
        const char *what;
        void (*touch)(const std::uint8_t *at, std::size_t len);
        Edge edge;
        bool loaded;
    };
    const Case cases[] = {
        {"write into a loaded input",
         [](const std::uint8_t *at, std::size_t) { *const_cast<volatile std::uint8_t *>(at) = 1; },
         Edge::end, true},
        {"write into a loaded input at the start",
         [](const std::uint8_t *at, std::size_t len) {
             *const_cast<volatile std::uint8_t *>(at + len - 1) = 1;
         },
         Edge::start, true},
        {"read past a loaded input",
         [](const std::uint8_t *at, std::size_t len) { (void)*static_cast<const volatile std::uint8_t *>(at + len); },
         Edge::end, true},
        {"read before a loaded input",
         [](const std::uint8_t *at, std::size_t) { (void)*static_cast<const volatile std::uint8_t *>(at - 1); },
         Edge::start, true},
        {"write past a placed buffer",
         [](const std::uint8_t *at, std::size_t len) {
             *const_cast<volatile std::uint8_t *>(at + len) = 1;
         },
         Edge::end, false},
        {"write before a placed buffer",
         [](const std::uint8_t *at, std::size_t) { *const_cast<volatile std::uint8_t *>(at - 1) = 1; },
         Edge::start, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint8_t *const at =
            c.loaded ? region.load(data, c.edge) : region.place(data.size(), c.edge);
        EXPECT_DEATH(c.touch(at, data.size()), "");
        if (c.loaded) EXPECT_TRUE(std::equal(data.begin(), data.end(), at));
    }
    // And a placed buffer is writable again after loads.
    std::uint8_t *const again = region.place(data.size(), Edge::end);
    std::memset(again, 0x77, data.size());
    EXPECT_EQ(again[data.size() - 1], 0x77);
}
#endif

}  // namespace
