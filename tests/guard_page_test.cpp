// Both halves with their buffers against inaccessible pages: inputs end
// exactly at a guard page (and, in a second pass, start exactly after one)
// and are read-only, outputs likewise end at or start after a guard. Any
// read or write outside src[0, src_len) or dst[0, dst_len) faults here in a
// plain Release build, so these tests speak for the code that ships, not
// only for sanitizer builds. Every call must also match the reference model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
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

}  // namespace
