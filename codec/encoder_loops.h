// The encoder: one greedy pass with one hash table of recent positions and
// exactly one candidate per position.
//
// The stream it writes is fixed by its rules, byte for byte, and so are the
// capacities at which it fails and the bytes a failed call leaves in dst:
// room is tested once per literal, once per back-reference (5 bytes from
// where the reference starts) and once for the whole tail (3 bytes). Every
// output write lies below the position the last room test vouched for, so
// no write passes dst_len. When dst_len is so large that no room test can
// fail, a few writes reach past the bytes written so far, but only into
// bytes that the rest of the stream is sure to overwrite (see
// FAST_OVERSHOOT_MARGIN), so dst ends exactly as a plain byte-by-byte
// encoder leaves it.
//
// The match table is cleared on entry. Every slot then holds 0 or a position
// already passed, so a candidate is always inside src and before in_pos: its
// bytes can be read before the distance and "not the first byte" tests, and
// all the tests folded into one branch. The tests still decide exactly as
// written, which keeps the streams the same as those of an encoder that
// leaves the table uncleared, while making every call repeatable and free of
// reads of uninitialised storage. Slots hold 16-bit positions, which halves
// the table that each call clears and keeps it small in the cache: inputs
// of up to 64 KiB store them as they are; longer ones store them relative
// to a base that moves up every 56 KiB or so, when slots too old to be
// reached are emptied (rebase). With room tests that can fail, inputs
// longer than 64 KiB keep 32-bit positions.
//
// Where the room tests cannot fail (fast_run), the main loop is a loop of
// its own up to the last TAIL_MARGIN input bytes: one 8-byte load serves the
// lookups of five positions, the candidate test and the first bytes of the
// match; in literal stretches the byte test and the distance test are made
// as one branch at each position (the "not the first byte" test follows
// once the bytes agree, which decides the same); after a short match the
// next slot is found without waiting for a load at the new position, which
// shortens the chain of dependent steps each reference adds; past the first
// window the two positions after a reference have branches of their own
// rather than sharing those of literal stretches. Within the
// last FAST_MARGIN bytes the same loop also applies the length limit and
// stops where the main loop ends (Tail).
//
// Literals are not copied one by one: the main loop only counts them, from
// `anchor` on, and they are written out (with the control bytes of the runs
// they fill) when a reference, a failed room test or the end of the main
// loop needs them. The per-literal room test becomes a comparison of in_pos
// with the position of the first literal that would not fit.
//
// The open literal run's control byte is reserved at out_pos - run_len - 1
// and written only when the run closes; a back-reference that follows an
// empty run takes over that reserved byte.
//
// The unchecked loop hands long literal stretches past the first window to
// a stretch loop that decides exactly as the positions taken one by one
// would: incompressible data is where one-by-one lookups cost most. Within
// the first window (all of a small block) the portable variant does so too,
// but only in inputs whose first 256 positions found no reference: there the
// stretches are long, while in text the first window's stretches end too
// soon for a hand-over to pay, and its loop keeps no test for one. The
// portable variant's (find_eight) works out eight slots at once and tests
// the candidate's bytes before its distance; on x86-64 CPUs with AVX-512
// (VBMI) another variant's (find_sixteen) looks up 16 positions at once by
// gather and scatter. vrk_compress is bound to a variant once per process
// (compress_dispatch.cpp); the checked loop is the same in all.
//
// This header is the whole encoder, written once as a template on how the
// positions of a literal stretch are looked up (Lookup), for the files that
// build its variants: compress_portable.cpp (eight_at_once) and
// x86/compress_avx512.cpp (sixteen_at_once); one_by_one, which hands
// nothing over, serves the checked loop. Everything in it has internal
// linkage, so each variant's file holds its own copy of what it uses.
#ifndef VRK_TEBU_CODEC_ENCODER_LOOPS_H
#define VRK_TEBU_CODEC_ENCODER_LOOPS_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
// VRK_TEBU_NO_SSE2 builds the portable path on x86-64 too, to measure it.
#if defined(__SSE2__) && (defined(__x86_64__) || defined(_M_X64)) && !defined(VRK_TEBU_NO_SSE2)
#define VRK_SSE2 1
#include <emmintrin.h>
#endif

#include "compress.h"
#include "format.h"

