// The decoder as it was before the group decoder (main at a6502bc), kept
// unchanged but for its namespace, so that the A/B benchmark times the new
// decoder against it in one process. Not part of the library; remove it
// once the comparison is no longer needed.
//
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
// any 32-bit length. Nothing past the returned size is written on success,
// and on failure nothing past the items decoded before the failing one.
//
// Two loops share the work. The careful loop decodes any item with every
// test and copies exactly the item's bytes (a short reference may also
// rewrite the finished byte before it with the value it holds). The wide
// loop takes over while the output already holds MAX_DISTANCE bytes and
// both buffers have a wide margin left: there no item can fail (see
// WIDE_INPUT_MARGIN), so it skips the tests and copies in 8- and 16-byte
// pieces that may run past the item's end. Why that overshoot is never
// visible is argued at the margins.
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "format.h"

namespace vrk::baseline_decoder {
namespace {

using std::size_t;
using std::uint8_t;
using std::uint32_t;
using std::uint64_t;

uint32_t fail(const int code) {
    errno = code;
    return 0;
}

// The copy loops run a few times at most and may read what they have just
// written: unrolled or vectorised versions gain nothing and cost registers
// and stack.
#if defined(__clang__)
#define VRK_PLAIN_LOOP _Pragma("clang loop vectorize(disable) interleave(disable) unroll(disable)")
#else
#define VRK_PLAIN_LOOP
#endif

template <size_t N>
inline void copy_piece(uint8_t *const to, const uint8_t *const from) {
    std::memcpy(to, from, N);
}

// Exactly n bytes, 1 <= n <= 32, between ranges that do not overlap: two
// pieces that meet or overlap in the middle, so nothing outside [0, n) is
// touched. Short runs, the most common, are tested first.
inline void copy_short(uint8_t *const to, const uint8_t *const from, const size_t n) {
    if (n < 4) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    } else if (n < 8) {
        copy_piece<4>(to, from);
        copy_piece<4>(to + n - 4, from + n - 4);
    } else if (n < 16) {
        copy_piece<8>(to, from);
        copy_piece<8>(to + n - 8, from + n - 8);
    } else {
        copy_piece<16>(to, from);
        copy_piece<16>(to + n - 16, from + n - 16);
    }
}

// Exactly run_len bytes from match_pos to out_pos inside dst, match_pos <
// out_pos, with the result of a forward byte copy: where the ranges overlap
// the copy repeats the last distance bytes.
inline void copy_match_exact(uint8_t *const dst, const size_t out_pos, const size_t match_pos,
                             const size_t run_len) {
    const size_t distance = out_pos - match_pos;
    uint8_t *const to = dst + out_pos;
    const uint8_t *const from = dst + match_pos;
    if (run_len <= 8 && distance >= 4 && run_len >= 4) {
        // The second piece reads at most up to to + run_len - distance <=
        // to + 4, the end of the first, so both read finished bytes.
        copy_piece<4>(to, from);
        copy_piece<4>(to + run_len - 4, from + run_len - 4);
        return;
    }
    if (distance >= run_len) {
        if (run_len <= 32) {
            copy_short(to, from, run_len);
            return;
        }
        std::memcpy(to, from, run_len);
        return;
    }
    // Overlapping: a piece of 8 reads only finished bytes when the distance
    // is at least 8.
    size_t i = 0;
    if (distance >= 8) {
        VRK_PLAIN_LOOP
        for (; i + 8 <= run_len; i += 8) copy_piece<8>(to + i, from + i);
    }
    VRK_PLAIN_LOOP
    for (; i < run_len; i++) to[i] = from[i];
}

// Exactly run_len bytes, 3 <= run_len <= 7, at `to` from distance bytes
// before it, distance >= run_len, with no branch on the length: an 8-byte
// load from the source has every byte the copy needs finished, and together
// with the output byte just before `to` (there is one: distance <= out_pos)
// it gives the 4-byte pieces [-1, 3) and [run_len - 4, run_len), which
// cover the item and rewrite that byte with its own value. The load reads at
// most to + 8 - distance, so to + 8 must lie within dst.
inline void copy_short_match(uint8_t *const to, const size_t distance, const size_t run_len) {
    uint64_t source;
    std::memcpy(&source, to - distance, sizeof source);
    const uint64_t bytes = (source << 8) | to[-1];
    const auto first = static_cast<uint32_t>(bytes);
    const auto last = static_cast<uint32_t>(bytes >> (8 * (run_len - 3)));
    std::memcpy(to - 1, &first, sizeof first);
    std::memcpy(to + run_len - 4, &last, sizeof last);
}

// Margins of the wide loop. A turn of it starts with in_pos +
// WIDE_INPUT_MARGIN <= src_len, out_pos + WIDE_OUTPUT_MARGIN <= dst_len and
// out_pos >= MAX_DISTANCE, and decodes one item: at most 33 input bytes and
// MAX_MATCH output bytes (the bound below allows 36 and 296).
// So:
//  - its input is complete, its output fits (with the overshoot below),
//    and no distance can reach before dst: a turn cannot fail;
//  - it writes at most 31 bytes past the end e of its last item (a literal
//    run is copied as two 16-byte pieces whatever its length, a reference
//    in pieces of at most 16 bytes, at least two when it is long).
// Those bytes [e, e + 31) are rewritten by the items that follow before any
// of them can fail or the stream can end. A following turn cannot fail and
// starts at e. When the wide loop stops, its last turn started inside both
// margins, so at least WIDE_INPUT_MARGIN - 36 input bytes and
// WIDE_OUTPUT_MARGIN - 296 output bytes are left past e. The careful items
// that produce the next 31 bytes start below e + 31 in the output, so they
// fit dst (e + 31 + 264 <= dst_len); each yields at least one output byte
// per two input bytes, so they start within 60 bytes of input and are
// complete (60 + 33 <= WIDE_INPUT_MARGIN - 36); their distances cannot fail
// past MAX_DISTANCE bytes of output; and the stream cannot end before them,
// since they end inside the input that is left. So the overshoot is
// overwritten with the right bytes, on success and on failure alike.
inline constexpr size_t WIDE_OVERSHOOT = 31;
inline constexpr size_t WIDE_INPUT_MARGIN = 160;
inline constexpr size_t WIDE_OUTPUT_MARGIN = 640;
static_assert(WIDE_INPUT_MARGIN >= 36 + 2 * (WIDE_OVERSHOOT - 1) + 33 &&
              WIDE_OUTPUT_MARGIN >= 296 + WIDE_OVERSHOOT + format::MAX_MATCH);

// run_len bytes at `to` repeating the distance bytes before it, distance <
// 8, writing whole pieces of 8 (up to 7 bytes past run_len). The pattern is
// built once, in a register where the byte order allows: reading back bytes
// just stored would make every piece wait for the one before it. Pieces go
// step bytes apart, the largest multiple of distance that is at most 8, so
// each starts where the pattern does.
inline void copy_repeating(uint8_t *const to, const size_t distance, const size_t run_len) {
    uint64_t pattern;
    std::memcpy(&pattern, to - distance, sizeof pattern);
    if constexpr (std::endian::native == std::endian::little) {
        const size_t shift = 8 * distance;
        pattern &= ~uint64_t{0} >> (64 - shift);
        pattern |= pattern << shift;
        if (distance < 4) pattern |= pattern << (2 * shift);
        if (distance < 2) pattern |= pattern << (4 * shift);
    } else {
        uint8_t bytes[sizeof pattern];
        std::memcpy(bytes, &pattern, sizeof pattern);
        for (size_t i = distance; i < sizeof pattern; i++) bytes[i] = bytes[i - distance];
        std::memcpy(&pattern, bytes, sizeof pattern);
    }
    // distance * (8 / distance) for distance 1 to 7, a byte each.
    const size_t step = (0x0706050806080800ull >> (8 * distance)) & 0xFF;
    VRK_PLAIN_LOOP
    for (size_t i = 0; i < run_len; i += step) std::memcpy(to + i, &pattern, sizeof pattern);
}

struct Positions {
    size_t in_pos;
    size_t out_pos;
};

// The wide loop; returns where it stopped, at an item boundary outside the
// margins. Requires out_pos >= MAX_DISTANCE.
inline Positions decode_wide(const uint8_t *const src, const size_t src_len, uint8_t *const dst,
                             const size_t dst_len, size_t in_pos, size_t out_pos) {
    // An item yields at most MAX_OUTPUT_PER_INPUT output bytes per input
    // byte (a long reference: 264 from 3), so bounding in_pos by in_end
    // keeps both margins with one comparison per item; in_end is worked out
    // again from the positions reached whenever in_pos passes it.
    constexpr size_t MAX_OUTPUT_PER_INPUT = format::MAX_MATCH / 3;
    while (in_pos + WIDE_INPUT_MARGIN <= src_len && out_pos + WIDE_OUTPUT_MARGIN <= dst_len) {
        const size_t by_output = in_pos + (dst_len - WIDE_OUTPUT_MARGIN - out_pos) / MAX_OUTPUT_PER_INPUT;
        const size_t by_input = src_len - WIDE_INPUT_MARGIN;
        const size_t in_end = by_output < by_input ? by_output : by_input;
        // Each kind of item ends with its own test of the next item's kind,
        // so that the branch predictor sees a separate branch for what
        // follows a literal run, a short and a long reference (their
        // successors differ: a run is followed by a reference unless it is
        // full). A merged loop shares one such branch among all three.
        // Every item starts with in_pos <= in_end, so inside both margins.
        // The output advances as a pointer, to, within dst; out_pos is
        // worked out from it when the margins are reached.
        size_t control;
        uint8_t *to = dst + out_pos;
#define VRK_NEXT_ITEM                                                             \
    do {                                                                          \
        if (in_pos > in_end) goto margins_reached;                                \
        control = src[in_pos];                                                    \
        if (control < format::FIRST_REFERENCE_CONTROL) goto literal_run;          \
        if (control < (format::LONG_LENGTH_FIELD << 5)) [[likely]] goto short_ref; \
        goto long_ref;                                                            \
    } while (0)
        VRK_NEXT_ITEM;
    literal_run:
        copy_piece<16>(to, src + in_pos + 1);
        copy_piece<16>(to + 16, src + in_pos + 17);
        in_pos += control + 2;
        to += control + 1;
        VRK_NEXT_ITEM;
        // distance <= MAX_DISTANCE <= to - dst, so to - distance lies in
        // dst. A piece takes the bytes it must get right only from before
        // the bytes it writes: output before to, or earlier pieces of this
        // copy. A short reference with distance >= run_len is one 8-byte
        // piece: its first run_len bytes come from before to, the rest of
        // it (read from [to, to + 8 - distance) when distance < 8, still
        // inside dst) is overshoot. A distance of MAX_SHORT_MATCH or more
        // is at least any short run_len, and testing it first leaves the
        // common case independent of the length.
    short_ref: {
        const size_t stored = ((control & 0x1Fu) << 8) | src[in_pos + 1];
        const size_t run_len = (control >> 5) + 2;
        in_pos += 2;
        if (stored >= format::MAX_SHORT_MATCH - 1 || stored + 1 >= run_len) [[likely]] {
            copy_piece<8>(to, to - 1 - stored);
        } else {
            copy_repeating(to, stored + 1, run_len);
        }
        to += run_len;
        VRK_NEXT_ITEM;
    }
    long_ref: {
        const size_t distance = (((control & 0x1Fu) << 8) | src[in_pos + 2]) + 1;
        const size_t run_len = format::LONG_LENGTH_FIELD + 2 + src[in_pos + 1];
        in_pos += 3;
        const uint8_t *const from = to - distance;
        if (distance >= 16) {
            copy_piece<16>(to, from);
            copy_piece<16>(to + 16, from + 16);
            if (run_len > 32) [[unlikely]] {
                VRK_PLAIN_LOOP
                for (size_t i = 32; i < run_len; i += 16) copy_piece<16>(to + i, from + i);
            }
        } else if (distance >= 8) {
            VRK_PLAIN_LOOP
            for (size_t i = 0; i < run_len; i += 8) copy_piece<8>(to + i, from + i);
        } else {
            copy_repeating(to, distance, run_len);
        }
        to += run_len;
        VRK_NEXT_ITEM;
    }
#undef VRK_NEXT_ITEM
    margins_reached:
        out_pos = static_cast<size_t>(to - dst);
    }
    return {in_pos, out_pos};
}

}  // namespace

