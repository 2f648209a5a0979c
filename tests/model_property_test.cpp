// The library against the reference model on many inputs: the same stream
// byte for byte, the same result at every capacity near the threshold, and
// for damaged streams the same result, errno and output bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support.h"
#include "vrk-tebu.h"

namespace {

using support::Bytes;
using support::bound;

std::vector<support::Sample> all_samples() {
    std::vector<support::Sample> s = support::generated_samples();
    for (auto &c : support::corpus_samples(1u << 20)) s.push_back(std::move(c));
    return s;
}

TEST(ModelProperty, SameStreamAtEveryCapacityNearTheThreshold) {
    for (const support::Sample &sample : all_samples()) {
        SCOPED_TRACE(sample.name);
        const Bytes &in = sample.data;
        const model::Outcome expected = model::compress(in, bound(in.size()));
        ASSERT_GT(expected.result, 0u);
        const model::Outcome got = support::run_compress(in, bound(in.size()));
        ASSERT_EQ(got.result, expected.result);
        ASSERT_TRUE(got.dst == expected.dst) << "stream differs from the model";
        ASSERT_LE(got.result, in.size() + (in.size() + 31) / 32);

        const std::uint32_t size = expected.result;
        for (std::uint32_t cap = size > 2 ? size - 2 : 0; cap <= size + 4; cap++) {
            const model::Outcome m = model::compress(in, cap);
            const model::Outcome l = support::run_compress(in, cap);
            ASSERT_EQ(l.result, m.result) << "capacity " << cap;
            ASSERT_TRUE(l.dst == m.dst) << "bytes written differ at capacity " << cap;
        }
        // A capacity of size + 4 always suffices.
        ASSERT_EQ(support::run_compress(in, size + 4).result, size);

        const Bytes stream(got.dst.begin(), got.dst.begin() + size);
        const auto n = static_cast<std::uint32_t>(in.size());
        const model::Outcome back = support::run_decompress(stream, n);
        ASSERT_EQ(back.result, n);
        ASSERT_EQ(back.error, 0);
        ASSERT_TRUE(back.dst == in) << "round trip differs";
        const model::Outcome short_by_one = support::run_decompress(stream, n - 1);
        ASSERT_EQ(short_by_one.result, 0u);
        ASSERT_EQ(short_by_one.error, E2BIG);
        ASSERT_TRUE(short_by_one == model::decompress(stream, n - 1));
    }
}

// A repeat of every length up to past the longest reference (and at the
// lengths around two of them), planted in random bytes within the first
// window and past it, at a near and a far distance, and either broken by
// one differing byte or running to the end of the input: the first
// difference of the match, or the length limit, falls at every offset of
// each step of the match comparison. Compared with the model at room to
// spare and where the room tests fail.
TEST(ModelProperty, RepeatsOfEveryLengthMatchLikeTheModel) {
    std::vector<std::size_t> lengths;
    for (std::size_t length = 3; length <= 300; length++) lengths.push_back(length);
    for (std::size_t length = 2 * 264 - 8; length <= 2 * 264 + 8; length++) lengths.push_back(length);
    struct Plant {
        std::size_t at;
        bool far;
        bool to_the_end;
    };
    const Plant plants[] = {{3000, false, false}, {3000, true, false}, {3000, false, true},
                            {12000, false, false}, {12000, true, false}, {12000, false, true},
                            {12000, true, true}};
    for (std::size_t li = 0; li < lengths.size(); li++) {
        const std::size_t length = lengths[li];
        for (std::size_t pi = 0; pi < std::size(plants); pi++) {
            // Under a sweep step, each length takes the plant of its turn
            // and every k-th of the others.
            if (!support::in_sweep(pi, li) && pi != li % std::size(plants)) continue;
            const Plant &p = plants[pi];
            const std::size_t distance = p.far ? (p.at < 8000 ? p.at - 100 : 8000) : (length < 40 ? 40 : length);
            Bytes in = support::random_bytes(p.at + length + 600, static_cast<std::uint32_t>(length * 7 + p.at));
            for (std::size_t i = 0; i < length; i++) in[p.at + i] = in[p.at - distance + i];
            in[p.at + length] = static_cast<std::uint8_t>(in[p.at - distance + length] ^ 1);
            if (p.to_the_end) in.resize(p.at + length);
            SCOPED_TRACE("length " + std::to_string(length) + " at " + std::to_string(p.at) + " from " +
                         std::to_string(distance) + " back" + (p.to_the_end ? ", to the end" : ""));
            const model::Outcome want = model::compress(in, bound(in.size()));
            ASSERT_GT(want.result, 0u);
            ASSERT_EQ(support::run_compress(in, bound(in.size())), want);
            for (const std::uint32_t cap : {want.result / 2, want.result - 1, want.result + 3}) {
                ASSERT_EQ(support::run_compress(in, cap), model::compress(in, cap)) << "capacity " << cap;
            }
        }
    }
}

struct Rng {
    std::uint64_t s;
    std::uint32_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<std::uint32_t>(s);
    }
    std::uint32_t below(std::uint32_t n) { return n ? next() % n : 0; }
};

void expect_same_decode(const Bytes &stream, std::uint32_t cap) {
    const model::Outcome m = model::decompress(stream, cap);
    const model::Outcome l = support::run_decompress(stream, cap);
    ASSERT_EQ(l.result, m.result) << "capacity " << cap << ", stream of " << stream.size();
    ASSERT_EQ(l.error, m.error) << "capacity " << cap << ", stream of " << stream.size();
    ASSERT_TRUE(l.dst == m.dst) << "output differs, capacity " << cap;
}

// Streams of the encoder, cut at every length (sampled for long ones) and
// with bytes changed, decoded into capacities around the true size.
TEST(ModelProperty, DamagedStreamsDecodeLikeTheModel) {
    Rng rng{0x9E3779B97F4A7C15ull};
    const std::vector<support::Sample> samples = support::generated_samples();
    for (std::size_t i = 0; i < samples.size(); i += 7) {
        const Bytes &in = samples[i].data;
        SCOPED_TRACE(samples[i].name);
        const model::Outcome enc = model::compress(in, bound(in.size()));
        const Bytes stream(enc.dst.begin(), enc.dst.begin() + enc.result);
        const auto n = static_cast<std::uint32_t>(in.size());
        const std::size_t step = std::max<std::size_t>(1, stream.size() / 64);
        for (std::size_t cut = 0; cut <= stream.size(); cut += step) {
            const Bytes truncated(stream.begin(), stream.begin() + static_cast<long>(cut));
            expect_same_decode(truncated, n);
            expect_same_decode(truncated, rng.below(n + 8));
        }
        for (int round = 0; round < 24; round++) {
            Bytes corrupted = stream;
            const std::uint32_t flips = 1 + rng.below(3);
            for (std::uint32_t f = 0; f < flips; f++)
                corrupted[rng.below(static_cast<std::uint32_t>(corrupted.size()))] ^=
                    static_cast<std::uint8_t>(1 + rng.below(255));
            expect_same_decode(corrupted, n);
            expect_same_decode(corrupted, rng.below(2 * n + 16));
        }
    }
}

TEST(ModelProperty, RandomBytesDecodeLikeTheModel) {
    Rng rng{12345};
    for (int round = 0; round < 4000; round++) {
        const Bytes garbage = support::random_bytes(1 + rng.below(64), static_cast<std::uint32_t>(round),
                                                    round % 2 ? 256 : 40);
        expect_same_decode(garbage, rng.below(600));
    }
}

}  // namespace
