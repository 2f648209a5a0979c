// Internals of the encoder that its tests look at. Not part of the public
// interface: the shared library exports only vrk_compress.
#ifndef VRK_TEBU_CODEC_COMPRESS_H
#define VRK_TEBU_CODEC_COMPRESS_H

#include <cstddef>
#include <cstdint>

namespace vrk::encoder {

// Every variant writes the same stream for every input and capacity, and
// leaves the same bytes in dst when it fails; they differ only in how the
// positions of a literal stretch are looked up.
enum class variant : unsigned {
    portable,  // any CPU: long literal stretches in runs of eight positions (slots worked out together)
    avx512,    // 16 positions at once in long literal stretches (x86-64, AVX-512 F/BW/VBMI, BMI1)
};
inline constexpr unsigned VARIANT_COUNT = 2;

const char *variant_name(variant v);

// Whether this build holds the variant and this CPU and OS can run it.
bool variant_supported(variant v);

// The variant vrk_compress runs here.
variant selected_variant();

// vrk_compress through one variant, which must be supported; the lengths
// are those vrk_compress takes (below 2^32).
std::uint32_t compress_with(variant v, const std::uint8_t *src, std::size_t src_len, std::uint8_t *dst,
                            std::size_t dst_len);

// The variants' entries, each in a file of its own, in the form of
// vrk_compress: compress_portable.cpp, and x86/compress_avx512.cpp where the
// build holds it (call it only where variant_supported says so).
std::uint32_t compress_portable(const void *src, std::uint32_t src_len, void *dst, std::uint32_t dst_len);
std::uint32_t compress_avx512(const void *src, std::uint32_t src_len, void *dst, std::uint32_t dst_len);

// 13 index bits; each slot holds a 32-bit input position, 32 KiB in all.
inline constexpr std::uint32_t MATCH_TABLE_SLOTS = 8192;

// Slot of the three bytes held in the low 24 bits of `rolling` (most
// significant first); the bits above them do not change the result, so a
// value that bytes are shifted into can be passed as it is.
constexpr std::uint32_t slot_index(const std::uint32_t rolling) {
    return ((rolling >> 11) - 5u * rolling) & (MATCH_TABLE_SLOTS - 1);
}

}  // namespace vrk::encoder

#endif  // VRK_TEBU_CODEC_COMPRESS_H
