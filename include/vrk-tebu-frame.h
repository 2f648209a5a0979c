/*
 * vrk-tebu-frame: the .vrk frame format over the vrk-tebu codec.
 *
 * The codec (vrk-tebu.h) turns one block of memory into one stream and
 * records neither length. A frame (docs/frame-format.md) wraps such blocks
 * with what files and pipes need: a magic number and version, a block size,
 * per-block sizes, optional XXH3 checksums of each block and of the whole
 * content, an optional content size and an end mark. A file is one or more
 * frames; its content is the concatenation of theirs.
 *
 * Three ways in:
 *  - one-shot calls on buffers: vrkf_compress_bound, vrkf_compress,
 *    vrkf_decompress, vrkf_read_header;
 *  - an encoder context, push-driven: vrkf_encode takes any amount of input
 *    and writes into an output buffer of any size, down to 1 byte;
 *  - a decoder context, push-driven: vrkf_decode likewise, with limits on
 *    the block size and the content it will produce, and a lister mode.
 *
 * Contexts may run blocks on worker threads of their own (the `threads`
 * option): output stays in order, memory stays within a few blocks per
 * thread, and the bytes of a frame and the outcome of decoding (content,
 * error, offset) never depend on the thread count. A context may be used
 * from any thread, by one thread at a time; distinct contexts are
 * independent. The library keeps no global state.
 *
 * Errors: every call that can fail reports a vrkf_error: the kind (the ten
 * kinds of damage the format defines, and four that are the caller's),
 * the offset in the compressed input of the first byte of the field at
 * fault, the frame and block it belongs to (numbered from 1; 0 for none),
 * and a one-line message, the one the vrk-tebu tool prints.
 *
 * This header compiles as C99 and as C++. The library links the codec
 * library (libvrk-tebu) and libxxhash; its only exports are the vrkf_
 * functions below.
 */
#ifndef VRK_TEBU_FRAME_H
#define VRK_TEBU_FRAME_H

#include <stddef.h>
#include <stdint.h>

/* The version of the library: that of the project, as VRK_TEBU_VERSION_*
 * of vrk-tebu.h (the build checks that they agree). */
#define VRKF_VERSION_MAJOR 1
#define VRKF_VERSION_MINOR 0
#define VRKF_VERSION_PATCH 0
#define VRKF_VERSION_NUMBER (VRKF_VERSION_MAJOR * 10000 + VRKF_VERSION_MINOR * 100 + VRKF_VERSION_PATCH)

/* The frame format this library reads and writes (the version byte). */
#define VRKF_FORMAT_VERSION 1

/* Block sizes: powers of two from 4 KiB to 4 MiB. */
#define VRKF_MIN_BLOCK_SIZE 4096u
#define VRKF_MAX_BLOCK_SIZE 4194304u
#define VRKF_DEFAULT_BLOCK_SIZE 65536u

/* Header sizes: 12 bytes, 20 with the content size. */
#define VRKF_MAX_HEADER_SIZE 20u

/* Threads beyond this many are not started, whatever is asked for. */
#define VRKF_MAX_THREADS 256u

#if defined(_WIN32) || defined(__CYGWIN__)
#  if defined(VRKF_BUILDING)
#    define VRKF_API __declspec(dllexport)
#  else
#    define VRKF_API
#  endif
#elif defined(VRKF_BUILDING) && defined(__GNUC__)
#  define VRKF_API __attribute__((visibility("default")))
#else
#  define VRKF_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Errors
 */

