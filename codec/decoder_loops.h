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
// visible is argued at the margins. Before a whole window of output, and
// nearer the ends of the buffers, the wide loop runs in a checked form
// (CHECKED_INPUT_MARGIN): it tests each reference's distance and puts back
// what its last pieces overshot, so that the careful loop is left only the
// last items of a call and the one that fails.
//
// This header is the whole portable decoder, written once as a template on
// the group loop that a variant adds (Groups), for the files that build the
// variants: decompress_portable.cpp (no_groups), x86/decompress_avx2.cpp and
// x86/decompress_avx512_vbmi.cpp (their group loops, which share
// x86/group_loops.h). Everything in it has internal linkage, so each
// variant's file holds its own copy of what it uses.
#ifndef VRK_TEBU_CODEC_DECODER_LOOPS_H
#define VRK_TEBU_CODEC_DECODER_LOOPS_H

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "decompress.h"
#include "format.h"

namespace vrk::decoder {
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

}  // namespace

// Where the wide loop stopped. Outside the anonymous namespace, as the
// wide loop is (see decode_wide).
struct Positions {
    std::size_t in_pos;
    std::size_t out_pos;
};

namespace {

// Margins of the checked wide loop, which runs where the output holds less
// than a window, so that a distance may reach before dst, and nearer the
// ends of the buffers than the unchecked one. It tests every reference's
// distance, stops before the first that reaches too far, and puts back every
// byte its pieces wrote past the end of its last item (cover_piece), so it
// leaves dst as the careful loop would and needs no careful items after it
// to rewrite an overshoot. Its margins only keep its own reads and writes
// inside the buffers: an item reads at most 33 input bytes from in_pos (a
// literal run's second piece), and writes below write_end = to + 32, or to
// + run_len + 32 for a long reference; the frontier it saves is read from
// below write_end, 32 bytes at a time, so up to write_end + 30 (and up to to
// + 94 for an item that moves it once at most).
inline constexpr size_t CHECKED_INPUT_MARGIN = 33;
inline constexpr size_t CHECKED_OUTPUT_MARGIN = format::MAX_MATCH + 32 + 31;

// The original bytes of dst just past everything the checked wide loop has
// written, for putting back those that its last items overshot. `front`
// moves from the loop's entry in steps of 32, and saved[k % 4] holds the
// k-th 32 bytes from the entry on as they were. Invariant: no byte at or
// past front has been written, and the slots of [front - 64, front) hold
// it, where it lies past the entry. Before an item writes below write_end,
// the 32 bytes at front are saved and front moves on until it reaches
// write_end: a load at the frontier, which no store of the loop has reached,
// does not wait for one. Every item writes from its own start on, and starts
// where the one before it ended, below front; so front stays below
// write_end + 32 or below the item's start + 64, and since write_end <= e +
// 32 for the end e of every item, front < e + 64: the bytes [e, front) that
// may have been overshot are in the last two slots. front is returned by
// value and never has its address taken: kept in memory, it would put a
// store and a reload into the chain from each item to the next.
using frontier_slots = uint8_t[4][32];

inline uint8_t *frontier_slot(frontier_slots &saved, const uint8_t *const entry, const uint8_t *const at) {
    return saved[(static_cast<size_t>(at - entry) / 32) % 4];
}

// For an item at to <= front that writes below to + 32: one save at most,
// made whether or not it is needed, so that the loop has no branch that goes
// either way.
inline uint8_t *cover_piece(frontier_slots &saved, const uint8_t *const entry, uint8_t *const front,
                            const uint8_t *const to) {
    std::memcpy(frontier_slot(saved, entry, front), front, 32);
    return front + (to + 32 > front ? 32 : 0);
}

inline uint8_t *cover(frontier_slots &saved, const uint8_t *const entry, uint8_t *front,
                      const uint8_t *const write_end) {
    while (front < write_end) {
        std::memcpy(frontier_slot(saved, entry, front), front, 32);
        front += 32;
    }
    return front;
}

// Puts back [e, front), e being the end of the last item.
inline void restore_frontier(frontier_slots &saved, const uint8_t *const entry, uint8_t *const front,
                             uint8_t *const e) {
    // copy_short rather than memcpy of a variable length, which would be a
    // call on every return.
    const auto back = static_cast<size_t>(front - e);
    if (back > 32) {
        copy_short(e, frontier_slot(saved, entry, front - 64) + 64 - back, back - 32);
        copy_piece<32>(front - 32, frontier_slot(saved, entry, front - 32));
    } else if (back > 0) {
        copy_short(e, frontier_slot(saved, entry, front - 32) + 32 - back, back);
    }
}

// Whether one of the two items at in_pos is a literal run of 16 bytes or
// more: most often the start of a stretch of them, where a window of the
// group loops holds two or three items. Requires in_pos + 34 <= src_len
// (the second item starts within 34 bytes).
inline bool long_run_ahead(const uint8_t *const src, const size_t in_pos) {
    constexpr uint32_t LONG_RUN_CONTROL = 15;
    const auto long_run = [](const uint32_t control) {
        return control - LONG_RUN_CONTROL < format::FIRST_REFERENCE_CONTROL - LONG_RUN_CONTROL;
    };
    const uint32_t first = src[in_pos];
    const size_t size = first < format::FIRST_REFERENCE_CONTROL           ? first + 2
                        : first >= (format::LONG_LENGTH_FIELD << 5) ? 3
                                                                          : 2;
    return long_run(first) || long_run(src[in_pos + size]);
}

// The wide loop; returns where it stopped, at an item boundary outside the
// margins or at the first one past in_stop (the group loops' callers bound
// it so; the portable decoder leaves in_stop at SIZE_MAX, which no position
// passes). Unchecked, it requires out_pos >= MAX_DISTANCE and the margins
// above. Checked, it requires the margins just above, and also stops at the
// first reference that reaches before dst and once the output holds
// MAX_DISTANCE bytes (the unchecked loop takes over there).
// Out of line, so that every variant runs the same code for it, laid out
// once (inlined into each, its speed moved by 10 to 40% with the layout of
// the code around it). Each variant's file compiles it the same way (no
// target of its own), and outside the anonymous namespace each instance is
// one symbol that the linker keeps once for all the files.
// (No clones either, which GCC would make in each file.) One instance for
// each form, bounded or not: with a form of its own for the bound, the avx2
// variant ran other code than the portable one where both spend nearly all
// their time in this loop (kppkn.gtb as a whole file, 95% of its output),
// and that code's layout alone made it 0.93x as fast as the portable one.
}  // namespace

