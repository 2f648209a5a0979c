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
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "decompress.h"
#include "format.h"
#include "vrk-tebu.h"

// The group loops need x86-64 vector intrinsics chosen per function and an
// ELF dynamic linker for the run-time choice; elsewhere only the portable
// loops are built.
#if defined(__x86_64__) && defined(__ELF__) && (defined(__GNUC__) || defined(__clang__))
#define VRK_GROUP_DECODER 1
#include <immintrin.h>
#else
#define VRK_GROUP_DECODER 0
#endif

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

struct Positions {
    size_t in_pos;
    size_t out_pos;
};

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
// margins or at the first one past in_stop. Unchecked, it requires out_pos
// >= MAX_DISTANCE and the margins above. Checked, it requires the margins
// just above, and also stops at the first reference that reaches before
// dst and once the output holds MAX_DISTANCE bytes (the unchecked loop
// takes over there).
// Out of line, so that every variant runs the same code for it, laid out
// once (inlined into each, its speed moved by 10 to 40% with the layout of
// the code around it).
template <bool Bounded = false, bool Checked = false>
__attribute__((noinline, aligned(64))) Positions decode_wide(const uint8_t *const src, const size_t src_len, uint8_t *const dst,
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
           (!Bounded || in_pos <= stop_at) && (!Checked || out_pos < format::MAX_DISTANCE)) {
        const size_t by_output =
            Checked ? SIZE_MAX : in_pos + (dst_len - OUTPUT_MARGIN - out_pos) / MAX_OUTPUT_PER_INPUT;
        const size_t by_input = !Bounded || src_len - INPUT_MARGIN < stop_at ? src_len - INPUT_MARGIN : stop_at;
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
            if (Bounded && in_pos > stop_at && in_pos + 34 <= src_len && to <= to_end &&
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

}  // namespace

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
    static group_result run(const uint8_t *, size_t, uint8_t *, size_t, const size_t in_pos, const size_t out_pos) {
        return {in_pos, out_pos, group_stop::blocked};
    }
};

#if VRK_GROUP_DECODER

// The group loops. Within a window of W stream bytes at in_pos, for every
// offset i the start of the next item is worked out as if an item began at
// i (i + 2 + control for a literal run, i + 2 for a short reference, i + 3
// for a long one); an offset whose next item would start past the window
// maps to itself. Composing that map with itself by byte permutes gives the
// 2-, 4-, 8- and 16-step jumps, and from them the starts of the next K items
// at once, without a chain of dependent loads from one item to the next.
// Each item's control and operand bytes are gathered with the same permutes,
// and its length, distance, output offset (a prefix sum of the lengths) and
// source are worked out in vector lanes. Then every item is one 32-byte
// piece, in stream order, with no branch on its kind; only a reference that
// is longer than 32 bytes or closer than its length takes a loop of its own
// (copy_rare).
//
// Every item is checked in the lanes before anything is copied, and the
// group ends before the first item that fails a check: its distance must
// reach no further back than the output before it, and it must end 32
// bytes or more before dst_len. Items of a group never read past the window
// but for the literal pieces: an item taken ends by offset W - 1, so a
// literal run's control byte lies at offset W - 3 at most and its piece
// reads up to offset W - 3 + 32, hence INPUT_MARGIN = W + 30.
//
// Overshoot: a piece writes up to 31 bytes past its item, and copy_rare
// likewise; lanes past the group's last item copy one piece to the group's
// end e. All of that lies in [e, e + 32), which the group loads before its
// first piece and stores back after its last: a load at the frontier, never
// written in this group, does not wait for any store. So each group leaves
// dst exactly as the careful loop would, bytes past e untouched; the group
// loops need no whole window behind them and run from the first byte of
// output on, with the per-item distance test standing in for it. (Bytes that
// the wide loop wrote past its end stay as it left them, to be rewritten
// as its margins prove.)
//
// Pieces read only finished bytes where it matters: a reference's piece
// reads distance bytes back, and its first run_len bytes lie before its own
// start when distance >= run_len; the bytes it reads beyond them, possibly
// overshoot of earlier items, land in its own overshoot. A piece of a later
// item rewrites what an earlier one overshot, in stream order.

// GCC 12 warns of the undefined vectors its own intrinsic headers start
// from.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define VRK_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,avx2,bmi,bmi2,popcnt")))
#define VRK_TARGET_AVX2 __attribute__((target("avx2,bmi,bmi2,popcnt")))

// A reference at `to` that one 32-byte piece cannot copy: longer than 32
// bytes or closer than its length. Whole pieces no longer than distance,
// so each reads only finished bytes (copy_repeating below 8); they reach at
// most 31 bytes past the item.
inline void copy_rare(uint8_t *const to, const size_t distance, const size_t run_len) {
    const uint8_t *const from = to - distance;
    if (distance >= 32) {
        VRK_PLAIN_LOOP
        for (size_t i = 0; i < run_len; i += 32) copy_piece<32>(to + i, from + i);
    } else if (distance >= 16) {
        VRK_PLAIN_LOOP
        for (size_t i = 0; i < run_len; i += 16) copy_piece<16>(to + i, from + i);
    } else if (distance >= 8) {
        VRK_PLAIN_LOOP
        for (size_t i = 0; i < run_len; i += 8) copy_piece<8>(to + i, from + i);
    } else {
        copy_repeating(to, distance, run_len);
    }
}

// One group's items, as the lanes worked them out, for the copies.
template <size_t K>
struct alignas(64) group_table {
    std::uintptr_t from[K];
    std::uintptr_t to[K];
    uint32_t run_len[K];
    uint32_t distance[K];
};

