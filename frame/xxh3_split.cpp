// The KiB sums and the chain of xxh3_split.h.
//
// sum_kibs is the hot loop, run over every byte of content that a frame
// checksums: it has an SSE2 form (every x86-64 processor), an AVX2 form
// chosen at run time where the processor has it, and a portable form for
// other machines. The chain and its end are scalar: eight lanes per KiB.
#include "frame/xxh3_split.h"

#include <bit>
#include <cstring>

#include "frame/format.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#define VRK_TEBU_SUMS_X86 1
#endif

namespace vrk::frame::detail {

namespace {

// XXH3's default secret and constants.
alignas(64) constexpr std::uint8_t SECRET[192] = {
    0xb8, 0xfe, 0x6c, 0x39, 0x23, 0xa4, 0x4b, 0xbe, 0x7c, 0x01, 0x81, 0x2c, 0xf7, 0x21, 0xad, 0x1c,
    0xde, 0xd4, 0x6d, 0xe9, 0x83, 0x90, 0x97, 0xdb, 0x72, 0x40, 0xa4, 0xa4, 0xb7, 0xb3, 0x67, 0x1f,
    0xcb, 0x79, 0xe6, 0x4e, 0xcc, 0xc0, 0xe5, 0x78, 0x82, 0x5a, 0xd0, 0x7d, 0xcc, 0xff, 0x72, 0x21,
    0xb8, 0x08, 0x46, 0x74, 0xf7, 0x43, 0x24, 0x8e, 0xe0, 0x35, 0x90, 0xe6, 0x81, 0x3a, 0x26, 0x4c,
    0x3c, 0x28, 0x52, 0xbb, 0x91, 0xc3, 0x00, 0xcb, 0x88, 0xd0, 0x65, 0x8b, 0x1b, 0x53, 0x2e, 0xa3,
    0x71, 0x64, 0x48, 0x97, 0xa2, 0x0d, 0xf9, 0x4e, 0x38, 0x19, 0xef, 0x46, 0xa9, 0xde, 0xac, 0xd8,
    0xa8, 0xfa, 0x76, 0x3f, 0xe3, 0x9c, 0x34, 0x3f, 0xf9, 0xdc, 0xbb, 0xc7, 0xc7, 0x0b, 0x4f, 0x1d,
    0x8a, 0x51, 0xe0, 0x4b, 0xcd, 0xb4, 0x59, 0x31, 0xc8, 0x9f, 0x7e, 0xc9, 0xd9, 0x78, 0x73, 0x64,
    0xea, 0xc5, 0xac, 0x83, 0x34, 0xd3, 0xeb, 0xc3, 0xc5, 0x81, 0xa0, 0xff, 0xfa, 0x13, 0x63, 0xeb,
    0x17, 0x0d, 0xdd, 0x51, 0xb7, 0xf0, 0xda, 0x49, 0xd3, 0x16, 0x55, 0x26, 0x29, 0xd4, 0x68, 0x9e,
    0x2b, 0x16, 0xbe, 0x58, 0x7d, 0x47, 0xa1, 0xfc, 0x8f, 0xf8, 0xb8, 0xd1, 0x7a, 0xd0, 0x31, 0xce,
    0x45, 0xcb, 0x3a, 0x8f, 0x95, 0x16, 0x04, 0x28, 0xaf, 0xd7, 0xfb, 0xca, 0xbb, 0x4b, 0x40, 0x7e,
};
constexpr std::uint64_t PRIME32_1 = 0x9E3779B1U, PRIME32_2 = 0x85EBCA77U, PRIME32_3 = 0xC2B2AE3DU;
constexpr std::uint64_t PRIME64_1 = 0x9E3779B185EBCA87ULL, PRIME64_2 = 0xC2B2AE3D27D4EB4FULL,
                        PRIME64_3 = 0x165667B19E3779F9ULL, PRIME64_4 = 0x85EBCA77C2B2AE63ULL,
                        PRIME64_5 = 0x27D4EB2F165667C5ULL;
constexpr std::size_t STRIPE = 64;
constexpr std::size_t STRIPES_PER_KIB = HASH_KIB / STRIPE;  // stripe s is keyed by SECRET + 8 s
constexpr std::size_t AT_SCRAMBLE = sizeof SECRET - STRIPE;  // 128
constexpr std::size_t AT_LAST_STRIPE = AT_SCRAMBLE - 7;      // 121
constexpr std::size_t AT_MERGE = 11;
constexpr std::size_t SHORT_MAX = 240;  // XXH3 hashes up to this many bytes another way

constexpr std::uint64_t bytes64(const std::uint8_t *p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
    return v;
}

inline std::uint64_t read64(const std::uint8_t *p) {
    if constexpr (std::endian::native == std::endian::little) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    } else {
        return bytes64(p);
    }
}

// The secret's words that the chain uses on every KiB, and at its end.
struct secret_words {
    std::uint64_t scramble[8], merge[8];
};
constexpr secret_words WORDS = [] {
    secret_words w{};
    for (int i = 0; i < 8; i++) {
        w.scramble[i] = bytes64(SECRET + AT_SCRAMBLE + 8 * i);
        w.merge[i] = bytes64(SECRET + AT_MERGE + 8 * i);
    }
    return w;
}();

// One stripe's terms, added to lanes (or taken back off them): lane i^1
// gets the data word, lane i the product of the halves of the data word
// keyed.
template <bool add>
inline void stripe_terms(std::uint64_t *lane, const std::uint8_t *p, const std::uint8_t *key) {
    for (int i = 0; i < 8; i++) {
        const std::uint64_t v = read64(p + 8 * i);
        const std::uint64_t k = v ^ read64(key + 8 * i);
        const std::uint64_t product = (k & 0xFFFFFFFFu) * (k >> 32);
        if (add) {
            lane[i ^ 1] += v;
            lane[i] += product;
        } else {
            lane[i ^ 1] -= v;
            lane[i] -= product;
        }
    }
}

inline void add_stripe(std::uint64_t *lane, const std::uint8_t *p, const std::uint8_t *key) {
    stripe_terms<true>(lane, p, key);
}
inline void sub_stripe(std::uint64_t *lane, const std::uint8_t *p, const std::uint8_t *key) {
    stripe_terms<false>(lane, p, key);
}

[[maybe_unused]] void sum_kibs_portable(const std::uint8_t *p, std::size_t kibs, kib_sums *out) {
    for (std::size_t k = 0; k < kibs; k++, p += HASH_KIB) {
        kib_sums s{};
        for (std::size_t i = 0; i < STRIPES_PER_KIB; i++) add_stripe(s.lane, p + STRIPE * i, SECRET + 8 * i);
        out[k] = s;
    }
}

#if defined(VRK_TEBU_SUMS_X86)

// One 16-byte half-pair of lanes of a stripe: its terms added to a.
inline __m128i add_sse2(__m128i a, const std::uint8_t *d, const std::uint8_t *key) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d));
    const __m128i dk = _mm_xor_si128(v, _mm_loadu_si128(reinterpret_cast<const __m128i *>(key)));
    const __m128i product = _mm_mul_epu32(dk, _mm_shuffle_epi32(dk, _MM_SHUFFLE(0, 3, 0, 1)));
    return _mm_add_epi64(a, _mm_add_epi64(product, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2))));
}

