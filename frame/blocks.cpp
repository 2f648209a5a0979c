// Compressing and decoding single blocks through the codec's public
// interface. The codec gets the capacity that always suffices: with less it
// takes its slower, checked path all the way, which costs far more than it
// saves on the rare block that does not shrink.
#include "frame/blocks.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "vrk-tebu.h"

namespace vrk::frame::detail {

// Compresses straight into the payload's final place behind the header, then writes the header,
// whose size word is known only afterwards.
std::size_t pack_block(const std::uint8_t *content, std::uint32_t n, std::uint8_t *out, checksum_field checksum) {
    std::uint8_t *const payload = out + BLOCK_HEADER;
    std::uint32_t size = vrk_compress(content, n, payload, static_cast<std::uint32_t>(VRK_COMPRESS_BOUND(n)));
    std::uint32_t word = size;
    // A stream as long as the content gains nothing, so equality also goes raw, and the copy
    // overwrites whatever the codec left there. With n = 100, a 99-byte stream is kept with word
    // 99, while a 100-byte one is replaced by the content with word 100 | RAW_BIT.
    if (size == 0 || size >= n) {
        std::memcpy(payload, content, n);
        size = n;
        word = n | RAW_BIT;
    }
    store32(out, word);
    store32(out + 4, n);
    std::size_t end = BLOCK_HEADER + size;
    // Taken over the content, not the payload, so raw and compressed blocks are verified the same
    // way.
    if (checksum == checksum_field::fill) store32(out + end, checksum32(content, n));
    // For leave, the field counts in the record's size though nothing was written to it.
    if (checksum != checksum_field::none) end += BLOCK_CHECKSUM;
    return end;
}

// A raw block leaves out untouched and the result points into payload, so it lives only as long as
// that buffer.
const std::uint8_t *unpack_block(const frame_state &f, const block_header &b, const std::uint8_t *payload,
                                 std::uint8_t *out, bool verify) {
    const std::uint8_t *content = payload;
    if (!b.raw) {
        const std::uint32_t got = vrk_decompress(payload, b.payload_size, out, b.content_size);
        if (got == 0) {
            // Copied before building the error can change errno.
            const int e = errno;
            throw_block_error(error::kind::codec, f, b, b.payload_offset(),
                              e == E2BIG ? "codec error: block decodes to more than its content size (E2BIG)"
                                         : "codec error: stream ends inside an item or refers before the start "
                                           "of the block (EINVAL)");
        }
        // Must come before the checksum, which reads content_size bytes of out: after a short
        // decode the tail would be stale.
        if (got != b.content_size)
            throw_block_error(error::kind::codec, f, b, b.payload_offset(),
                              "codec error: block decodes to " + std::to_string(got) + " bytes, not " +
                                  std::to_string(b.content_size));
        content = out;
    }
    if (verify && f.hdr.block_checksums() && load32(payload + b.payload_size) != checksum32(content, b.content_size))
        throw_checksum_mismatch(f, b);
    return content;
}

// The offset reported is that of the checksum field, just past the payload.
void throw_checksum_mismatch(const frame_state &f, const block_header &b) {
    throw_block_error(error::kind::block_checksum, f, b, b.payload_offset() + b.payload_size,
                      "block checksum mismatch");
}

}  // namespace vrk::frame::detail