// One piece of 32 bytes, read whole before it is written: the ranges of a
// reference closer than 32 bytes overlap. A vector type, so that the
// compiler moves it as one register in every variant (as a plain array, it
// took two 16-byte halves, or a call to memmove, in the AVX2 one).
typedef uint8_t piece_bytes __attribute__((vector_size(32)));
inline void move_piece(uint8_t *const to, const uint8_t *const from) {
    piece_bytes piece;
    std::memcpy(&piece, from, sizeof piece);
    std::memcpy(to, &piece, sizeof piece);
}

// The copies of one group: n items and K - n pieces to the group's end.
// rare: the items copy_rare takes.
template <size_t K>
inline void copy_group(group_table<K> &t, const uint32_t rare) {
    // The copies read their pointers back from memory: taking them out of
    // the vector registers one by one would cost more shuffles than the
    // lanes saved.
    __asm__("" : "+m"(t));
    if (rare == 0) [[likely]] {
#pragma GCC unroll 16
        for (size_t k = 0; k < K; k++)
            move_piece(reinterpret_cast<uint8_t *>(t.to[k]), reinterpret_cast<const uint8_t *>(t.from[k]));
        return;
    }
    for (size_t k = 0; k < K; k++) {
        uint8_t *const to = reinterpret_cast<uint8_t *>(t.to[k]);
        if ((rare >> k) & 1) {
            copy_rare(to, t.distance[k], t.run_len[k]);
        } else {
            move_piece(to, reinterpret_cast<const uint8_t *>(t.from[k]));
        }
    }
}

// A group's copies between saving and restoring the 32 bytes at its end.
template <class Table>
inline void copy_guarded(Table &t, const uint32_t rare, uint8_t *const end) {
    piece_bytes frontier;
    std::memcpy(&frontier, end, sizeof frontier);
    copy_group(t, rare);
    std::memcpy(end, &frontier, sizeof frontier);
}

// Whether a group loop stops after a group of n items, and why, by the
// rules of its Groups: an item was refused (the careful loop decides it);
// the window held fewer than BURST_BELOW items; past the first window, the
// group needed copy_rare RARE_HAND_OVER times or more, or it held
// FULL_GROUP items or more with at most FEW_TURNS changes of item kind
// (turns: bit k set where items k - 1 and k differ in kind). Items of one
// kind are the branches the wide loop predicts well: a whole group of
// them (text made of short references alone) runs faster there than as a
// group (the generated prose: 0.83x the decoder before the group loops,
// 1.0x with this); allowing two changes handed over too often in English
// text, 0.9x of not handing over at all there.
template <class Groups>
inline bool stop_after_group(const unsigned n, const bool refused, const uint32_t rare, const uint32_t turns,
                             const size_t out_pos, group_stop &stop) {
    if (refused) {
        stop = group_stop::blocked;
        return true;
    }
    if (n < Groups::BURST_BELOW) {
        stop = group_stop::few_items;
        return true;
    }
    if (out_pos < format::MAX_DISTANCE) return false;
    if (std::popcount(rare) >= Groups::RARE_HAND_OVER) {
        stop = group_stop::few_items;
        return true;
    }
    if (n >= Groups::FULL_GROUP && std::popcount(turns) <= Groups::FEW_TURNS) {
        stop = group_stop::hand_over;
        return true;
    }
    return false;
}

// The room check in the lanes: an item must end at least 32 bytes before
// dst_len; limits past 2^30 are cut there, which the lanes' sums never
// reach (K items of at most MAX_MATCH bytes).
inline uint32_t lane_room(const size_t dst_len, const size_t out_pos) {
    const size_t room = dst_len - out_pos - 32;
    return room < (size_t{1} << 30) ? static_cast<uint32_t>(room) : uint32_t{1} << 30;
}

// How far back the next item may reach: the output before it, at most a
// window.
inline uint32_t lane_reach(const size_t out_pos) {
    return out_pos < format::MAX_DISTANCE ? static_cast<uint32_t>(out_pos) : format::MAX_DISTANCE;
}

// 64-byte windows, 16 items a group; permutes across the whole window with
// vpermb.
struct groups_avx512 {
    static constexpr bool enabled = true;
    static constexpr size_t W = 64;
    static constexpr size_t K = 16;
    static constexpr size_t INPUT_MARGIN = W + 30;
    // Past the first window too, where the wide loop may run: the groups
    // hand over to it for windows of few items, groups of one kind and
    // groups with RARE_HAND_OVER copy_rare items or more (long references
    // are the wide loop's strength), for a stretch that grows while that
    // keeps happening. Once full literal runs moved the wide loop's
    // positions by constants, handing over at two such items cost 8% on
    // whole files (urls.10K 23%, html_x_4 18%) against never; at three,
    // whole files are as fast as never (0.99x and 1.01x in two sets of
    // runs) and 64 KiB blocks 4% slower, while geo.protodata, where long
    // references come in bunches, keeps the 8 to 14% that never handing
    // over loses (it fell below the decoder before the group loops).
    static constexpr bool PAST_WINDOW = true;
    static constexpr int RARE_HAND_OVER = 3;
    // Fewer items than this in a window: let the wide loop take over for
    // a stretch of input, when it may.
    static constexpr unsigned BURST_BELOW = 6;
    static constexpr size_t BURST_INPUT = 256;
    // A whole group with no more kind changes than this hands over to the
    // wide loop too, like a window of few items.
    static constexpr unsigned FULL_GROUP = K;
    static constexpr int FEW_TURNS = 1;

