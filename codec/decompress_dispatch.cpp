// vrk_decompress: which of the decoder's variants runs on this CPU, the one
// rule for it (choose_variant), and the export bound to that variant once
// per process (dispatch.h). The variants live in files of their own:
// decompress_portable.cpp, x86/decompress_avx2.cpp,
// x86/decompress_avx512_vbmi.cpp.
#include <cstddef>
#include <cstdint>

#include "decompress.h"
#include "dispatch.h"
#include "vrk-tebu.h"

namespace vrk::decoder {
namespace {

#if VRK_X86_VARIANTS

VRK_EARLY_CODE __attribute__((always_inline)) inline bool avx2_runs(const cpu::features &f) {
    return f.avx2 && f.bmi1 && f.bmi2;
}

VRK_EARLY_CODE __attribute__((always_inline)) inline bool avx512_vbmi_runs(const cpu::features &f) {
    return avx2_runs(f) && f.avx512f && f.avx512bw && f.avx512vl && f.avx512vbmi;
}

// The fastest variant a CPU with these features runs: the one rule that
// both the resolver and the tests go by.
VRK_EARLY_CODE __attribute__((always_inline)) inline variant choose_variant(const cpu::features &f) {
    return avx512_vbmi_runs(f) ? variant::avx512_vbmi : avx2_runs(f) ? variant::avx2 : variant::portable;
}

#endif

VRK_EARLY_CODE __attribute__((always_inline)) inline dispatch::codec_fn *entry(const variant v) {
#if VRK_X86_VARIANTS
    if (v == variant::avx512_vbmi) return decompress_avx512_vbmi;
    if (v == variant::avx2) return decompress_avx2;
#endif
    (void)v;
    return decompress_portable;
}

// What VRK_BIND_EXPORT binds vrk_decompress to.
VRK_EARLY_CODE __attribute__((always_inline)) inline dispatch::codec_fn *choose() {
#if defined(VRK_TEBU_PIN_DECODER)
    // Test builds only (tests/windows): the DLL that runs one variant.
    return entry(variant::VRK_TEBU_PIN_DECODER);
#elif VRK_X86_VARIANTS
    return entry(choose_variant(cpu::read_features()));
#else
    return decompress_portable;
#endif
}

}  // namespace

const char *variant_name(const variant v) {
    switch (v) {
    case variant::avx2: return "avx2";
    case variant::avx512_vbmi: return "avx512-vbmi";
    case variant::portable: break;
    }
    return "portable";
}

bool variant_supported(const variant v) {
#if VRK_X86_VARIANTS
    const cpu::features f = cpu::read_features();
    if (v == variant::avx2) return avx2_runs(f);
    if (v == variant::avx512_vbmi) return avx512_vbmi_runs(f);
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

std::uint32_t decompress_with(const variant v, const std::uint8_t *const src, const std::size_t src_len,
                              std::uint8_t *const dst, const std::size_t dst_len) {
    return entry(v)(src, static_cast<std::uint32_t>(src_len), dst, static_cast<std::uint32_t>(dst_len));
}

}  // namespace vrk::decoder

VRK_BIND_EXPORT(vrk_decompress, vrk::decoder::choose)
