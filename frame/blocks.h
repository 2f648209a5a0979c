// One block in, one block out: the work that the threads of the encoder and
// the decoder share out. Both functions touch only the buffers they are
// given, so any number may run at once on distinct buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/parse.h"
#include "vrk-tebu.h"

namespace vrk::frame::detail {

// Room pack_block needs for a block of n bytes of content.
inline constexpr std::size_t packed_capacity(std::size_t n) {
    return BLOCK_HEADER + static_cast<std::size_t>(VRK_COMPRESS_BOUND(n)) + BLOCK_CHECKSUM;
}

// How pack_block treats the block checksum field.
enum class checksum_field { none, fill, leave };

// Writes the whole record of a block (header, payload, checksum field) of
// content[0, n), 1 <= n <= MAX_BLOCK_SIZE, into out, which has
// packed_capacity(n) bytes; returns the record's size. A block the codec
// does not shrink is stored raw. With checksum_field::leave the record ends
// with the 4 bytes of the field for the caller to fill.
std::size_t pack_block(const std::uint8_t *content, std::uint32_t n, std::uint8_t *out, checksum_field checksum);

// The error for a block whose content does not match its checksum.
[[noreturn]] void throw_checksum_mismatch(const frame_state &f, const block_header &b);

// Checks and decodes the payload of block b (its checksum follows it at
// payload + payload_size when the frame has block checksums) into out, which
// has b.content_size bytes. Returns where the content is: out, or the
// payload itself for a raw block. Throws frame::error for a codec failure or
// a checksum mismatch (checked only when verify is set; a caller may rather
// check the checksum itself, later).
const std::uint8_t *unpack_block(const frame_state &f, const block_header &b, const std::uint8_t *payload,
                                 std::uint8_t *out, bool verify);

}  // namespace vrk::frame::detail
