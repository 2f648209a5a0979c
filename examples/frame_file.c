/*
 * Example: writes the file named on the command line as a .vrk frame, in
 * chunks through the push-driven encoder of the frame library, then reads
 * the frame back in chunks through the push-driven decoder and checks the
 * content against the file, chunk by chunk.
 *
 *     vrk-example-frame FILE [OUT.vrk]
 *
 * Without OUT.vrk the frame goes to an anonymous temporary file. Neither
 * side ever holds more than a chunk of the file: the library buffers up to
 * a block (64 KiB by default) inside its context, and a call that has more
 * output than dst can take returns VRKF_OUTPUT_PENDING, to be called again
 * with the input it did not consume. Any file size works, empty included
 * (a frame of no block).
 *
 * Written in C99; builds with -std=c99 -pedantic. Link with vrk-tebu-frame
 * (CMake: vrk-tebu::frame; pkg-config: vrk-tebu-frame).
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <vrk-tebu-frame.h>

#define CHUNK 16384

static unsigned char in[CHUNK], out[CHUNK], expected[CHUNK];

static int fail(const char *name, const char *what, const char *why)
{
    fprintf(stderr, "%s: %s: %s\n", name, what, why);
    return 1;
}

/* Writes all of src as one frame to dst; returns 0 or 1 (reported).
 * *frame_bytes gets the frame's size. */
static int write_frame(FILE *src, FILE *dst, const char *name, unsigned long long *frame_bytes)
{
    vrkf_encoder_options options;
    vrkf_error err;
    vrkf_encoder *encoder;
    int done = 0;

    vrkf_encoder_options_init(&options); /* 64 KiB blocks, both checksums, 1 thread */
    encoder = vrkf_encoder_create(&options, NULL, &err);
    if (encoder == NULL)
        return fail(name, "vrkf_encoder_create", err.message);
    *frame_bytes = 0;
    while (!done) {
        size_t n = fread(in, 1, sizeof in, src), at = 0;
        vrkf_end_op op;
        vrkf_status status;

        if (ferror(src)) {
            /* A directory opens on some systems and fails here (EISDIR). */
            vrkf_encoder_free(encoder);
            return fail(name, "read", strerror(errno));
        }
        /* The last chunk (possibly empty) ends the frame. */
        done = feof(src);
        op = done ? VRKF_END_FRAME : VRKF_CONTINUE;
        do {
            size_t consumed, produced;

            status = vrkf_encode(encoder, in + at, n - at, out, sizeof out, op, &consumed, &produced);
            if (status == VRKF_FAILED) {
                const int r = fail(name, "vrkf_encode", vrkf_encoder_error(encoder)->message);
                vrkf_encoder_free(encoder);
                return r;
            }
            at += consumed;
            if (fwrite(out, 1, produced, dst) != produced) {
                vrkf_encoder_free(encoder);
                return fail(name, "write", strerror(errno));
            }
            *frame_bytes += produced;
        } while (status == VRKF_OUTPUT_PENDING); /* until NEED_INPUT, or FRAME_END after the last chunk */
    }
    vrkf_encoder_free(encoder);
    return 0;
}

/*
 * Compares the next n bytes of content with the file; 0 when they match.
 * The file is read in pieces that fit `expected`.
 */
static int matches(FILE *original, const unsigned char *content, size_t n)
{
    return fread(expected, 1, n, original) == n && memcmp(expected, content, n) == 0 ? 0 : 1;
}

/*
 * Decodes every frame of src and compares the content with original;
 * returns 0 or 1 (reported). *content_bytes gets the content's size.
 */
static int read_frames(FILE *src, FILE *original, const char *name, unsigned long long *content_bytes)
{
    vrkf_error err;
    vrkf_decoder *decoder = vrkf_decoder_create(NULL, NULL, &err);
    vrkf_status status;
    size_t n, produced;

    if (decoder == NULL)
        return fail(name, "vrkf_decoder_create", err.message);
    *content_bytes = 0;
    while ((n = fread(in, 1, sizeof in, src)) > 0) {
        size_t at = 0;

        /* Until the chunk is consumed and no output is pending. A frame's
         * end (VRKF_FRAME_END) stops a call early: the rest of the chunk is
         * the next frame, fed by the next call. */
        do {
            size_t consumed;

            status = vrkf_decode(decoder, in + at, n - at, out, sizeof out, &consumed, &produced);
            if (status == VRKF_FAILED)
                goto damaged;
            at += consumed;
            if (matches(original, out, produced) != 0)
                goto differs;
            *content_bytes += produced;
        } while (at < n || status == VRKF_OUTPUT_PENDING);
    }
    if (ferror(src)) {
        vrkf_decoder_free(decoder);
        return fail(name, "read frame", strerror(errno));
    }
    /* The input ends: what is still in flight comes out, and an input that
     * ends inside a frame fails here as truncated. */
    do {
        status = vrkf_decode_end(decoder, out, sizeof out, &produced);
        if (status == VRKF_FAILED)
            goto damaged;
        if (matches(original, out, produced) != 0)
            goto differs;
        *content_bytes += produced;
    } while (status == VRKF_OUTPUT_PENDING);
    vrkf_decoder_free(decoder);
    if (fgetc(original) != EOF)
        return fail(name, "round trip", "content is shorter than the file");
    return 0;

damaged:
    /* One line naming the frame, the block and the offset, e.g. "frame 1,
     * block 3 at offset 131104: block checksum mismatch". */
    fail(name, "vrkf_decode", vrkf_decoder_error(decoder)->message);
    vrkf_decoder_free(decoder);
    return 1;
differs:
    vrkf_decoder_free(decoder);
    return fail(name, "round trip", "restored bytes differ");
}

int main(int argc, char **argv)
{
    const char *name, *frame_name;
    FILE *file, *frame;
    unsigned long long frame_bytes, content_bytes;
    int r;

    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: %s FILE [OUT.vrk]\n", argv[0]);
        return 2;
    }
    name = argv[1];
    frame_name = argc == 3 ? argv[2] : "temporary file";
    file = fopen(name, "rb");
    if (file == NULL)
        return fail(name, "open", strerror(errno));
    frame = argc == 3 ? fopen(frame_name, "w+b") : tmpfile();
    if (frame == NULL) {
        const char *why = strerror(errno);
        fclose(file);
        return fail(name, frame_name, why);
    }

    r = write_frame(file, frame, name, &frame_bytes);
    if (r == 0 && fflush(frame) != 0)
        r = fail(name, frame_name, strerror(errno));
    rewind(frame);
    rewind(file);
    if (r == 0)
        r = read_frames(frame, file, name, &content_bytes);
    fclose(frame);
    fclose(file);
    if (r == 0)
        printf("%s: %llu bytes -> %llu bytes as a frame, restored identical\n", name, content_bytes, frame_bytes);
    return r;
}
