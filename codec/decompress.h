// Internals of the decoder that its tests and the A/B benchmark reach through
// the object library. Not part of the public interface: the shared library
// exports only vrk_decompress, which runs the fastest variant the CPU (and
// the operating system, for the vector registers it saves) supports.
#ifndef VRK_TEBU_CODEC_DECOMPRESS_H
#define VRK_TEBU_CODEC_DECOMPRESS_H

#include <cstddef>
#include <cstdint>

namespace vrk::decoder {

// Every variant decodes every stream to the same result, errno and bytes of
// dst; they differ only in how many items they decode at once.
enum class variant : unsigned {
    portable,     // one item at a time, any CPU
    avx2,         // groups of items found in 32-byte windows (x86-64, AVX2, BMI2)
    avx512_vbmi,  // groups of items found in 64-byte windows (x86-64, AVX-512 VBMI)
};
inline constexpr unsigned VARIANT_COUNT = 3;

const char *variant_name(variant v);

// Whether this build holds the variant and this CPU and OS can run it.
bool variant_supported(variant v);

// The variant vrk_decompress runs here.
variant selected_variant();

// vrk_decompress through one variant, which must be supported.
std::uint32_t decompress_with(variant v, const std::uint8_t *src, std::size_t src_len,
                              std::uint8_t *dst, std::size_t dst_len);

// The variants' entries, each in a file of its own, in the form of
// vrk_decompress: decompress_portable.cpp, and x86/decompress_avx2.cpp and
// x86/decompress_avx512_vbmi.cpp where the build holds them (call them only
// where variant_supported says so).
std::uint32_t decompress_portable(const void *src, std::uint32_t src_len, void *dst, std::uint32_t dst_len);
std::uint32_t decompress_avx2(const void *src, std::uint32_t src_len, void *dst, std::uint32_t dst_len);
std::uint32_t decompress_avx512_vbmi(const void *src, std::uint32_t src_len, void *dst, std::uint32_t dst_len);

// The AVX2 variant with its group loop tried on every stream: decompress_avx2
// hands streams that are nearly all literal runs to the portable decoder,
// and the tests reach the group loop with those through this one (where
// the build holds x86/decompress_avx2.cpp and the CPU runs it).
std::uint32_t decompress_avx2_groups(const void *src, std::uint32_t src_len, void *dst, std::uint32_t dst_len);

}  // namespace vrk::decoder

#endif  // VRK_TEBU_CODEC_DECOMPRESS_H