typedef enum vrkf_error_kind {
    VRKF_OK = 0,
    /* Damage, as docs/frame-format.md section 7 defines each kind. */
    VRKF_ERROR_NOT_A_FRAME = 1,       /* the input does not start with the magic */
    VRKF_ERROR_UNKNOWN_VERSION = 2,   /* a version byte other than 1 */
    VRKF_ERROR_BAD_HEADER = 3,        /* reserved bits or byte, block size code, header checksum */
    VRKF_ERROR_TRUNCATED = 4,         /* the input ends inside a field or before a frame's end */
    VRKF_ERROR_SIZE_OUT_OF_RANGE = 5, /* a block's word or content size the header does not allow */
    VRKF_ERROR_CODEC = 6,             /* the codec refused a block (E2BIG or EINVAL) or came short */
    VRKF_ERROR_BLOCK_CHECKSUM = 7,
    VRKF_ERROR_CONTENT_CHECKSUM = 8,
    VRKF_ERROR_CONTENT_SIZE = 9,      /* the blocks hold more or less than the header says */
    VRKF_ERROR_TRAILING_GARBAGE = 10, /* bytes after a frame that do not start another */
    /* The caller's side. */
    VRKF_ERROR_BLOCK_SIZE_LIMIT = 11, /* a frame's block size exceeds the decoder's max_block_size */
    VRKF_ERROR_OUTPUT_LIMIT = 12,     /* more content than max_output or the buffer allows */
    VRKF_ERROR_PARAMETER = 13,        /* an option out of range or a call out of turn */
    VRKF_ERROR_MEMORY = 14,           /* an allocation or a thread could not be had */
    VRKF_ERROR_READ = 15,             /* a reader at offsets failed (encoding: or came short) */
    /* Never reported: it keeps every value up to it one of the type's, so
     * that kinds added later (and vrkf_error_kind_name of them) stay valid
     * for callers built before, as zstd's ZSTD_error_maxCode does. */
    VRKF_ERROR_MAX_CODE = 127
} vrkf_error_kind;

#define VRKF_ERROR_MESSAGE_SIZE 256

typedef struct vrkf_error {
    vrkf_error_kind kind;
    /* For VRKF_ERROR_CODEC: E2BIG or EINVAL as vrk_decompress set it, or 0
     * when the codec decoded fewer bytes than the block's content size. */
    int codec_errno;
    /* Decoding: the offset in the compressed input (counted from its first
     * byte, across frames) of the first byte of the field at fault, or for
     * VRKF_ERROR_READ of the read that failed. Encoding with
     * VRKF_ERROR_CONTENT_SIZE: the offset in the content where the input
     * stopped matching the announced size; with VRKF_ERROR_READ, where the
     * read stopped. Otherwise 0. */
    uint64_t offset;
    /* The frame (from 1) and block within it (from 1) the error concerns;
     * 0 where none applies. Errors of a frame's header and of its end (the
     * content size checked at the end mark, the content checksum) name no
     * block; the input ending at or inside the word where the next block or
     * the end mark is due names the next block, J + 1 after J blocks.
     * VRKF_ERROR_TRAILING_GARBAGE names the last good frame;
     * VRKF_ERROR_NOT_A_FRAME names none. */
    uint64_t frame;
    uint64_t block;
    /* One line, no newline, NUL-terminated, e.g.
     * "frame 1, block 3 at offset 131104: block checksum mismatch". */
    char message[VRKF_ERROR_MESSAGE_SIZE];
} vrkf_error;

/* The kind's name in lower case, as docs/frame-format.md names it
 * ("truncated", "size out of range", "unsupported block size" for
 * VRKF_ERROR_BLOCK_SIZE_LIMIT, ...); "unknown" for a value outside the
 * enum. A static string. */
VRKF_API const char *vrkf_error_kind_name(vrkf_error_kind kind);

/* ------------------------------------------------------------------------
 * Memory
 *
 * Every context, every buffer a context holds and every buffer the one-shot
 * calls need comes from the allocator given at creation, or from malloc and
 * free when none is given. alloc returns memory aligned as malloc's is, or
 * NULL on failure; free takes what alloc returned (never NULL). Both are
 * called only from the thread that is calling into the library at the time
 * (workers never allocate). The threads' own stacks come from the system.
 * The allocator is copied; `opaque` must stay valid for the context's life.
 */
