// The one reader of the CPU's features, for the encoder and the decoder
// alike: which instruction sets this x86-64 CPU has, whether the operating
// system saves the vector registers they use, and who made the CPU. Each
// half decides from these which of its variants runs (compress_dispatch.cpp,
// decompress_dispatch.cpp); nothing here knows of the variants.
//
// The reader runs where nothing else may have run yet: an ELF resolver runs
// while the dynamic linker is still relocating the library, before any
// constructor and before a sanitizer's runtime is set up. So it is inlined
// into its caller, calls nothing (cpuid and xgetbv themselves, not
// <cpuid.h>, whose functions are instrumented in sanitizer and fuzzer
// builds) and is never instrumented (VRK_EARLY_CODE, which the resolvers
// carry too).
#ifndef VRK_TEBU_CODEC_CPU_H
#define VRK_TEBU_CODEC_CPU_H

#if defined(__clang__)
#define VRK_EARLY_CODE __attribute__((disable_sanitizer_instrumentation))
#elif defined(__GNUC__)
#define VRK_EARLY_CODE __attribute__((no_sanitize("address", "undefined", "thread")))
#else
#define VRK_EARLY_CODE
#endif

// x86-64 with a compiler that takes a target per function, so that one
// build holds code for several CPUs.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VRK_CPU_X86_64 1
#else
#define VRK_CPU_X86_64 0
#endif

#if VRK_CPU_X86_64

namespace vrk::cpu {

// A vector extension counts only where the OS saves its registers: AVX2
// the YMM state, AVX-512 the opmask and ZMM state too.
struct features {
    bool amd;  // made by AMD, or by Hygon on AMD's cores
    bool bmi1;
    bool bmi2;
    bool avx2;
    bool avx512f;
    bool avx512bw;
    bool avx512vl;
    bool avx512vbmi;
};

struct cpuid_words {
    unsigned a, b, c, d;
};

VRK_EARLY_CODE __attribute__((always_inline)) inline cpuid_words cpuid(const unsigned leaf) {
    cpuid_words w;
    __asm__ volatile("cpuid" : "=a"(w.a), "=b"(w.b), "=c"(w.c), "=d"(w.d) : "a"(leaf), "c"(0u));
    return w;
}

VRK_EARLY_CODE __attribute__((always_inline)) inline features read_features() {
    features f{};
    const cpuid_words vendor = cpuid(0);
    // "AuthenticAMD" and "HygonGenuine", as ebx, edx, ecx hold them.
    f.amd = (vendor.b == 0x68747541u && vendor.d == 0x69746E65u && vendor.c == 0x444D4163u) ||
            (vendor.b == 0x6F677948u && vendor.d == 0x6E65476Eu && vendor.c == 0x656E6975u);
    if (vendor.a < 7) return f;
    const bool osxsave = (cpuid(1).c >> 27) & 1;
    if (!osxsave) return f;
    unsigned xcr0_low, xcr0_high;
    __asm__ volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0u));
    (void)xcr0_high;
    const bool ymm_saved = (xcr0_low & 0x06) == 0x06;
    const bool zmm_saved = (xcr0_low & 0xE6) == 0xE6;
    const cpuid_words leaf7 = cpuid(7);
    const unsigned b = leaf7.b, c = leaf7.c;
    f.bmi1 = (b >> 3) & 1;
    f.bmi2 = (b >> 8) & 1;
    f.avx2 = ymm_saved && ((b >> 5) & 1);
    f.avx512f = zmm_saved && ((b >> 16) & 1);
    f.avx512bw = zmm_saved && ((b >> 30) & 1);
    f.avx512vl = zmm_saved && ((b >> 31) & 1);
    f.avx512vbmi = zmm_saved && ((c >> 1) & 1);
    return f;
}

}  // namespace vrk::cpu

#endif  // VRK_CPU_X86_64

#endif  // VRK_TEBU_CODEC_CPU_H