#if defined(__clang__)
#define VRK_ONE_COPY __attribute__((noinline, aligned(64)))
#else
#define VRK_ONE_COPY __attribute__((noinline, noclone, aligned(64)))
#endif
template <bool Checked = false>
VRK_ONE_COPY Positions decode_wide(const uint8_t *const src, const size_t src_len, uint8_t *const dst,
                             const size_t dst_len, size_t in_pos, size_t out_pos,
                             const size_t in_stop = SIZE_MAX) {
    constexpr size_t INPUT_MARGIN = Checked ? CHECKED_INPUT_MARGIN : WIDE_INPUT_MARGIN;
    constexpr size_t OUTPUT_MARGIN = Checked ? CHECKED_OUTPUT_MARGIN : WIDE_OUTPUT_MARGIN;
    [[maybe_unused]] frontier_slots saved;
    [[maybe_unused]] uint8_t *const entry = dst + out_pos;
    [[maybe_unused]] uint8_t *front = entry;
    [[maybe_unused]] const size_t first_in = in_pos;
    [[maybe_unused]] size_t stop_at = in_stop;
    // Checked, every item tests both limits; a turn of the outer loop runs
    // until one of them is reached, and there is only one.
    [[maybe_unused]] uint8_t *to_end = nullptr;
    if constexpr (Checked) {
        const size_t by_output = dst_len - OUTPUT_MARGIN;
        to_end = dst + (by_output < format::MAX_DISTANCE - 1 ? by_output : format::MAX_DISTANCE - 1);
    }
    // An item yields at most MAX_OUTPUT_PER_INPUT output bytes per input
    // byte (a long reference: 264 from 3), so bounding in_pos by in_end
    // keeps both margins with one comparison per item; in_end is worked out
    // again from the positions reached whenever in_pos passes it.
    constexpr size_t MAX_OUTPUT_PER_INPUT = format::MAX_MATCH / 3;
    while (in_pos + INPUT_MARGIN <= src_len && out_pos + OUTPUT_MARGIN <= dst_len &&
           in_pos <= stop_at && (!Checked || out_pos < format::MAX_DISTANCE)) {
        const size_t by_output =
            Checked ? SIZE_MAX : in_pos + (dst_len - OUTPUT_MARGIN - out_pos) / MAX_OUTPUT_PER_INPUT;
        const size_t by_input = src_len - INPUT_MARGIN < stop_at ? src_len - INPUT_MARGIN : stop_at;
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
        if (in_pos > in_end || (Checked && to > to_end)) goto margins_reached;    \
        control = src[in_pos];                                                    \
        if (control < format::FIRST_REFERENCE_CONTROL) goto literal_run;          \
        if (control < (format::LONG_LENGTH_FIELD << 5)) [[likely]] goto short_ref; \
        goto long_ref;                                                            \
    } while (0)
        VRK_NEXT_ITEM;
    literal_run:
        if constexpr (Checked) front = cover_piece(saved, entry, front, to);
        copy_piece<16>(to, src + in_pos + 1);
        copy_piece<16>(to + 16, src + in_pos + 17);
        // A full run moves the positions by constants: where full runs
        // follow each other (incompressible data), the next item's load
        // waits only for the predicted branch, not for this control byte,
        // so the loads of several items are in flight at once.
        if (control == format::MAX_LITERAL_RUN - 1) {
            in_pos += format::MAX_LITERAL_RUN + 1;
            to += format::MAX_LITERAL_RUN;
            VRK_NEXT_ITEM;
        }
        in_pos += control + 2;
        to += control + 1;
        VRK_NEXT_ITEM;
        // distance <= MAX_DISTANCE <= to - dst (checked: distance <= to -
        // dst), so to - distance lies in dst. A piece takes the bytes it
        // must get right only from before the bytes it writes: output
        // before to, or earlier pieces of this copy. A short reference with
        // distance >= run_len is one 8-byte piece: its first run_len bytes
        // come from before to, the rest of it (read from [to, to + 8 -
        // distance) when distance < 8, still inside dst) is overshoot. A
        // distance of MAX_SHORT_MATCH or more is at least any short run_len,
        // and testing it first leaves the common case independent of the
        // length.
    short_ref: {
        const size_t stored = ((control & 0x1Fu) << 8) | src[in_pos + 1];
        const size_t run_len = (control >> 5) + 2;
        if constexpr (Checked) {
            if (stored >= static_cast<size_t>(to - dst)) [[unlikely]] goto margins_reached;
            front = cover_piece(saved, entry, front, to);
        }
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
        if constexpr (Checked) {
            if (distance > static_cast<size_t>(to - dst)) [[unlikely]] goto margins_reached;
            front = cover(saved, entry, front, to + run_len + 32);
        }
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
        if constexpr (Checked) {
            // A stretch for the group loops to skip goes on while long
            // literal runs follow, at four times the length each time:
            // returning to find that out costs more than the runs.
            if (in_pos > stop_at && in_pos + 34 <= src_len && to <= to_end &&
                long_run_ahead(src, in_pos)) {
                stop_at = in_pos + 4 * (in_pos - first_in);
                continue;
            }
            break;
        }
    }
    if constexpr (Checked) restore_frontier(saved, entry, front, dst + out_pos);
    return {in_pos, out_pos};
}