    VRK_TARGET_AVX512 static group_result run(const uint8_t *const src, const size_t src_len,
                                              uint8_t *const dst, const size_t dst_len, size_t in_pos,
                                              size_t out_pos) {
        group_stop stop = group_stop::blocked;
        group_table<K> t;
        const __m512i iota = _mm512_set_epi8(63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48,
                                             47, 46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32,
                                             31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16,
                                             15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
        const __m512i one = _mm512_set1_epi8(1);
        while (in_pos + INPUT_MARGIN <= src_len && out_pos + 32 <= dst_len &&
               (PAST_WINDOW || out_pos < format::MAX_DISTANCE)) {
            const uint8_t *const window_at = src + in_pos;
            const __m512i window = _mm512_loadu_si512(window_at);
            // The start of the next item for an item at every offset.
            const __mmask64 literal = _mm512_cmplt_epu8_mask(window, _mm512_set1_epi8(32));
            const __mmask64 long_ref = _mm512_cmpge_epu8_mask(window, _mm512_set1_epi8(static_cast<char>(0xE0)));
            __m512i size = _mm512_set1_epi8(2);
            size = _mm512_mask_add_epi8(size, literal, size, window);
            size = _mm512_mask_add_epi8(size, long_ref, size, one);
            __m512i next = _mm512_add_epi8(iota, size);
            next = _mm512_mask_mov_epi8(next, _mm512_cmpgt_epu8_mask(next, _mm512_set1_epi8(static_cast<char>(W - 1))), iota);
            const __m512i jump2 = _mm512_permutexvar_epi8(next, next);
            const __m512i jump4 = _mm512_permutexvar_epi8(jump2, jump2);
            const __m512i jump8 = _mm512_permutexvar_epi8(jump4, jump4);
            // Where the next group starts when no item is refused: K
            // jumps from 0, which stop at the first item that does not fit
            // the window. It is all the next window waits for, so the
            // group loop's chain from one group to the next is that short.
            const size_t advance = static_cast<uint8_t>(
                _mm_cvtsi128_si32(_mm512_castsi512_si128(_mm512_permutexvar_epi8(jump8, jump8))));
            // Lane k: the start of item k, the jumps chosen by the bits of
            // k.
            __m512i start = _mm512_setzero_si512();
            start = _mm512_mask_permutexvar_epi8(start, 0xAAAAAAAAAAAAAAAAull, start, next);
            start = _mm512_mask_permutexvar_epi8(start, 0xCCCCCCCCCCCCCCCCull, start, jump2);
            start = _mm512_mask_permutexvar_epi8(start, 0xF0F0F0F0F0F0F0F0ull, start, jump4);
            start = _mm512_mask_permutexvar_epi8(start, 0xFF00FF00FF00FF00ull, start, jump8);
            // An item whose next item would leave the window is not taken,
            // nor any after it.
            const auto stuck = static_cast<uint32_t>(
                _mm512_cmpeq_epi8_mask(_mm512_permutexvar_epi8(start, next), start)) & 0xFFFF;
            const __m512i start1 = _mm512_add_epi8(start, one);
            const __m512i control = _mm512_cvtepu8_epi32(_mm512_castsi512_si128(_mm512_permutexvar_epi8(start, window)));
            const __m512i byte1 = _mm512_cvtepu8_epi32(_mm512_castsi512_si128(_mm512_permutexvar_epi8(start1, window)));
            const __m512i byte2 = _mm512_cvtepu8_epi32(
                _mm512_castsi512_si128(_mm512_permutexvar_epi8(_mm512_add_epi8(start1, one), window)));
            const __m512i first = _mm512_cvtepu8_epi32(_mm512_castsi512_si128(start));

            const __mmask16 is_literal = _mm512_cmplt_epu32_mask(control, _mm512_set1_epi32(32));
            const __mmask16 is_long = _mm512_cmpge_epu32_mask(control, _mm512_set1_epi32(0xE0));
            __m512i run_len = _mm512_add_epi32(_mm512_srli_epi32(control, 5), _mm512_set1_epi32(2));
            run_len = _mm512_mask_add_epi32(run_len, is_long, byte1, _mm512_set1_epi32(format::LONG_LENGTH_FIELD + 2));
            run_len = _mm512_mask_add_epi32(run_len, is_literal, control, _mm512_set1_epi32(1));
            const __m512i low = _mm512_mask_mov_epi32(byte1, is_long, byte2);
            const __m512i distance = _mm512_add_epi32(
                _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(control, _mm512_set1_epi32(0x1F)), 8), low),
                _mm512_set1_epi32(1));
            // Output offsets: inclusive and exclusive prefix sums.
            const __m512i zero = _mm512_setzero_si512();
            __m512i ends = run_len;
            ends = _mm512_add_epi32(ends, _mm512_alignr_epi32(ends, zero, 15));
            ends = _mm512_add_epi32(ends, _mm512_alignr_epi32(ends, zero, 14));
            ends = _mm512_add_epi32(ends, _mm512_alignr_epi32(ends, zero, 12));
            ends = _mm512_add_epi32(ends, _mm512_alignr_epi32(ends, zero, 8));
            const __m512i offset = _mm512_sub_epi32(ends, run_len);

            const __mmask16 too_far = _mm512_mask_cmpgt_epu32_mask(
                static_cast<__mmask16>(~is_literal), distance,
                _mm512_add_epi32(offset, _mm512_set1_epi32(static_cast<int>(lane_reach(out_pos)))));
            const __mmask16 no_room =
                _mm512_cmpgt_epu32_mask(ends, _mm512_set1_epi32(static_cast<int>(lane_room(dst_len, out_pos))));
            const uint32_t refused = static_cast<uint32_t>(too_far | no_room);
            const auto fitting = static_cast<unsigned>(std::countr_zero(stuck | (1u << K)));
            const uint32_t refused_fitting = refused & ((1u << fitting) - 1);
            unsigned n = fitting;
            size_t next_in = in_pos + advance;
            if (refused_fitting != 0) [[unlikely]] {
                n = static_cast<unsigned>(std::countr_zero(refused_fitting));
                alignas(64) uint8_t starts[64];
                _mm512_store_si512(starts, start);
                next_in = in_pos + starts[n];
            }
            if (n == 0) {
                stop = refused_fitting != 0 ? group_stop::blocked : group_stop::no_item;
                break;
            }
            const auto taken = static_cast<__mmask16>((1u << n) - 1);
            const __m512i total_v = _mm512_permutexvar_epi32(_mm512_set1_epi32(static_cast<int>(n - 1)), ends);
            const auto total = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm512_castsi512_si128(total_v)));

            uint8_t *const to = dst + out_pos;
            // Sources: literal runs from the window, references from the
            // output, lanes past the group from the window too.
            const auto from_src = static_cast<__mmask16>(is_literal | ~taken);
            __m512i rel = _mm512_mask_add_epi32(_mm512_sub_epi32(offset, distance), is_literal, first,
                                                _mm512_set1_epi32(1));
            rel = _mm512_maskz_mov_epi32(taken, rel);
            const __m512i dest = _mm512_mask_mov_epi32(offset, static_cast<__mmask16>(~taken), total_v);
            const __m512i to_base = _mm512_set1_epi64(static_cast<long long>(reinterpret_cast<std::uintptr_t>(to)));
            const __m512i src_base =
                _mm512_set1_epi64(static_cast<long long>(reinterpret_cast<std::uintptr_t>(window_at)));
            _mm512_store_si512(t.from, _mm512_add_epi64(_mm512_mask_mov_epi64(to_base, static_cast<__mmask8>(from_src), src_base),
                                                        _mm512_cvtepi32_epi64(_mm512_castsi512_si256(rel))));
            _mm512_store_si512(t.from + 8, _mm512_add_epi64(_mm512_mask_mov_epi64(to_base, static_cast<__mmask8>(from_src >> 8), src_base),
                                                            _mm512_cvtepi32_epi64(_mm512_extracti64x4_epi64(rel, 1))));
            _mm512_store_si512(t.to, _mm512_add_epi64(to_base, _mm512_cvtepu32_epi64(_mm512_castsi512_si256(dest))));
            _mm512_store_si512(t.to + 8, _mm512_add_epi64(to_base, _mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(dest, 1))));
            const __mmask16 rare = _mm512_mask_cmpgt_epu32_mask(static_cast<__mmask16>(taken & ~is_literal), run_len,
                                                                _mm512_min_epu32(distance, _mm512_set1_epi32(32)));
            if (rare != 0) {
                _mm512_store_si512(t.run_len, run_len);
                _mm512_store_si512(t.distance, distance);
            }
            out_pos += total;
            in_pos = next_in;
            copy_guarded(t, rare, to + total);
            const uint32_t turns = ((is_literal ^ (is_literal << 1)) | (is_long ^ (is_long << 1))) & taken & ~1u;
            if (stop_after_group<groups_avx512>(n, refused_fitting != 0, rare, turns, out_pos, stop)) break;
        }
        return {in_pos, out_pos, stop};
    }
};

