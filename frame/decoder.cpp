// The push-driven decoder (vrkf_decoder) and the one-shot calls over it.
//
// Input is parsed field by field as it arrives: the bytes of a field gather
// in `field` until it is whole, then its checks run, in the order and with
// the errors of docs/frame-format.md section 7. So an input split anywhere,
// down to one byte per call, meets every check at the same point as an
// input given whole, and a field the input ends inside is known by its
// first byte's offset.
//
// Blocks go one of two ways:
//  - on one thread, a payload that arrives whole in src is decoded straight
//    from src, and into dst when dst has room for the block's content: the
//    one-shot call and a caller with block-sized buffers copy nothing. Only
//    a payload split between calls is gathered (payload_buf), and only a
//    block dst has no room for is decoded aside (content_buf) and handed
//    out in pieces. One block at most is in hand; the parse waits for it;
//  - with workers, payloads are copied into jobs of several blocks (common.h)
//    whose blocks the workers decode and check (a job's blocks on whichever
//    threads are free, common.h), or, when the caller lends its input
//    (vrkf_decode_lent), the jobs point at payloads where they lie and the
//    calling thread copies nothing but a payload split between calls; the
//    calling thread parses ahead, then hands the jobs' content out in
//    order. An error found by the parse waits behind the jobs before it,
//    and a block's error behind the blocks of its job that passed, so the
//    error reported is the first in input order and the content delivered
//    before it is all that precedes it.
//  - with one worker beside the calling thread (one_worker), the same jobs,
//    but the worker only decodes: the calling thread checks the block
//    checksums as it takes each job back, before any of its content goes
//    out, so that decoding and hashing overlap as reading and writing do.
// The content checksum is computed in input order: on one thread as each
// block is decoded, with one worker by the calling thread as it takes each
// job back. With more workers it is split (xxh3_split.h): the worker that
// decodes a block sums its KiBs while the content is in its cache, making
// the block checksum from the same sums, and the worker that holds the
// pool's turn (common.h) only chains the sums in order. A frame's end waits
// until all its content is out.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "frame/common.h"

namespace vrk::frame::detail {

namespace {

// Where the parse is: the field being read, or a frame's end being settled.
enum class step : std::uint8_t {
    magic,
    version,
    flags,
    block_code,
    reserved,
    content_size,
    header_checksum,
    word,
    block_size,
    payload,  // and the block checksum after it
    content_checksum,
    frame_end,  // the frame's last byte is consumed; its content is going out
};

// How a worker's read of a payload ended (vrkf_decoder_read_payloads).
enum read_outcome : std::uint8_t { read_whole = 0, read_failed, read_short };

struct dblock {
    std::uint64_t offset = 0;  // of the word
    std::uint64_t index = 0;   // from 1, in its frame
    std::uint32_t payload_size = 0, content_size = 0;
    bool raw = false;
    std::size_t at_in = 0, at_out = 0;  // in the job's payloads and content
    // A payload read where it lies in input the caller lent
    // (vrkf_decode_lent) rather than copied into the job; at_in is unused.
    const std::uint8_t *lent = nullptr;
    // Set by the thread that ran the block: decoded (and checked, unless
    // the caller checks it).
    bool ok = false;
    // With a payload reader: how its read ended, and how far it got.
    read_outcome read_fault = read_whole;
    std::uint64_t read_stop = 0;

    std::uint64_t payload_offset() const { return offset + BLOCK_HEADER; }
};

struct djob {
    std::uint64_t frame = 0;  // from 1
    bool checksums = false;   // the frame has block checksums
    bool verify = false;      // and they are to be checked
    bool by_caller = false;   // by the calling thread, with the content checksum (one worker)
    buffer blocks_mem;        // dblock[capacity]
    std::size_t count = 0, capacity = 0;
    buffer payloads, content;
    std::size_t payload_bytes = 0, content_bytes = 0;
    // The input offset of the job's first lent payload; NONE_LENT when all
    // its payloads were copied in.
    std::uint64_t lent_from = NONE_LENT;
    // The worker's result: blocks [0, passed) are good; then the error.
    std::size_t passed = 0;
    bool failed = false;
    vrkf_error err{};
    // The frame's content checksum, computed in order by post_job (or, with
    // one worker, by the calling thread as it hands the content out); null
    // when it is not checked.
    xxh3_chain *hash = nullptr;
    // With more workers, the thread that decodes a block also sums its KiBs
    // for the content checksum (xxh3_split.h), kibs_per_block apart in
    // sums_mem, and makes its block checksum from the same sums: post_job
    // then only chains them. Null sums when the content is not checked.
    buffer sums_mem;
    bool summed = false;
    std::size_t kibs_per_block = 0;
    bool caller_done = false;  // by_caller: the calling thread has checked and hashed
    // The caller's payload reader (vrkf_decoder_read_payloads): the worker
    // that runs a block reads its payload into payloads first.
    vrkf_read_fn read = nullptr;
    void *read_opaque = nullptr;

    static constexpr std::uint64_t NONE_LENT = UINT64_MAX;