typedef struct vrkf_allocator {
    void *(*alloc)(void *opaque, size_t size);
    void (*free)(void *opaque, void *ptr);
    void *opaque;
} vrkf_allocator;

/*
 * A reader at offsets, for a decoder whose workers read the payloads
 * (vrkf_decoder_read_payloads) or an encoder whose workers read the content
 * (vrkf_encoder_read_content); added after the first version of this
 * header. It places the input's bytes [offset, offset + n) at dst and
 * returns how many it placed: n, fewer (down to 0) only where the input
 * ends, or VRKF_READ_FAILED. A short count is asked again for the rest, so
 * an implementation may also return early as read() does. It is called from
 * the workers (and the calling thread), several at once, for ranges that
 * never overlap, and never after the call that returned VRKF_FAILED, nor
 * after a reset or a free of the context. It must not unwind (a C++
 * exception) through the library.
 */
#define VRKF_READ_FAILED ((size_t)-1)
typedef size_t (*vrkf_read_fn)(void *opaque, void *dst, size_t n, uint64_t offset);

/* ------------------------------------------------------------------------
 * Options
 *
 * Fill a struct with its _init function, then change what you need; a NULL
 * pointer wherever options are taken means the defaults.
 */

typedef struct vrkf_encoder_options {
    uint32_t block_size;  /* a power of two, VRKF_MIN_ to VRKF_MAX_BLOCK_SIZE; default 64 KiB */
    int block_checksums;  /* nonzero: a checksum per block; default 1 */
    int content_checksum; /* nonzero: a checksum of each frame's content; default 1 */
    /* Threads that compress blocks: 1 (the default) compresses on the
     * calling thread and starts none; N > 1 runs blocks in jobs of about
     * 256 KiB on N workers, started once two jobs are in flight (an input
     * of one job is done on the calling thread), the content checksum
     * made in order by the workers; 0 means one per core the process may
     * run on. At most VRKF_MAX_THREADS. */
    unsigned threads;
    /* Nonzero: one thread (threads 1, or 0 on one core) means one worker
     * beside the calling thread, as zstd's nbWorkers = 1, rather than the
     * calling thread itself: the worker compresses and checksums blocks
     * while the calling thread copies input in, makes the content
     * checksum and hands frame bytes out, so that a caller that also
     * reads and writes overlaps all three. The frame is the same. No
     * effect on other thread counts. Default 0. (Added after the first
     * version of this header.) */
    int one_worker;
} vrkf_encoder_options;

typedef struct vrkf_decoder_options {
    /* As for the encoder: workers that decode and check blocks. */
    unsigned threads;
    /* As for the encoder: nonzero, one thread is one worker that decodes
     * and checks blocks beside the calling thread, which gathers payloads,
     * makes the content checksum and hands content out. Default 0. (Added
     * after the first version of this header.) */
    int one_worker;
    /* Zero: checksums are parsed but not computed (the tool's --no-check);
     * damage only they would show then goes unseen. Default 1. */
    int verify_checksums;
    /* Frames whose block size exceeds this (a power of two, 4 KiB to 4 MiB;
     * default 4 MiB) are refused with VRKF_ERROR_BLOCK_SIZE_LIMIT at the
     * block size code (frame offset + 6), once the header checksum has
     * passed (a damaged header is reported as such), before any block is
     * read. The decoder holds about 2 block sizes of buffer, and with
     * threads about (2 * threads + 6) jobs of 2 * max(256 KiB, block
     * size) each. */
    uint32_t max_block_size;
    /* The most content the decoder produces in all (across frames, until a
     * reset); default UINT64_MAX. The first block that would take the total
     * past it fails with VRKF_ERROR_OUTPUT_LIMIT at its content size field
     * (block offset + 4), and so does a frame header that announces more
     * content than is left, at its content size field (frame offset + 8);
     * nothing of that block or frame is produced. */
    uint64_t max_output;
    /* Nonzero: the lister. Frames are walked and every check that needs no
     * decoding is made (docs/frame-format.md 7.4); payloads and checksums
     * are not read (see vrkf_decoder_skippable), no content is produced,
     * and content checksums are not computed. Default 0. */
    int list_only;
} vrkf_decoder_options;

