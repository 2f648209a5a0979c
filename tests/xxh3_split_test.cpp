// The split XXH3 of frame/xxh3_split.h against libxxhash's XXH3_64bits,
// bit for bit: every length up to a few KiB (both sides of 240 bytes, of
// every KiB multiple, of a final piece shorter than a stripe), pieces cut at
// random with and without KiB sums, blocks of a frame's sizes, each vector
// form of the sums against the portable one.
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <xxhash.h>

#include "frame/xxh3_split.h"

namespace {

using vrk::frame::detail::checksum_block;
using vrk::frame::detail::HASH_KIB;
using vrk::frame::detail::kib_sums;
using vrk::frame::detail::kibs_of;
using vrk::frame::detail::sum_form;
using vrk::frame::detail::sum_kibs;
using vrk::frame::detail::sum_kibs_as;
using vrk::frame::detail::xxh3_chain;
using vrk::frame::detail::xxh3_with_sums;

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(n);
    for (auto &b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

std::vector<kib_sums> sums_of(const std::uint8_t *p, std::size_t n) {
    std::vector<kib_sums> s(kibs_of(n) + 1);  // +1: never a zero-sized vector's null data
    sum_kibs(p, n, s.data());
    return s;
}

TEST(Xxh3Split, EveryLengthWholeAndWithSums) {
    const auto data = random_bytes(5200, 1);
    for (std::size_t n = 0; n <= data.size(); n++) {
        const std::uint64_t want = XXH3_64bits(data.data(), n);
        xxh3_chain plain;
        plain.update(data.data(), n);
        ASSERT_EQ(plain.digest(), want) << "length " << n;
        ASSERT_EQ(xxh3_with_sums(data.data(), n, sums_of(data.data(), n).data()), want) << "length " << n;
    }
}

// Pieces of every KiB-aligned kind a frame makes (blocks with sums) and
// of no alignment at all (the chain then sums across pieces itself).
TEST(Xxh3Split, PiecesCutAtRandom) {
    std::mt19937 rng(7);
    const auto data = random_bytes(std::size_t{3} << 20, 2);
    const std::size_t lengths[] = {241, 1023, 1024, 1025, 1024 + 63, 1024 + 64, 1024 + 65, 2048, 4096, 65536,
                                   65536 + 1, 65536 + 200, 1000000, data.size()};
    for (const std::size_t n : lengths) {
        for (int trial = 0; trial < 8; trial++) {
            xxh3_chain c;
            std::size_t pos = 0;
            while (pos < n) {
                std::size_t take;
                if (trial % 2 == 0) {
                    take = static_cast<std::size_t>(rng() % 5000) + 1;  // any size
                } else {
                    take = (static_cast<std::size_t>(rng() % 70) + 1) * HASH_KIB;  // whole KiBs
                }
                if (take > n - pos) take = n - pos;
                const bool with_sums = rng() % 2 == 0;
                c.update(data.data() + pos, take, with_sums ? sums_of(data.data() + pos, take).data() : nullptr);
                pos += take;
            }
            ASSERT_EQ(c.digest(), XXH3_64bits(data.data(), n)) << "length " << n << ", trial " << trial;
        }
    }
}

// As the frame's workers and chain use it: blocks of one size, the last
// one short (or as long as the rest), each with its sums made apart.
TEST(Xxh3Split, FrameBlocks) {
    const auto data = random_bytes((std::size_t{5} << 20) + 4096, 3);
    for (const std::size_t block : {std::size_t{4096}, std::size_t{65536}, std::size_t{1} << 22}) {
        for (const std::size_t n : {block * 3, block * 3 + 1, block * 3 + 30, block * 3 + 1000, block + 241}) {
            if (n > data.size()) continue;
            xxh3_chain c;
            for (std::size_t pos = 0; pos < n; pos += block) {
                const std::size_t take = n - pos < block ? n - pos : block;
                const auto s = sums_of(data.data() + pos, take);
                ASSERT_EQ(xxh3_with_sums(data.data() + pos, take, s.data()), XXH3_64bits(data.data() + pos, take));
                c.update(data.data() + pos, take, s.data());
            }
            ASSERT_EQ(c.digest(), XXH3_64bits(data.data(), n)) << "block " << block << ", length " << n;
        }
    }
}

// A block's own checksum and the content checksum it goes into, as the
// one-thread paths make them: each alone and both from one pass, the
// content before the blocks KiB-aligned or not.
TEST(Xxh3Split, ChecksumBlockMakesEitherOrBoth) {
    const auto data = random_bytes(3 * 65536 + 5000, 6);
    const std::size_t blocks[] = {100, 240, 241, 1024, 4096, 65536 + 7};
    for (const std::size_t lead : {std::size_t{0}, std::size_t{4096}, std::size_t{333}}) {
        for (const bool block : {false, true}) {
            for (const bool content : {false, true}) {
                xxh3_chain chain;
                chain.update(data.data(), lead);
                std::size_t pos = lead;
                for (const std::size_t n : blocks) {
                    const std::uint32_t got = checksum_block(data.data() + pos, n, block, content ? &chain : nullptr);
                    const auto want = block ? static_cast<std::uint32_t>(XXH3_64bits(data.data() + pos, n)) : 0u;
                    ASSERT_EQ(got, want) << "lead " << lead << ", block of " << n << ", content " << content;
                    pos += n;
                }
                const std::uint64_t want_content = XXH3_64bits(data.data(), content ? pos : lead);
                EXPECT_EQ(chain.digest(), want_content) << "lead " << lead << ", block " << block;
            }
        }
    }
}

TEST(Xxh3Split, ResetStartsAgain) {
    const auto data = random_bytes(10000, 4);
    xxh3_chain c;
    c.update(data.data(), 7000);
    c.reset();
    c.update(data.data() + 100, 3000);
    EXPECT_EQ(c.digest(), XXH3_64bits(data.data() + 100, 3000));
}

// Content whose lanes wrap: all 0xFF bytes make the largest products.
TEST(Xxh3Split, FormsAgreeWithPortable) {
    auto data = random_bytes(64 * HASH_KIB, 5);
    for (std::size_t i = 0; i < 8 * HASH_KIB; i++) data[i] = 0xFF;
    std::vector<kib_sums> want(kibs_of(data.size())), got(kibs_of(data.size()));
    ASSERT_TRUE(sum_kibs_as(sum_form::portable, data.data(), data.size(), want.data()));
    for (const sum_form f : {sum_form::sse2, sum_form::avx2}) {
        if (!sum_kibs_as(f, data.data(), data.size(), got.data())) continue;
        for (std::size_t k = 0; k < want.size(); k++)
            for (int i = 0; i < 8; i++)
                ASSERT_EQ(got[k].lane[i], want[k].lane[i]) << "form " << static_cast<int>(f) << ", KiB " << k;
        xxh3_chain c;
        c.update(data.data(), data.size(), got.data());
        EXPECT_EQ(c.digest(), XXH3_64bits(data.data(), data.size()));
    }
}

}  // namespace