    dblock *blocks() const { return reinterpret_cast<dblock *>(blocks_mem.data()); }
    // The pool's units: the blocks, which any thread may decode.
    std::size_t units() const { return count; }
    const std::uint8_t *payload_of(const dblock &b) const { return b.lent ? b.lent : payloads.data() + b.at_in; }
    const std::uint8_t *content_of(const dblock &b) const {
        return b.raw ? payload_of(b) : content.data() + b.at_out;
    }
    kib_sums *sums_of(std::size_t i) const {
        return summed ? reinterpret_cast<kib_sums *>(sums_mem.data()) + i * kibs_per_block : nullptr;
    }
};

// The block checksum after payload p against `sum`, the content's; on a
// mismatch fills *e.
bool sum_matches(const dblock &b, std::uint64_t frame, const std::uint8_t *p, std::uint32_t sum, vrkf_error *e) {
    if (load32(p + b.payload_size) == sum) return true;
    set_error(e, VRKF_ERROR_BLOCK_CHECKSUM, b.payload_offset() + b.payload_size, frame, b.index,
              "block checksum mismatch");
    return false;
}

// The same against the block's content, whose checksum is made from its KiB
// sums when given.
bool checksum_matches(const dblock &b, std::uint64_t frame, const std::uint8_t *p, const std::uint8_t *content,
                      const kib_sums *sums, vrkf_error *e) {
    const std::uint32_t sum = sums ? static_cast<std::uint32_t>(xxh3_with_sums(content, b.content_size, sums))
                                   : checksum32(content, b.content_size);
    return sum_matches(b, frame, p, sum, e);
}

// The input ends `got` bytes into block b's payload and checksum: the
// truncation error, at the field it ends in.
void set_truncated(vrkf_error *e, const dblock &b, std::uint64_t frame, std::size_t got) {
    if (got < b.payload_size) {
        char detail[96];
        std::snprintf(detail, sizeof detail, "input ends inside a block's payload (%zu of %u bytes)", got,
                      b.payload_size);
        set_error(e, VRKF_ERROR_TRUNCATED, b.payload_offset(), frame, b.index, detail);
    } else {
        set_error(e, VRKF_ERROR_TRUNCATED, b.payload_offset() + b.payload_size, frame, b.index,
                  "input ends inside a block checksum");
    }
}

// Reads block b's payload and checksum through the job's reader; false
// after noting how and where the read ended short of them.
bool read_in(const djob &job, dblock &b) {
    const std::size_t need = b.payload_size + (job.checksums ? BLOCK_CHECKSUM : 0);
    bool failed;
    const std::size_t got =
        read_range(job.read, job.read_opaque, job.payloads.data() + b.at_in, need, b.payload_offset(), failed);
    if (got == need) return true;
    b.read_fault = failed ? read_failed : read_short;
    b.read_stop = got;
    return false;
}

// The error of a block whose read did not get all of it.
void set_read_error(vrkf_error *e, const dblock &b, std::uint64_t frame) {
    if (b.read_fault == read_short) {
        set_truncated(e, b, frame, static_cast<std::size_t>(b.read_stop));
    } else {
        set_error(e, VRKF_ERROR_READ, b.payload_offset() + b.read_stop, frame, b.index,
                  "cannot read the block's payload");
    }
}

// Decodes and checks one block's payload p (its checksum at p + size) into
// out, and sums its content's KiBs into sums when not null; returns where
// the content is (out, or p for a raw block), or null after filling *e.
const std::uint8_t *unpack(const dblock &b, std::uint64_t frame, const std::uint8_t *p, std::uint8_t *out,
                           bool check, kib_sums *sums, vrkf_error *e) {
    const std::uint8_t *content = p;
    if (!b.raw) {
        errno = 0;
        const std::uint32_t got = vrk_decompress(p, b.payload_size, out, b.content_size);
        if (got == 0) {
            const int code = errno;
            set_error(e, VRKF_ERROR_CODEC, b.payload_offset(), frame, b.index,
                      code == E2BIG ? "codec error: block decodes to more than its content size (E2BIG)"
                                    : "codec error: stream ends inside an item or refers before the start "
                                      "of the block (EINVAL)",
                      code == E2BIG ? E2BIG : EINVAL);
            return nullptr;
        }
        if (got != b.content_size) {
            char detail[96];
            std::snprintf(detail, sizeof detail, "codec error: block decodes to %u bytes, not %u", got,
                          b.content_size);
            set_error(e, VRKF_ERROR_CODEC, b.payload_offset(), frame, b.index, detail);
            return nullptr;
        }
        content = out;
    }
    if (sums) sum_kibs(content, b.content_size, sums);
    if (check && !checksum_matches(b, frame, p, content, sums, e)) return nullptr;
    return content;
}

// Block i of the job, on whichever thread claimed it. Its error, if any,
// is made again by complete_job only for the job's first failed block, so
// that threads failing other blocks of the job at once write nothing shared.
bool run_checked(const djob &job, std::size_t i, vrkf_error *e) {
    const dblock &b = job.blocks()[i];
    return unpack(b, job.frame, job.payload_of(b), job.content.data() + b.at_out,
                  job.verify && job.checksums && !job.by_caller, job.sums_of(i), e) != nullptr;
}

void run_block(djob &job, std::size_t i, void *) {
    dblock &b = job.blocks()[i];
    b.ok = (!job.read || read_in(job, b)) && run_checked(job, i, nullptr);
}

// Once every block has run: the blocks before the first that failed are
// good, and that one's error is the job's.
void complete_job(djob &job, void *) {
    const dblock *const blocks = job.blocks();
    job.passed = 0;
    while (job.passed < job.count && blocks[job.passed].ok) job.passed++;
    job.failed = job.passed < job.count;
    if (!job.failed) return;
    const dblock &b = blocks[job.passed];
    if (b.read_fault != read_whole)
        set_read_error(&job.err, b, job.frame);
    else
        run_checked(job, job.passed, &job.err);
}

// In input order, after complete_job: the good blocks into the content
// checksum (with their sums, a few instructions per KiB).
void post_job(djob &job, void *) {
    if (!job.hash) return;
    const dblock *const blocks = job.blocks();
    for (std::size_t i = 0; i < job.passed; i++)
        job.hash->update(job.content_of(blocks[i]), blocks[i].content_size, job.sums_of(i));
}

// With one worker the calling thread checks the block checksums and makes
// the content checksum, as it takes each job back: the worker then only
// decodes, and the caller, which otherwise only copies, keeps pace with it.
// A checksum that fails before the block the worker failed at (or before
// the job's end) is the job's first error in input order.
void check_on_caller(djob &job) {
    if (job.caller_done) return;
    job.caller_done = true;
    const bool check = job.verify && job.checksums;
    const dblock *const blocks = job.blocks();
    for (std::size_t i = 0; i < job.passed; i++) {
        const dblock &b = blocks[i];
        const std::uint32_t sum = checksum_block(job.content_of(b), b.content_size, check, job.hash);
        if (check && !sum_matches(b, job.frame, job.payload_of(b), sum, &job.err)) {
            job.passed = i;
            job.failed = true;
            return;
        }
    }
}

}  // namespace

}  // namespace vrk::frame::detail

using namespace vrk::frame::detail;

struct vrkf_decoder {
    allocator alloc;
    vrkf_decoder_options opt;
    unsigned workers;         // 0: blocks on the calling thread
    pool<djob> *jobs = nullptr;

    // Input position and the field being read.
    std::uint64_t offset = 0;  // bytes consumed so far
    step at = step::magic;
    std::size_t have = 0;      // bytes of the current field so far
    std::uint8_t field[MAX_HEADER] = {};  // header bytes at their offsets; other fields at 0

    // The frame being read (number from 1) and what its blocks hold.
    std::uint64_t frames = 0;  // ended so far
    std::uint64_t frame_offset = 0;
    header hdr;
    std::uint64_t blocks = 0, raw_blocks = 0, content = 0;
    bool short_block = false;
    std::uint64_t total = 0;  // content of every block accepted, all frames
    bool hashing = false;
    xxh3_chain hash;
    std::uint64_t end_offset = 0;  // of the end mark
    std::uint64_t content_checksum = 0;

    // The block whose payload is being read: need bytes, got so far.
    dblock blk;
    std::size_t need = 0, got = 0;

    // One thread: the gathered payload, and content waiting for room.
    buffer payload_buf, content_buf;
    buffer direct_buf;  // vrkf_decode_direct's content on one thread
    const std::uint8_t *out_ptr = nullptr;
    std::size_t out_left = 0;