// Two steps of a next-item map of the AVX2 group loop, each half of the
// window on its own (see groups_avx2): an offset whose next item lies in
// its half goes where that one goes; one whose next item starts in the
// other half (marked by bit 7) stays. An in-half lookup with bit 7 in the
// index gives 0, and the map never moves an offset backwards, so the larger
// of the lookup and the offset's own entry is the composed entry.
VRK_TARGET_AVX2 inline __m256i compose_steps(const __m256i map, const __m256i steps) {
    return _mm256_max_epu8(_mm256_shuffle_epi8(map, steps), steps);
}

// One AVX2 group's items for the copies, as 16-bit offsets: from the
// group's output for the destinations; for the sources, from the output
// plus REFERENCE_BIAS for a reference, from the window plus LITERAL_BIAS
// for a literal run or a lane past the group. Reading them back as offsets
// costs no more than reading pointers, and spares the lanes the widening to
// 64 bits (shuffles, which AVX2 runs on one port only).
struct alignas(32) offset_table {
    static constexpr size_t K = 16;
    static constexpr unsigned REFERENCE_BIAS = 0x4000;
    static constexpr unsigned LITERAL_BIAS = 0x8000;
    uint16_t from[K];
    uint16_t to[K];
    uint16_t run_len[K];
    uint16_t distance[K];
    uint8_t *out;
    std::uintptr_t window;
};
// References reach back at most MAX_DISTANCE and forward, within a group,
// at most K items of MAX_MATCH bytes; a literal piece starts within the
// window.
static_assert(offset_table::REFERENCE_BIAS >= format::MAX_DISTANCE &&
              offset_table::REFERENCE_BIAS + offset_table::K * format::MAX_MATCH < offset_table::LITERAL_BIAS &&
              offset_table::LITERAL_BIAS + 32 <= 0xFFFF);

inline void copy_group(offset_table &t, const uint32_t rare) {
    __asm__("" : "+m"(t));
    // Read once: the pieces' stores could alias the table.
    uint8_t *const out = t.out;
    const std::uintptr_t references = reinterpret_cast<std::uintptr_t>(out) - offset_table::REFERENCE_BIAS;
    const std::uintptr_t literals = t.window - offset_table::LITERAL_BIAS;
    const auto source = [&](const size_t k) {
        const size_t from = t.from[k];
        return reinterpret_cast<const uint8_t *>((from >= offset_table::LITERAL_BIAS ? literals : references) + from);
    };
    if (rare == 0) [[likely]] {
#pragma GCC unroll 16
        for (size_t k = 0; k < offset_table::K; k++) move_piece(out + t.to[k], source(k));
        return;
    }
    for (size_t k = 0; k < offset_table::K; k++) {
        if ((rare >> k) & 1) {
            copy_rare(out + t.to[k], t.distance[k], t.run_len[k]);
        } else {
            move_piece(out + t.to[k], source(k));
        }
    }
}

