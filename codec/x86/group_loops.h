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

//
// This header holds what both group loops use; each loop lives in the
// file of its variant (x86/decompress_avx2.cpp,
// x86/decompress_avx512_vbmi.cpp).
#ifndef VRK_TEBU_CODEC_X86_GROUP_LOOPS_H
#define VRK_TEBU_CODEC_X86_GROUP_LOOPS_H

#include <immintrin.h>

#include "decoder_loops.h"

namespace vrk::decoder {
namespace {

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

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace
}  // namespace vrk::decoder

#endif  // VRK_TEBU_CODEC_X86_GROUP_LOOPS_H
