// vrk_compress: which of the encoder's variants runs on this CPU, the one
// rule for it (choose_variant), and the export bound to that variant once
// per process (dispatch.h). The variants live in files of their own:
// compress_portable.cpp, x86/compress_avx512.cpp.
#include <cstddef>
#include <cstdint>

#include "compress.h"
#include "dispatch.h"
#include "vrk-tebu.h"

namespace vrk::encoder {
namespace {

#if VRK_X86_VARIANTS

// The variant a CPU with these features runs: the one rule that both the
// resolver and the tests go by.
VRK_EARLY_CODE __attribute__((always_inline)) inline bool avx512_runs(const cpu::features &f) {
    return f.avx512f && f.avx512bw && f.avx512vbmi && f.bmi1;
}

// The AVX-512 variant is not chosen on AMD's CPUs, where it was measured
// slower than the portable one (Zen 4, EPYC: 0.78x on fireworks.jpeg,
// 0.74x on paper-100k.pdf as whole files; see the README), though it runs
// there and the tests run it.
VRK_EARLY_CODE __attribute__((always_inline)) inline variant choose_variant(const cpu::features &f) {
    return avx512_runs(f) && !f.amd ? variant::avx512 : variant::portable;
}

#endif

VRK_EARLY_CODE __attribute__((always_inline)) inline dispatch::codec_fn *entry(const variant v) {
#if VRK_X86_VARIANTS
    if (v == variant::avx512) return compress_avx512;
#endif
    (void)v;
    return compress_portable;
}

// What VRK_BIND_EXPORT binds vrk_compress to.
VRK_EARLY_CODE __attribute__((always_inline)) inline dispatch::codec_fn *choose() {
#if defined(VRK_TEBU_PIN_ENCODER)
    // Test builds only (tests/windows): the DLL that runs one variant.
    return entry(variant::VRK_TEBU_PIN_ENCODER);
#elif VRK_X86_VARIANTS
    return entry(choose_variant(cpu::read_features()));
#else
    return compress_portable;
#endif
}

}  // namespace

const char *variant_name(const variant v) {
    return v == variant::avx512 ? "avx512" : "portable";
}

bool variant_supported(const variant v) {
#if VRK_X86_VARIANTS
    if (v == variant::avx512) return avx512_runs(cpu::read_features());
#endif
    return v == variant::portable;
}

variant selected_variant() {
#if VRK_X86_VARIANTS
    return choose_variant(cpu::read_features());
#else
    return variant::portable;
#endif
}

std::uint32_t compress_with(const variant v, const std::uint8_t *const src, const std::size_t src_len,
                            std::uint8_t *const dst, const std::size_t dst_len) {
    return entry(v)(src, static_cast<std::uint32_t>(src_len), dst, static_cast<std::uint32_t>(dst_len));
}

}  // namespace vrk::encoder

VRK_BIND_EXPORT(vrk_compress, vrk::encoder::choose)