namespace vrk::encoder {
namespace {

using std::size_t;
using std::uint16_t;
using std::uint32_t;
using std::uint64_t;
using std::uint8_t;

// The main loop's body is written once and placed in three loops; each
// copy must be inlined for the loops to stay tight.
#if defined(__GNUC__)
#define VRK_ALWAYS_INLINE __attribute__((always_inline))
#define VRK_NOINLINE __attribute__((noinline))
#else
#define VRK_ALWAYS_INLINE
#define VRK_NOINLINE
#endif

// fast_run is built without GCC's induction-variable optimisation. With it,
// GCC keeps pos + 1 to pos + 4 (the values the round of five positions
// stores into the table) in four registers of their own, each stepped by 5
// a round and set up again after every reference; that pushes `out` and
// the literal anchor onto the stack, to be reloaded and stored at every
// reference. Without it each store takes pos + k as it goes: callgrind
// counts 7.7% fewer instructions in fast_run on alice29.txt in 4 KiB
// blocks (4.3% fewer on geo.protodata, as many on fireworks.jpeg), and on
// Intel Xeon Skylake-SP the shared corpus compresses 3% faster in 4 KiB
// blocks and 2% in 16 KiB blocks, as fast in 64 KiB blocks and whole files.
// The option for the whole file (find_eight too) lost 1% on whole files.
// Clang has no such option; the code is correct either way.
#if defined(__GNUC__) && !defined(__clang__)
#define VRK_NO_IVOPTS __attribute__((optimize("no-ivopts")))
#else
#define VRK_NO_IVOPTS
#endif

static_assert(std::endian::native == std::endian::little ||
                  std::endian::native == std::endian::big,
              "mixed-endian targets are not supported");

inline uint32_t load32(const uint8_t *const p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint64_t load64(const uint8_t *const p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The bits of a 4-byte load that hold its first three bytes.
inline constexpr uint32_t FIRST_THREE =
    std::endian::native == std::endian::little ? 0x00FFFFFFu : 0xFFFFFF00u;

// The bits of an 8-byte load that hold its first three bytes.
inline constexpr uint64_t FIRST_THREE_OF_8 =
    std::endian::native == std::endian::little ? 0xFFFFFFull : 0xFFFFFFull << 40;

// The three bytes of a 4-byte load, first byte most significant, as
// slot_index takes them.
inline uint32_t three_bytes(const uint32_t loaded) {
    if constexpr (std::endian::native == std::endian::little) {
#if defined(__GNUC__)
        return __builtin_bswap32(loaded) >> 8;
#else
        return ((loaded & 0xFFu) << 16) | (loaded & 0xFF00u) | ((loaded >> 16) & 0xFFu);
#endif
    } else {
        return loaded >> 8;
    }
}

// Four bytes at p, the first one most significant.
inline uint32_t big_endian_load32(const uint8_t *const p) {
    const uint32_t loaded = load32(p);
    if constexpr (std::endian::native == std::endian::little) {
#if defined(__GNUC__)
        return __builtin_bswap32(loaded);
#else
        return (loaded << 24) | ((loaded & 0xFF00u) << 8) | ((loaded >> 8) & 0xFF00u) | (loaded >> 24);
#endif
    } else {
        return loaded;
    }
}

// An 8-byte load as a number whose most significant byte is the first one.
inline uint64_t big_endian(const uint64_t loaded) {
    if constexpr (std::endian::native == std::endian::little) {
#if defined(__GNUC__)
        return __builtin_bswap64(loaded);
#else
        uint64_t swapped = 0;
        for (int i = 0; i < 8; i++) {
            swapped = (swapped << 8) | ((loaded >> (8 * i)) & 0xFF);
        }
        return swapped;
#endif
    } else {
        return loaded;
    }
}

// An 8-byte load moved so that its byte k comes first, as if loaded k
// bytes further on (the last k bytes are then 0).
inline uint64_t later_bytes(const uint64_t loaded, const unsigned k) {
    return std::endian::native == std::endian::little ? loaded >> (8 * k) : loaded << (8 * k);
}

// The same for the first three bytes of an 8-byte load.
inline uint32_t three_bytes_of_8(const uint64_t loaded) {
    return three_bytes(static_cast<uint32_t>(
        std::endian::native == std::endian::little ? loaded : loaded >> 32));
}

// The first three bytes at p laid out as in a 4-byte load, the fourth
// byte 0, reading only those three.
inline uint32_t load_three(const uint8_t *const p) {
    if constexpr (std::endian::native == std::endian::little) {
        return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
    } else {
        return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8;
    }
}

// Index of the lowest-addressed byte that differs in a nonzero XOR of two
// 8-byte loads.
inline size_t first_differing_byte(const uint64_t x) {
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<unsigned>(std::countr_zero(x)) / 8;
    } else {
        return static_cast<unsigned>(std::countl_zero(x)) / 8;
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

// first_difference, 32 bytes at a time (two 16-byte compares, one branch)
// and then 16 where the vector unit allows it: for the long matches of the
// unchecked loop. Elsewhere (and on x86-64 built with VRK_TEBU_NO_SSE2) the
// portable 8-byte loop does the same work: on x86-64 in 8 alternating runs
// of both builds, the median compression speed against LZ4 in the same run
// fell from 0.78x to 0.75x on whole files of the shared corpus (about 4%),
// and did not measurably change on 4 KiB blocks or the generated corpus,
// whose matches are shorter. The 32-byte step gained 3% on geo.protodata
// and 4% on html over 16 bytes alone (whole files, Intel Xeon Skylake-SP);
// a 64-byte step (four compares) lost 1% to 3% on the set, since most long
// matches end within their first 64 bytes.
inline size_t first_difference_wide(const uint8_t *const a, const uint8_t *const b,
                                    size_t offset, const size_t cap) {
#if defined(VRK_SSE2)
    while (offset + 32 <= cap) {
        const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + offset));
        const __m128i y0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + offset));
        const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + offset + 16));
        const __m128i y1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + offset + 16));
        const auto equal = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x0, y0))) |
                           static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x1, y1))) << 16;
        if (equal != 0xFFFFFFFFu) {
            return offset + static_cast<unsigned>(std::countr_zero(~equal));
        }
        offset += 32;
    }
    while (offset + 16 <= cap) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + offset));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + offset));
        const auto equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
        if (equal != 0xFFFFu) {
            return offset + static_cast<unsigned>(std::countr_zero(~equal));
        }
        offset += 16;
    }
#endif
    return first_difference(a, b, offset, cap);
}

// Where the search for the first difference stops, given limit =
// min(MAX_MATCH, bytes left at here - 2).
//
// The length rule compares offsets 3 to 18 unconditionally once limit
// exceeds 16, and only then stops at limit: with limit 17 or 18 the length
// can reach 19, one past limit. Searching up to cap = max(limit, 19) in that
// case gives exactly that rule, and cap never exceeds the bytes left at here
// (limit + 2), so the match never reads past src.
inline size_t match_cap(const size_t limit) {
    constexpr size_t UNROLLED_END = 19;
    return limit > 16 ? (limit > UNROLLED_END ? limit : UNROLLED_END) : limit;
}

// Match length at `here` against `there` (the first three bytes known
// equal), given limit as for match_cap.
inline size_t match_length(const uint8_t *const here,
                           const uint8_t *const there, const size_t limit) {
    const size_t length = first_difference(here, there, format::MIN_MATCH, match_cap(limit));
    return length > format::MIN_MATCH ? length : format::MIN_MATCH;
}

