/*
 * vrk-tebu: a fast LZ77-style block codec with an 8 KiB window.
 *
 * The whole interface is two functions. Each works on caller-owned memory
 * only: no allocation, no state kept between calls, no pointer kept after
 * return. The stream records neither its own length nor the length of the
 * data it encodes, so the caller keeps both.
 *
 * This header compiles as C99 and as C++.
 */
#ifndef VRK_TEBU_H
#define VRK_TEBU_H

#include <stdint.h>

/*
 * The version of this header, for checks at compile time:
 *     #if VRK_TEBU_VERSION_NUMBER >= 10100   (1.1.0 or later)
 * VRK_TEBU_VERSION_NUMBER is MAJOR * 10000 + MINOR * 100 + PATCH, and
 * VRK_TEBU_VERSION_STRING the same as "MAJOR.MINOR.PATCH". A build of the
 * library checks these against its own project version. The stream format
 * and the two functions change only with the major version.
 */
#define VRK_TEBU_VERSION_MAJOR 1
#define VRK_TEBU_VERSION_MINOR 0
#define VRK_TEBU_VERSION_PATCH 0
#define VRK_TEBU_VERSION_NUMBER \
    (VRK_TEBU_VERSION_MAJOR * 10000 + VRK_TEBU_VERSION_MINOR * 100 + VRK_TEBU_VERSION_PATCH)
#define VRK_TEBU_STRINGIFY_(x) #x
#define VRK_TEBU_STRINGIFY(x) VRK_TEBU_STRINGIFY_(x)
#define VRK_TEBU_VERSION_STRING                                  \
    VRK_TEBU_STRINGIFY(VRK_TEBU_VERSION_MAJOR) "."               \
    VRK_TEBU_STRINGIFY(VRK_TEBU_VERSION_MINOR) "."               \
    VRK_TEBU_STRINGIFY(VRK_TEBU_VERSION_PATCH)

#if defined(_WIN32) || defined(__CYGWIN__)
#  if defined(VRK_TEBU_BUILDING)
#    define VRK_TEBU_API __declspec(dllexport)
#  else
#    define VRK_TEBU_API
#  endif
#elif defined(VRK_TEBU_BUILDING) && defined(__GNUC__)
#  define VRK_TEBU_API __attribute__((visibility("default")))
#else
#  define VRK_TEBU_API
#endif

/*
 * VRK_COMPRESS_BOUND(n): a dst_len for which vrk_compress always succeeds on
 * n input bytes, n + ceil(n / 32) + 3. It is computed in uint64_t, so it does
 * not wrap for any 32-bit n (and evaluates n twice). It is a constant
 * expression when n is one, fit to size a static array, though not usable in
 * #if. For n up to 4164816768 it fits in 32 bits; above that it exceeds
 * 0xFFFFFFFF and no dst_len can promise success: a dst_len of 0xFFFFFFFF
 * still succeeds whenever the stream turns out at most 0xFFFFFFFB bytes long
 * (the stream's size plus 4 always suffices), and gives 0 otherwise.
 */
#define VRK_COMPRESS_BOUND(n) \
    ((uint64_t)(n) + ((uint64_t)(n) + 31u) / 32u + 3u)

#ifdef __cplusplus
extern "C" {
#endif

/*
 * vrk_compress: encode src[0, src_len) as one stream into dst[0, dst_len).
 *
 * Returns the stream's size in bytes, or 0 when src_len is 0, dst_len is 0 or
 * the stream does not fit. Never reads or sets errno.
 *  - A dst_len of at least VRK_COMPRESS_BOUND(src_len) always succeeds; a
 *    dst_len of the stream's size plus 4 always succeeds too. Smaller
 *    capacities, the stream's own size included, may fail.
 *  - On success the byte just past the returned size (still below dst_len)
 *    may have been written; treat dst beyond the result as undefined. On
 *    failure dst may hold partial output.
 *  - The same input always gives the same stream.
 *  - Needs about 32 KiB of stack beyond the caller's own use.
 *  - Reentrant: any number of threads may call it at once on distinct dst.
 */
VRK_TEBU_API uint32_t vrk_compress(const void *src, uint32_t src_len,
                                   void *dst, uint32_t dst_len);

/*
 * vrk_decompress: decode the stream src[0, src_len) into dst[0, dst_len).
 *
 * Returns the number of bytes written (at least 1), leaving errno as it was.
 * On failure returns 0 and sets errno to
 *  - E2BIG  when an item would write past dst_len (tested before the input
 *           of that item is checked for completeness);
 *  - EINVAL when the stream ends inside an item, a back-reference reaches
 *           before the start of dst, or src_len is 0 (src is not read then).
 * Items decoded before the failing one stay in dst; nothing of the failing
 * item is written. On success nothing past the returned size is written.
 * Needs under 1 KiB of stack; reentrant on distinct dst buffers.
 */
VRK_TEBU_API uint32_t vrk_decompress(const void *src, uint32_t src_len,
                                     void *dst, uint32_t dst_len);

#ifdef __cplusplus
}
#endif

#endif /* VRK_TEBU_H */
