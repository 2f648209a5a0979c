/* The frame library from C99: the header compiles as strict C99 and the
 * calls work from C, one-shot and pushed a few bytes at a time; an error
 * comes back with its kind, offset and message. Exit status 0 on success. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vrk-tebu-frame.h"

#define N 100000

static unsigned char content[N], back[N], frame[N + 4096];

int main(void) {
    vrkf_encoder_options eo;
    vrkf_decoder_options dopt;
    vrkf_error err;
    vrkf_decoder *d;
    size_t i, size = 0, got = 0, in = 0, out = 0;
    vrkf_status s = VRKF_NEED_INPUT;

    for (i = 0; i < N; i++) content[i] = (unsigned char)("vrk-tebu frame "[i % 15] + (i / 1000) % 3);
    vrkf_encoder_options_init(&eo);
    eo.block_size = VRKF_MIN_BLOCK_SIZE;
    if (vrkf_compress_bound(N, eo.block_size) > sizeof frame) return 1;
    if (vrkf_compress(content, N, frame, sizeof frame, &size, &eo, NULL, &err) != VRKF_OK) {
        fprintf(stderr, "vrkf_compress: %s\n", err.message);
        return 1;
    }
    if (vrkf_decompress(frame, size, back, N, &got, NULL, NULL, &err) != VRKF_OK || got != N ||
        memcmp(back, content, N) != 0) {
        fprintf(stderr, "vrkf_decompress: %s\n", err.message);
        return 1;
    }

    vrkf_decoder_options_init(&dopt);
    d = vrkf_decoder_create(&dopt, NULL, &err);
    if (!d) return 1;
    while (in < size || s == VRKF_OUTPUT_PENDING) {
        size_t c = 0, p = 0, piece = size - in < 333 ? size - in : 333;
        s = vrkf_decode(d, frame + in, piece, back + out, N - out < 1000 ? N - out : 1000, &c, &p);
        if (s == VRKF_FAILED) {
            fprintf(stderr, "vrkf_decode: %s\n", vrkf_decoder_error(d)->message);
            return 1;
        }
        in += c;
        out += p;
    }
    if (vrkf_decode_end(d, NULL, 0, &got) != VRKF_FRAME_END || out != N || memcmp(back, content, N) != 0) return 1;
    vrkf_decoder_free(d);

    /* A cut frame: truncated, at the first byte of the field it ends in. */
    if (vrkf_decompress(frame, 22, back, N, &got, NULL, NULL, &err) != VRKF_ERROR_TRUNCATED || err.offset != 20 ||
        err.frame != 1 || err.block != 1) {
        fprintf(stderr, "cut frame: %s\n", err.message);
        return 1;
    }
    printf("C99: %s\n", err.message);
    return 0;
}