// Constant 16-bit lanes of the AVX2 group loop, read from memory where
// they are used: AVX2 has 16 vector registers, too few to hold them beside
// the lanes, and GCC rebuilds a broadcast constant from a general register
// in every group, two shuffles each, where a load costs none.
struct alignas(32) lane_words {
    uint16_t w[16];
};
constexpr lane_words splat_words(const unsigned v) {
    lane_words l{};
    for (uint16_t &x : l.w) x = static_cast<uint16_t>(v);
    return l;
}
struct avx2_words {
    lane_words one, two, distance_bits, literal_end, long_control, thirty_two, reference_bias, literal_from,
        literal_bias;
};
inline constexpr avx2_words AVX2_WORDS = {
    splat_words(1),    splat_words(2),    splat_words(0x1F),
    splat_words(32),   splat_words(0xDF), splat_words(32),
    splat_words(offset_table::REFERENCE_BIAS), splat_words(offset_table::LITERAL_BIAS + 1),
    splat_words(offset_table::LITERAL_BIAS)};

VRK_TARGET_AVX2 inline __m256i load_words(const lane_words &l) {
    return _mm256_load_si256(reinterpret_cast<const __m256i *>(l.w));
}

// 32-byte windows, up to 16 items a group. Cross-lane byte permutes cost
// AVX2 several instructions each, so the map of next items is composed
// within the two 16-byte halves of the window, where one in-lane shuffle
// looks up all 32 offsets at once. In each half an offset's entry is
// relative to the half: the offset of the next item in the same half; for
// the first half, an item whose next item starts in the second half maps
// to 0x80 plus that item's offset in the second half (the exit); an item
// whose next item would start past the window maps to itself, as in the
// AVX-512 loop. Eight steps of the map take any offset out of its half or
// to an item that does not fit (items are 2 bytes or more), so item k of
// the first half, k < 8, starts at byte k of the first half's starts from
// 0; where it exits, the second half's items start from the exit on, at
// most 8 of them (from offset 0 of the half, 8 items of 2 bytes would reach
// the window's end). Item k of a half is taken when item k + 1 starts
// elsewhere (it fits the window); the group's lanes are the first half's
// 8 then the second half's 8, a lane whose item does not exist holding an
// empty item, so lanes are in stream order and the prefix sum of the
// lengths gives every item's output offset. Lengths, distances and offsets
// fit 16-bit lanes: 16 items of at most MAX_MATCH bytes, distances and the
// output reach at most MAX_DISTANCE.
//
// An empty lane's piece goes to its own offset, the end of the items before
// it, from the window: before the second half's first item (which rewrites
// all of it) or at the group's end (restored with the frontier). When an
// item is refused, the lanes from it on go to the group's end.
//
// A group's copies run after the next group's lanes are worked out, from
// the other of two tables: the pieces' offsets come at the end of a long
// chain of lanes, and copies waiting for them right behind that chain kept
// the next groups out of the processor's reach (text: 0.85x the wide loop;
// 1.15-1.25x so). Nothing of the lanes depends on the copies (they read
// the window only), the copies stay in stream order, and each group's
// frontier is saved just before its own copies, after the group before it
// restored its own: so every argument above holds as it is.
struct groups_avx2 {
    static constexpr bool enabled = true;
    static constexpr size_t W = 32;
    static constexpr size_t K = offset_table::K;
    static constexpr size_t INPUT_MARGIN = W + 30;
    // Past the first window the hand-over rules of the AVX-512 loop, a
    // group of 12 items or more counting as full, but a group hands over
    // after a single item for copy_rare already: with 16-item groups of
    // 32-byte windows a rare item is in every other group of html, whose
    // long references the wide loop copies faster (html 0.87x -> 0.97x
    // the decoder before the group loops, html_x_4 0.89x -> 0.95x).
    static constexpr bool PAST_WINDOW = true;
    static constexpr int RARE_HAND_OVER = 1;
    static constexpr unsigned BURST_BELOW = 3;
    static constexpr size_t BURST_INPUT = 256;
    static constexpr int FEW_TURNS = 1;
    static constexpr unsigned FULL_GROUP = 12;

