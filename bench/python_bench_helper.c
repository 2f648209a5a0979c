/*
 * The C side of bench/python_bench.py: timed loops over the C libraries,
 * loaded with ctypes, so that the binding and the libraries it wraps are
 * measured in one process on the same buffers. Each call of vrkb_time runs
 * `passes` passes over n buffers with one library function and returns the
 * seconds taken (CLOCK_MONOTONIC), or -1 when a call fails; results are
 * written to dst[i] and their sizes to out_len[i].
 */
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <lz4.h>
#include <lz4frame.h>

#include "vrk-tebu-frame.h"
#include "vrk-tebu.h"

enum {
    VRKF_COMPRESS, VRKF_DECOMPRESS, LZ4F_COMPRESS, LZ4F_DECOMPRESS,
    VRK_COMPRESS, VRK_DECOMPRESS, LZ4_COMPRESS, LZ4_DECOMPRESS
};

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* One call; the size of its result, or SIZE_MAX on failure. */
static size_t one(int which, const uint8_t *src, size_t n, uint8_t *dst, size_t cap, LZ4F_dctx *dctx) {
    size_t out = 0;
    switch (which) {
    case VRKF_COMPRESS:
        return vrkf_compress(src, n, dst, cap, &out, NULL, NULL, NULL) == VRKF_OK ? out : SIZE_MAX;
    case VRKF_DECOMPRESS:
        return vrkf_decompress(src, n, dst, cap, &out, NULL, NULL, NULL) == VRKF_OK ? out : SIZE_MAX;
    case LZ4F_COMPRESS: {
        LZ4F_preferences_t prefs = LZ4F_INIT_PREFERENCES;
        prefs.frameInfo.contentSize = n; /* as lz4.frame.compress's store_size */
        out = LZ4F_compressFrame(dst, cap, src, n, &prefs);
        return LZ4F_isError(out) ? SIZE_MAX : out;
    }
    case LZ4F_DECOMPRESS: {
        size_t in = n, room = cap;
        LZ4F_resetDecompressionContext(dctx);
        const size_t r = LZ4F_decompress(dctx, dst, &room, src, &in, NULL);
        return LZ4F_isError(r) || r != 0 ? SIZE_MAX : room;
    }
    case VRK_COMPRESS: return n ? vrk_compress(src, (uint32_t)n, dst, (uint32_t)cap) : 0;
    case VRK_DECOMPRESS: {
        const uint32_t r = vrk_decompress(src, (uint32_t)n, dst, (uint32_t)cap);
        return r ? r : SIZE_MAX;
    }
    case LZ4_COMPRESS: {
        const int r = LZ4_compress_default((const char *)src, (char *)dst, (int)n, (int)cap);
        return r > 0 ? (size_t)r : SIZE_MAX;
    }
    case LZ4_DECOMPRESS: {
        const int r = LZ4_decompress_safe((const char *)src, (char *)dst, (int)n, (int)cap);
        return r >= 0 ? (size_t)r : SIZE_MAX;
    }
    }
    return SIZE_MAX;
}

double vrkb_time(int which, const uint8_t *const *src, const size_t *src_len, uint8_t *const *dst,
                 const size_t *dst_cap, size_t *out_len, size_t n, int passes) {
    LZ4F_dctx *dctx = NULL;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION)))
        return -1;
    double failed = 0;
    const double t0 = now();
    for (int p = 0; p < passes; p++) {
        for (size_t i = 0; i < n; i++) {
            out_len[i] = one(which, src[i], src_len[i], dst[i], dst_cap[i], dctx);
            if (out_len[i] == SIZE_MAX)
                failed = 1;
        }
    }
    const double t = now() - t0;
    LZ4F_freeDecompressionContext(dctx);
    return failed ? -1 : t;
}