VRKF_API void vrkf_encoder_options_init(vrkf_encoder_options *options);
VRKF_API void vrkf_decoder_options_init(vrkf_decoder_options *options);

/* ------------------------------------------------------------------------
 * One-shot calls
 */

/*
 * vrkf_compress_bound: a dst_capacity for which vrkf_compress always
 * succeeds on src_size bytes with blocks of block_size bytes (0: any block
 * size, the bound of the smallest). It is src_size plus 12 bytes per block
 * plus 32; SIZE_MAX when that does not fit in a size_t. A frame made by
 * vrkf_compress never exceeds it, whatever the options.
 */
VRKF_API size_t vrkf_compress_bound(size_t src_size, uint32_t block_size);

/*
 * vrkf_compress: writes src[0, src_size) as one frame into dst[0,
 * dst_capacity), the content size recorded in its header; sets *dst_size
 * to the frame's size. src may be NULL when src_size is 0.
 *
 * Returns VRKF_OK, or on failure the error's kind, also filling *err when
 * err is not NULL:
 *  - VRKF_ERROR_OUTPUT_LIMIT: dst_capacity is too small (below
 *    vrkf_compress_bound it may be); dst then holds a partial frame;
 *  - VRKF_ERROR_PARAMETER: options out of range, or dst NULL;
 *  - VRKF_ERROR_MEMORY: no buffer or thread could be had.
 * The frame is the same for every thread count. Reentrant.
 */
VRKF_API vrkf_error_kind vrkf_compress(const void *src, size_t src_size, void *dst, size_t dst_capacity,
                                       size_t *dst_size, const vrkf_encoder_options *options,
                                       const vrkf_allocator *allocator, vrkf_error *err);

/*
 * vrkf_decompress: decodes every frame of src[0, src_size) (at least one;
 * concatenated frames give the concatenation of their contents) into
 * dst[0, dst_capacity); sets *dst_size to the content's size.
 *
 * Returns VRKF_OK, or the error's kind, also filling *err when err is not
 * NULL. On error *dst_size is the content written before the damaged block
 * (or frame end), which is the start of the true content; dst past it is
 * undefined. Content beyond dst_capacity (or options->max_output, the
 * smaller) fails with VRKF_ERROR_OUTPUT_LIMIT as the decoder's max_output
 * does; list_only is ignored. Reentrant.
 */
VRKF_API vrkf_error_kind vrkf_decompress(const void *src, size_t src_size, void *dst, size_t dst_capacity,
                                         size_t *dst_size, const vrkf_decoder_options *options,
                                         const vrkf_allocator *allocator, vrkf_error *err);

typedef struct vrkf_frame_header {
    uint32_t block_size;
    int block_checksums;
    int content_checksum;
    int has_content_size;
    uint64_t content_size;  /* 0 unless has_content_size */
    uint32_t header_size;   /* 12 or 20 */
} vrkf_frame_header;

/*
 * vrkf_read_header: reads and checks the header of the frame at src[0,
 * src_size) (magic, version, flags, block size code, reserved byte,
 * header checksum, in that order), without reading further.
 *
 * Returns VRKF_OK and fills *header, or the error's kind (with *err when
 * not NULL; offsets relative to src, frame 1): VRKF_ERROR_TRUNCATED when
 * src ends inside the header (at the field it ends in; an empty src is
 * truncated at 0), VRKF_ERROR_NOT_A_FRAME, _UNKNOWN_VERSION, _BAD_HEADER.
 */
VRKF_API vrkf_error_kind vrkf_read_header(const void *src, size_t src_size, vrkf_frame_header *header,
                                          vrkf_error *err);

/* ------------------------------------------------------------------------
 * Push-driven contexts: what a call reports
 */