// Exactly n bytes, n < 32, between ranges that do not overlap: two pieces
// that meet or overlap in the middle, so nothing outside [0, n) is written.
inline void copy_tail(uint8_t *const to, const uint8_t *const from, const size_t n) {
    if (n < 4) {
        if (n > 0) {
            to[0] = from[0];
            to[n / 2] = from[n / 2];
            to[n - 1] = from[n - 1];
        }
    } else if (n >= 16) {
        std::memcpy(to, from, 16);
        std::memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    }
}

// Number of literals that fit when the first one goes to first_out: literal
// j lands at first_out + j + j / 32 (a control byte after every full run),
// and must lie below dst_len.
inline size_t literals_that_fit(const size_t first_out, const size_t dst_len) {
    if (first_out >= dst_len) {
        return 0;
    }
    const size_t room = dst_len - first_out;
    const size_t runs = room / (format::MAX_LITERAL_RUN + 1);
    const size_t rest = room % (format::MAX_LITERAL_RUN + 1);
    return runs * format::MAX_LITERAL_RUN +
           (rest < format::MAX_LITERAL_RUN ? rest : format::MAX_LITERAL_RUN);
}

// A back-reference found at in_pos with more than this many input bytes
// left there starts at least 17 bytes before the end of the stream: every
// item covers at most 88 input bytes per stream byte it writes (264 in a
// long reference of 3 bytes), so the items that encode the rest of the
// input fill more than FAST_OVERSHOOT_MARGIN / 88 = 16 bytes from where the
// reference starts. Literals written just before such a reference may be
// copied 16 bytes at a time (a second piece when there are more than 16):
// the reference starts one byte before the first literal (no literals) or
// right after the last, so the bytes copied past the literals reach at most
// 16 bytes past its start (15 with two pieces, which cover 17 to 31). They
// all lie inside the stream that is still to be written, which overwrites
// them, so dst ends exactly as it would have.
inline constexpr size_t FAST_OVERSHOOT_MARGIN = 88 * 16;

// With more than this many input bytes left at in_pos, an 8-byte load at
// in_pos stays inside src, the length limit is MAX_MATCH, and at least four
// bytes are left after the longest reference, so the main loop goes on.
inline constexpr size_t FAST_MARGIN = format::MAX_MATCH + 3;

// With more than this many input bytes left at in_pos, an 8-byte load at
// in_pos + 3 stays inside src, and the length limit is at least 9, so that
// a first difference among the first eight bytes is the length itself.
inline constexpr size_t TAIL_MARGIN = 10;

// Positions are kept relative to `base` in 16-bit slots. Once in_pos is this
// near base + 0x10000 the table is rebased (see rebase), so that every
// position entered, one reference ahead included, still fits a slot.
inline constexpr size_t SEGMENT = 0x10000 - FAST_MARGIN;

// Moves base up to in_pos - MAX_DISTANCE - 1 and every slot with it. A slot
// whose position falls below the new base becomes 0, which stands for the
// new base itself: that position, like the one the slot held, lies more than
// MAX_DISTANCE before in_pos and every later position, so the distance test
// rejects both alike.
inline void rebase(uint16_t *const table, size_t &base, const size_t in_pos) {
    const size_t new_base = in_pos - format::MAX_DISTANCE - 1;
    const auto delta = static_cast<uint16_t>(new_base - base);
    for (uint32_t i = 0; i < MATCH_TABLE_SLOTS; i++) {
        const uint16_t t = table[i];
        table[i] = static_cast<uint16_t>(t > delta ? t - delta : 0);
    }
    base = new_base;
}

// `runs` full literal runs from `from`, the first of them at `to`, each
// closed with its control byte (the first one at to - 1) and the next run's
// control byte reserved after it. Out of line: long literal stretches are
// rare where speed matters, and the loop would crowd the main loop's
// registers.
VRK_NOINLINE void write_full_runs(uint8_t *to, const uint8_t *from, size_t runs) {
    for (; runs != 0; runs--) {
        std::memcpy(to, from, format::MAX_LITERAL_RUN);
        to[-1] = static_cast<uint8_t>(format::MAX_LITERAL_RUN - 1);
        to += format::MAX_LITERAL_RUN + 1;
        from += format::MAX_LITERAL_RUN;
    }
}

// A literal stretch past the first window goes on in the stretch loop of
// the Lookup (find_eight, find_sixteen) once this many rounds of five
// positions since the last reference found nothing (and 16 positions are
// left before the loop's end). For find_sixteen this was tuned: it pays
// only where a stretch goes on for long: two dependent gathers make its
// first answer late, and a stretch that ends within the first 16
// positions is found sooner one by one. Each call adapts: a stretch that
// ended within the first vector doubles the rounds for the next (up to
// ROUNDS_MAX), a longer one halves them (down to 1). On the shared corpus
// 4 rounds gave as much as 2 or 8, within the noise of alternating runs.
// find_eight answers as soon as one by one, and the same rule serves it:
// a fixed 20, 32 or 64 positions measured the same, within the noise.
inline constexpr size_t VECTOR_AFTER = 4;
inline constexpr size_t ROUNDS_MAX = 64;

// Whether the Lookup's stretch loop also serves the first window.
template <class Lookup>
inline constexpr bool stretches_first_window = requires { requires Lookup::first_window; };

// Positions at the start of an input that decide whether literal stretches
// of its first window go to the stretch loop (see compress_fast).
inline constexpr size_t FIRST_PROBE = 256;

// Where the unchecked encoder stands: the literals from anchor to in_pos
// are counted and none written; out_pos is where the first of them goes,
// and the open run's control byte is reserved just before it.
struct fast_state {
    size_t base;
    size_t in_pos;
    size_t out_pos;
    size_t anchor;
    // With a vector lookup: fast_run stopped to hand a literal stretch from
    // in_pos on to the vector loop (hand_over), or is to go on from a
    // position the vector loop found to pass the tests with `candidate`
    // (found; its slot already holds it).
    bool hand_over = false;
    bool found = false;
    size_t candidate = 0;
    // Rounds of five positions that a stretch takes before it is handed
    // over (see VECTOR_AFTER).
    size_t rounds = VECTOR_AFTER;
};