    // Workers: the job being filled, and the next content of the oldest.
    djob *filling = nullptr;
    std::size_t out_block = 0, out_pos = 0;
    // vrkf_decode_direct with workers: content is handed out where it lies,
    // a run of blocks at a time; the job it lies in is retired at the next
    // call (retire_held).
    bool handing_out = false, retire_held = false;
    // vrkf_decode_lent: payloads whole in src are read there by the workers.
    bool lending = false;
    // vrkf_decoder_read_payloads: payloads are skipped by the caller and
    // read by the workers.
    vrkf_read_fn reader = nullptr;
    void *reader_opaque = nullptr;
    const std::uint8_t *piece = nullptr;
    std::size_t piece_len = 0;

    // Failure: `failed` once reported; `pending` while content before it
    // is still going out.
    bool failed = false, pending = false, ended = false;
    vrkf_error err{};

    bool have_info = false;
    vrkf_frame_info info{};

    vrkf_decoder(const vrkf_allocator *a, const vrkf_decoder_options &o)
        : alloc(a), opt(o), workers(o.list_only ? 0 : worker_count(o.threads, o.one_worker)) {}
    ~vrkf_decoder() {
        if (jobs) {
            jobs->drop_all();  // no worker may still hold a buffer
            for (std::size_t i = 0; i < jobs->slots(); i++) {
                djob &j = jobs->slot(i);
                j.blocks_mem.release(alloc);
                j.payloads.release(alloc);
                j.content.release(alloc);
                j.sums_mem.release(alloc);
            }
            alloc.destroy(jobs);
        }
        payload_buf.release(alloc);
        direct_buf.release(alloc);
        content_buf.release(alloc);
    }

    std::uint64_t field_offset() const { return offset - have; }
    std::uint64_t frame_no() const { return frames + 1; }

    // A damage or limit error found by the parse: reported once everything
    // before it has gone out.
    void fail_at(vrkf_error_kind k, std::uint64_t where, std::uint64_t block, const char *detail) {
        set_error(&err, k, where, frame_no(), block, detail);
        pending = true;
    }
    // A caller's error or a shortage: the decoder fails at once, and no job
    // goes on reading (lent) input after the call returns.
    void fail_now(vrkf_error_kind k, const char *detail) {
        set_usage_error(&err, k, detail);
        failed = true;
        if (jobs) jobs->drop_all();
        filling = nullptr;
        retire_held = false;
    }

    void reset_state() {
        if (jobs) jobs->drop_all();
        filling = nullptr;
        out_block = out_pos = 0;
        offset = 0;
        at = step::magic;
        have = 0;
        frames = 0;
        frame_offset = 0;
        hdr = header{};
        blocks = raw_blocks = content = 0;
        short_block = false;
        total = 0;
        hashing = false;
        out_ptr = nullptr;
        out_left = 0;
        failed = pending = ended = false;
        retire_held = false;
        clear_error(&err);
        have_info = false;
        info = vrkf_frame_info{};
        reader = nullptr;
        reader_opaque = nullptr;
    }

    // --- Output -------------------------------------------------------

    bool output_waiting() const { return out_left != 0 || (jobs && !jobs->empty()); }

    // Hands out what is ready into dst, the oldest job's content first;
    // with `wait`, waits for the oldest job when it is not done. Returns
    // false once a worker's error is reached (failed is then set).
    bool deliver(std::uint8_t *dst, std::size_t cap, std::size_t &pos, bool wait) {
        if (handing_out) return hand_out(cap, pos, wait);
        if (out_left) {
            const std::size_t n = out_left < cap - pos ? out_left : cap - pos;
            std::memcpy(dst + pos, out_ptr, n);
            out_ptr += n;
            out_left -= n;
            pos += n;
        }
        while (jobs && !jobs->empty() && pos < cap) {
            if (!jobs->oldest_done()) {
                if (!wait) break;
                jobs->wait_oldest();
            }
            djob &j = take_oldest();
            const dblock *const b = j.blocks();
            while (out_block < j.passed && pos < cap) {
                const dblock &x = b[out_block];
                const std::uint8_t *c = j.content_of(x) + out_pos;
                std::size_t n = x.content_size - out_pos;
                if (n > cap - pos) n = cap - pos;
                std::memcpy(dst + pos, c, n);
                pos += n;
                out_pos += n;
                if (out_pos == x.content_size) {
                    out_block++;
                    out_pos = 0;
                }
            }
            if (out_block < j.passed) break;  // dst is full
            if (!finish_oldest(j)) return false;
        }
        return true;
    }

    // The oldest job, once all its good blocks are out: its error becomes
    // the decoder's (false), or it is retired.
    bool finish_oldest(const djob &j) {
        if (j.failed) {
            err = j.err;
            failed = true;
            jobs->drop_all();
            return false;
        }
        out_block = out_pos = 0;
        jobs->retire();
        return true;
    }

    // The oldest job, done: what the calling thread owes it before its
    // content goes out.
    djob &take_oldest() {
        djob &j = jobs->oldest();
        if (j.by_caller) check_on_caller(j);
        return j;
    }

    // deliver() for vrkf_decode_direct with workers: the next run of ready
    // content where it lies (pos set to cap, as if dst were full).
    bool hand_out(std::size_t cap, std::size_t &pos, bool wait) {
        while (jobs && !jobs->empty() && pos < cap) {
            if (!jobs->oldest_done()) {
                if (!wait) break;
                jobs->wait_oldest();
            }
            djob &j = take_oldest();
            const dblock *const b = j.blocks();
            if (out_block < j.passed) {
                piece = j.content_of(b[out_block]);
                piece_len = b[out_block].content_size;
                out_block++;
                while (out_block < j.passed && j.content_of(b[out_block]) == piece + piece_len)
                    piece_len += b[out_block++].content_size;
                pos = cap;
                if (out_block == j.passed && !j.failed) retire_held = true;
                return true;
            }
            if (!finish_oldest(j)) return false;
        }
        return true;
    }

    // Hands the job being filled to the workers. A call that must deliver
    // all it can (no input, a frame's end, an error) may come while a
    // block's payload is half gathered into the job: those bytes move to
    // payload_buf and on into the next job, since the job handed over may
    // be retired and its buffer reused before the rest arrives.
    bool submit() {
        if (!filling) return true;
        if (at == step::payload && got > 0 && !reader) {
            if (!payload_buf.reserve(alloc, hdr.block_size() + BLOCK_CHECKSUM)) {
                fail_now(VRKF_ERROR_MEMORY, "out of memory");
                return false;
            }
            std::memcpy(payload_buf.data(), filling->payloads.data() + blk.at_in, got);
        }
        filling = nullptr;
        if (!jobs->submit()) {
            fail_now(VRKF_ERROR_MEMORY, "cannot start a worker thread");
            return false;
        }
        return true;
    }