    VRK_TARGET_AVX2 static group_result run(const uint8_t *const src, const size_t src_len, uint8_t *const dst,
                                            const size_t dst_len, size_t in_pos, size_t out_pos) {
        group_stop stop = group_stop::blocked;
        // Each group's copies wait until the next group's lanes are worked
        // out (see above): two tables, and the group not copied yet.
        offset_table tables[2];
        offset_table *pending = nullptr;
        uint32_t pending_rare = 0;
        uint8_t *pending_end = nullptr;
        unsigned side = 0;
        // Hidden from the optimiser, so that the constants stay in memory.
        const avx2_words *words = &AVX2_WORDS;
        __asm__("" : "+r"(words));
        const __m256i half_iota = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                                   0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        // Past the window: an item of the first half whose next one would
        // start at offset 32 or later, of the second half at 16 (of it).
        const __m256i past_window = _mm256_setr_epi8(31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31,
                                                     15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15);
        const __m256i first_half = _mm256_setr_epi64x(-1, -1, 0, 0);
        // The steps of the starts: a byte whose index in its half lacks
        // bit b skips step b (bit 7 set in the index).
        const __m256i skip1 = _mm256_set1_epi16(0x0080);
        const __m256i skip2 = _mm256_set1_epi32(0x00008080);
        const __m256i skip4 = _mm256_set1_epi64x(0x0000000080808080ll);
        const __m256i skip8 = _mm256_setr_epi64x(static_cast<long long>(0x8080808080808080ull), 0,
                                                 static_cast<long long>(0x8080808080808080ull), 0);
        const __m256i lane = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        const __m256i second_half = _mm256_setr_epi16(0, 0, 0, 0, 0, 0, 0, 0, 16, 16, 16, 16, 16, 16, 16, 16);
        const __m256i word7 = _mm256_setr_epi8(14, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14, 15,
                                               14, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14, 15);
        while (in_pos + INPUT_MARGIN <= src_len && out_pos + 32 <= dst_len) {
            offset_table &t = tables[side];
            const uint8_t *const window_at = src + in_pos;
            const __m256i window = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(window_at));
            const __m256i literal = _mm256_cmpeq_epi8(_mm256_min_epu8(window, _mm256_set1_epi8(31)), window);
            const __m256i long_ref =
                _mm256_cmpeq_epi8(_mm256_max_epu8(window, _mm256_set1_epi8(static_cast<char>(0xE0))), window);
            const __m256i size = _mm256_sub_epi8(_mm256_add_epi8(_mm256_set1_epi8(2), _mm256_and_si256(literal, window)),
                                                 long_ref);
            __m256i next = _mm256_add_epi8(half_iota, size);
            next = _mm256_blendv_epi8(next, half_iota, _mm256_cmpgt_epi8(next, past_window));
            next = _mm256_add_epi8(next, _mm256_and_si256(_mm256_cmpgt_epi8(next, _mm256_set1_epi8(15)),
                                                          _mm256_set1_epi8(0x70)));
            const __m256i jump2 = compose_steps(next, next);
            const __m256i jump4 = compose_steps(jump2, jump2);
            const __m256i jump8 = compose_steps(jump4, jump4);
            // Where the first half's items end, in every byte: an exit
            // (bit 7) or an item that does not fit.
            const __m256i first_end = _mm256_broadcastb_epi8(_mm256_castsi256_si128(jump8));
            const __m256i entry = _mm256_and_si256(first_end, _mm256_setr_epi64x(0, 0, 0x0F0F0F0F0F0F0F0Fll,
                                                                                0x0F0F0F0F0F0F0F0Fll));
            // Where the group ends when no item is refused: the first
            // half's end, or past the exit the second half's end. All the
            // next window waits for.
            const __m256i ends_at = _mm256_shuffle_epi8(jump8, entry);
            const auto end0 = static_cast<uint8_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(ends_at)));
            const auto end1 = static_cast<uint8_t>(_mm_cvtsi128_si32(_mm256_extracti128_si256(ends_at, 1)));
            const size_t advance = end0 >= 0x80 ? 16 + end1 : end0;
            __m256i start = entry;
            start = _mm256_max_epu8(_mm256_shuffle_epi8(next, _mm256_or_si256(start, skip1)), start);
            start = _mm256_max_epu8(_mm256_shuffle_epi8(jump2, _mm256_or_si256(start, skip2)), start);
            start = _mm256_max_epu8(_mm256_shuffle_epi8(jump4, _mm256_or_si256(start, skip4)), start);
            start = _mm256_max_epu8(_mm256_shuffle_epi8(jump8, _mm256_or_si256(start, skip8)), start);
            // Item k exists when item k + 1 starts elsewhere; the second
            // half's only when the first half exits into it.
            const __m256i stays = _mm256_cmpeq_epi8(start, _mm256_srli_si256(start, 1));
            const __m256i entered = _mm256_or_si256(_mm256_cmpgt_epi8(_mm256_setzero_si256(), first_end), first_half);
            const __m256i exists = _mm256_andnot_si256(stays, entered);
            const auto exist_mask = static_cast<uint32_t>(_mm256_movemask_epi8(exists));
            const uint32_t valid_bits = (exist_mask & 0xFF) | ((exist_mask >> 8) & 0xFF00);
            // Lanes of 16 bits: the first half's items 0 to 7, then the
            // second half's.
            const __m256i valid = _mm256_unpacklo_epi8(exists, exists);
            const __m256i first = _mm256_add_epi16(_mm256_unpacklo_epi8(start, _mm256_setzero_si256()), second_half);

            // Each item's control byte and the two after it, looked up in
            // the item's own half of the window and of the window read one
            // and two bytes on (so an item of the first half reaching into
            // the second finds its operands there too; these reads end at
            // offset W + 1, inside INPUT_MARGIN). Index words: the item's
            // offset in its half, then 0x80, which gives 0.
            const __m256i at = _mm256_unpacklo_epi8(start, _mm256_set1_epi8(static_cast<char>(0x80)));
            const __m256i control = _mm256_shuffle_epi8(window, at);
            const __m256i byte1 =
                _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(window_at + 1)), at);
            const __m256i byte2 =
                _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(window_at + 2)), at);

            const __m256i is_literal = _mm256_cmpgt_epi16(load_words(words->literal_end), control);
            const __m256i is_long = _mm256_cmpgt_epi16(control, load_words(words->long_control));
            // (control >> 5) + 2 for a short reference, plus byte1 for a long
            // one (whose field gives 9), control + 1 for a literal run.
            __m256i run_len = _mm256_add_epi16(_mm256_srli_epi16(control, 5), load_words(words->two));
            run_len = _mm256_add_epi16(run_len, _mm256_and_si256(is_long, byte1));
            run_len = _mm256_add_epi16(run_len, _mm256_and_si256(is_literal, _mm256_sub_epi16(control, load_words(words->one))));
            run_len = _mm256_and_si256(run_len, valid);
            const __m256i distance = _mm256_add_epi16(
                _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(control, load_words(words->distance_bits)), 8),
                                _mm256_blendv_epi8(byte1, byte2, is_long)),
                load_words(words->one));
            __m256i ends = run_len;
            ends = _mm256_add_epi16(ends, _mm256_slli_si256(ends, 2));
            ends = _mm256_add_epi16(ends, _mm256_slli_si256(ends, 4));
            ends = _mm256_add_epi16(ends, _mm256_slli_si256(ends, 8));
            const __m256i carry = _mm256_shuffle_epi8(ends, word7);
            ends = _mm256_add_epi16(ends, _mm256_permute2x128_si256(carry, carry, 0x08));
            const __m256i offset = _mm256_sub_epi16(ends, run_len);

            const __m256i too_far = _mm256_andnot_si256(
                is_literal,
                _mm256_cmpgt_epi16(distance, _mm256_add_epi16(offset, _mm256_set1_epi16(static_cast<short>(lane_reach(out_pos))))));
            const uint32_t room = lane_room(dst_len, out_pos);
            const __m256i no_room =
                _mm256_cmpgt_epi16(ends, _mm256_set1_epi16(static_cast<short>(room < 0x7FFF ? room : 0x7FFF)));
            const auto refused_mask = static_cast<uint32_t>(
                _mm256_movemask_epi8(_mm256_and_si256(_mm256_or_si256(too_far, no_room), valid)));
            // Without a refused item (the common case) nothing below waits
            // for the checks, which wait for out_pos: the chain from one
            // group to the next stays short.
            uint32_t taken_bits = valid_bits;
            size_t next_in = in_pos + advance;
            __m256i taken = valid;
            __m256i dest = offset;
            auto total = static_cast<uint32_t>(_mm256_extract_epi16(ends, 15));
            if (refused_mask != 0) [[unlikely]] {
                const auto first_refused = static_cast<unsigned>(std::countr_zero(refused_mask)) / 2;
                taken_bits &= (1u << first_refused) - 1;
                if (taken_bits == 0) break;
                alignas(32) uint16_t lanes[K];
                _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), first);
                next_in = in_pos + lanes[first_refused];
                _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), ends);
                total = lanes[first_refused - 1];
                taken = _mm256_and_si256(valid, _mm256_cmpgt_epi16(_mm256_set1_epi16(static_cast<short>(first_refused)), lane));
                dest = _mm256_blendv_epi8(_mm256_set1_epi16(static_cast<short>(total)), offset, taken);
            } else if (taken_bits == 0) {
                stop = group_stop::no_item;
                break;
            }
            const auto n = static_cast<unsigned>(std::popcount(taken_bits));
            uint8_t *const to = dst + out_pos;
            __m256i from = _mm256_blendv_epi8(
                _mm256_add_epi16(_mm256_sub_epi16(offset, distance), load_words(words->reference_bias)),
                _mm256_add_epi16(first, load_words(words->literal_from)), is_literal);
            from = _mm256_blendv_epi8(load_words(words->literal_bias), from, taken);
            _mm256_store_si256(reinterpret_cast<__m256i *>(t.from), from);
            _mm256_store_si256(reinterpret_cast<__m256i *>(t.to), dest);
            t.out = to;
            t.window = reinterpret_cast<std::uintptr_t>(window_at);
            // Rare: a taken reference with run_len > min(distance, 32).
            const __m256i rare_v = _mm256_andnot_si256(
                is_literal, _mm256_and_si256(taken, _mm256_cmpgt_epi16(run_len, _mm256_min_epi16(distance, load_words(words->thirty_two)))));
            const uint32_t rare = _pext_u32(static_cast<uint32_t>(_mm256_movemask_epi8(rare_v)), 0x55555555u);
            if (rare != 0) {
                _mm256_store_si256(reinterpret_cast<__m256i *>(t.run_len), run_len);
                _mm256_store_si256(reinterpret_cast<__m256i *>(t.distance), distance);
            }
            if (pending != nullptr) copy_guarded(*pending, pending_rare, pending_end);
            pending = &t;
            pending_rare = rare;
            pending_end = to + total;
            side ^= 1;
            out_pos += total;
            in_pos = next_in;
            const uint32_t lit = _pext_u32(_pext_u32(static_cast<uint32_t>(_mm256_movemask_epi8(is_literal)), 0x55555555u), taken_bits);
            const uint32_t lng = _pext_u32(_pext_u32(static_cast<uint32_t>(_mm256_movemask_epi8(is_long)), 0x55555555u), taken_bits);
            const uint32_t turns = ((lit ^ (lit << 1)) | (lng ^ (lng << 1))) & ((1u << n) - 1) & ~1u;
            if (stop_after_group<groups_avx2>(n, refused_mask != 0, rare, turns, out_pos, stop)) break;
        }
        if (pending != nullptr) copy_guarded(*pending, pending_rare, pending_end);
        return {in_pos, out_pos, stop};
    }
};

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif  // VRK_GROUP_DECODER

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
    // times), and starts again when a window held many.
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
                burst = in_pos - group_start > 2 * Groups::W ? Groups::BURST_INPUT / 4
                        : burst < MAX_BURST                  ? 4 * burst
                                                             : burst;
                Positions p;
                if (wide_loop_may_start(src_len, dst_len, in_pos, out_pos)) {
                    p = decode_wide<true>(src, src_len, dst, dst_len, in_pos, out_pos, in_pos + burst);
                } else if (checked_loop_may_start(src_len, dst_len, in_pos, out_pos)) {
                    p = decode_wide<true, true>(src, src_len, dst, dst_len, in_pos, out_pos, in_pos + burst);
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
            const Positions p = decode_wide<false, true>(src, src_len, dst, dst_len, in_pos, out_pos);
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

#if VRK_GROUP_DECODER

namespace {

// The CPU's and the OS's support, read with cpuid and xgetbv directly (the
// resolver below runs before any constructor). AVX2 needs the OS to save
// the YMM state, AVX-512 the opmask and ZMM state too.
struct cpu_support {
    bool avx2;
    bool avx512_vbmi;
};

#if defined(__clang__)
#define VRK_EARLY_CODE __attribute__((disable_sanitizer_instrumentation))
#else
#define VRK_EARLY_CODE __attribute__((no_sanitize("address", "undefined", "thread")))
#endif

struct cpuid_words {
    unsigned a, b, c, d;
};

// cpuid itself rather than <cpuid.h>, whose functions would be instrumented
// in sanitizer and fuzzer builds, where nothing is set up yet.
VRK_EARLY_CODE __attribute__((always_inline)) inline cpuid_words cpuid(const unsigned leaf) {
    cpuid_words w;
    __asm__ volatile("cpuid" : "=a"(w.a), "=b"(w.b), "=c"(w.c), "=d"(w.d) : "a"(leaf), "c"(0u));
    return w;
}

VRK_EARLY_CODE __attribute__((always_inline)) inline cpu_support read_cpu_support() {
    cpu_support s{false, false};
    if (cpuid(0).a < 7) return s;
    const bool osxsave = (cpuid(1).c >> 27) & 1;
    if (!osxsave) return s;
    unsigned xcr0_low, xcr0_high;
    __asm__ volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    (void)xcr0_high;
    const cpuid_words f = cpuid(7);
    const unsigned b = f.b, c = f.c;
    const bool ymm_saved = (xcr0_low & 0x06) == 0x06;
    const bool zmm_saved = (xcr0_low & 0xE6) == 0xE6;
    const bool bmi = ((b >> 3) & 1) && ((b >> 8) & 1);
    const bool avx2 = (b >> 5) & 1;
    const bool avx512 = ((b >> 16) & 1) && ((b >> 30) & 1) && ((b >> 31) & 1) && ((c >> 1) & 1);
    s.avx2 = ymm_saved && bmi && avx2;
    s.avx512_vbmi = s.avx2 && zmm_saved && avx512;
    return s;
}

// The fastest variant a CPU with this support runs: the one rule that both
// the resolver and the tests go by.
VRK_EARLY_CODE __attribute__((always_inline)) inline variant best_variant(const cpu_support s) {
    return s.avx512_vbmi ? variant::avx512_vbmi : s.avx2 ? variant::avx2 : variant::portable;
}

}  // namespace

#endif  // VRK_GROUP_DECODER

const char *variant_name(const variant v) {
    switch (v) {
    case variant::avx2: return "avx2";
    case variant::avx512_vbmi: return "avx512-vbmi";
    case variant::portable: break;
    }
    return "portable";
}

bool variant_supported(const variant v) {
#if VRK_GROUP_DECODER
    const cpu_support s = read_cpu_support();
    if (v == variant::avx2) return s.avx2;
    if (v == variant::avx512_vbmi) return s.avx512_vbmi;
#endif
    return v == variant::portable;
}

variant selected_variant() {
#if VRK_GROUP_DECODER
    return best_variant(read_cpu_support());
#else
    return variant::portable;
#endif
}

uint32_t decompress_with(const variant v, const uint8_t *const src, const size_t src_len, uint8_t *const dst,
                         const size_t dst_len) {
#if VRK_GROUP_DECODER
    if (v == variant::avx512_vbmi) return decode<groups_avx512>(src, src_len, dst, dst_len);
    if (v == variant::avx2) return decode<groups_avx2>(src, src_len, dst, dst_len);
#endif
    (void)v;
    return decode<no_groups>(src, src_len, dst, dst_len);
}

}  // namespace vrk::decoder

