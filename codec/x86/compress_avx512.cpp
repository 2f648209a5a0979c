// The encoder's AVX-512 variant: the encoder's loops (encoder_loops.h) with
// long literal stretches past the first window looked up 16 positions at a
// time (find_sixteen), on x86-64 CPUs with AVX-512 F, BW and VBMI and BMI1.
// It writes the same stream as the portable variant for every input and
// capacity, and leaves the same bytes in dst when it fails; the checked loop
// is the portable one. Only this file's vector code is built for AVX-512
// (a target per function): the rest of the encoder in it is the same code
// as in compress_portable.cpp, so the variant runs on any CPU until a
// stretch is handed over.
#include "dispatch.h"

#if VRK_X86_VARIANTS

#include <immintrin.h>

#include "encoder_loops.h"

namespace vrk::encoder {
namespace {

// GCC 12 warns of the undefined vectors its own intrinsic headers start
// from.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define VRK_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi,bmi")))

// Lanes whose value that of the lane `rotation` lanes on (mod 16) equals.
template <int rotation>
VRK_TARGET_AVX512 VRK_ALWAYS_INLINE inline __mmask16 lanes_sharing(const __m512i v) {
    return _mm512_cmpeq_epi32_mask(v, _mm512_alignr_epi32(v, v, rotation));
}

// Positions from relative position pos on, past the first window, 16 at a
// time while pos + 16 <= end (more than FAST_MARGIN input bytes are left at
// end, so the 32-byte load at pos stays inside src). In each vector of 16
// positions, lane i stands for position pos + i; its key and slot are worked
// out in the lane. There is no scatter of 16-bit values, so the table is
// read and written as pairs of slots, 32 bits each: a gather reads each
// lane's pair, and a scatter writes it back with the lane's own slot
// replaced. That is exact only when no two lanes share a pair (then no two
// share a slot either, and each lane's candidate is its slot as it was
// before the vector, just as a one-by-one pass reads it); vectors where two
// lanes do (one in 35 on random data) are looked up one by one. The
// candidates' first bytes come by a second gather; the tests are those of
// fast_run's `taken`. The scatter writes the lanes up to and including the
// first that passes, as the one-by-one pass writes them.
VRK_TARGET_AVX512 VRK_NOINLINE stretch_end find_sixteen(uint16_t *const table,
                                                        const uint8_t *const from_base, size_t pos,
                                                        const size_t end) {
    // Byte 4i + k of a lane picks byte i + k of the 32 loaded (here, the
    // first three bytes count), or byte i + 2 - k (key, first byte most
    // significant in the low three bytes; the fourth does not count).
    alignas(64) static constexpr uint8_t here_index[64] = {
        0, 1, 2, 3, 1, 2, 3, 4, 2, 3, 4, 5, 3, 4, 5, 6, 4, 5, 6, 7, 5, 6, 7, 8,
        6, 7, 8, 9, 7, 8, 9, 10, 8, 9, 10, 11, 9, 10, 11, 12, 10, 11, 12, 13, 11, 12, 13, 14,
        12, 13, 14, 15, 13, 14, 15, 16, 14, 15, 16, 17, 15, 16, 17, 18};
    alignas(64) static constexpr uint8_t key_index[64] = {
        2, 1, 0, 0, 3, 2, 1, 1, 4, 3, 2, 2, 5, 4, 3, 3, 6, 5, 4, 4, 7, 6, 5, 5,
        8, 7, 6, 6, 9, 8, 7, 7, 10, 9, 8, 8, 11, 10, 9, 9, 12, 11, 10, 10, 13, 12, 11, 11,
        14, 13, 12, 12, 15, 14, 13, 13, 16, 15, 14, 14, 17, 16, 15, 15};
    const __m512i here_pick = _mm512_load_si512(here_index);
    const __m512i key_pick = _mm512_load_si512(key_index);
    const __m512i lane = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const __m512i first_three = _mm512_set1_epi32(0x00FFFFFF);
    const __m512i slot_mask = _mm512_set1_epi32(MATCH_TABLE_SLOTS - 1);
    const __m512i low_half = _mm512_set1_epi32(0xFFFF);
    static_assert(std::endian::native == std::endian::little);
    while (pos + 16 <= end) {
        const __m512i bytes = _mm512_castsi256_si512(
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from_base + pos)));
        const __m512i here = _mm512_permutexvar_epi8(here_pick, bytes);
        const __m512i key = _mm512_permutexvar_epi8(key_pick, bytes);
        // slot_index in lanes: ((key >> 11) - 5 * key) & (slots - 1).
        const __m512i five_key = _mm512_add_epi32(key, _mm512_slli_epi32(key, 2));
        const __m512i slot =
            _mm512_and_si512(_mm512_sub_epi32(_mm512_srli_epi32(key, 11), five_key), slot_mask);
        const __m512i pair = _mm512_srli_epi32(slot, 1);
        // Every two lanes are compared by one of the rotations by 1 to 8.
        const __mmask16 shared = lanes_sharing<1>(pair) | lanes_sharing<2>(pair) | lanes_sharing<3>(pair) |
                                 lanes_sharing<4>(pair) | lanes_sharing<5>(pair) | lanes_sharing<6>(pair) |
                                 lanes_sharing<7>(pair) | lanes_sharing<8>(pair);
        if (shared != 0) [[unlikely]] {
            for (const size_t stop = pos + 16; pos < stop; pos++) {
                const uint32_t at = slot_index(three_bytes(load32(from_base + pos)));
                const size_t candidate = table[at];
                table[at] = static_cast<uint16_t>(pos);
                const bool same_bytes =
                    ((load32(from_base + candidate) ^ load32(from_base + pos)) & FIRST_THREE) == 0;
                if (same_bytes && pos - candidate - 1 < format::MAX_DISTANCE) {
                    return {pos, candidate, true};
                }
            }
            continue;
        }
        const __m512i p = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(pos)), lane);
        // The slot's half of the pair: bits 0-15 for an even slot.
        const __m512i shift = _mm512_slli_epi32(_mm512_and_si512(slot, _mm512_set1_epi32(1)), 4);
        const __m512i pairs = _mm512_i32gather_epi32(pair, table, 4);
        const __m512i candidate = _mm512_and_si512(_mm512_srlv_epi32(pairs, shift), low_half);
        const __m512i there = _mm512_i32gather_epi32(candidate, from_base, 1);
        const __mmask16 same = _mm512_testn_epi32_mask(_mm512_xor_si512(there, here), first_three);
        const __mmask16 reachable =
            _mm512_cmplt_epu32_mask(_mm512_sub_epi32(_mm512_sub_epi32(p, candidate), _mm512_set1_epi32(1)),
                                    _mm512_set1_epi32(format::MAX_DISTANCE));
        // The pair with the lane's half replaced by its position: bits of
        // p where own is set, of pairs elsewhere.
        const __m512i own = _mm512_sllv_epi32(low_half, shift);
        const __m512i written =
            _mm512_ternarylogic_epi32(own, _mm512_sllv_epi32(p, shift), pairs, 0xCA);
        const unsigned taken = static_cast<unsigned>(same & reachable);
        if (taken == 0) {
            _mm512_i32scatter_epi32(table, pair, written, 4);
            pos += 16;
            continue;
        }
        // Lanes up to and including the first that passes.
        const unsigned first = static_cast<unsigned>(std::countr_zero(taken));
        _mm512_mask_i32scatter_epi32(table, static_cast<__mmask16>(taken ^ (taken - 1)), pair, written, 4);
        const __m512i chosen =
            _mm512_permutexvar_epi32(_mm512_set1_epi32(static_cast<int>(first)), candidate);
        return {pos + first, static_cast<uint32_t>(_mm_cvtsi128_si32(_mm512_castsi512_si128(chosen))), true};
    }
    return {pos, 0, false};
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

struct sixteen_at_once {
    static constexpr bool vector = true;
    static stretch_end find(uint16_t *const table, const uint8_t *const from_base, const size_t pos,
                            const size_t end) {
        return find_sixteen(table, from_base, pos, end);
    }
};

}  // namespace

std::uint32_t compress_avx512(const void *const src, const std::uint32_t src_len, void *const dst,
                              const std::uint32_t dst_len) {
    return compress<sixteen_at_once>(src, src_len, dst, dst_len);
}

}  // namespace vrk::encoder

#endif  // VRK_X86_VARIANTS