typedef enum vrkf_status {
    /* The call failed; vrkf_*_error tells why. The context stays failed
     * (every later call returns VRKF_FAILED and does nothing) until reset. */
    VRKF_FAILED = -1,
    /* All of src was consumed and everything that could be delivered was;
     * go on with more input. With threads, content (or frame bytes) may lag
     * behind the input by a few jobs: a call with no input (src_size 0)
     * waits for everything fed so far and delivers it. */
    VRKF_NEED_INPUT = 0,
    /* Output is waiting for room in dst: call again with a fresh dst and
     * the src not yet consumed. dst took at least a byte; it is full, or
     * (decoder, one thread) too full for the next block, which waits for a
     * fresh dst so as to be decoded straight into it. A call waits for its
     * workers rather than return this while dst has room. */
    VRKF_OUTPUT_PENDING = 1,
    /* A frame has ended and everything of it has been delivered: all its
     * content (decoder) or all its bytes (encoder). The decoder consumed the
     * input up to the frame's last byte and no further: what follows in src
     * is the caller's, to feed on (the next frame) or to keep. */
    VRKF_FRAME_END = 2
} vrkf_status;

/* ------------------------------------------------------------------------
 * The encoder context
 */

typedef struct vrkf_encoder vrkf_encoder;

/*
 * vrkf_encoder_create: a context with the options given (NULL: defaults)
 * and the allocator given (NULL: malloc and free). Returns NULL when an
 * option is out of range or memory is short; *err says which when err is
 * not NULL. Worker threads start on first need, not here.
 */
VRKF_API vrkf_encoder *vrkf_encoder_create(const vrkf_encoder_options *options, const vrkf_allocator *allocator,
                                           vrkf_error *err);

/* Stops the workers and frees everything. NULL is ignored. Output not yet
 * taken is lost. */
VRKF_API void vrkf_encoder_free(vrkf_encoder *encoder);

/*
 * vrkf_encoder_reset: drops any frame in progress and its pending output,
 * clears a failure and an announced content size, and makes the context
 * as new (options kept). Workers stay started.
 */
VRKF_API void vrkf_encoder_reset(vrkf_encoder *encoder);

/*
 * vrkf_encoder_set_content_size: announces the content size of the next
 * frame, recorded in its header and checked: feeding more fails at once
 * (VRKF_ERROR_CONTENT_SIZE, the excess not consumed) and so does ending the
 * frame short of it. Allowed only between frames (before the first input of
 * a frame is fed); applies to that one frame. Returns VRKF_OK or
 * VRKF_ERROR_PARAMETER (a frame in progress; the context is unchanged).
 * Frames without an announced size have no content size in their header.
 */
VRKF_API vrkf_error_kind vrkf_encoder_set_content_size(vrkf_encoder *encoder, uint64_t content_size);

typedef enum vrkf_end_op {
    VRKF_CONTINUE = 0,  /* more content follows */
    /* Make all content fed so far decodable. Every block but a frame's last
     * holds exactly the block size, so a flush ends the frame (if anything
     * was fed since the last end; otherwise it writes nothing) and the next
     * input starts a new one; flushing often costs a header and an end per
     * flush. */
    VRKF_FLUSH = 1,
    /* End the frame after src: an empty frame if nothing was fed. */
    VRKF_END_FRAME = 2
} vrkf_end_op;

/*
 * vrkf_encode: feeds src[0, src_size) (NULL when src_size is 0) and writes
 * frame bytes into dst[0, dst_capacity); *consumed and *produced get the
 * bytes taken from src and written to dst by this call.
 *
 * Returns
 *  - VRKF_NEED_INPUT (op VRKF_CONTINUE): src consumed. Up to a block (a few
 *    jobs with threads) stays buffered until more input, a flush or the end.
 *  - VRKF_OUTPUT_PENDING: dst is full; call again with the same op, the
 *    rest of src and room in dst. A dst_capacity of 1 works, slowly.
 *  - VRKF_FRAME_END (op VRKF_FLUSH or VRKF_END_FRAME): src consumed, the
 *    frame is ended and all of it written. The next input starts a new
 *    frame with the same options.
 *  - VRKF_FAILED: see vrkf_encoder_error; VRKF_ERROR_CONTENT_SIZE for
 *    input that does not match an announced size, VRKF_ERROR_MEMORY,
 *    VRKF_ERROR_PARAMETER (NULL pointers).
 * The frame bytes do not depend on how the input was split between calls,
 * nor on dst's sizes, nor on the thread count.
 */