void sum_kibs_sse2(const std::uint8_t *p, std::size_t kibs, kib_sums *out) {
    for (std::size_t k = 0; k < kibs; k++, p += HASH_KIB) {
        __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
        for (std::size_t i = 0; i < STRIPES_PER_KIB; i++) {
            const std::uint8_t *const d = p + STRIPE * i;
            const std::uint8_t *const key = SECRET + 8 * i;
            a0 = add_sse2(a0, d, key);
            a1 = add_sse2(a1, d + 16, key + 16);
            a2 = add_sse2(a2, d + 32, key + 32);
            a3 = add_sse2(a3, d + 48, key + 48);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out[k].lane), a0);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out[k].lane + 2), a1);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out[k].lane + 4), a2);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out[k].lane + 6), a3);
    }
}

#if defined(__GNUC__) || defined(__clang__)
#define VRK_TEBU_SUMS_AVX2 1

__attribute__((target("avx2"))) void sum_kibs_avx2(const std::uint8_t *p, std::size_t kibs, kib_sums *out) {
    for (std::size_t k = 0; k < kibs; k++, p += HASH_KIB) {
        __m256i a0 = _mm256_setzero_si256(), a1 = _mm256_setzero_si256();
        for (std::size_t i = 0; i < STRIPES_PER_KIB; i++) {
            const std::uint8_t *const d = p + STRIPE * i;
            const std::uint8_t *const key = SECRET + 8 * i;
            const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(d));
            const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(d + 32));
            const __m256i k0 = _mm256_xor_si256(v0, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(key)));
            const __m256i k1 = _mm256_xor_si256(v1, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(key + 32)));
            const __m256i p0 = _mm256_mul_epu32(k0, _mm256_shuffle_epi32(k0, _MM_SHUFFLE(0, 3, 0, 1)));
            const __m256i p1 = _mm256_mul_epu32(k1, _mm256_shuffle_epi32(k1, _MM_SHUFFLE(0, 3, 0, 1)));
            a0 = _mm256_add_epi64(a0, _mm256_add_epi64(p0, _mm256_shuffle_epi32(v0, _MM_SHUFFLE(1, 0, 3, 2))));
            a1 = _mm256_add_epi64(a1, _mm256_add_epi64(p1, _mm256_shuffle_epi32(v1, _MM_SHUFFLE(1, 0, 3, 2))));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out[k].lane), a0);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out[k].lane + 4), a1);
    }
}
#endif