    // The offset of the first lent input byte a job in flight (or a raw
    // block's content handed out and not yet released) may still read:
    // jobs hold input in input order, so the oldest that lent any.
    std::uint64_t lent_floor() const {
        if (failed || !jobs) return offset;
        for (std::size_t k = 0; k < jobs->in_flight(); k++) {
            const djob &j = jobs->from_oldest(k);
            if (j.lent_from != djob::NONE_LENT) return j.lent_from;
        }
        if (filling && filling->lent_from != djob::NONE_LENT) return filling->lent_from;
        return offset;
    }

    // --- Parse --------------------------------------------------------

    // Gathers the current field's bytes; true once it is whole.
    bool gather(const std::uint8_t *src, std::size_t n, std::size_t &pos, std::size_t field_at, std::size_t size) {
        std::size_t take = size - have;
        if (take > n - pos) take = n - pos;
        std::memcpy(field + field_at + have, src + pos, take);
        have += take;
        pos += take;
        offset += take;
        return have == size;
    }

    void start_field(step s) {
        at = s;
        have = 0;
    }

    // Reads fields from src until it is consumed, a block needs the
    // caller's attention, or an error; returns false when the parse must
    // wait (a job slot, or room for content).
    enum class parse_result { more, wait_slot, wait_room, stop };

    parse_result parse(const std::uint8_t *src, std::size_t n, std::size_t &pos, std::uint8_t *dst,
                       std::size_t cap, std::size_t &dpos, std::size_t produced_before) {
        char detail[160];
        while (pos < n && !pending && !failed) {
            switch (at) {
            case step::magic: {
                if (have == 0) frame_offset = offset;
                const std::uint8_t c = src[pos];
                if (c != MAGIC[have]) {
                    if (frames == 0)
                        set_error(&err, VRKF_ERROR_NOT_A_FRAME, frame_offset, 0, 0, "not a vrk-tebu frame (bad magic)");
                    else
                        set_error(&err, VRKF_ERROR_TRAILING_GARBAGE, frame_offset, frames, 0, nullptr);
                    pending = true;
                    return parse_result::stop;
                }
                field[have++] = c;
                pos++;
                offset++;
                if (have == 4) start_field(step::version);
                break;
            }
            case step::version:
                if (!gather(src, n, pos, AT_VERSION, 1)) break;
                if (field[AT_VERSION] != VERSION) {
                    std::snprintf(detail, sizeof detail, "unknown frame version %u (this decoder reads version 1)",
                                  field[AT_VERSION]);
                    fail_at(VRKF_ERROR_UNKNOWN_VERSION, frame_offset + AT_VERSION, 0, detail);
                    return parse_result::stop;
                }
                start_field(step::flags);
                break;
            case step::flags:
                if (!gather(src, n, pos, AT_FLAGS, 1)) break;
                if (field[AT_FLAGS] & ~FLAGS_KNOWN) {
                    std::snprintf(detail, sizeof detail, "reserved flag bits set (flags %u)", field[AT_FLAGS]);
                    fail_at(VRKF_ERROR_BAD_HEADER, frame_offset + AT_FLAGS, 0, detail);
                    return parse_result::stop;
                }
                hdr = header{};
                hdr.flags = field[AT_FLAGS];
                start_field(step::block_code);
                break;
            case step::block_code:
                if (!gather(src, n, pos, AT_BLOCK_CODE, 1)) break;
                if (field[AT_BLOCK_CODE] < MIN_BLOCK_CODE || field[AT_BLOCK_CODE] > MAX_BLOCK_CODE) {
                    std::snprintf(detail, sizeof detail, "block size code %u out of range (12 to 22)",
                                  field[AT_BLOCK_CODE]);
                    fail_at(VRKF_ERROR_BAD_HEADER, frame_offset + AT_BLOCK_CODE, 0, detail);
                    return parse_result::stop;
                }
                hdr.block_code = field[AT_BLOCK_CODE];
                start_field(step::reserved);
                break;
            case step::reserved:
                if (!gather(src, n, pos, AT_RESERVED, 1)) break;
                if (field[AT_RESERVED] != 0) {
                    std::snprintf(detail, sizeof detail, "reserved header byte is %u, not 0", field[AT_RESERVED]);
                    fail_at(VRKF_ERROR_BAD_HEADER, frame_offset + AT_RESERVED, 0, detail);
                    return parse_result::stop;
                }
                start_field(hdr.has_content_size() ? step::content_size : step::header_checksum);
                break;
            case step::content_size:
                if (!gather(src, n, pos, AT_CONTENT_SIZE, 8)) break;
                hdr.content_size = load64(field + AT_CONTENT_SIZE);
                start_field(step::header_checksum);
                break;
            case step::header_checksum: {
                const std::size_t at_sum = hdr.size() - 4;
                if (!gather(src, n, pos, at_sum, 4)) break;
                if (load32(field + at_sum) != checksum32(field, at_sum)) {
                    fail_at(VRKF_ERROR_BAD_HEADER, frame_offset + at_sum, 0, "header checksum mismatch");
                    return parse_result::stop;
                }
                if (!begin_frame(detail, sizeof detail)) return parse_result::stop;
                start_field(step::word);
                break;
            }
            case step::word: {
                if (!gather(src, n, pos, 0, 4)) break;
                if (!read_word(detail, sizeof detail)) return parse_result::stop;
                break;
            }
            case step::block_size:
                if (!gather(src, n, pos, 4, 4)) break;
                if (!read_block_size(detail, sizeof detail)) return parse_result::stop;
                break;
            case step::payload: {
                const parse_result r = read_payload(src, n, pos, dst, cap, dpos, produced_before);
                if (r != parse_result::more) return r;
                break;
            }
            case step::content_checksum:
                if (!gather(src, n, pos, 0, 8)) break;
                content_checksum = load64(field);
                at = step::frame_end;
                have = 0;
                return parse_result::stop;
            case step::frame_end:
                return parse_result::stop;
            }
        }
        return parse_result::more;
    }

    // The header is whole and sound: the caller's limits, then the frame.
    bool begin_frame(char *detail, std::size_t size) {
        const std::uint32_t bs = hdr.block_size();
        if (bs > opt.max_block_size) {
            std::snprintf(detail, size, "block size of %u bytes is larger than this decoder allows (%u)", bs,
                          opt.max_block_size);
            fail_at(VRKF_ERROR_BLOCK_SIZE_LIMIT, frame_offset + AT_BLOCK_CODE, 0, detail);
            return false;
        }
        if (hdr.has_content_size() && hdr.content_size > opt.max_output - total) {
            std::snprintf(detail, size, "content size %llu is more than the output limit allows (%llu bytes)",
                          static_cast<unsigned long long>(hdr.content_size),
                          static_cast<unsigned long long>(opt.max_output - total));
            fail_at(VRKF_ERROR_OUTPUT_LIMIT, frame_offset + AT_CONTENT_SIZE, 0, detail);
            return false;
        }
        blocks = raw_blocks = content = 0;
        short_block = false;
        hashing = opt.verify_checksums && hdr.content_checksum() && !opt.list_only;
        if (hashing) hash.reset();
        return true;
    }

