// The decoder's AVX2 variant: the portable decoder (decoder_loops.h) with
// the group loop on 32-byte windows, for x86-64 CPUs with AVX2 and BMI1/2.
// Only the group loop is built for those extensions (a target per
// function).
#include "dispatch.h"

#if VRK_X86_VARIANTS

#include "group_loops.h"

namespace vrk::decoder {
namespace {

// GCC 12 warns of the undefined vectors its own intrinsic headers start
// from.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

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
    // The wide stretch after a hand-over starts short again only where the
    // group loop stayed for more than eight windows of input; after shorter
    // visits it keeps growing, so that streams on which the group loop
    // keeps giving way soon (urls.10K: six groups a visit on average) pay
    // for fewer hand-overs. At two windows, as in the AVX-512 loop, urls.10K
    // as a whole file ran at 0.95x the portable decoder (1.00x so), and
    // geo.protodata in 64 KiB blocks at 0.96x to 0.99x (1.01x to 1.04x).
    static constexpr size_t STAYED_INPUT = 8 * W;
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

}  // namespace

// Called, not inlined into decompress_avx2: inlined beside its test, the
// decoder's code came out laid out otherwise, and text in 4 KiB blocks
// decoded 4% slower.
__attribute__((noinline)) std::uint32_t decompress_avx2_groups(const void *const src, const std::uint32_t src_len,
                                                              void *const dst, const std::uint32_t dst_len) {
    return decode<groups_avx2>(static_cast<const std::uint8_t *>(src), src_len, static_cast<std::uint8_t *>(dst),
                               dst_len);
}

// A stream longer than seven eighths of dst_len is nearly all literal runs:
// in the shared corpus the blocks of a JPEG file and the packed streams of
// a PDF file come to 1.00 to 1.03 of their size, and no block of text,
// source, logs, records or markup to more than 0.81, in 4 KiB or 64 KiB
// blocks. On such blocks the group loop finds one or two items a window,
// and every time it is tried again, after each stretch of the wide loop,
// costs more than the runs it lets go by: the portable decoder, whose wide
// loop takes the whole block, ran fireworks.jpeg 3 to 6% faster in every
// block size. So those blocks go to it, decided from the two lengths
// before a byte is read. dst_len is the caller's room, at least the output:
// more room only makes a block look more compressible and keeps it here,
// as before. Both decoders give the same result, errno and dst on every
// stream, so the choice is invisible but for the speed.
std::uint32_t decompress_avx2(const void *const src, const std::uint32_t src_len, void *const dst,
                              const std::uint32_t dst_len) {
    if (src_len > dst_len - dst_len / 8) return decompress_portable(src, src_len, dst, dst_len);
    return decompress_avx2_groups(src, src_len, dst, dst_len);
}

}  // namespace vrk::decoder

#endif  // VRK_X86_VARIANTS