uint32_t decompress(const uint8_t *const src, const size_t src_len, uint8_t *const dst,
                    const size_t dst_len) {
    if (src_len == 0) {
        return fail(EINVAL);
    }
    size_t in_pos = 0;
    size_t out_pos = 0;
    do {
        if (out_pos >= format::MAX_DISTANCE && in_pos + WIDE_INPUT_MARGIN <= src_len &&
            out_pos + WIDE_OUTPUT_MARGIN <= dst_len) {
            const Positions p = decode_wide(src, src_len, dst, dst_len, in_pos, out_pos);
            in_pos = p.in_pos;
            out_pos = p.out_pos;
        }
        const uint32_t control = src[in_pos++];
        if (control < format::FIRST_REFERENCE_CONTROL) {
            const size_t run_len = size_t{control} + 1;
            if (out_pos + run_len > dst_len) {
                return fail(E2BIG);
            }
            if (in_pos + run_len > src_len) {
                return fail(EINVAL);
            }
            copy_short(dst + out_pos, src + in_pos, run_len);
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
        const size_t distance = ((size_t{control & 0x1Fu} << 8) | src[in_pos++]) + 1;
        const size_t run_len = length_code + 2;
        if (out_pos + run_len > dst_len) {
            return fail(E2BIG);
        }
        if (distance > out_pos) {
            return fail(EINVAL);
        }
        if (std::endian::native == std::endian::little && run_len < 8 && distance >= run_len &&
            out_pos + 8 <= dst_len) {
            copy_short_match(dst + out_pos, distance, run_len);
        } else {
            copy_match_exact(dst, out_pos, out_pos - distance, run_len);
        }
        out_pos += run_len;
    } while (in_pos < src_len);
    return static_cast<uint32_t>(out_pos);
}

}  // namespace vrk::baseline_decoder