    bool read_word(char *detail, std::size_t size) {
        const std::uint64_t p = offset - 4;
        const std::uint32_t word = load32(field);
        if (word == 0) {
            end_offset = p;
            if (hdr.has_content_size() && content != hdr.content_size) {
                std::snprintf(detail, size, "frame holds %llu bytes, but its header says %llu",
                              static_cast<unsigned long long>(content),
                              static_cast<unsigned long long>(hdr.content_size));
                fail_at(VRKF_ERROR_CONTENT_SIZE, p, 0, detail);
                return false;
            }
            if (hdr.content_checksum()) {
                start_field(step::content_checksum);
            } else {
                at = step::frame_end;
                have = 0;
            }
            return true;
        }
        const std::uint64_t index = blocks + 1;
        if (short_block) {
            fail_at(VRKF_ERROR_SIZE_OUT_OF_RANGE, p, index,
                    "block after a block shorter than the block size (only the last may be shorter)");
            return false;
        }
        blk = dblock{};
        blk.offset = p;
        blk.index = index;
        blk.raw = word & RAW_BIT;
        blk.payload_size = word & PAYLOAD_MASK;
        const std::uint32_t bs = hdr.block_size();
        if (blk.payload_size == 0) {
            fail_at(VRKF_ERROR_SIZE_OUT_OF_RANGE, p, index, "payload size 0");
            return false;
        }
        if (blk.raw ? blk.payload_size > bs : blk.payload_size >= bs) {
            std::snprintf(detail, size, "payload size %u too large for blocks of %u bytes", blk.payload_size, bs);
            fail_at(VRKF_ERROR_SIZE_OUT_OF_RANGE, p, index, detail);
            return false;
        }
        start_field(step::block_size);
        return true;
    }

    bool read_block_size(char *detail, std::size_t size) {
        const std::uint64_t p = blk.offset;
        const std::uint32_t n = load32(field + 4);
        const std::uint32_t bs = hdr.block_size();
        if (n == 0 || n > bs) {
            std::snprintf(detail, size, "block content size %u out of range (1 to %u)", n, bs);
            fail_at(VRKF_ERROR_SIZE_OUT_OF_RANGE, p + 4, blk.index, detail);
            return false;
        }
        if (blk.raw && blk.payload_size != n) {
            std::snprintf(detail, size, "raw block's payload size %u differs from its content size %u",
                          blk.payload_size, n);
            fail_at(VRKF_ERROR_SIZE_OUT_OF_RANGE, p, blk.index, detail);
            return false;
        }
        if (!blk.raw && blk.payload_size >= n) {
            std::snprintf(detail, size, "compressed payload of %u bytes is not shorter than its content of %u",
                          blk.payload_size, n);
            fail_at(VRKF_ERROR_SIZE_OUT_OF_RANGE, p, blk.index, detail);
            return false;
        }
        if (hdr.has_content_size() && n > hdr.content_size - content) {
            std::snprintf(detail, size, "blocks hold more than the content size in the header (%llu)",
                          static_cast<unsigned long long>(hdr.content_size));
            fail_at(VRKF_ERROR_CONTENT_SIZE, p + 4, blk.index, detail);
            return false;
        }
        if (n > opt.max_output - total) {
            std::snprintf(detail, size, "block would take the content past the output limit of %llu bytes",
                          static_cast<unsigned long long>(opt.max_output));
            fail_at(VRKF_ERROR_OUTPUT_LIMIT, p + 4, blk.index, detail);
            return false;
        }
        blk.content_size = n;
        content += n;
        total += n;
        short_block = n < bs;
        blocks++;
        raw_blocks += blk.raw;
        need = blk.payload_size + (hdr.block_checksums() ? BLOCK_CHECKSUM : 0);
        got = 0;
        at = step::payload;
        have = 0;
        return true;
    }

    void block_done() { start_field(step::word); }

    parse_result read_payload(const std::uint8_t *src, std::size_t n, std::size_t &pos, std::uint8_t *dst,
                              std::size_t cap, std::size_t &dpos, std::size_t produced_before) {
        const std::size_t avail = n - pos;
        if (opt.list_only) {
            const std::size_t take = need - got < avail ? need - got : avail;
            pos += take;
            offset += take;
            got += take;
            if (got == need) block_done();
            return parse_result::more;
        }
        if (workers) return gather_into_job(src, n, pos);

        // One thread. A block that would land partly in this dst, after
        // content already given, waits for a fresh dst (then decoded
        // straight into it) rather than be decoded aside.
        const std::size_t room = cap - dpos;
        if (room < blk.content_size && dpos > produced_before) return parse_result::wait_room;
        const std::uint8_t *payload;
        if (got == 0 && avail >= need) {
            payload = src + pos;
            pos += need;
            offset += need;
        } else {
            if (!payload_buf.reserve(alloc, hdr.block_size() + BLOCK_CHECKSUM)) {
                fail_now(VRKF_ERROR_MEMORY, "out of memory");
                return parse_result::stop;
            }
            const std::size_t take = need - got < avail ? need - got : avail;
            std::memcpy(payload_buf.data() + got, src + pos, take);
            got += take;
            pos += take;
            offset += take;
            if (got < need) return parse_result::more;
            payload = payload_buf.data();
        }
        got = need;
        const bool direct = room >= blk.content_size;
        std::uint8_t *out = dst + dpos;
        if (!direct) {
            if (!content_buf.reserve(alloc, hdr.block_size())) {
                fail_now(VRKF_ERROR_MEMORY, "out of memory");
                return parse_result::stop;
            }
            out = content_buf.data();
        }
        // With both checksums, one pass over the content makes both
        // (checksum_block), the block's checked before any of it goes out.
        const bool check = opt.verify_checksums && hdr.block_checksums();
        const std::uint8_t *c = unpack(blk, frame_no(), payload, out, check && !hashing, nullptr, &err);
        if (c && hashing) {
            const std::uint32_t sum = checksum_block(c, blk.content_size, check, &hash);
            if (check && !sum_matches(blk, frame_no(), payload, sum, &err)) c = nullptr;
        }
        if (!c) {
            failed = true;  // nothing is waiting before it on one thread
            return parse_result::stop;
        }
        if (c != out) std::memcpy(out, c, blk.content_size);  // a raw block
        if (direct) {
            dpos += blk.content_size;
        } else {
            out_ptr = out;
            out_left = blk.content_size;
            const std::size_t k = out_left < room ? out_left : room;
            std::memcpy(dst + dpos, out_ptr, k);
            out_ptr += k;
            out_left -= k;
            dpos += k;
        }
        block_done();
        return out_left ? parse_result::wait_room : parse_result::more;
    }

