/*
 * Linked by lld-link against vrk-tebu-frame.lib, the frame DLL's import
 * library for MSVC, with no C runtime: it proves that the library binds
 * the vrkf_ functions to vrk-tebu-frame.dll for an MSVC-style link, and
 * that a program on no runtime at all can call the DLL (which allocates and
 * frees on its own). The entry point returns the number of failed checks,
 * which becomes the process's exit status.
 *
 * Nothing here may need a runtime function: static buffers only (no stack
 * probes), and byte loops instead of memcmp.
 */
#include "vrk-tebu-frame.h"

static const char text[] =
    "a frame of text, a frame of text, a frame of text that repeats itself; "
    "a frame of text, a frame of text, a frame of text that repeats itself.";
static unsigned char frame[sizeof text + 64];
static unsigned char restored[sizeof text];
static unsigned char damaged[sizeof frame];
static vrkf_error err;

int entry(void);

int entry(void) {
    int failures = 0;
    size_t frame_size = 0, restored_size = 0, i;

    if (vrkf_compress_bound(sizeof text, 0) > sizeof frame) {
        return 100;
    }
    if (vrkf_compress(text, sizeof text, frame, sizeof frame, &frame_size, 0, 0, &err) != VRKF_OK) {
        failures++;
    }
    if (vrkf_decompress(frame, frame_size, restored, sizeof restored, &restored_size, 0, 0, &err) != VRKF_OK ||
        restored_size != sizeof text) {
        failures++;
    }
    for (i = 0; i < sizeof text; i++) {
        if (restored[i] != (unsigned char)text[i]) {
            failures++;
            break;
        }
    }
    /* A frame cut after its header: truncated at the first block word. */
    for (i = 0; i < frame_size; i++) {
        damaged[i] = frame[i];
    }
    if (vrkf_decompress(damaged, 20, restored, sizeof restored, &restored_size, 0, 0, &err) !=
            VRKF_ERROR_TRUNCATED ||
        err.offset != 20 || err.frame != 1 || err.block != 1) {
        failures++;
    }
    return failures;
}