// How fast_run looks up the positions of a literal stretch: one_by_one
// with the scalar loops alone; sixteen_at_once hands long stretches past
// the first window to a vector loop (find_sixteen), which decides exactly
// as the scalar loops do. (Within the first window, as in small blocks,
// the hand-over lost: its stretches end soon after it; see the README.)
// eight_at_once hands them to a scalar loop that works out eight slots at
// a time (find_eight), for every CPU, and within the first window too in
// inputs that begin with a literal stretch (first_window; see
// compress_fast).
struct one_by_one {
    static constexpr bool vector = false;
};

// Where a stretch handed to the vector loop ended: at the first position
// whose candidate passes the tests (found, with that candidate; its slot
// already holds it), or at the first position not looked up, fewer than
// 16 before `end`.
struct stretch_end {
    size_t pos;
    size_t candidate;
    bool found;
};

// (x86/compress_avx512.cpp defines sixteen_at_once.)

// The slots of the eight positions from p on (10 bytes at p count; 16 are
// read on x86-64).
inline void eight_slots(const uint8_t *const p, uint16_t *const slots) {
#if defined(VRK_SSE2)
    // In 16-bit lanes, with u = b0 << 8 | b1 and w = b1 << 8 | b2 for the
    // bytes b0, b1, b2 of a position: key >> 11 is u >> 3, and 5 * key
    // agrees with 5 * w in the 13 bits the slot keeps.
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i x1 = _mm_srli_si128(x, 1);
    const __m128i u = _mm_unpacklo_epi8(x1, x);
    const __m128i w = _mm_unpacklo_epi8(_mm_srli_si128(x, 2), x1);
    const __m128i slot = _mm_and_si128(
        _mm_sub_epi16(_mm_srli_epi16(u, 3), _mm_add_epi16(w, _mm_slli_epi16(w, 2))),
        _mm_set1_epi16(static_cast<short>(MATCH_TABLE_SLOTS - 1)));
    _mm_store_si128(reinterpret_cast<__m128i *>(slots), slot);
#else
    const uint64_t keys = big_endian(load64(p));
    const uint32_t more = big_endian_load32(p + 6);
    for (unsigned k = 0; k < 6; k++) {
        slots[k] = static_cast<uint16_t>(slot_index(static_cast<uint32_t>(keys >> (40 - 8 * k))));
    }
    slots[6] = static_cast<uint16_t>(slot_index(more >> 8));
    slots[7] = static_cast<uint16_t>(slot_index(more));
#endif
}

// Positions of a long literal stretch, from relative position pos on, eight
// at a time while pos + 8 <= end (more than TAIL_MARGIN input bytes are
// left at end, so the 16-byte load at pos stays inside src); returns as
// find_sixteen does (stretch_end). FullWindow: whether pos is past
// MAX_DISTANCE, as for fast_run. The eight slots
// are worked out together, ahead of the lookups, which then go one by one
// in order, so that each reads its slot (and the table is written) just as
// in fast_run. Only the candidate's bytes are tested at each position, the
// distance where they agree: in such stretches they rarely do, and a
// position costs about 10 instructions instead of 17 in fast_run, which
// folds both tests into one branch for the inputs where far repeats are
// common. Past the first window the distance test alone rejects a slot
// holding 0, as in fast_run.
template <bool FullWindow>
VRK_NOINLINE inline stretch_end find_eight(uint16_t *const table, const uint8_t *const from_base, size_t pos,
                                           const size_t end) {
    alignas(16) uint16_t slots[8];
    while (pos + 8 <= end) {
        eight_slots(from_base + pos, slots);
        for (unsigned k = 0; k < 8; k++) {
            const size_t p = pos + k;
            const size_t candidate = table[slots[k]];
            table[slots[k]] = static_cast<uint16_t>(p);
            if (((load32(from_base + candidate) ^ load32(from_base + p)) & FIRST_THREE) == 0) [[unlikely]] {
                // Within the first window every candidate is within reach
                // (base is 0), and only position 0 is not taken.
                if (FullWindow ? p - candidate - 1 < format::MAX_DISTANCE : candidate != 0) {
                    return {p, candidate, true};
                }
            }
        }
        pos += 8;
    }
    return {pos, 0, false};
}

struct eight_at_once {
    static constexpr bool vector = true;
    static constexpr bool first_window = true;
    template <bool FullWindow = true>
    static stretch_end find(uint16_t *const table, const uint8_t *const from_base, const size_t pos,
                            const size_t end) {
        return find_eight<FullWindow>(table, from_base, pos, end);
    }
};


// The main loop of the unchecked encoder (no room test can fail) from
// in_pos up to `stop`, where more than FAST_MARGIN input bytes are left (but
// see Tail) and every position entered fits a slot. Lookup: one_by_one or
// sixteen_at_once (see there). FullWindow: whether in_pos is past
// MAX_DISTANCE, so that the window is the full one. Overshoot: whether more
// than FAST_OVERSHOOT_MARGIN input bytes are left. Tail: whether `stop` may
// lie within FAST_MARGIN of the end of src (more than TAIL_MARGIN bytes are
// left there all the same); the length limit is then applied as the rules
// say, and the loop also ends where the main loop does. Stretch: whether
// long literal stretches go to Lookup::find (see fast_run_to); by default
// past the first window outside Tail only.
//
// One 8-byte load at in_pos gives the slot, the candidate test and the first
// eight bytes of the match; a reference is written as three bytes, the third
// of which is the next run's reserved byte (short form) or lies inside it.
// Kept out of line so that its few live values stay in registers.
template <bool FullWindow, bool Overshoot, bool Tail, class Lookup,
          bool Stretch = Lookup::vector && FullWindow && !Tail>
