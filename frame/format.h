// The layout of a frame, byte for byte, and the little-endian helpers every
// part of the library reads and writes it with (docs/frame-format.md is the
// normative text; this header must agree with it).
//
//   header   magic[4] version flags block_size_code reserved
//            [content_size u64]  header_checksum u32
//   block    word u32 (bit 31 raw, bits 0-30 payload size)
//            content_size u32  payload  [block_checksum u32]
//   end      u32 0  [content_checksum u64]
//
// Nothing here depends on contexts or threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <xxhash.h>
#if defined(VRK_TEBU_XXH_DISPATCH)
// Debian's x86-64 libxxhash picks the widest vector unit at run time
// behind these names (AVX2 hashes half again as fast as its SSE2 default);
// the header maps XXH3_64bits and XXH3_64bits_update onto them.
#include <xxh_x86dispatch.h>
#endif

#include "vrk-tebu-frame.h"
#include "vrk-tebu.h"

namespace vrk::frame::detail {

constexpr std::uint8_t MAGIC[4] = {0x8F, 0x76, 0x72, 0x6B};
inline constexpr std::uint8_t VERSION = VRKF_FORMAT_VERSION;
inline constexpr std::uint32_t MIN_BLOCK_SIZE = VRKF_MIN_BLOCK_SIZE;
inline constexpr std::uint32_t MAX_BLOCK_SIZE = VRKF_MAX_BLOCK_SIZE;

inline constexpr std::uint8_t FLAG_BLOCK_CHECKSUMS = 1u << 0;
inline constexpr std::uint8_t FLAG_CONTENT_CHECKSUM = 1u << 1;
inline constexpr std::uint8_t FLAG_CONTENT_SIZE = 1u << 2;
inline constexpr std::uint8_t FLAGS_KNOWN = FLAG_BLOCK_CHECKSUMS | FLAG_CONTENT_CHECKSUM | FLAG_CONTENT_SIZE;

inline constexpr unsigned MIN_BLOCK_CODE = 12;
inline constexpr unsigned MAX_BLOCK_CODE = 22;
static_assert(MIN_BLOCK_SIZE == 1u << MIN_BLOCK_CODE && MAX_BLOCK_SIZE == 1u << MAX_BLOCK_CODE);

// Offsets within the header.
inline constexpr std::size_t AT_VERSION = 4;
inline constexpr std::size_t AT_FLAGS = 5;
inline constexpr std::size_t AT_BLOCK_CODE = 6;
inline constexpr std::size_t AT_RESERVED = 7;
inline constexpr std::size_t AT_CONTENT_SIZE = 8;
inline constexpr std::size_t MAX_HEADER = VRKF_MAX_HEADER_SIZE;

inline constexpr std::size_t BLOCK_HEADER = 8;  // word and content size
inline constexpr std::uint32_t RAW_BIT = std::uint32_t{1} << 31;
inline constexpr std::uint32_t PAYLOAD_MASK = RAW_BIT - 1;
inline constexpr std::size_t BLOCK_CHECKSUM = 4;
inline constexpr std::size_t END_MARK = 4;
inline constexpr std::size_t CONTENT_CHECKSUM = 8;

inline std::uint32_t load32(const std::uint8_t *p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
inline std::uint64_t load64(const std::uint8_t *p) { return load32(p) | std::uint64_t{load32(p + 4)} << 32; }
inline void store32(std::uint8_t *p, std::uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void store64(std::uint8_t *p, std::uint64_t v) {
    store32(p, static_cast<std::uint32_t>(v));
    store32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// The 32-bit checksums are the low half of XXH3_64bits.
inline std::uint32_t checksum32(const void *p, std::size_t n) {
    return static_cast<std::uint32_t>(XXH3_64bits(p, n));
}

// The fields of a frame header, as read or as to be written.
struct header {
    std::uint8_t flags = 0;
    unsigned block_code = 16;
    std::uint64_t content_size = 0;  // meaningful with FLAG_CONTENT_SIZE

    std::uint32_t block_size() const { return std::uint32_t{1} << block_code; }
    bool block_checksums() const { return flags & FLAG_BLOCK_CHECKSUMS; }
    bool content_checksum() const { return flags & FLAG_CONTENT_CHECKSUM; }
    bool has_content_size() const { return flags & FLAG_CONTENT_SIZE; }
    std::size_t size() const { return AT_CONTENT_SIZE + (has_content_size() ? 8 : 0) + 4; }
};

// Writes the header into out (MAX_HEADER bytes of room); returns its size.
inline std::size_t write_header(std::uint8_t *out, const header &h) {
    std::memcpy(out, MAGIC, 4);
    out[AT_VERSION] = VERSION;
    out[AT_FLAGS] = h.flags;
    out[AT_BLOCK_CODE] = static_cast<std::uint8_t>(h.block_code);
    out[AT_RESERVED] = 0;
    std::size_t n = AT_CONTENT_SIZE;
    if (h.has_content_size()) {
        store64(out + n, h.content_size);
        n += 8;
    }
    store32(out + n, checksum32(out, n));
    return n + 4;
}

// Room pack_block needs for a block of n bytes of content.
inline constexpr std::size_t packed_capacity(std::size_t n) {
    return BLOCK_HEADER + static_cast<std::size_t>(VRK_COMPRESS_BOUND(n)) + BLOCK_CHECKSUM;
}

}  // namespace vrk::frame::detail
