// Internals of the encoder that its tests look at. Not part of the public
// interface: the shared library exports only vrk_compress.
#ifndef VRK_TEBU_CODEC_COMPRESS_H
#define VRK_TEBU_CODEC_COMPRESS_H

#include <cstdint>

namespace vrk::encoder {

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