VRK_NOINLINE VRK_NO_IVOPTS void fast_run(uint16_t *const table, const uint8_t *const src,
                           [[maybe_unused]] const size_t src_len, uint8_t *const dst,
                           fast_state &state, const size_t stop) {
    static_assert(!(Overshoot && Tail));
    // Positions relative to base, as the slots hold them.
    const uint8_t *const from_base = src + state.base;
    const size_t end = stop - state.base;
    [[maybe_unused]] const size_t src_end = src_len - state.base;
    size_t pos = state.in_pos - state.base;
    // The first literal not yet written. (It may lie before base: a run
    // that began before the last rebase.)
    const uint8_t *anchor = src + state.anchor;
    // Where the next literal goes.
    uint8_t *out = dst + state.out_pos;
    if (pos >= end) {
        return;
    }
    // The slot of pos.
    uint32_t slot = slot_index(three_bytes_of_8(load64(from_base + pos)));
    // Read once: dst's bytes may alias state, so a test of state.found in
    // the loop would load it at every reference.
    [[maybe_unused]] const bool resume = state.found;
    state.found = false;
    size_t candidate;
    uint64_t there;
    bool found;
    // Looks up position p, given its slot and its bytes (the first three
    // of here_p count); true when the candidate's first three bytes
    // agree and, past MAX_DISTANCE, the candidate is within reach.
    // Candidates lie in [0, p), so the bytes can be compared first, and
    // both tests are folded into one branch: repeats older than the
    // window are common in some inputs, and a branch of their own
    // mispredicts there. Past MAX_DISTANCE the distance test alone also
    // rejects position 0; before it base is 0, and only position 0 is
    // out of reach, which is tested once the bytes agree (rarely fails).
    const auto taken = [&](const uint32_t s, const uint64_t here_p, const size_t p)
                           VRK_ALWAYS_INLINE {
        candidate = table[s];
        table[s] = static_cast<uint16_t>(p);
        there = load64(from_base + candidate);
        const uint64_t differ = (there ^ here_p) & FIRST_THREE_OF_8;
        if constexpr (FullWindow) {
            static_assert(format::MAX_DISTANCE == 1u << 13);
            return (differ | ((p - candidate - 1) >> 13)) == 0;
        } else {
            return differ == 0;
        }
    };
    // A stretch the vector loop ended at a position that passes the tests
    // goes on with that position's reference.
    if constexpr (Stretch) {
        if (resume) {
            candidate = state.candidate;
            there = load64(from_base + candidate);
            goto reference;
        }
    }
    for (;;) {
        // Positions are looked up until a candidate passes all the tests.
        found = false;
        // Past the first window the two positions right after a reference
        // (or after a call's start) are looked up on branches of their own:
        // whether they start another reference follows other patterns than
        // the positions of a literal stretch, and shared branches mispredict
        // both. (Within the first window, as in small blocks, the extra
        // branches gain nothing; a third position loses.)
        if constexpr (FullWindow) {
            if (!found && pos + 5 <= end) {
                const uint64_t word = load64(from_base + pos);
                const uint64_t keys = big_endian(word);
                if (taken(slot, word, pos)) {
                    found = true;
                } else if (taken(slot_index(static_cast<uint32_t>(keys >> 32)), later_bytes(word, 1), pos + 1)) {
                    found = true;
                    pos += 1;
                } else {
                    slot = slot_index(static_cast<uint32_t>(keys >> 24));
                    pos += 2;
                }
            }
        }
        for (;;) {
            // A stretch that has gone state.rounds rounds of five positions
            // since the last reference and has at least 16 positions left
            // goes on in the stretch loop (Lookup::find). The test is made
            // once a round, in literal stretches only, so that the
            // references cost nothing for it.
            [[maybe_unused]] bool hand_over = false;
            // Five positions from one 8-byte load, which holds the keys of
            // pos to pos + 5.
            while (!found && pos + 5 <= end) {
                const uint64_t word = load64(from_base + pos);
                const uint64_t keys = big_endian(word);
                if (taken(slot, word, pos)) {
                    found = true;
                    break;
                }
                if (taken(slot_index(static_cast<uint32_t>(keys >> 32)), later_bytes(word, 1), pos + 1)) {
                    pos += 1;
                    found = true;
                    break;
                }
                if (taken(slot_index(static_cast<uint32_t>(keys >> 24)), later_bytes(word, 2), pos + 2)) {
                    pos += 2;
                    found = true;
                    break;
                }
                if (taken(slot_index(static_cast<uint32_t>(keys >> 16)), later_bytes(word, 3), pos + 3)) {
                    pos += 3;
                    found = true;
                    break;
                }
                if (taken(slot_index(static_cast<uint32_t>(keys >> 8)), later_bytes(word, 4), pos + 4)) {
                    pos += 4;
                    found = true;
                    break;
                }
                slot = slot_index(static_cast<uint32_t>(keys));
                pos += 5;
                if constexpr (Stretch) {
                    // state.rounds is read here, not held: a register
                    // held for it would be missed at every reference.
                    if (static_cast<size_t>(from_base + pos - anchor) >= 5 * state.rounds && pos + 16 <= end)
                        [[unlikely]] {
                        hand_over = true;
                        break;
                    }
                }
            }
            if (!found) {
                if constexpr (Stretch) {
                    if (hand_over) {
                        // Out of line, in fast_run_to: a call here would
                        // cost the scalar loops registers.
                        state.hand_over = true;
                        break;
                    }
                }
                while (pos < end) {
                    const uint64_t word = load64(from_base + pos);
                    if (taken(slot, word, pos)) {
                        found = true;
                        break;
                    }
                    if (++pos < end) {
                        slot = slot_index(three_bytes_of_8(load64(from_base + pos)));
                    }
                }
                if (!found) {
                    break;
                }
            }
            if (FullWindow || candidate != 0) {
                break;
            }
            found = false;
            if (++pos >= end) {
                break;
            }
            slot = slot_index(three_bytes_of_8(load64(from_base + pos)));
        }
        if (!found) {
            break;
        }
    [[maybe_unused]] reference:
        const uint64_t diff = there ^ load64(from_base + pos);
        const size_t stored_distance = pos - candidate - 1;
        const uint64_t ahead_keys = big_endian(load64(from_base + pos + 3));

        size_t count = static_cast<size_t>(from_base + pos - anchor);
        const uint8_t *from = anchor;
        // One branch for the common case of at most 16 literals.
        if (count <= 16) [[likely]] {
            if constexpr (Overshoot) {
                std::memcpy(out, from, 16);
            } else {
                copy_tail(out, from, count);
            }
        } else {
            if (count >= format::MAX_LITERAL_RUN) [[unlikely]] {
                const size_t runs = count / format::MAX_LITERAL_RUN;
                write_full_runs(out, from, runs);
                out += runs * (format::MAX_LITERAL_RUN + 1);
                from += runs * format::MAX_LITERAL_RUN;
                count -= runs * format::MAX_LITERAL_RUN;
            }
            if constexpr (Overshoot) {
                std::memcpy(out, from, 16);
                if (count > 16) {
                    std::memcpy(out + 16, from + 16, 16);
                }
            } else {
                copy_tail(out, from, count);
            }
        }
        // An empty run's reserved byte gets 0xFF here and the reference
        // over it at once.
        out[-1] = static_cast<uint8_t>(count - 1);
        uint8_t *const start = out + count - (count == 0 ? 1 : 0);
        const auto low = static_cast<uint8_t>(stored_distance);
        const size_t high = stored_distance >> 8;

        // The limit is MAX_MATCH here (at least 9 in Tail), so a length
        // below 8 is the first offset that differs and comes from `diff`
        // alone, and then the key of pos + length is taken from a load
        // made before the length is known, which keeps the next lookup
        // off the wait for a load at pos + length.
        size_t length;
        uint32_t next_key;
        if (diff != 0) {
            // A short reference; its third byte is the next run's reserved
            // control byte, written when that run closes.
            length = first_differing_byte(diff);
            // ahead_keys holds byte pos + 3 + j at bits 56 - 8j to 63 - 8j,
            // so the key of pos + length ends at bit 64 - 8 * length (the
            // bits above it do not change the slot).
            next_key = static_cast<uint32_t>(ahead_keys >> ((0 - 8 * length) & 63));
            start[0] = static_cast<uint8_t>(((length - 2) << 5) + high);
            start[1] = low;
            out = start + 3;
        } else {
            if constexpr (Tail) {
                const size_t left = src_end - pos - 2;
                length = first_difference_wide(
                    from_base + pos, from_base + candidate, 8,
                    match_cap(left < format::MAX_MATCH ? left : format::MAX_MATCH));
                // Known only once the main loop goes on (below).
                next_key = 0;
            } else {
                length = first_difference_wide(from_base + pos, from_base + candidate, 8,
                                               format::MAX_MATCH);
                next_key = three_bytes(load32(from_base + pos + length));
            }
            // Without branches (lengths 8 and longer mix unpredictably):
            // long is 1 for lengths 9 to 264, 0 for 8, and long_mask all
            // ones or zero with it.
            static_assert(format::MAX_SHORT_MATCH == 8 && format::MAX_MATCH < 256 + 9);
            const size_t is_long = (length + 256 - 9) >> 8;
            const size_t long_mask = 0 - is_long;
            const size_t extension = length - 9;
            const size_t field = (length - 2) - (long_mask & extension);
            start[0] = static_cast<uint8_t>((field << 5) + high);
            start[1] = static_cast<uint8_t>(low ^ (long_mask & (extension ^ low)));
            start[2] = low;
            out = start + 3 + is_long;
        }

        pos += length;
        anchor = from_base + pos;
        if constexpr (Tail) {
            // Fewer than three bytes left: the main loop is over, and the
            // last positions of the match are not entered.
            if (pos + 2 >= src_end) {
                break;
            }
        }
        // The four bytes from pos - 2, first byte most significant: the
        // top three are the key of pos - 2, the low three that of pos - 1.
        const uint32_t last = big_endian_load32(from_base + pos - 2);
        table[slot_index(last >> 8)] = static_cast<uint16_t>(pos - 2);
        table[slot_index(last)] = static_cast<uint16_t>(pos - 1);
        if constexpr (Tail) {
            if (pos >= end) {
                break;
            }
            if (diff == 0) {
                next_key = three_bytes_of_8(load64(from_base + pos));
            }
        }
        // A reference that ends at or past `end` leaves the loop through
        // the tests of the lookup loops, which then look up nothing.
        slot = slot_index(next_key);
    }
    state.in_pos = state.base + pos;
    state.anchor = static_cast<size_t>(anchor - src);
    state.out_pos = static_cast<size_t>(out - dst);
}

