// The decoder: one forward pass over the stream, writing into the caller's
// buffer and reading back-references from what it has already written.
//
// The stream is untrusted. Every item is tested against both buffer ends
// before a byte of it is copied, and in a fixed order that callers can see in
// errno: for a literal run, lack of output room (E2BIG) before a short input
// (EINVAL); for a back-reference, a missing byte (EINVAL) as soon as it is
// reached, then lack of room (E2BIG), then a distance reaching before dst
// (EINVAL). Positions are indices held in size_t and compared with the
// lengths, never pointers formed outside the buffers, so no test can wrap for
// any 32-bit length. Nothing past the returned size is written on success.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "format.h"
#include "vrk-tebu.h"

namespace vrk::decoder {
namespace {

using std::size_t;
using std::uint8_t;
using std::uint32_t;

uint32_t fail(const int code) {
    errno = code;
    return 0;
}

// Forward copy of run_len bytes from match_pos to out_pos, both inside dst,
// match_pos < out_pos. Where the source overlaps the destination the copy
// reads bytes it has just written, repeating the last distance bytes.
inline void copy_match(uint8_t *const dst, size_t out_pos, size_t match_pos,
                       const size_t run_len) {
    const size_t end = out_pos + run_len;
    if (out_pos - match_pos >= run_len) {
        std::memcpy(dst + out_pos, dst + match_pos, run_len);
        return;
    }
    while (out_pos < end) {
        dst[out_pos++] = dst[match_pos++];
    }
}

}  // namespace

uint32_t decompress(const uint8_t *const src, const size_t src_len,
                    uint8_t *const dst, const size_t dst_len) {
    if (src_len == 0) {
        return fail(EINVAL);
    }
    size_t in_pos = 0;
    size_t out_pos = 0;
    do {
        const uint32_t control = src[in_pos++];
        if (control < format::FIRST_REFERENCE_CONTROL) {
            const size_t run_len = size_t{control} + 1;
            if (out_pos + run_len > dst_len) {
                return fail(E2BIG);
            }
            if (in_pos + run_len > src_len) {
                return fail(EINVAL);
            }
            std::memcpy(dst + out_pos, src + in_pos, run_len);
            in_pos += run_len;
            out_pos += run_len;
            continue;
        }
        size_t length_code = control >> 5;
        if (in_pos >= src_len) {
            return fail(EINVAL);
        }
        if (length_code == format::LONG_LENGTH_FIELD) {
            length_code += src[in_pos++];
            if (in_pos >= src_len) {
                return fail(EINVAL);
            }
        }
        const size_t distance =
            ((size_t{control & 0x1Fu} << 8) | src[in_pos++]) + 1;
        const size_t run_len = length_code + 2;
        if (out_pos + run_len > dst_len) {
            return fail(E2BIG);
        }
        if (distance > out_pos) {
            return fail(EINVAL);
        }
        copy_match(dst, out_pos, out_pos - distance, run_len);
        out_pos += run_len;
    } while (in_pos < src_len);
    return static_cast<uint32_t>(out_pos);
}

}  // namespace vrk::decoder

extern "C" uint32_t vrk_decompress(const void *src, uint32_t src_len,
                                   void *dst, uint32_t dst_len) {
    return vrk::decoder::decompress(static_cast<const std::uint8_t *>(src),
                                    src_len, static_cast<std::uint8_t *>(dst),
                                    dst_len);
}