    parse_result gather_into_job(const std::uint8_t *src, std::size_t n, std::size_t &pos) {
        if (!filling) {
            if (!jobs) {
                jobs = alloc.make<pool<djob>>(alloc, workers, run_block, complete_job,
                                              workers == 1 ? nullptr : post_job, nullptr);
                if (jobs && !jobs->init()) {
                    alloc.destroy(jobs);
                    jobs = nullptr;
                }
                if (!jobs) {
                    fail_now(VRKF_ERROR_MEMORY, "out of memory");
                    return parse_result::stop;
                }
            }
            if (jobs->full()) return parse_result::wait_slot;
            djob &j = jobs->next();
            const std::uint32_t bs = hdr.block_size();
            const std::size_t per = blocks_per_job(bs);
            const std::uint8_t *const had = j.content.data();
            if (!j.blocks_mem.reserve(alloc, per * sizeof(dblock)) ||
                !j.payloads.reserve(alloc, per * (bs + BLOCK_CHECKSUM)) || !j.content.reserve(alloc, per * bs)) {
                fail_now(VRKF_ERROR_MEMORY, "out of memory");
                return parse_result::stop;
            }
            // Workers write the content; its pages are mapped in here, once
            // per buffer, rather than by several workers at once.
            if (workers > 1 && j.content.data() != had) vrk::frame::map_in(j.content.data(), j.content.size());
            j.summed = hashing && workers > 1;
            j.kibs_per_block = kibs_of(bs);
            if (j.summed && !j.sums_mem.reserve(alloc, per * j.kibs_per_block * sizeof(kib_sums))) {
                fail_now(VRKF_ERROR_MEMORY, "out of memory");
                return parse_result::stop;
            }
            j.frame = frame_no();
            j.hash = hashing ? &hash : nullptr;
            j.checksums = hdr.block_checksums();
            j.verify = opt.verify_checksums;
            j.by_caller = workers == 1;
            j.capacity = per;
            j.count = 0;
            j.payload_bytes = j.content_bytes = 0;
            j.passed = 0;
            j.failed = false;
            j.caller_done = false;
            j.lent_from = djob::NONE_LENT;
            j.read = reader;
            j.read_opaque = reader_opaque;
            filling = &j;
            if (got > 0 && !reader) {
                // The start of this block, carried over by submit().
                blk.at_in = blk.at_out = 0;
                std::memcpy(j.payloads.data(), payload_buf.data(), got);
            }
        }
        djob &j = *filling;
        const std::size_t avail = n - pos;
        if (reader) {
            // Bytes fed are passed over, as those skipped; the block joins
            // the job once all are, to be read by its worker.
            const std::size_t take = need - got < avail ? need - got : avail;
            pos += take;
            offset += take;
            got += take;
            if (got < need) return parse_result::more;
            blk.at_in = j.payload_bytes;
            blk.at_out = j.content_bytes;
            blk.lent = nullptr;
            return add_to_job(j, need);
        }
        if (got == 0) {
            blk.at_in = j.payload_bytes;
            blk.at_out = j.content_bytes;
            blk.lent = nullptr;
            if (lending && avail >= need) {
                // Lent and whole: the job reads it where it lies.
                blk.lent = src + pos;
                if (j.lent_from == djob::NONE_LENT) j.lent_from = blk.payload_offset();
                pos += need;
                offset += need;
                got = need;
                return add_to_job(j, 0);
            }
        }
        const std::size_t take = need - got < avail ? need - got : avail;
        std::memcpy(j.payloads.data() + blk.at_in + got, src + pos, take);
        got += take;
        pos += take;
        offset += take;
        if (got < need) return parse_result::more;
        return add_to_job(j, need);
    }

    // The block is whole (its payload in the job's `payload_bytes` more
    // bytes, or elsewhere with 0): into the job, which goes to the workers
    // once full.
    parse_result add_to_job(djob &j, std::size_t payload_bytes) {
        j.blocks()[j.count++] = blk;
        j.payload_bytes += payload_bytes;
        j.content_bytes += blk.content_size;
        block_done();
        if (j.count == j.capacity && !submit()) return parse_result::stop;
        return parse_result::more;
    }

    // The frame's last byte is in and its content is out: the content
    // checksum, then the record of the frame.
    bool finish_frame() {
        if (hashing && content_checksum != hash.digest()) {
            set_error(&err, VRKF_ERROR_CONTENT_CHECKSUM, end_offset + END_MARK, frame_no(), 0,
                      "content checksum mismatch");
            failed = true;
            return false;
        }
        info.offset = frame_offset;
        info.frame_bytes = offset - frame_offset;
        info.content_bytes = content;
        info.blocks = blocks;
        info.raw_blocks = raw_blocks;
        info.header.block_size = hdr.block_size();
        info.header.block_checksums = hdr.block_checksums();
        info.header.content_checksum = hdr.content_checksum();
        info.header.has_content_size = hdr.has_content_size();
        info.header.content_size = hdr.has_content_size() ? hdr.content_size : 0;
        info.header.header_size = static_cast<std::uint32_t>(hdr.size());
        have_info = true;
        frames++;
        start_field(step::magic);
        return true;
    }

    // Where the input may not end: the truncation error for it.
    void truncated() {
        const std::uint64_t f = field_offset();
        const char *what = nullptr;
        std::uint64_t block = 0;
        switch (at) {
        case step::magic:
            if (have == 0) {
                set_error(&err, VRKF_ERROR_TRUNCATED, offset, 1, 0, "input is empty, no frame");
                pending = true;
                return;
            }
            what = "input ends inside the magic number";
            break;
        case step::version: what = "input ends inside the frame header (version)"; break;
        case step::flags: what = "input ends inside the frame header (flags)"; break;
        case step::block_code: what = "input ends inside the frame header (block size code)"; break;
        case step::reserved: what = "input ends inside the frame header (reserved byte)"; break;
        case step::content_size: what = "input ends inside the frame header (content size)"; break;
        case step::header_checksum: what = "input ends inside the frame header (header checksum)"; break;
        case step::word:
            what = "input ends inside a block header (no end mark)";
            block = blocks + 1;
            break;
        case step::block_size:
            what = "input ends inside a block header (content size)";
            block = blk.index;
            break;
        case step::payload:
            set_truncated(&err, blk, frame_no(), got);
            pending = true;
            return;
        case step::content_checksum: what = "input ends inside the content checksum"; break;
        case step::frame_end: return;
        }
        fail_at(VRKF_ERROR_TRUNCATED, at == step::magic ? frame_offset : f, block, what);
    }