// fast_run from state.in_pos to `end`, rebasing the table whenever the
// positions would outgrow the slots.
template <bool FullWindow, bool Overshoot, bool Tail, class Lookup,
          bool Stretch = Lookup::vector && FullWindow && !Tail>
inline void fast_run_to(uint16_t *const table, const uint8_t *const src, const size_t src_len,
                        uint8_t *const dst, fast_state &state, const size_t end) {
    while (state.in_pos < end) {
        const size_t segment_end = state.base + SEGMENT;
        const size_t stop = end < segment_end ? end : segment_end;
        fast_run<FullWindow, Overshoot, Tail, Lookup, Stretch>(table, src, src_len, dst, state, stop);
        if constexpr (Stretch) {
            if (state.hand_over) {
                state.hand_over = false;
                stretch_end e;
                if constexpr (FullWindow) {
                    e = Lookup::find(table, src + state.base, state.in_pos - state.base, stop - state.base);
                } else {
                    e = Lookup::template find<false>(table, src + state.base, state.in_pos - state.base,
                                                     stop - state.base);
                }
                // A stretch that ends within the first vector would have
                // been found sooner one by one: such stretches make the
                // next ones wait twice as long, longer ones half as long.
                const bool short_stretch = e.found && e.pos + state.base - state.in_pos < 16;
                state.rounds = short_stretch ? (state.rounds < ROUNDS_MAX ? 2 * state.rounds : ROUNDS_MAX)
                                             : (state.rounds > 1 ? state.rounds / 2 : 1);
                state.in_pos = state.base + e.pos;
                state.found = e.found;
                state.candidate = e.candidate;
            }
        }
        if (state.in_pos >= segment_end) {
            rebase(table, state.base, state.in_pos);
        }
    }
}