#endif  // VRK_TEBU_SUMS_X86

using sum_fn = void (*)(const std::uint8_t *, std::size_t, kib_sums *);

sum_fn pick_sum() {
#if defined(VRK_TEBU_SUMS_AVX2)
    if (__builtin_cpu_supports("avx2")) return sum_kibs_avx2;
#endif
#if defined(VRK_TEBU_SUMS_X86)
    return sum_kibs_sse2;
#else
    return sum_kibs_portable;
#endif
}

[[maybe_unused]] inline void scramble(std::uint64_t *acc) {
    for (int i = 0; i < 8; i++) {
        std::uint64_t a = acc[i];
        a ^= a >> 47;
        a ^= WORDS.scramble[i];
        acc[i] = a * PRIME32_1;
    }
}

// Adds each of s[0, m) to the lanes and scrambles them after it: the
// chain's serial work, a few instructions per KiB with the lanes kept in
// registers.
void fold(std::uint64_t *acc, const kib_sums *s, std::size_t m) {
#if defined(VRK_TEBU_SUMS_X86)
    // Multiplication by a 32-bit constant as two 32x32 products: SSE2
    // has no 64-bit one, and compilers, left to it, shift and add.
    const __m128i prime = _mm_set1_epi32(static_cast<int>(PRIME32_1));
    const auto key = [](int j) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(WORDS.scramble + 2 * j)); };
    const __m128i k0 = key(0), k1 = key(1), k2 = key(2), k3 = key(3);
    const auto lanes = [&](std::uint64_t *at) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at)); };
    __m128i a0 = lanes(acc), a1 = lanes(acc + 2), a2 = lanes(acc + 4), a3 = lanes(acc + 6);
    const auto step = [&](__m128i a, const std::uint64_t *add, __m128i k) {
        a = _mm_add_epi64(a, _mm_loadu_si128(reinterpret_cast<const __m128i *>(add)));
        a = _mm_xor_si128(_mm_xor_si128(a, _mm_srli_epi64(a, 47)), k);
        const __m128i lo = _mm_mul_epu32(a, prime);
        const __m128i hi = _mm_mul_epu32(_mm_shuffle_epi32(a, _MM_SHUFFLE(0, 3, 0, 1)), prime);
        return _mm_add_epi64(lo, _mm_slli_epi64(hi, 32));
    };
    for (std::size_t k = 0; k < m; k++) {
        a0 = step(a0, s[k].lane, k0);
        a1 = step(a1, s[k].lane + 2, k1);
        a2 = step(a2, s[k].lane + 4, k2);
        a3 = step(a3, s[k].lane + 6, k3);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(acc), a0);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(acc + 2), a1);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(acc + 4), a2);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(acc + 6), a3);
