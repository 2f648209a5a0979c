/*
 * Example: compresses the file named on the command line block by block and
 * restores every block again, checking that the bytes come back unchanged.
 *
 *     vrk-example-c FILE
 *
 * Sizing dst: each block goes into a buffer of VRK_COMPRESS_BOUND(BLOCK_SIZE)
 * bytes. The macro is a constant expression, so the buffer can be a plain
 * static array, and with that capacity vrk_compress succeeds on every
 * non-empty block. Cutting the input into blocks also keeps every length
 * within 32 bits, whatever the size of the file.
 *
 * A format that stores these streams must keep each block's stream size and
 * original size beside it: the stream records neither, and vrk_decompress
 * needs both.
 *
 * Written in C99; builds with -std=c99 -pedantic.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <vrk-tebu.h>

#define BLOCK_SIZE (64u * 1024u)

static unsigned char block[BLOCK_SIZE];
static unsigned char packed[VRK_COMPRESS_BOUND(BLOCK_SIZE)];
static unsigned char restored[BLOCK_SIZE];

static int fail(const char *name, const char *what, const char *why)
{
    fprintf(stderr, "%s: %s: %s\n", name, what, why);
    return 1;
}

int main(int argc, char **argv)
{
    const char *name;
    FILE *file;
    size_t n;
    unsigned long long in_total = 0, out_total = 0, blocks = 0;

    if (argc != 2) {
        fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    name = argv[1];
    file = fopen(name, "rb");
    if (file == NULL)
        return fail(name, "open", strerror(errno));

    while ((n = fread(block, 1, sizeof block, file)) > 0) {
        uint32_t stream_size, restored_size;

        /*
         * 0 here would mean an empty input or a dst too small; neither can
         * happen with n > 0 and the bound. A caller that passes less room,
         * say n bytes to keep only streams that save space, must take 0 as
         * "did not fit" and store the block uncompressed.
         */
        stream_size = vrk_compress(block, (uint32_t)n, packed, (uint32_t)sizeof packed);
        if (stream_size == 0) {
            fclose(file);
            return fail(name, "vrk_compress", "returned 0 within the bound");
        }

        /* dst_len is the original size, which the caller kept. */
        restored_size = vrk_decompress(packed, stream_size, restored, (uint32_t)n);
        if (restored_size == 0) {
            /* errno is E2BIG (dst too small) or EINVAL (damaged stream). */
            const char *why = strerror(errno);
            fclose(file);
            return fail(name, "vrk_decompress", why);
        }
        if (restored_size != n || memcmp(restored, block, n) != 0) {
            fclose(file);
            return fail(name, "round trip", "restored bytes differ");
        }
        in_total += n;
        out_total += stream_size;
        blocks++;
    }
    if (ferror(file)) {
        /* A directory opens on some systems and fails here (EISDIR). */
        const char *why = strerror(errno);
        fclose(file);
        return fail(name, "read", why);
    }
    fclose(file);

    if (blocks == 0)
        printf("%s: empty, nothing to compress (vrk_compress returns 0 for empty input)\n", name);
    else
        printf("%s: %llu bytes -> %llu bytes in %llu blocks, restored identical\n",
               name, in_total, out_total, blocks);
    return 0;
}