#if VRK_GROUP_DECODER

// vrk_decompress is bound once, by the dynamic linker, to the variant this
// CPU runs (a GNU indirect function): no test per call, no state.
namespace {

using decompress_fn = uint32_t(const void *, uint32_t, void *, uint32_t);

template <class Groups>
uint32_t decompress_entry(const void *src, uint32_t src_len, void *dst, uint32_t dst_len) {
    return vrk::decoder::decode<Groups>(static_cast<const std::uint8_t *>(src), src_len,
                                        static_cast<std::uint8_t *>(dst), dst_len);
}

}  // namespace

// Hidden, and kept out of the export list by the version script.
extern "C" {
VRK_EARLY_CODE __attribute__((visibility("hidden"), used)) decompress_fn *vrk_decompress_resolver() {
    using namespace vrk::decoder;
    switch (best_variant(read_cpu_support())) {
    case variant::avx512_vbmi: return decompress_entry<groups_avx512>;
    case variant::avx2: return decompress_entry<groups_avx2>;
    case variant::portable: break;
    }
    return decompress_entry<no_groups>;
}
}

extern "C" uint32_t vrk_decompress(const void *src, uint32_t src_len, void *dst, uint32_t dst_len)
    __attribute__((ifunc("vrk_decompress_resolver")));

#else

extern "C" uint32_t vrk_decompress(const void *src, uint32_t src_len, void *dst, uint32_t dst_len) {
    return vrk::decoder::decode<vrk::decoder::no_groups>(static_cast<const std::uint8_t *>(src), src_len,
                                                         static_cast<std::uint8_t *>(dst), dst_len);
}

#endif