    bool at_boundary() const { return at == step::magic && have == 0 && frames > 0; }

    // The body of vrkf_decode and vrkf_decode_end.
    vrkf_status run(const std::uint8_t *src, std::size_t n, std::uint8_t *dst, std::size_t cap, std::size_t *consumed,
                    std::size_t *produced, bool end) {
        std::size_t pos = 0, dpos = 0;
        const auto out = [&](vrkf_status s) {
            *consumed = pos;
            *produced = dpos;
            return s;
        };
        if (retire_held) {
            // The job that vrkf_decode_direct handed out the last of.
            retire_held = false;
            out_block = out_pos = 0;
            jobs->retire();
        }
        if (failed) return out(VRKF_FAILED);
        if (ended) {
            if (n == 0) return out(VRKF_FRAME_END);
            fail_now(VRKF_ERROR_PARAMETER, "input after vrkf_decode_end");
            return out(VRKF_FAILED);
        }
        bool wait = false;
        for (;;) {
            if (!deliver(dst, cap, dpos, wait)) return out(VRKF_FAILED);
            wait = false;
            if (failed) return out(VRKF_FAILED);
            if (out_left) return out(VRKF_OUTPUT_PENDING);  // dst is full
            // A payload the caller skipped to its end joins its job now,
            // before the input's end or the next field is looked at.
            if (reader && at == step::payload && got == need && !pending) {
                std::size_t none = 0;
                const parse_result r = gather_into_job(nullptr, 0, none);
                if (failed) return out(VRKF_FAILED);
                if (r == parse_result::wait_slot) {
                    if (dpos == cap) return out(VRKF_OUTPUT_PENDING);
                    wait = true;
                    continue;
                }
            }
            // An error or a frame's end waits for the content before it.
            if (pending || at == step::frame_end || (pos == n && (n == 0 || end))) {
                if (!submit()) return out(VRKF_FAILED);
                if (output_waiting()) {
                    if (dpos == cap) return out(VRKF_OUTPUT_PENDING);
                    wait = true;
                    continue;
                }
            }
            if (pending) {
                pending = false;
                failed = true;
                return out(VRKF_FAILED);
            }
            if (at == step::frame_end) {
                if (!finish_frame()) return out(VRKF_FAILED);
                if (end) ended = true;
                return out(VRKF_FRAME_END);
            }
            if (pos == n) {
                if (end) {
                    if (at_boundary()) {
                        ended = true;
                        return out(VRKF_FRAME_END);
                    }
                    truncated();
                    continue;
                }
                return out(at_boundary() ? VRKF_FRAME_END : VRKF_NEED_INPUT);
            }
            switch (parse(src, n, pos, dst, cap, dpos, 0)) {
            case parse_result::more:
            case parse_result::stop: break;
            case parse_result::wait_slot:
                if (dpos == cap) return out(VRKF_OUTPUT_PENDING);
                wait = true;
                break;
            case parse_result::wait_room: return out(VRKF_OUTPUT_PENDING);
            }
            if (failed) return out(VRKF_FAILED);
        }
    }
};

extern "C" {

VRKF_API vrkf_decoder *vrkf_decoder_create(const vrkf_decoder_options *options, const vrkf_allocator *allocator_,
                                           vrkf_error *err) {
    clear_error(err);
    vrkf_decoder_options o;
    vrkf_decoder_options_init(&o);
    if (options) o = *options;
    if (o.max_block_size < MIN_BLOCK_SIZE || o.max_block_size > MAX_BLOCK_SIZE ||
        (o.max_block_size & (o.max_block_size - 1)) != 0) {
        set_usage_error(err, VRKF_ERROR_PARAMETER, "max_block_size must be a power of two from 4 KiB to 4 MiB");
        return nullptr;
    }
    const vrk::frame::detail::allocator a(allocator_);
    vrkf_decoder *d = a.make<vrkf_decoder>(allocator_, o);
    if (!d) set_usage_error(err, VRKF_ERROR_MEMORY, "out of memory");
    return d;
}

VRKF_API void vrkf_decoder_free(vrkf_decoder *d) {
    if (!d) return;
    const vrk::frame::detail::allocator a = d->alloc;
    a.destroy(d);
}

VRKF_API void vrkf_decoder_reset(vrkf_decoder *d) {
    if (d) d->reset_state();
}

VRKF_API vrkf_status vrkf_decode(vrkf_decoder *d, const void *src, size_t src_size, void *dst, size_t dst_capacity,
                                 size_t *consumed, size_t *produced) {
    size_t c_ = 0, p_ = 0;
    if (!consumed) consumed = &c_;
    if (!produced) produced = &p_;
    *consumed = *produced = 0;
    if (!d) return VRKF_FAILED;
    if ((!src && src_size) || (!dst && dst_capacity)) {
        d->fail_now(VRKF_ERROR_PARAMETER, "a null buffer with a nonzero size");
        return VRKF_FAILED;
    }
    return d->run(static_cast<const std::uint8_t *>(src), src_size, static_cast<std::uint8_t *>(dst), dst_capacity,
                  consumed, produced, false);
}

VRKF_API vrkf_status vrkf_decode_direct(vrkf_decoder *d, const void *src, size_t src_size, size_t *consumed,
                                        const void **content, size_t *content_size) {
    size_t c_ = 0;
    if (!consumed) consumed = &c_;
    *consumed = 0;
    if (content) *content = nullptr;
    if (content_size) *content_size = 0;
    if (!d) return VRKF_FAILED;
    if ((!src && src_size) || !content || !content_size) {
        d->fail_now(VRKF_ERROR_PARAMETER, "a null buffer with a nonzero size, or no place for the content");
        return VRKF_FAILED;
    }
    const auto *in = static_cast<const std::uint8_t *>(src);
    std::size_t produced = 0;
    vrkf_status s;
    if (!d->workers) {
        // One thread: blocks are decoded straight into a buffer of the
        // largest block size this decoder accepts, which is then the content.
        if (!d->direct_buf.reserve(d->alloc, d->opt.max_block_size)) {
            d->fail_now(VRKF_ERROR_MEMORY, "out of memory");
            return VRKF_FAILED;
        }
        s = d->run(in, src_size, d->direct_buf.data(), d->direct_buf.size(), consumed, &produced, false);
        *content = d->direct_buf.data();
        *content_size = produced;
        return s;
    }
    std::uint8_t room;
    d->handing_out = true;
    d->piece_len = 0;
    s = d->run(in, src_size, &room, 1, consumed, &produced, false);
    d->handing_out = false;
    if (d->piece_len) {
        *content = d->piece;
        *content_size = d->piece_len;
    }
    return s;
}

VRKF_API vrkf_status vrkf_decode_lent(vrkf_decoder *d, const void *src, size_t src_size, size_t *consumed,
                                      const void **content, size_t *content_size) {
    if (d) d->lending = true;
    const vrkf_status s = vrkf_decode_direct(d, src, src_size, consumed, content, content_size);
    if (d) d->lending = false;
    return s;
}

VRKF_API uint64_t vrkf_decoder_lent_floor(const vrkf_decoder *d) { return d ? d->lent_floor() : 0; }

VRKF_API vrkf_status vrkf_decode_end(vrkf_decoder *d, void *dst, size_t dst_capacity, size_t *produced) {
    size_t p_ = 0, c_ = 0;
    if (!produced) produced = &p_;
    *produced = 0;
    if (!d) return VRKF_FAILED;
    if (!dst && dst_capacity) {
        d->fail_now(VRKF_ERROR_PARAMETER, "a null buffer with a nonzero size");
        return VRKF_FAILED;
    }
    return d->run(nullptr, 0, static_cast<std::uint8_t *>(dst), dst_capacity, &c_, produced, true);
}

VRKF_API const vrkf_error *vrkf_decoder_error(const vrkf_decoder *d) {
    return d && d->failed ? &d->err : nullptr;
}

VRKF_API vrkf_error_kind vrkf_decoder_frame_info(const vrkf_decoder *d, vrkf_frame_info *info) {
    if (!d || !info || !d->have_info) return VRKF_ERROR_PARAMETER;
    *info = d->info;
    return VRKF_OK;
}

VRKF_API uint64_t vrkf_decoder_frames(const vrkf_decoder *d) { return d ? d->frames : 0; }
VRKF_API uint64_t vrkf_decoder_offset(const vrkf_decoder *d) { return d ? d->offset : 0; }

VRKF_API uint64_t vrkf_decoder_skippable(const vrkf_decoder *d) {
    if (!d || !(d->opt.list_only || d->reader) || d->at != step::payload || d->failed || d->pending) return 0;
    return d->need - d->got;
}

VRKF_API vrkf_error_kind vrkf_decoder_skip(vrkf_decoder *d, uint64_t n) {
    if (!d || n > vrkf_decoder_skippable(d)) return VRKF_ERROR_PARAMETER;
    d->got += static_cast<std::size_t>(n);
    d->offset += n;
    // In list mode the block is done; a payload to be read joins its job
    // at the next call.
    if (d->got == d->need && !d->reader) d->block_done();
    return VRKF_OK;
}

VRKF_API vrkf_error_kind vrkf_decoder_read_payloads(vrkf_decoder *d, vrkf_read_fn read, void *opaque) {
    if (!d || d->workers == 0 || d->offset != 0 || d->failed || d->ended) return VRKF_ERROR_PARAMETER;
    d->reader = read;
    d->reader_opaque = read ? opaque : nullptr;
    return VRKF_OK;
}

}  // extern "C"

