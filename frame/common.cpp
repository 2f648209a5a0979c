// The shared pieces of common.h: errors and their one-line messages, the
// default allocator, buffers, the thread count.
//
// Messages read as the tool prints them after the file's name: "frame F,
// block B at offset N: what" (", block B" only where a block is at fault),
// "trailing garbage after frame K at offset N" naming the last good frame,
// and "not a vrk-tebu frame (bad magic) at offset 0".
#include "frame/common.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sched.h>
#endif

namespace vrk::frame::detail {

namespace {

void *default_alloc(void *, std::size_t n) { return std::malloc(n); }
void default_free(void *, void *p) { std::free(p); }

}  // namespace

// Takes the caller's functions only as a pair: with one of them missing both defaults are used,
// since memory from one heap must not be freed by another.
allocator::allocator(const vrkf_allocator *given) {
    if (given && given->alloc && given->free)
        a = *given;
    else
        a = vrkf_allocator{default_alloc, default_free, nullptr};
}

// Only grows, and does not carry the old bytes over: callers must treat the contents as lost after
// a growing call. The new memory is obtained before the old is released, so a failure leaves data_
// and size_ as they were, at the price of holding both for a moment. The allocator must be the one
// that supplied the current memory, as it also releases it.
bool buffer::reserve(const allocator &a, std::size_t n) {
    if (n <= size_) return true;
    void *p = a.alloc(n);
    if (!p) return false;
    a.release(data_);
    data_ = static_cast<std::uint8_t *>(p);
    size_ = n;
    return true;
}

void clear_error(vrkf_error *e) {
    if (!e) return;
    e->kind = VRKF_OK;
    e->codec_errno = 0;
    e->offset = e->frame = e->block = 0;
    e->message[0] = '\0';
}

// The kind picks the message's form first, then the block number, where 0 stands for no block at
// fault. Frame 2, block 0, offset 40 reads "frame 2 at offset 40: " and the detail; with block 5
// it starts "frame 2, block 5 at offset 40: ". A text too long for the message array is cut, still
// terminated.
void set_error(vrkf_error *e, vrkf_error_kind kind, std::uint64_t offset, std::uint64_t frame, std::uint64_t block,
               const char *detail, int codec_errno) {
    if (!e) return;
    e->kind = kind;
    e->codec_errno = codec_errno;
    e->offset = offset;
    e->frame = frame;
    e->block = block;
    // Widened because %llu needs exactly this type, and uint64_t is unsigned long on some
    // platforms.
    const unsigned long long at = offset;
    if (kind == VRKF_ERROR_NOT_A_FRAME) {
        std::snprintf(e->message, sizeof e->message, "%s at offset %llu", detail, at);
    } else if (kind == VRKF_ERROR_TRAILING_GARBAGE) {
        // The detail is not used here; the frame number and offset say it all.
        std::snprintf(e->message, sizeof e->message, "trailing garbage after frame %llu at offset %llu",
                      static_cast<unsigned long long>(frame), at);
    } else if (block != 0) {
        std::snprintf(e->message, sizeof e->message, "frame %llu, block %llu at offset %llu: %s",
                      static_cast<unsigned long long>(frame), static_cast<unsigned long long>(block), at, detail);
    } else {
        std::snprintf(e->message, sizeof e->message, "frame %llu at offset %llu: %s",
                      static_cast<unsigned long long>(frame), at, detail);
    }
}

// For errors with no place in a stream: the position fields are zeroed and the message is the bare
// detail. Clearing comes first, as it resets the kind to VRKF_OK and empties the message.
void set_usage_error(vrkf_error *e, vrkf_error_kind kind, const char *detail) {
    if (!e) return;
    clear_error(e);
    e->kind = kind;
    std::snprintf(e->message, sizeof e->message, "%s", detail);
}

// Turns a requested count into one from 1 to VRKF_MAX_THREADS, where 0 asks the system.
unsigned thread_count(unsigned threads) {
    if (threads == 0) {
#if defined(__linux__)
        cpu_set_t set;
        // Counts the CPUs this thread may run on, which can be fewer than the machine has: pinned
        // to 4 of 16, it gives 4.
        if (sched_getaffinity(0, sizeof set, &set) == 0) threads = static_cast<unsigned>(CPU_COUNT(&set));
#endif
        // Reached with 0 still set when the affinity call failed or does not exist here;
        // hardware_concurrency may itself return 0 when it cannot tell, hence the final 1.
        if (threads == 0) threads = std::thread::hardware_concurrency();
        if (threads == 0) threads = 1;
    }
    // The cap holds for explicit requests as well as detected counts.
    return threads > VRKF_MAX_THREADS ? VRKF_MAX_THREADS : threads;
}

}  // namespace vrk::frame::detail

using namespace vrk::frame::detail;

extern "C" {

VRKF_API const char *vrkf_error_kind_name(vrkf_error_kind kind) {
    // Switching on the int lets a value outside the enumeration, which a C caller can pass, fall
    // through to "unknown".
    switch (static_cast<int>(kind)) {
    case int{VRKF_OK}: return "ok";
    case int{VRKF_ERROR_NOT_A_FRAME}: return "not a frame";
    case int{VRKF_ERROR_UNKNOWN_VERSION}: return "unknown version";
    case int{VRKF_ERROR_BAD_HEADER}: return "bad header";
    case int{VRKF_ERROR_TRUNCATED}: return "truncated";
    case int{VRKF_ERROR_SIZE_OUT_OF_RANGE}: return "size out of range";
    case int{VRKF_ERROR_CODEC}: return "codec error";
    case int{VRKF_ERROR_BLOCK_CHECKSUM}: return "block checksum";
    case int{VRKF_ERROR_CONTENT_CHECKSUM}: return "content checksum";
    case int{VRKF_ERROR_CONTENT_SIZE}: return "content size";
    case int{VRKF_ERROR_TRAILING_GARBAGE}: return "trailing garbage";
    case int{VRKF_ERROR_BLOCK_SIZE_LIMIT}: return "unsupported block size";
    case int{VRKF_ERROR_OUTPUT_LIMIT}: return "output limit";
    case int{VRKF_ERROR_PARAMETER}: return "parameter";
    case int{VRKF_ERROR_MEMORY}: return "memory";
    case int{VRKF_ERROR_READ}: return "read";
    }
    return "unknown";
}

VRKF_API void vrkf_encoder_options_init(vrkf_encoder_options *o) {
    if (!o) return;
    o->block_size = VRKF_DEFAULT_BLOCK_SIZE;
    o->block_checksums = 1;
    o->content_checksum = 1;
    o->threads = 1;
    o->one_worker = 0;
}

VRKF_API void vrkf_decoder_options_init(vrkf_decoder_options *o) {
    if (!o) return;
    o->threads = 1;
    o->one_worker = 0;
    o->verify_checksums = 1;
    o->max_block_size = VRKF_MAX_BLOCK_SIZE;
    // The largest value of the type, so by default no output size can exceed it.
    o->max_output = UINT64_MAX;
    o->list_only = 0;
}

}  // extern "C"