#else
    for (std::size_t k = 0; k < m; k++) {
        for (int i = 0; i < 8; i++) acc[i] += s[k].lane[i];
        scramble(acc);
    }
#endif
}

inline std::uint64_t mul128_fold64(std::uint64_t a, std::uint64_t b) {
#if defined(__SIZEOF_INT128__)
    const unsigned __int128 m = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(m) ^ static_cast<std::uint64_t>(m >> 64);
#else
    const std::uint64_t lo_lo = (a & 0xFFFFFFFFu) * (b & 0xFFFFFFFFu);
    const std::uint64_t hi_lo = (a >> 32) * (b & 0xFFFFFFFFu);
    const std::uint64_t lo_hi = (a & 0xFFFFFFFFu) * (b >> 32);
    const std::uint64_t hi_hi = (a >> 32) * (b >> 32);
    const std::uint64_t cross = (lo_lo >> 32) + (hi_lo & 0xFFFFFFFFu) + lo_hi;
    const std::uint64_t upper = (hi_lo >> 32) + (cross >> 32) + hi_hi;
    const std::uint64_t lower = (cross << 32) | (lo_lo & 0xFFFFFFFFu);
    return lower ^ upper;
#endif
}

std::uint64_t merge(const std::uint64_t *acc, std::uint64_t length) {
    std::uint64_t h = length * PRIME64_1;
    for (int i = 0; i < 4; i++)
        h += mul128_fold64(acc[2 * i] ^ WORDS.merge[2 * i], acc[2 * i + 1] ^ WORDS.merge[2 * i + 1]);
    h ^= h >> 37;
    h *= 0x165667919E3779F9ULL;
    h ^= h >> 32;
    return h;
}

}  // namespace

void sum_kibs(const std::uint8_t *p, std::size_t n, kib_sums *out) {
    static const sum_fn fn = pick_sum();
    fn(p, kibs_of(n), out);
}

void xxh3_chain::reset() {
    const std::uint64_t init[8] = {PRIME32_3, PRIME64_1, PRIME64_2, PRIME64_3,
                                   PRIME64_4, PRIME32_2, PRIME64_5, PRIME32_1};
    std::memcpy(acc_, init, sizeof acc_);
    length_ = 0;
    holding_ = false;
    part_len_ = 0;
}

// Whole KiBs s[0, m) after the content so far: the one held before them
// and all but the last of them are not the content's last KiB.
void xxh3_chain::add_kibs(const kib_sums *s, std::size_t m) {
    if (m == 0) return;
    if (holding_) fold(acc_, &held_, 1);
    fold(acc_, s, m - 1);
    held_ = s[m - 1];
    holding_ = true;
}

