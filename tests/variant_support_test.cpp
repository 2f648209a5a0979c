// The reading of the CPU (codec/cpu.h, one reader for both halves) and each
// half's rule for its variants, against the compiler's. The reader runs
// cpuid and xgetbv itself, before anything else runs; a fault in it would
// not change a single output, only which variant runs, and every other test
// would then pass with fewer variants than the CPU has. Here GCC's and
// clang's __builtin_cpu_supports (which also asks the OS which vector
// registers it saves) and __builtin_cpu_is are the judges.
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
    // Not chosen on AMD's CPUs, where it runs slower (see the README).
    const bool amd = __builtin_cpu_is("amd");
    EXPECT_EQ(vrk::encoder::selected_variant(), avx512_vbmi && __builtin_cpu_supports("bmi") && !amd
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