// The unchecked encoder's main loop while more than TAIL_MARGIN input bytes
// are left, or until the main loop ends.
template <class Lookup>
inline void compress_fast(uint16_t *const table, const uint8_t *const src, const size_t src_len,
                          uint8_t *const dst, fast_state &state) {
    const auto ends_before = [&](const size_t margin) {
        return src_len > margin ? src_len - margin : 0;
    };
    constexpr size_t first_window = format::MAX_DISTANCE + 1;
    const size_t overshoot_end = ends_before(FAST_OVERSHOOT_MARGIN);
    const size_t fast_end = ends_before(FAST_MARGIN);
    const size_t tail_end = ends_before(TAIL_MARGIN);
    const size_t first_overshoot_end = overshoot_end < first_window ? overshoot_end : first_window;
    const size_t first_fast_end = fast_end < first_window ? fast_end : first_window;
    // Within the first window, literal stretches go to the stretch loop
    // only in inputs that begin without a reference for FIRST_PROBE
    // positions: in others (text, tables) the stretches of the first window
    // end too soon for the hand-over to pay, and their loop keeps no test
    // for it.
    bool first_stretches = false;
    constexpr bool may_stretch = stretches_first_window<Lookup>;
    if constexpr (may_stretch) {
        if (first_overshoot_end > FIRST_PROBE) {
            fast_run_to<false, true, false, Lookup>(table, src, src_len, dst, state, FIRST_PROBE);
            first_stretches = state.anchor == 0 && state.in_pos == FIRST_PROBE;
        }
    }
    // The first window's loop, with the stretch loop or without.
    const auto first = [&]<bool Overshoot, bool Tail>(const size_t to) VRK_ALWAYS_INLINE {
        if constexpr (may_stretch) {
            if (first_stretches) {
                fast_run_to<false, Overshoot, Tail, Lookup, true>(table, src, src_len, dst, state, to);
                return;
            }
        }
        fast_run_to<false, Overshoot, Tail, Lookup>(table, src, src_len, dst, state, to);
    };
    first.template operator()<true, false>(first_overshoot_end);
    fast_run_to<true, true, false, Lookup>(table, src, src_len, dst, state, overshoot_end);
    first.template operator()<false, false>(first_fast_end);
    fast_run_to<true, false, false, Lookup>(table, src, src_len, dst, state, fast_end);
    // What is left, less than FAST_MARGIN plus one reference, fits a slot
    // from a base just out of reach.
    if (src_len - state.base > 0xFFFF) {
        rebase(table, state.base, state.in_pos);
    }
    // The last bytes but TAIL_MARGIN, with the length limit applied.
    first.template operator()<false, true>(tail_end < first_window ? tail_end : first_window);
    fast_run_to<true, false, true, Lookup>(table, src, src_len, dst, state, tail_end);
}