namespace {

// Where the wide loop may run: past a whole window of output, with both
// margins left.
inline bool wide_loop_may_start(const size_t src_len, const size_t dst_len, const size_t in_pos,
                                const size_t out_pos) {
    return out_pos >= format::MAX_DISTANCE && in_pos + WIDE_INPUT_MARGIN <= src_len &&
           out_pos + WIDE_OUTPUT_MARGIN <= dst_len;
}

// Where the checked wide loop may run instead: before a whole window of
// output, with its own margins left.
inline bool checked_loop_may_start(const size_t src_len, const size_t dst_len, const size_t in_pos,
                                   const size_t out_pos) {
    return out_pos < format::MAX_DISTANCE && in_pos + CHECKED_INPUT_MARGIN <= src_len &&
           out_pos + CHECKED_OUTPUT_MARGIN <= dst_len;
}

// Why a group loop returned, at an item boundary: an item it may not take
// (too little output room for its pieces, a distance reaching before dst,
// or the input margin reached), so the careful loop must decode the next
// item; or a window that held fewer than its burst threshold of items
// (few_item after decoding them, no_item when not even the first fitted);
// or a stretch the wide loop does better (hand_over).
enum class group_stop { blocked, few_items, no_item, hand_over };

// Where a group loop stopped, and why. Returned by value: positions passed
// by reference would have their address taken in the caller, which then
// keeps them in memory all through its careful loop, one store and reload
// in the chain from each item to the next (4 KiB blocks of literal runs,
// where no group runs at all, decoded 20% slower for it).
struct group_result {
    size_t in_pos;
    size_t out_pos;
    group_stop stop;
};

struct no_groups {
    static constexpr bool enabled = false;
    [[maybe_unused]] static constexpr bool PAST_WINDOW = false;
    [[maybe_unused]] static constexpr size_t W = 0;
    [[maybe_unused]] static constexpr size_t INPUT_MARGIN = 0;
    [[maybe_unused]] static constexpr size_t BURST_INPUT = 0;
    [[maybe_unused]] static constexpr size_t STAYED_INPUT = 0;
    static group_result run(const uint8_t *, size_t, uint8_t *, size_t, const size_t in_pos, const size_t out_pos) {
        return {in_pos, out_pos, group_stop::blocked};
    }
};


// The whole decoder: the careful loop, handing over to the group loops or
// the wide loop wherever they may run.
template <class Groups>
uint32_t decode(const uint8_t *const src, const size_t src_len, uint8_t *const dst, const size_t dst_len) {
    if (src_len == 0) {
        return fail(EINVAL);
    }
    size_t in_pos = 0;
    size_t out_pos = 0;
    // Where few items fit a window (long literal runs), the group loops
    // give way for a stretch of input: to the wide loop, checked before a
    // whole window of output, or to the careful loop near the ends. The stretch grows fourfold while windows
    // keep holding few items, from BURST_INPUT on, up to MAX_BURST (in a
    // 4 KiB block of incompressible data the group loops are tried three
    // times), and starts again once the group loops have stayed for more
    // than STAYED_INPUT bytes of input before giving way again.
    size_t groups_from = 0;
    size_t burst = Groups::BURST_INPUT / 4;
    constexpr size_t MAX_BURST = 1 << 14;
    do {
        if constexpr (Groups::enabled) {
            while (in_pos >= groups_from && in_pos + Groups::INPUT_MARGIN <= src_len &&
                   (Groups::PAST_WINDOW || out_pos < format::MAX_DISTANCE)) {
                const size_t group_start = in_pos;
                // Not worth a try before a long literal run (INPUT_MARGIN
                // >= 34).
                group_stop stop = group_stop::no_item;
                if (!long_run_ahead(src, in_pos)) {
                    const group_result r = Groups::run(src, src_len, dst, dst_len, in_pos, out_pos);
                    in_pos = r.in_pos;
                    out_pos = r.out_pos;
                    stop = r.stop;
                }
                if (stop == group_stop::blocked) break;
                burst = in_pos - group_start > Groups::STAYED_INPUT ? Groups::BURST_INPUT / 4
                        : burst < MAX_BURST                  ? 4 * burst
                                                             : burst;
                Positions p;
                if (wide_loop_may_start(src_len, dst_len, in_pos, out_pos)) {
                    p = decode_wide(src, src_len, dst, dst_len, in_pos, out_pos, in_pos + burst);
                } else if (checked_loop_may_start(src_len, dst_len, in_pos, out_pos)) {
                    p = decode_wide<true>(src, src_len, dst, dst_len, in_pos, out_pos, in_pos + burst);
                } else {
                    groups_from = in_pos + burst;
                    break;
                }
                // The checked loop takes at least one item unless its
                // distance reaches too far: the careful loop fails there.
                if (p.in_pos == in_pos) break;
                in_pos = p.in_pos;
                out_pos = p.out_pos;
            }
            // The checked wide loop's last item may end the stream.
            if (in_pos == src_len) break;
        }
        if (wide_loop_may_start(src_len, dst_len, in_pos, out_pos)) {
            const Positions p = decode_wide(src, src_len, dst, dst_len, in_pos, out_pos);
            in_pos = p.in_pos;
            out_pos = p.out_pos;
        } else if (!Groups::enabled && checked_loop_may_start(src_len, dst_len, in_pos, out_pos)) {
            const Positions p = decode_wide<true>(src, src_len, dst, dst_len, in_pos, out_pos);
            in_pos = p.in_pos;
            out_pos = p.out_pos;
            // Its last item may end the stream, having no input margin
            // to keep; or the unchecked loop may start where it stopped.
            if (in_pos == src_len) break;
            if (wide_loop_may_start(src_len, dst_len, in_pos, out_pos)) continue;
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

}  // namespace
}  // namespace vrk::decoder

#endif  // VRK_TEBU_CODEC_DECODER_LOOPS_H