/*
 * Content read by the workers (added after the first version of this
 * header), for an input that can be read at offsets from several threads at
 * once: vrkf_encoder_read_content(encoder, read, opaque) turns it on for the
 * encoder's life (until a reset turns it off). It needs two workers or more
 * (threads 2 or more) and must come before the first input:
 * VRKF_ERROR_PARAMETER otherwise, and the encoder is unchanged. Then
 * vrkf_encode takes src NULL, src_size saying how many bytes of content
 * follow, and the worker that compresses a block reads its content through
 * `read` (vrkf_read_fn), straight into its job, at offsets counted from the
 * first byte of content since the encoder was made or reset; a src that is
 * not NULL is VRKF_ERROR_PARAMETER. Frames are those of the same content
 * given. A read that fails or comes short fails the encoder with
 * VRKF_ERROR_READ at the content offset where it stopped (the error names
 * the frame being written), in input order: frame bytes of the jobs before
 * it have gone out, and the frame is left unfinished.
 */
VRKF_API vrkf_error_kind vrkf_encoder_read_content(vrkf_encoder *encoder, vrkf_read_fn read, void *opaque);

VRKF_API vrkf_status vrkf_encode(vrkf_encoder *encoder, const void *src, size_t src_size, void *dst,
                                 size_t dst_capacity, vrkf_end_op op, size_t *consumed, size_t *produced);

/* The error of a failed encoder, or NULL when it has not failed. Valid
 * until the next call on the context. */
VRKF_API const vrkf_error *vrkf_encoder_error(const vrkf_encoder *encoder);

/* ------------------------------------------------------------------------
 * The decoder context
 */

typedef struct vrkf_decoder vrkf_decoder;

/* As vrkf_encoder_create. */
VRKF_API vrkf_decoder *vrkf_decoder_create(const vrkf_decoder_options *options, const vrkf_allocator *allocator,
                                           vrkf_error *err);
VRKF_API void vrkf_decoder_free(vrkf_decoder *decoder);

/* Back to the start of an input: offsets, frame count and max_output count
 * from 0 again, failure cleared. Workers stay started. */
VRKF_API void vrkf_decoder_reset(vrkf_decoder *decoder);

/*
 * vrkf_decode: feeds src[0, src_size) (NULL when src_size is 0) and writes
 * content into dst[0, dst_capacity); *consumed and *produced get the bytes
 * taken from src and written to dst by this call.
 *
 * Fields are checked as soon as they are complete, in the order and with
 * the errors of docs/frame-format.md section 7; the error reported is the
 * first in input order, whatever the threads. Nothing of a block is
 * delivered before its checks (codec, block checksum) have passed; the
 * content delivered before an error is the content of the blocks before
 * the damaged one. The content checksum is checked when the end of its
 * frame is reached, after the frame's content was delivered.
 *
 * Returns
 *  - VRKF_NEED_INPUT: src consumed; more input needed (see vrkf_status).
 *  - VRKF_OUTPUT_PENDING: call again with room in dst (and the input not
 *    consumed). Content before an error found in the input is delivered
 *    first, so a damaged input may give VRKF_OUTPUT_PENDING before
 *    VRKF_FAILED; no input is consumed meanwhile.
 *  - VRKF_FRAME_END: a frame ended; *consumed stops right after it. Call on
 *    with the rest to decode the next frame: bytes that do not start one
 *    fail with VRKF_ERROR_TRAILING_GARBAGE (an input that ends, or bytes
 *    the caller does not feed, are no error).
 *  - VRKF_FAILED: see vrkf_decoder_error.
 * Content, errors and offsets do not depend on how the input was split
 * between calls, on dst's sizes, or on the thread count; vrkf_decompress
 * gives the same. A call with src_size 0 and in-flight work waits for it.
 * dst past *produced is undefined after the call (a block that fails its
 * checks may have been decoded into it).
 */
