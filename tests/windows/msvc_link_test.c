/*
 * Linked by lld-link against vrk-tebu.lib, the import library made for
 * MSVC, with no C runtime: it proves that the library binds both entries
 * to vrk-tebu.dll for an MSVC-style link. The entry point returns the
 * number of failed checks, which becomes the process's exit status.
 *
 * Nothing here may need a runtime function: static buffers only (no stack
 * probes), and byte loops instead of memcmp.
 */
#include "vrk-tebu.h"

static const char text[] =
    "a block of text, a block of text, a block of text that repeats itself; "
    "a block of text, a block of text, a block of text that repeats itself.";
static unsigned char packed[VRK_COMPRESS_BOUND(sizeof text)];
static unsigned char restored[sizeof text];

int entry(void);

int entry(void) {
    int failures = 0;
    const uint32_t size = vrk_compress(text, sizeof text, packed, sizeof packed);
    if (size == 0 || size >= sizeof text) {
        failures++;
    }
    if (vrk_decompress(packed, size, restored, sizeof restored) != sizeof text) {
        failures++;
    }
    for (unsigned i = 0; i < sizeof text; i++) {
        if (restored[i] != (unsigned char)text[i]) {
            failures++;
            break;
        }
    }
    return failures;
}
