// VRK_COMPRESS_BOUND, the public sizing macro: a constant expression of type
// uint64_t, n + ceil(n / 32) + 3 without wrapping for every 32-bit n, and a
// capacity that some inputs need in full.
#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>

#include "support.h"
#include "vrk-tebu.h"

namespace {

static_assert(std::is_same_v<decltype(VRK_COMPRESS_BOUND(std::uint32_t{1})), std::uint64_t>);
// Callers size fixed buffers with it.
constexpr unsigned char fixed_dst[VRK_COMPRESS_BOUND(64)] = {};
static_assert(sizeof fixed_dst == 69);

TEST(CompressBound, ValuesUpToTheLargestSourceLength) {
    struct Case {
        std::uint32_t n;
        std::uint64_t bound;
    };
    constexpr Case cases[] = {
        {0, 3},
        {1, 5},
        {31, 35},
        {32, 36},
        {33, 38},
        {4164816768u, 0xFFFFFFFFu},  // the largest n whose bound fits in 32 bits
        {4164816769u, 0x100000001u},
        {0xFFFFFFFFu, 4429185026u},
    };
    for (const Case &c : cases) EXPECT_EQ(VRK_COMPRESS_BOUND(c.n), c.bound) << "n = " << c.n;
}

TEST(CompressBound, IsNeededInFull) {
    // Five equal bytes give the 5-byte stream 01 C6 C6 20 00, yet the call
    // needs all VRK_COMPRESS_BOUND(5) = 9 bytes of room.
    const support::Bytes five = support::repeat(0xC6, 5);
    constexpr auto bound = static_cast<std::uint32_t>(VRK_COMPRESS_BOUND(5));
    EXPECT_EQ(support::run_compress(five, bound).result, 5u);
    EXPECT_EQ(support::run_compress(five, bound - 1).result, 0u);
}

}  // namespace