VRKF_API vrkf_status vrkf_decode(vrkf_decoder *decoder, const void *src, size_t src_size, void *dst,
                                 size_t dst_capacity, size_t *consumed, size_t *produced);

/*
 * vrkf_decode_direct: vrkf_decode without the copy into a caller's buffer
 * (added after the first version of this header; nothing else changed).
 * Consumes src as vrkf_decode does and sets *content and *content_size to
 * the next run of content inside the decoder (*content_size 0 when none is
 * ready), valid until the next call on the context. Statuses as for
 * vrkf_decode, VRKF_OUTPUT_PENDING meaning that more content may be ready:
 * call again (with the src not consumed). On one thread the decoder then
 * holds a buffer of max_block_size bytes. Calls of vrkf_decode and
 * vrkf_decode_direct may be mixed; vrkf_decode_end ends either.
 */
VRKF_API vrkf_status vrkf_decode_direct(vrkf_decoder *decoder, const void *src, size_t src_size, size_t *consumed,
                                        const void **content, size_t *content_size);

/*
 * vrkf_decode_lent: vrkf_decode_direct over input the caller lends (added
 * after the first version of this header). With workers, a payload that
 * lies whole in src is not copied into the decoder: the workers read it
 * where it lies, so the calling thread's share of the work is the parse of
 * a few bytes per block. In return, the lent bytes must stay readable and
 * unchanged for as long as the decoder may read them: the bytes from input
 * offset vrkf_decoder_lent_floor onwards (offsets as vrkf_decoder_offset
 * counts them) are still the decoder's; the caller may reuse or unmap
 * those below it. Content handed out may lie in lent input (a raw block)
 * and is valid as for vrkf_decode_direct. Consumption, content, statuses,
 * errors and offsets are those of vrkf_decode_direct on the same input;
 * calls of the three decode functions may be mixed. On one thread nothing
 * lent is held past the call.
 */
VRKF_API vrkf_status vrkf_decode_lent(vrkf_decoder *decoder, const void *src, size_t src_size, size_t *consumed,
                                      const void **content, size_t *content_size);

/*
 * vrkf_decoder_lent_floor: the offset in the input of the first byte lent
 * through vrkf_decode_lent that the decoder may still read; it never
 * decreases until a reset, and it is vrkf_decoder_offset when the decoder
 * holds nothing lent (always so on one thread, once a call has returned
 * VRKF_FAILED, after a call with no input that returned VRKF_NEED_INPUT or
 * VRKF_FRAME_END, and after vrkf_decode_end returned VRKF_FRAME_END). A
 * job in flight holds its lent input until its content has been handed
 * out; vrkf_decode_direct and vrkf_decode_lent release the last content
 * they handed out at the next call. 0 for NULL.
 */
VRKF_API uint64_t vrkf_decoder_lent_floor(const vrkf_decoder *decoder);

/*
 * vrkf_decode_end: the input ends here. Delivers what is still in flight
 * into dst, as vrkf_decode does, then reports whether the input ended
 * where it may:
 *  - VRKF_FRAME_END: at the end of a frame (at least one frame decoded);
 *  - VRKF_OUTPUT_PENDING: call again with room in dst;
 *  - VRKF_FAILED: VRKF_ERROR_TRUNCATED at the first byte of the field the
 *    input ends in or before (an empty input: at 0, frame 1; a frame that
 *    is only a magic: at its version byte), or an earlier failure.
 * After VRKF_FRAME_END or VRKF_FAILED the decoder takes no more input
 * until reset.
 */
