// The encoder: one greedy pass with one hash table of recent positions and
// exactly one candidate per position.
//
// The stream it writes is fixed by its rules, byte for byte, and so are the
// capacities at which it fails: room is tested once per literal, once per
// back-reference (5 bytes from where the reference starts) and once for the
// whole tail (3 bytes), never per written byte. Every output write lies below
// the position the last room test vouched for, so no write passes dst_len.
//
// The match table is cleared on entry. Every slot then holds 0 or a position
// already passed, so a candidate is always inside src and before in_pos; the
// distance and "not the first byte" tests still run exactly as written, which
// keeps the streams the same as those of an encoder that leaves the table
// uncleared, while making every call repeatable and free of reads of
// uninitialised storage.
//
// The open literal run's control byte is reserved at out_pos - run_len - 1
// and written only when the run closes; a back-reference that follows an
// empty run takes over that reserved byte.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compress.h"
#include "format.h"
#include "vrk-tebu.h"

namespace vrk::encoder {
namespace {

using std::size_t;
using std::uint8_t;
using std::uint32_t;
using std::uint64_t;

static_assert(std::endian::native == std::endian::little ||
                  std::endian::native == std::endian::big,
              "mixed-endian targets are not supported");

inline uint64_t load64(const uint8_t *const p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Index of the lowest-addressed byte that differs in a nonzero XOR of two
// 8-byte loads.
inline size_t first_differing_byte(const uint64_t x) {
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<size_t>(std::countr_zero(x)) / 8;
    } else {
        return static_cast<size_t>(std::countl_zero(x)) / 8;
    }
}

// First offset in [offset, cap) at which a and b differ, or cap. Reads only
// a[0, cap) and b[0, cap).
inline size_t first_difference(const uint8_t *const a, const uint8_t *const b,
                               size_t offset, const size_t cap) {
    while (offset + 8 <= cap) {
        const uint64_t x = load64(a + offset) ^ load64(b + offset);
        if (x != 0) {
            return offset + first_differing_byte(x);
        }
        offset += 8;
    }
    while (offset < cap && a[offset] == b[offset]) {
        ++offset;
    }
    return offset;
}

// Match length at `here` against `there` (the first three bytes known
// equal), given limit = min(MAX_MATCH, bytes left at here - 2).
//
// The length rule compares offsets 3 to 18 unconditionally once limit
// exceeds 16, and only then stops at limit: with limit 17 or 18 the length
// can reach 19, one past limit. Searching up to cap = max(limit, 19) in that
// case gives exactly that rule, and cap never exceeds the bytes left at here
// (limit + 2), so the match never reads past src.
inline size_t match_length(const uint8_t *const here,
                           const uint8_t *const there, const size_t limit) {
    constexpr size_t UNROLLED_END = 19;
    const size_t cap =
        limit > 16 ? (limit > UNROLLED_END ? limit : UNROLLED_END) : limit;
    const size_t length = first_difference(here, there, format::MIN_MATCH, cap);
    return length > format::MIN_MATCH ? length : format::MIN_MATCH;
}

inline uint32_t slot_of(const uint8_t *const p) {
    return slot_index((uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]);
}

}  // namespace

uint32_t compress(const uint8_t *const src, const size_t src_len,
                  uint8_t *const dst, const size_t dst_len) {
    if (src_len == 0 || dst_len == 0) {
        return 0;
    }
    uint32_t table[MATCH_TABLE_SLOTS] = {};

    size_t in_pos = 0;
    size_t out_pos = 1;
    size_t run_len = 0;

    if (src_len > 2) {
        uint32_t rolling = (uint32_t{src[0]} << 8) | src[1];
        while (in_pos + 2 < src_len) {
            rolling = (rolling << 8) | src[in_pos + 2];
            const uint32_t slot = slot_index(rolling);
            const size_t candidate = table[slot];
            table[slot] = static_cast<uint32_t>(in_pos);

            // in_pos - candidate - 1 wraps to a huge value when the slot is
            // not an earlier position, so one comparison bounds both sides.
            const size_t stored_distance = in_pos - candidate - 1;
            if (stored_distance >= format::MAX_DISTANCE || candidate == 0 ||
                src[candidate + 2] != src[in_pos + 2] ||
                src[candidate] != src[in_pos] ||
                src[candidate + 1] != src[in_pos + 1]) {
                if (out_pos >= dst_len) {
                    return 0;
                }
                dst[out_pos++] = src[in_pos++];
                if (++run_len == format::MAX_LITERAL_RUN) {
                    dst[out_pos - format::MAX_LITERAL_RUN - 1] =
                        static_cast<uint8_t>(format::MAX_LITERAL_RUN - 1);
                    run_len = 0;
                    ++out_pos;
                }
                continue;
            }

            const size_t left = src_len - in_pos - 2;
            const size_t limit =
                left < format::MAX_MATCH ? left : format::MAX_MATCH;
            const size_t start = run_len == 0 ? out_pos - 1 : out_pos;
            if (start + 4 >= dst_len) {
                return 0;
            }
            dst[out_pos - run_len - 1] = static_cast<uint8_t>(run_len - 1);
            out_pos = start;

            const size_t length =
                match_length(src + in_pos, src + candidate, limit);
            const size_t length_code = length - 2;
            const auto distance_high =
                static_cast<uint8_t>(stored_distance >> 8);
            if (length <= format::MAX_SHORT_MATCH) {
                dst[out_pos++] =
                    static_cast<uint8_t>((length_code << 5) + distance_high);
            } else {
                dst[out_pos++] = static_cast<uint8_t>(
                    (format::LONG_LENGTH_FIELD << 5) + distance_high);
                dst[out_pos++] = static_cast<uint8_t>(
                    length_code - format::LONG_LENGTH_FIELD);
            }
            dst[out_pos++] = static_cast<uint8_t>(stored_distance);
            ++out_pos;
            run_len = 0;

            in_pos += length;
            if (in_pos + 2 >= src_len) {
                break;
            }
            table[slot_of(src + in_pos - 2)] = static_cast<uint32_t>(in_pos - 2);
            table[slot_of(src + in_pos - 1)] = static_cast<uint32_t>(in_pos - 1);
            rolling = (uint32_t{src[in_pos - 2]} << 24) |
                      (uint32_t{src[in_pos - 1]} << 16) |
                      (uint32_t{src[in_pos]} << 8) | src[in_pos + 1];
        }
    }

    // At most two input bytes are left: two literals and, should they fill
    // the run, the next control byte.
    if (out_pos + 3 > dst_len) {
        return 0;
    }
    while (in_pos < src_len) {
        dst[out_pos++] = src[in_pos++];
        if (++run_len == format::MAX_LITERAL_RUN) {
            dst[out_pos - format::MAX_LITERAL_RUN - 1] =
                static_cast<uint8_t>(format::MAX_LITERAL_RUN - 1);
            run_len = 0;
            ++out_pos;
        }
    }
    // An empty last run leaves 0xFF in its reserved byte, just past the
    // returned size.
    dst[out_pos - run_len - 1] = static_cast<uint8_t>(run_len - 1);
    if (run_len == 0) {
        --out_pos;
    }
    return static_cast<uint32_t>(out_pos);
}

}  // namespace vrk::encoder

extern "C" uint32_t vrk_compress(const void *src, uint32_t src_len, void *dst,
                                 uint32_t dst_len) {
    return vrk::encoder::compress(static_cast<const std::uint8_t *>(src),
                                  src_len, static_cast<std::uint8_t *>(dst),
                                  dst_len);
}
