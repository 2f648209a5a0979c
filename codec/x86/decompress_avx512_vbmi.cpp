// The decoder's AVX-512 VBMI variant: the portable decoder (decoder_loops.h)
// with the group loop on 64-byte windows, for x86-64 CPUs with AVX-512
// F/BW/VL/VBMI and BMI1/2. Only the group loop is built for those
// extensions (a target per function).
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
    // A group loop that stayed for more than two windows of input starts
    // the wide stretch short again (see decode).
    static constexpr size_t STAYED_INPUT = 2 * W;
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

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

std::uint32_t decompress_avx512_vbmi(const void *const src, const std::uint32_t src_len, void *const dst,
                                     const std::uint32_t dst_len) {
    return decode<groups_avx512>(static_cast<const std::uint8_t *>(src), src_len, static_cast<std::uint8_t *>(dst),
                                 dst_len);
}

}  // namespace vrk::decoder

#endif  // VRK_X86_VARIANTS
