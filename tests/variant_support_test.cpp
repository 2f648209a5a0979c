// Each half's own reading of the CPU against the compiler's. Both halves
// read cpuid and xgetbv themselves, before anything else runs; a fault in
// that reading would not change a single output, only which variant runs,
// and every other test would then pass with fewer variants than the CPU
// has. Here GCC's and clang's __builtin_cpu_supports (which also asks the
// OS which vector registers it saves) is the judge.
#include <gtest/gtest.h>

#include "compress.h"
#include "decompress.h"

namespace {

#if defined(__x86_64__) && defined(__ELF__) && (defined(__GNUC__) || defined(__clang__))

TEST(Variants, EachHalfSeesTheFeaturesTheCompilerSees) {
    __builtin_cpu_init();
    const bool bmi = __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
    const bool avx2 = __builtin_cpu_supports("avx2") && bmi;
    const bool avx512_vbmi = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                             __builtin_cpu_supports("avx512vbmi");
    const bool avx512_vl = __builtin_cpu_supports("avx512vl");

    using vrk::decoder::variant;
    EXPECT_EQ(vrk::decoder::variant_supported(variant::avx2), avx2);
    EXPECT_EQ(vrk::decoder::variant_supported(variant::avx512_vbmi), avx2 && avx512_vbmi && avx512_vl);
    EXPECT_EQ(vrk::decoder::selected_variant(), avx2 && avx512_vbmi && avx512_vl ? variant::avx512_vbmi
                                                : avx2                           ? variant::avx2
                                                                                 : variant::portable);
    EXPECT_TRUE(vrk::decoder::variant_supported(variant::portable));

    EXPECT_EQ(vrk::encoder::variant_supported(vrk::encoder::variant::avx512),
              avx512_vbmi && __builtin_cpu_supports("bmi"));
    EXPECT_EQ(vrk::encoder::selected_variant(), avx512_vbmi && __builtin_cpu_supports("bmi")
                                                    ? vrk::encoder::variant::avx512
                                                    : vrk::encoder::variant::portable);
    EXPECT_TRUE(vrk::encoder::variant_supported(vrk::encoder::variant::portable));
}

#else

TEST(Variants, OnlyThePortableOnesOutsideX8664Elf) {
    EXPECT_TRUE(vrk::decoder::variant_supported(vrk::decoder::variant::portable));
    EXPECT_FALSE(vrk::decoder::variant_supported(vrk::decoder::variant::avx2));
    EXPECT_FALSE(vrk::decoder::variant_supported(vrk::decoder::variant::avx512_vbmi));
    EXPECT_FALSE(vrk::encoder::variant_supported(vrk::encoder::variant::avx512));
}

#endif

}  // namespace