VRKF_API vrkf_status vrkf_decode_end(vrkf_decoder *decoder, void *dst, size_t dst_capacity, size_t *produced);

/* The error of a failed decoder, or NULL. Valid until the next call. */
VRKF_API const vrkf_error *vrkf_decoder_error(const vrkf_decoder *decoder);

typedef struct vrkf_frame_info {
    uint64_t offset;        /* of the frame's first byte in the input */
    uint64_t frame_bytes;   /* the frame's size */
    uint64_t content_bytes; /* the sum of its blocks' content sizes */
    uint64_t blocks;
    uint64_t raw_blocks;    /* blocks stored uncompressed */
    vrkf_frame_header header;
} vrkf_frame_info;

/*
 * vrkf_decoder_frame_info: after VRKF_FRAME_END, the frame that ended (the
 * n-th, n = vrkf_decoder_frames); VRKF_ERROR_PARAMETER when no frame has
 * ended yet. The same in list mode, where it is the lister's record.
 */
VRKF_API vrkf_error_kind vrkf_decoder_frame_info(const vrkf_decoder *decoder, vrkf_frame_info *info);

/* Frames ended so far, and bytes consumed so far (the offset of the next
 * input byte). */
VRKF_API uint64_t vrkf_decoder_frames(const vrkf_decoder *decoder);
VRKF_API uint64_t vrkf_decoder_offset(const vrkf_decoder *decoder);

/*
 * List mode: the decoder does not look at payloads and block checksums.
 * vrkf_decoder_skippable returns how many of the next input bytes it would
 * consume unread (0 outside list mode and the read mode below, or at a
 * field it reads); a caller
 * that can seek may skip up to that many and say so with
 * vrkf_decoder_skip, instead of feeding them. Skipping fewer than asked
 * (an input that ends early) is fine: vrkf_decode_end then reports the
 * truncation where it lies. Returns VRKF_OK, or VRKF_ERROR_PARAMETER for
 * more than vrkf_decoder_skippable.
 */
VRKF_API uint64_t vrkf_decoder_skippable(const vrkf_decoder *decoder);
VRKF_API vrkf_error_kind vrkf_decoder_skip(vrkf_decoder *decoder, uint64_t n);

/*
 * Payloads read by the workers (added after the first version of this
 * header), for an input that can be read at offsets from several threads at
 * once, such as a regular file through pread(). The caller feeds only the
 * frame and block headers; each payload, with its block checksum, is read
 * by the worker that decodes it (through a vrkf_read_fn, offsets counted as
 * vrkf_decoder_offset counts them), straight into the decoder's buffer, so
 * that the copy out of the input runs on every worker at once and leaves
 * the payload in the cache of the core that decodes it.
 *
 * vrkf_decoder_read_payloads(decoder, read, opaque) turns the mode on for
 * the decoder's life (until a reset turns it off). It needs workers (see
 * vrkf_decoder_options.threads and one_worker) and no list mode, and must
 * come before the first input: VRKF_ERROR_PARAMETER otherwise, and the
 * decoder is unchanged. Then, at every payload, vrkf_decoder_skippable is
 * the payload's size plus its checksum's (less what was fed of them), and
 * the caller skips those bytes with vrkf_decoder_skip; payload bytes that
 * are fed anyway are consumed unread. Skipping fewer than asked means the
 * input ends there, as in list mode. Statuses, content and errors are those
 * of the same input fed whole, with two more outcomes, each in input order
 * as any block's error:
 *  - a read that fails: VRKF_ERROR_READ at the payload's offset;
 *  - a read that comes short (the input ended after the caller skipped past
 *    it): VRKF_ERROR_TRUNCATED where the input ends, at the payload or at
 *    the block checksum, as for an input that ends there.
 */
VRKF_API vrkf_error_kind vrkf_decoder_read_payloads(vrkf_decoder *decoder, vrkf_read_fn read, void *opaque);

#ifdef __cplusplus
}
#endif

#endif /* VRK_TEBU_FRAME_H */
