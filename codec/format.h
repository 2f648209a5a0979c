// Limits of the stream format, the only thing the encoder and the decoder
// share.
//
// A stream is a bare sequence of items, each led by a control byte:
//   00-1F  literal run: control + 1 raw bytes follow (1 to 32 bytes)
//   20-DF  short back-reference: length code = control >> 5 (1 to 6),
//          then the low byte of the stored distance
//   E0-FF  long back-reference: length extension byte (code = 7 + ext),
//          then the low byte of the stored distance
// The low 5 bits of a back-reference's control byte are bits 12-8 of the
// stored distance. Length = code + 2, distance = stored distance + 1; a copy
// reads bytes it has itself just written when the distance is below the
// length. There is no header, end marker or checksum.
#ifndef VRK_TEBU_CODEC_FORMAT_H
#define VRK_TEBU_CODEC_FORMAT_H

#include <cstdint>

namespace vrk::format {

inline constexpr std::uint32_t MAX_LITERAL_RUN = 32;
inline constexpr std::uint32_t MIN_MATCH = 3;
inline constexpr std::uint32_t MAX_MATCH = 264;
inline constexpr std::uint32_t MAX_DISTANCE = 8192;

// Control bytes below this value open a literal run.
inline constexpr std::uint32_t FIRST_REFERENCE_CONTROL = MAX_LITERAL_RUN;
// Length field (control >> 5) that announces a length extension byte.
inline constexpr std::uint32_t LONG_LENGTH_FIELD = 7;
// Lengths up to this one use the short form.
inline constexpr std::uint32_t MAX_SHORT_MATCH = LONG_LENGTH_FIELD - 1 + 2;

}  // namespace vrk::format

#endif  // VRK_TEBU_CODEC_FORMAT_H
