/*
 * A C program on the Universal C Runtime, as an MSVC-built caller would be,
 * linked with the import library libvrk-tebu.dll.a instead of loading the
 * DLL itself. It shares the DLL's runtime, so the plain errno it reads is
 * the one a failed vrk_decompress sets. Also proves that the header
 * compiles as C and that the entries bind through the import library's
 * thunks without __declspec(dllimport).
 *
 * Prints each failed check and exits with 1 if any failed.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "vrk-tebu.h"

static int failures;

static void check(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        failures++;
    }
}

int main(void) {
    /* Text with repeats near and far, so that the stream has literal runs
     * and both forms of back-reference. */
    static unsigned char input[6000];
    static unsigned char packed[VRK_COMPRESS_BOUND(sizeof input)];
    static unsigned char unpacked[sizeof input];
    unsigned int i;
    for (i = 0; i < sizeof input; i++) {
        input[i] = (unsigned char)("vrk-tebu import library "[i % 24] + (i / 500) % 3);
    }

    errno = 4321;
    const uint32_t size = vrk_compress(input, sizeof input, packed, sizeof packed);
    check(size > 0 && size < sizeof input / 4, "compress gives a short stream");
    check(errno == 4321, "compress leaves errno alone");
    check(vrk_decompress(packed, size, unpacked, sizeof unpacked) == sizeof input,
          "decompress gives the input's size");
    check(memcmp(input, unpacked, sizeof input) == 0, "round trip gives the input");
    check(errno == 4321, "a successful decompress leaves errno alone");

    static const unsigned char reference[] = {0x00, 0x61, 0x20, 0x00};
    static const unsigned char before_dst[] = {0x00, 0x61, 0x20, 0x01};
    errno = 0;
    check(vrk_decompress(reference, 4, unpacked, 3) == 0 && errno == E2BIG,
          "no room: 0 and E2BIG in the caller's errno");
    errno = 0;
    check(vrk_decompress(before_dst, 4, unpacked, 10) == 0 && errno == EINVAL,
          "reference before dst: 0 and EINVAL in the caller's errno");
    errno = 0;
    check(vrk_decompress(packed, size - 1, unpacked, sizeof unpacked) == 0 && errno == EINVAL,
          "cut stream: 0 and EINVAL in the caller's errno");

    if (failures == 0) puts("import library: all checks passed");
    return failures == 0 ? 0 : 1;
}