namespace {

// Copies a failed decoder's error to the caller's and returns its kind.
vrkf_error_kind report(const vrkf_decoder &d, vrkf_error *err) {
    if (err) *err = d.err;
    return d.err.kind;
}

}  // namespace

extern "C" {

VRKF_API vrkf_error_kind vrkf_decompress(const void *src, size_t src_size, void *dst, size_t dst_capacity,
                                         size_t *dst_size, const vrkf_decoder_options *options,
                                         const vrkf_allocator *allocator_, vrkf_error *err) {
    clear_error(err);
    size_t size_ = 0;
    if (!dst_size) dst_size = &size_;
    *dst_size = 0;
    vrkf_decoder_options o;
    vrkf_decoder_options_init(&o);
    if (options) o = *options;
    o.list_only = 0;
    if (o.max_output > dst_capacity) o.max_output = dst_capacity;
    if ((!src && src_size) || (!dst && dst_capacity) || o.max_block_size < MIN_BLOCK_SIZE ||
        o.max_block_size > MAX_BLOCK_SIZE || (o.max_block_size & (o.max_block_size - 1)) != 0) {
        set_usage_error(err, VRKF_ERROR_PARAMETER, "a null buffer with a nonzero size, or max_block_size out of range");
        return VRKF_ERROR_PARAMETER;
    }
    // On one thread every payload is whole in src and every block has room
    // in dst (max_output is at most dst_capacity): nothing is allocated.
    vrkf_decoder d(allocator_, o);
    const auto *in = static_cast<const std::uint8_t *>(src);
    auto *out = static_cast<std::uint8_t *>(dst);
    std::size_t in_pos = 0, out_pos = 0;
    for (;;) {
        std::size_t c = 0, p = 0;
        const vrkf_status s = in_pos < src_size
                                  ? d.run(in + in_pos, src_size - in_pos, out + out_pos, dst_capacity - out_pos, &c,
                                          &p, false)
                                  : d.run(nullptr, 0, out + out_pos, dst_capacity - out_pos, &c, &p, true);
        in_pos += c;
        out_pos += p;
        *dst_size = out_pos;
        if (s == VRKF_FAILED) return report(d, err);
        if (d.ended) return VRKF_OK;
        if (s == VRKF_OUTPUT_PENDING && p == 0 && c == 0) {
            // Cannot happen: every block fits in what max_output leaves.
            set_usage_error(err, VRKF_ERROR_OUTPUT_LIMIT, "content does not fit in dst");
            return VRKF_ERROR_OUTPUT_LIMIT;
        }
    }
}

VRKF_API vrkf_error_kind vrkf_read_header(const void *src, size_t src_size, vrkf_frame_header *h, vrkf_error *err) {
    clear_error(err);
    if ((!src && src_size) || !h) {
        set_usage_error(err, VRKF_ERROR_PARAMETER, "a null pointer");
        return VRKF_ERROR_PARAMETER;
    }
    vrkf_decoder_options o;
    vrkf_decoder_options_init(&o);
    o.list_only = 1;
    vrkf_decoder d(nullptr, o);
    const auto *in = static_cast<const std::uint8_t *>(src);
    // A byte at a time, so that the walk stops at the header's end.
    std::size_t pos = 0;
    while (d.at != step::word && !d.failed) {
        std::size_t c = 0, p = 0;
        if (pos < src_size)
            d.run(in + pos, 1, nullptr, 0, &c, &p, false);
        else
            d.run(nullptr, 0, nullptr, 0, &c, &p, true);
        pos += c;
    }
    if (d.failed) return report(d, err);
    h->block_size = d.hdr.block_size();
    h->block_checksums = d.hdr.block_checksums();
    h->content_checksum = d.hdr.content_checksum();
    h->has_content_size = d.hdr.has_content_size();
    h->content_size = d.hdr.has_content_size() ? d.hdr.content_size : 0;
    h->header_size = static_cast<std::uint32_t>(d.hdr.size());
    return VRKF_OK;
}

}  // extern "C"
