// Reading the fields of frames in input order, each checked as soon as it
// has been read, in the order docs/frame-format.md prescribes. The decoder
// and the lister both walk frames with these functions, so they reject the
// same damage with the same error at the same offset; only what they do
// with a block's payload differs (decode it or skip it).
#pragma once

#include <cstdint>
#include <optional>

#include "frame/format.h"
#include "frame/input.h"

namespace vrk::frame::detail {

// One frame being read.
struct frame_state {
    std::uint64_t index = 0;   // 0-based, in the input
    std::uint64_t offset = 0;  // of the magic
    header hdr;
    std::uint64_t blocks = 0;
    std::uint64_t content = 0;  // sum of the blocks read so far
    bool short_block = false;   // the last block read held less than the block size
};

// A block's header, checked against the frame's.
struct block_header {
    std::uint64_t index = 0;   // 0-based, in its frame
    std::uint64_t offset = 0;  // of the word
    bool raw = false;
    std::uint32_t payload_size = 0;
    std::uint32_t content_size = 0;

    std::uint64_t payload_offset() const { return offset + BLOCK_HEADER; }
};

// Starts frame `index` at the current offset: reads and checks its header.
// Returns false when the input ends cleanly before it (never for index 0).
bool read_frame_header(input &in, frame_state &f, std::uint64_t index);

// Reads the next block's header; nullopt at the end mark, whose content size
// check it also makes.
std::optional<block_header> read_block_header(input &in, frame_state &f);

// The error for a payload (and checksum) of which only `got` bytes arrived.
[[noreturn]] void throw_truncated_block(const frame_state &f, const block_header &b, std::uint64_t got);

// Reads the content checksum after the end mark, when the frame has one.
std::optional<std::uint64_t> read_content_checksum(input &in, const frame_state &f);

// The error a decoder reports for a block whose content does not match.
[[noreturn]] void throw_block_error(error::kind k, const frame_state &f, const block_header &b,
                                    std::uint64_t offset, const std::string &detail);

}  // namespace vrk::frame::detail