void xxh3_chain::update(const std::uint8_t *p, std::size_t n, const kib_sums *sums) {
    if (n == 0) return;
    if (n >= 64) {
        std::memcpy(last_, p + n - 64, 64);
    } else {
        std::memmove(last_, last_ + n, 64 - n);
        std::memcpy(last_ + 64 - n, p, n);
    }
    length_ += n;
    if (part_len_ != 0) {
        // Content that continues a KiB begun before: its KiBs lie across
        // the piece's, so sums made for the piece do not fit them.
        sums = nullptr;
        const std::size_t take = HASH_KIB - part_len_ < n ? HASH_KIB - part_len_ : n;
        std::memcpy(part_ + part_len_, p, take);
        part_len_ += take;
        p += take;
        n -= take;
        if (part_len_ < HASH_KIB) return;
        kib_sums s;
        sum_kibs(part_, HASH_KIB, &s);
        add_kibs(&s, 1);
        part_len_ = 0;
    }
    const std::size_t whole = kibs_of(n);
    if (sums) {
        add_kibs(sums, whole);
    } else {
        // A few KiBs at a time, summed here.
        kib_sums s[16];
        for (std::size_t k = 0; k < whole;) {
            const std::size_t m = whole - k < 16 ? whole - k : 16;
            sum_kibs(p + k * HASH_KIB, m * HASH_KIB, s);
            add_kibs(s, m);
            k += m;
        }
    }
    part_len_ = n - whole * HASH_KIB;
    std::memcpy(part_, p + whole * HASH_KIB, part_len_);
}

std::uint64_t xxh3_chain::digest() const {
    if (length_ <= SHORT_MAX) return XXH3_64bits(part_, static_cast<std::size_t>(length_));
    std::uint64_t acc[8];
    std::memcpy(acc, acc_, sizeof acc);
    if (part_len_ == 0) {
        // The content ends with the held KiB: XXH3 takes its first 15
        // stripes as they are and its 16th keyed as the final stripe.
        for (int i = 0; i < 8; i++) acc[i] += held_.lane[i];
        sub_stripe(acc, last_, SECRET + 8 * (STRIPES_PER_KIB - 1));
    } else {
        if (holding_) fold(acc, &held_, 1);
        const std::size_t stripes = (part_len_ - 1) / STRIPE;
        for (std::size_t i = 0; i < stripes; i++) add_stripe(acc, part_ + STRIPE * i, SECRET + 8 * i);
    }
    add_stripe(acc, last_, SECRET + AT_LAST_STRIPE);
    return merge(acc, length_);
}

bool sum_kibs_as(sum_form form, const std::uint8_t *p, std::size_t n, kib_sums *out) {
    switch (form) {
    case sum_form::portable: sum_kibs_portable(p, kibs_of(n), out); return true;
    case sum_form::sse2:
#if defined(VRK_TEBU_SUMS_X86)
        sum_kibs_sse2(p, kibs_of(n), out);
        return true;
#else
        return false;
#endif
    case sum_form::avx2:
#if defined(VRK_TEBU_SUMS_AVX2)
        if (!__builtin_cpu_supports("avx2")) return false;
        sum_kibs_avx2(p, kibs_of(n), out);
        return true;
#else
        return false;
#endif
    }
    return false;
}

std::uint64_t xxh3_with_sums(const std::uint8_t *p, std::size_t n, const kib_sums *sums) {
    xxh3_chain c;
    c.update(p, n, sums);
    return c.digest();
}

std::uint32_t checksum_block(const std::uint8_t *p, std::size_t n, bool block, xxh3_chain *content) {
    if (!content) return block ? checksum32(p, n) : 0;
    if (!block) {
        content->update(p, n);
        return 0;
    }
    // Slices of whole KiBs keep both chains on KiB boundaries, and each
    // slice in the nearest cache while both read it.
    constexpr std::size_t SLICE = 16;
    xxh3_chain whole;
    kib_sums s[SLICE];
    for (std::size_t pos = 0; pos < n; pos += SLICE * HASH_KIB) {
        const std::size_t m = n - pos < SLICE * HASH_KIB ? n - pos : SLICE * HASH_KIB;
        sum_kibs(p + pos, m, s);
        whole.update(p + pos, m, s);
        content->update(p + pos, m, s);
    }
    return static_cast<std::uint32_t>(whole.digest());
}

}  // namespace vrk::frame::detail
