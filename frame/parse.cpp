// The checks of frame and block headers (see parse.h). Each check names the
// field at fault by its offset; a field the input ends inside is reported
// as truncated at the field's first byte.
#include "frame/parse.h"

#include <cstring>
#include <string>

namespace vrk::frame::detail {

namespace {

// Every error of these checks leaves through here. The frame number comes from f, so f.index has
// to be set before the first check; block stays empty for errors that belong to the frame as a
// whole.
[[noreturn]] void fail(error::kind k, std::uint64_t offset, const frame_state &f, std::optional<std::uint64_t> block,
                       const std::string &detail) {
    throw error(k, offset, f.index, block, detail);
}

// Reads a field of n bytes at the current offset or throws `truncated`.
void read_field(input &in, const frame_state &f, std::optional<std::uint64_t> block, std::uint8_t *dst,
                std::size_t n, const char *what) {
    // Taken before the read, which moves the offset on, so that a truncation error points at the
    // field's first byte.
    const std::uint64_t at = in.offset();
    if (in.read(dst, n) != n) fail(error::kind::truncated, at, f, block, std::string("input ends inside ") + what);
}

}  // namespace

bool read_frame_header(input &in, frame_state &f, std::uint64_t index) {
    // Counts and the short-block mark must not carry over: a previous frame ending in a short
    // block would otherwise get this frame's first block rejected.
    f = frame_state{};
    f.index = index;
    f.offset = in.offset();
    std::uint8_t h[MAX_HEADER];
    // Not read_field(), because a short read here has several meanings: no bytes after an earlier
    // frame is the clean end of the input.
    const std::size_t got = in.read(h, 4);
    if (got == 0 && index > 0) return false;
    // Only the bytes that arrived are compared. Two bytes that match the magic's start go on to
    // the truncation error below, while two that differ are reported as a bad magic or trailing
    // garbage.
    if (std::memcmp(h, MAGIC, got) != 0 || (got == 0 && index == 0)) {
        if (index == 0 && got == 0) fail(error::kind::truncated, f.offset, f, {}, "input is empty, no frame");
        fail(index == 0 ? error::kind::not_a_frame : error::kind::trailing_garbage, f.offset, f, {},
             index == 0 ? "not a vrk-tebu frame (bad magic)" : "trailing garbage (no frame magic)");
    }
    if (got < 4) fail(error::kind::truncated, f.offset, f, {}, "input ends inside the magic number");

    // Fields are read singly, so a wrong version is reported as such even when the input ends
    // right after it. Each lands at its own position in h, which the checksum below runs over.
    read_field(in, f, {}, h + AT_VERSION, 1, "the frame header (version)");
    if (h[AT_VERSION] != VERSION)
        fail(error::kind::unknown_version, f.offset + AT_VERSION, f, {},
             "unknown frame version " + std::to_string(h[AT_VERSION]) + " (this decoder reads version 1)");
    read_field(in, f, {}, h + AT_FLAGS, 1, "the frame header (flags)");
    if (h[AT_FLAGS] & ~FLAGS_KNOWN)
        fail(error::kind::bad_header, f.offset + AT_FLAGS, f, {},
             "reserved flag bits set (flags " + std::to_string(h[AT_FLAGS]) + ")");
    f.hdr.flags = h[AT_FLAGS];
    read_field(in, f, {}, h + AT_BLOCK_CODE, 1, "the frame header (block size code)");
    if (h[AT_BLOCK_CODE] < MIN_BLOCK_CODE || h[AT_BLOCK_CODE] > MAX_BLOCK_CODE)
        fail(error::kind::bad_header, f.offset + AT_BLOCK_CODE, f, {},
             "block size code " + std::to_string(h[AT_BLOCK_CODE]) + " out of range (12 to 22)");
    f.hdr.block_code = h[AT_BLOCK_CODE];
    read_field(in, f, {}, h + AT_RESERVED, 1, "the frame header (reserved byte)");
    if (h[AT_RESERVED] != 0)
        fail(error::kind::bad_header, f.offset + AT_RESERVED, f, {},
             "reserved header byte is " + std::to_string(h[AT_RESERVED]) + ", not 0");
    // Counts the header bytes ahead of the checksum, so it is also where the checksum lies: 8
    // further on when a content size is present.
    std::size_t n = AT_CONTENT_SIZE;
    if (f.hdr.has_content_size()) {
        read_field(in, f, {}, h + n, 8, "the frame header (content size)");
        f.hdr.content_size = load64(h + n);
        n += 8;
    }
    read_field(in, f, {}, h + n, 4, "the frame header (header checksum)");
    // Coming last, this catches damage that left each field plausible, such as a changed content
    // size.
    if (load32(h + n) != checksum32(h, n))
        fail(error::kind::bad_header, f.offset + n, f, {}, "header checksum mismatch");
    return true;
}

std::optional<block_header> read_block_header(input &in, frame_state &f) {
    block_header b;
    b.index = f.blocks;
    b.offset = in.offset();
    std::uint8_t w[BLOCK_HEADER];
    // Only the first word, since the end mark is a zero word with no content size behind it. Input
    // that stops here is truncated even between blocks.
    read_field(in, f, b.index, w, 4, "a block header (no end mark)");
    const std::uint32_t word = load32(w);
    // Blocks adding up to less than the declared size can only be noticed here; an excess is
    // caught at the block causing it. A word with just the raw bit set is no end mark and fails as
    // payload size 0.
    if (word == 0) {
        if (f.hdr.has_content_size() && f.content != f.hdr.content_size)
            fail(error::kind::content_size, b.offset, f, {},
                 "frame holds " + std::to_string(f.content) + " bytes, but its header says " +
                     std::to_string(f.hdr.content_size));
        return std::nullopt;
    }
    const auto range = [&](std::uint64_t at, const std::string &detail) {
        fail(error::kind::size_out_of_range, at, f, b.index, detail);
    };
    if (f.short_block)
        range(b.offset, "block after a block shorter than the block size (only the last may be shorter)");
    b.raw = word & RAW_BIT;
    b.payload_size = word & PAYLOAD_MASK;
    const std::uint32_t bs = f.hdr.block_size();
    if (b.payload_size == 0) range(b.offset, "payload size 0");
    // A raw block may fill the block size, a compressed one must stay below it: with blocks of
    // 4096 bytes, 4096 passes raw but not compressed.
    if (b.raw ? b.payload_size > bs : b.payload_size >= bs)
        range(b.offset, "payload size " + std::to_string(b.payload_size) + " too large for blocks of " +
                            std::to_string(bs) + " bytes");

    read_field(in, f, b.index, w + 4, 4, "a block header (content size)");
    b.content_size = load32(w + 4);
    if (b.content_size == 0 || b.content_size > bs)
        range(b.offset + 4, "block content size " + std::to_string(b.content_size) + " out of range (1 to " +
                                std::to_string(bs) + ")");
    if (b.raw && b.payload_size != b.content_size)
        range(b.offset, "raw block's payload size " + std::to_string(b.payload_size) + " differs from its content size " +
                            std::to_string(b.content_size));
    if (!b.raw && b.payload_size >= b.content_size)
        range(b.offset, "compressed payload of " + std::to_string(b.payload_size) +
                            " bytes is not shorter than its content of " + std::to_string(b.content_size));
    // Subtracting cannot wrap, as each accepted block kept f.content within the declared size.
    // With 10000 declared and 8192 read, 1808 remain and a block of 1809 is refused.
    if (f.hdr.has_content_size() && b.content_size > f.hdr.content_size - f.content)
        fail(error::kind::content_size, b.offset + 4, f, b.index,
             "blocks hold more than the content size in the header (" + std::to_string(f.hdr.content_size) + ")");
    // The state moves only once every check has passed, but before the payload is read, so
    // f.blocks is then already one past b.index.
    f.content += b.content_size;
    f.short_block = b.content_size < bs;
    f.blocks++;
    return b;
}

void throw_truncated_block(const frame_state &f, const block_header &b, std::uint64_t got) {
    // got counts from the payload's first byte and runs on into the checksum: for a payload of
    // 100, 60 is a cut payload, and 100 or 102 a cut checksum.
    if (got < b.payload_size)
        fail(error::kind::truncated, b.payload_offset(), f, b.index,
             "input ends inside a block's payload (" + std::to_string(got) + " of " + std::to_string(b.payload_size) +
                 " bytes)");
    fail(error::kind::truncated, b.payload_offset() + b.payload_size, f, b.index,
         "input ends inside a block checksum");
}

std::optional<std::uint64_t> read_content_checksum(input &in, const frame_state &f) {
    // Without the flag nothing is consumed, leaving the input at the next frame. The value is only
    // returned; comparing it is up to the caller.
    if (!f.hdr.content_checksum()) return std::nullopt;
    std::uint8_t c[CONTENT_CHECKSUM];
    read_field(in, f, {}, c, sizeof c, "the content checksum");
    return load64(c);
}

void throw_block_error(error::kind k, const frame_state &f, const block_header &b, std::uint64_t offset,
                       const std::string &detail) {
    fail(k, offset, f, b.index, detail);
}

}  // namespace vrk::frame::detail