// Checked: whether the room tests can fail at all (see compress).
template <bool Checked, class Lookup, class Slot>
VRK_ALWAYS_INLINE inline uint32_t encode(Slot *const table, const uint8_t *const src, const size_t src_len,
                       uint8_t *const dst, const size_t dst_len) {
    std::memset(table, 0, MATCH_TABLE_SLOTS * sizeof(Slot));
    // A slot holding t stands for position base + t. base stays 0 but in
    // the unchecked encoder, whose 16-bit slots serve inputs of any size.
    size_t base = 0;

    size_t in_pos = 0;
    size_t out_pos = 1;
    size_t run_len = 0;
    // Literals from anchor to in_pos are counted but not yet written; the
    // first of them goes to out_pos, where run_len is then 0.
    size_t anchor = 0;
    size_t literal_end = Checked ? literals_that_fit(out_pos, dst_len) : src_len;

    // Writes the counted literals as the byte-by-byte encoder would have:
    // full runs closed with their control byte, the last run left open.
    const auto write_literals = [&]() VRK_ALWAYS_INLINE {
        size_t count = in_pos - anchor;
        const uint8_t *from = src + anchor;
        if (count >= format::MAX_LITERAL_RUN) {
            const size_t runs = count / format::MAX_LITERAL_RUN;
            write_full_runs(dst + out_pos, from, runs);
            out_pos += runs * (format::MAX_LITERAL_RUN + 1);
            from += runs * format::MAX_LITERAL_RUN;
            count -= runs * format::MAX_LITERAL_RUN;
        }
        copy_tail(dst + out_pos, from, count);
        out_pos += count;
        run_len = count;
        anchor = in_pos;
    };

    // The first two positions of the main loop are always literals (no
    // candidate passes the tests there). Entering them ahead keeps every
    // candidate the loop reads strictly below in_pos; position 0's slot
    // already holds 0. With three input bytes position 0 alone is in the
    // main loop.
    if (src_len > 2) {
        const size_t ahead = src_len > 3 ? 2 : 1;
        if (Checked && literal_end < ahead) {
            in_pos = literal_end;
            write_literals();
            return 0;
        }
        if (ahead == 2) {
            table[slot_index(three_bytes(load_three(src + 1)))] = 1;
        }
        in_pos = ahead;
    }
    // One position of the main loop, given the bytes at in_pos (`here`, as
    // a 4-byte load whose first three bytes count) and `window`: a
    // candidate is taken only when in_pos - candidate - 1 < window. With
    // window = min(MAX_DISTANCE, in_pos - 1) that one comparison is both the
    // distance test and the "not the first byte" test, since candidate 0
    // gives in_pos - 1. Returns false when the main loop must stop.
    enum class step_result { next, done, out_of_room };
    const auto step = [&](const uint32_t here, const size_t window) VRK_ALWAYS_INLINE {
        const uint32_t slot = slot_index(three_bytes(here));
        const size_t candidate = base + table[slot];
        table[slot] = static_cast<Slot>(in_pos - base);

        // candidate lies in [0, in_pos), so in_pos - candidate - 1 cannot
        // wrap, and the load at candidate ends at in_pos + 2 at most.
        const size_t stored_distance = in_pos - candidate - 1;
        // Nonzero unless all the tests pass: one branch for all of them.
        const uint32_t rejected = ((load32(src + candidate) ^ here) & FIRST_THREE) |
                                  static_cast<uint32_t>(stored_distance >= window);
        if (rejected != 0) {
            if (Checked && in_pos == literal_end) {
                write_literals();
                return step_result::out_of_room;
            }
            ++in_pos;
            return step_result::next;
        }

        // Closing an empty run writes 0xFF into its reserved byte, which the
        // reference then overwrites at once, so only a run that holds
        // literals is closed here.
        if (in_pos != anchor) {
            write_literals();
        }
        const size_t left = src_len - in_pos - 2;
        const size_t limit = left < format::MAX_MATCH ? left : format::MAX_MATCH;
        const size_t start = run_len == 0 ? out_pos - 1 : out_pos;
        if (Checked && start + 4 >= dst_len) {
            return step_result::out_of_room;
        }
        if (run_len != 0) {
            dst[out_pos - run_len - 1] = static_cast<uint8_t>(run_len - 1);
        }
        out_pos = start;

        const size_t length = match_length(src + in_pos, src + candidate, limit);
        const size_t length_code = length - 2;
        const auto distance_high = static_cast<uint8_t>(stored_distance >> 8);
        if (length <= format::MAX_SHORT_MATCH) {
            dst[out_pos++] = static_cast<uint8_t>((length_code << 5) + distance_high);
        } else {
            dst[out_pos++] =
                static_cast<uint8_t>((format::LONG_LENGTH_FIELD << 5) + distance_high);
            dst[out_pos++] = static_cast<uint8_t>(length_code - format::LONG_LENGTH_FIELD);
        }
        dst[out_pos++] = static_cast<uint8_t>(stored_distance);
        ++out_pos;
        run_len = 0;

        in_pos += length;
        anchor = in_pos;
        if (Checked) {
            literal_end = in_pos + literals_that_fit(out_pos, dst_len);
        }
        if (in_pos + 2 >= src_len) {
            return step_result::done;
        }
        // One load, ending at in_pos + 1, holds the bytes of both positions.
        const uint32_t last = load32(src + in_pos - 2);
        table[slot_index(three_bytes(last))] = static_cast<Slot>(in_pos - 2 - base);
        table[slot_index(three_bytes(std::endian::native == std::endian::little ? last >> 8 : last << 8))] =
            static_cast<Slot>(in_pos - 1 - base);
        return step_result::next;
    };

    if constexpr (!Checked) {
        fast_state state{base, in_pos, out_pos, anchor};
        compress_fast<Lookup>(table, src, src_len, dst, state);
        base = state.base;
        in_pos = state.in_pos;
        out_pos = state.out_pos;
        anchor = state.anchor;
    }

    // The main loop runs while in_pos + 2 < src_len: first while the window
    // still reaches position 0, then with the full window while a fourth
    // byte is left for the load at in_pos, then at most once more.
    step_result r = step_result::next;
    if (src_len > 3) {
        const size_t four_end = src_len - 3;
        const size_t near_end = four_end < format::MAX_DISTANCE + 1 ? four_end : format::MAX_DISTANCE + 1;
        while (in_pos < near_end) {
            r = step(load32(src + in_pos), in_pos - 1);
            if (r != step_result::next) break;
        }
        while (r == step_result::next && in_pos < four_end) {
            r = step(load32(src + in_pos), format::MAX_DISTANCE);
        }
    }
    if (r == step_result::next && in_pos + 2 < src_len) {
        r = step(load_three(src + in_pos),
                 in_pos <= format::MAX_DISTANCE ? in_pos - 1 : format::MAX_DISTANCE);
    }
    if (r == step_result::out_of_room) {
        return 0;
    }
    write_literals();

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

// The encoder with the given lookup for the unchecked loops, in the form of
// vrk_compress, so that the resolver can bind vrk_compress to it directly.
template <class Lookup>
uint32_t compress(const void *const src_bytes, const uint32_t src_len, void *const dst_bytes,
                  const uint32_t dst_len) {
    const auto *const src = static_cast<const uint8_t *>(src_bytes);
    auto *const dst = static_cast<uint8_t *>(dst_bytes);
    if (src_len == 0 || dst_len == 0) {
        return 0;
    }
    // One 32 KiB frame for either width of position.
    union {
        uint32_t wide[MATCH_TABLE_SLOTS];
        uint16_t narrow[MATCH_TABLE_SLOTS];
    } table;
    // With room for n + ceil(n / 32) + 3 bytes no room test can fail: the
    // stream is at most n + ceil(n / 32) bytes, and the tail test, the
    // largest demand of all, asks for at most 3 more. The tests are then
    // left out; which stream is written does not depend on dst_len.
    const uint64_t n = src_len;
    const bool checked =
        dst_len < n + (n + format::MAX_LITERAL_RUN - 1) / format::MAX_LITERAL_RUN + 3;
    if (!checked) {
        return encode<false, Lookup>(table.narrow, src, src_len, dst, dst_len);
    }
    if (src_len <= 0x10000) {
        return encode<true, one_by_one>(table.narrow, src, src_len, dst, dst_len);
    }
    return encode<true, one_by_one>(table.wide, src, src_len, dst, dst_len);
}

}  // namespace
}  // namespace vrk::encoder

#endif  // VRK_TEBU_CODEC_ENCODER_LOOPS_H
