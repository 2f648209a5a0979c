// The push-driven encoder (vrkf_encoder) and the one-shot vrkf_compress.
//
// A frame's bytes go out in order: its header (staged), each block's
// record (word, content size, payload, checksum), then its end (staged).
// Blocks go one of two ways:
//  - on one thread, a whole block's worth of input in src is compressed
//    straight from src, and into dst when dst has room for the worst case:
//    the one-shot call copies nothing. Input that comes in smaller pieces
//    gathers in `block`; a record dst has no room for waits in `record`.
//  - with workers, input is copied into jobs of JOB_BYTES of content
//    (whole blocks; a frame's last job may be short), the workers compress
//    their blocks into records with their checksums, each block on
//    whichever thread is free (common.h) and into a place of its own, and
//    the calling thread hands the records out in order.
// The content checksum is computed in input order: on one thread as each
// block is packed, with one worker by the calling thread as it hands each
// job over, with the block checksums and from the same pass over each block,
// so that the worker only compresses. With more workers it is split (xxh3_split.h):
// the worker that compresses a block sums its KiBs, making the block
// checksum from the same sums, and the worker that holds the pool's turn
// (common.h) only chains the sums in order. Every block is made by the same
// function, so the frame's bytes depend on neither the threads nor the
// splits.
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>

#include "frame/common.h"

namespace vrk::frame::detail {

namespace {

// Writes the whole record of a block of content[0, n), 1 <= n <= the block
// size, into out (packed_capacity(n) bytes); returns its size. A block the
// codec does not shrink is stored raw. The codec gets the capacity that
// always suffices: with less it takes its slower, checked path all the
// way, which costs far more than it saves on the rare block that does not
// shrink.
// sum, when not null, is the block's checksum made beforehand.
std::size_t pack_block(const std::uint8_t *content, std::uint32_t n, std::uint8_t *out, bool checksum,
                       const std::uint32_t *sum = nullptr) {
    std::uint8_t *const payload = out + BLOCK_HEADER;
    std::uint32_t size = vrk_compress(content, n, payload, static_cast<std::uint32_t>(VRK_COMPRESS_BOUND(n)));
    std::uint32_t word = size;
    if (size == 0 || size >= n) {
        std::memcpy(payload, content, n);
        size = n;
        word = n | RAW_BIT;
    }
    store32(out, word);
    store32(out + 4, n);
    std::size_t end = BLOCK_HEADER + size;
    if (checksum) {
        store32(out + end, sum ? *sum : checksum32(content, n));
        end += BLOCK_CHECKSUM;
    }
    return end;
}

struct ejob {
    std::uint32_t block_size = 0;
    bool checksums = false;
    xxh3_chain *hash = nullptr;  // the content checksum, made in order by post_job
    // With more workers and a content checksum, the KiB sums of each block
    // (kibs_of(block_size) apart), made by the worker that compresses it,
    // which makes the block checksum from them too: post_job only chains
    // them (xxh3_split.h).
    buffer kibs_mem;
    // With one worker, the block checksums, made by the calling thread as
    // it hands the job over (the content is still in its cache), so that
    // the worker only compresses; null otherwise.
    const std::uint32_t *sums = nullptr;
    // Block i's record is written at i * packed_capacity(block_size) in
    // records, its size in record_size[i]: the blocks of a job are units
    // that any thread may pack (common.h), and the calling thread hands
    // the records out one after another.
    buffer content, records, sums_mem, record_sizes;
    std::size_t content_size = 0;
    // With the caller's reader (vrkf_encoder_read_content): the content
    // offset of the job's first byte, which the worker that packs a block
    // reads into content first; and where the first read that failed or
    // came short stopped, as offset * 2 + 1 for a short one (NO_FAULT when
    // none did), the lowest kept whichever block's read finds it first.
    vrkf_read_fn read = nullptr;
    void *read_opaque = nullptr;
    std::uint64_t read_from = 0;
    std::atomic<std::uint64_t> fault{NO_FAULT};

    static constexpr std::uint64_t NO_FAULT = UINT64_MAX;

    std::size_t units() const { return block_count(); }
    std::size_t *record_size() const { return reinterpret_cast<std::size_t *>(record_sizes.data()); }
    std::uint8_t *record(std::size_t i) const { return records.data() + i * packed_capacity(block_size); }
    std::size_t block_at(std::size_t i) const { return i * block_size; }
    std::size_t block_len(std::size_t i) const {
        return content_size - block_at(i) < block_size ? content_size - block_at(i) : block_size;
    }
    std::size_t block_count() const { return (content_size + block_size - 1) / block_size; }
    kib_sums *kibs_of_block(std::size_t i) const {
        return reinterpret_cast<kib_sums *>(kibs_mem.data()) + i * kibs_of(block_size);
    }
};

// Reads block i's content through the job's reader; false after noting
// where the read stopped short of it.
bool read_in(ejob &job, std::size_t i) {
    const std::size_t n = job.block_len(i);
    const std::uint64_t from = job.read_from + job.block_at(i);
    bool failed;
    const std::size_t got = read_range(job.read, job.read_opaque, job.content.data() + job.block_at(i), n, from, failed);
    if (got == n) return true;
    const std::uint64_t fault = (from + got) * 2 + !failed;
    std::uint64_t seen = job.fault.load(std::memory_order_relaxed);
    while (fault < seen && !job.fault.compare_exchange_weak(seen, fault, std::memory_order_relaxed)) {
    }
    return false;
}

void run_block(ejob &job, std::size_t i, void *) {
    if (job.read && !read_in(job, i)) return;
    const std::uint8_t *const content = job.content.data() + job.block_at(i);
    const std::size_t n = job.block_len(i);
    const std::uint32_t *sum = job.sums ? job.sums + i : nullptr;
    std::uint32_t own;
    if (job.hash) {
        kib_sums *const kibs = job.kibs_of_block(i);
        sum_kibs(content, n, kibs);
        if (job.checksums) {
            own = static_cast<std::uint32_t>(xxh3_with_sums(content, n, kibs));
            sum = &own;
        }
    }
    job.record_size()[i] = pack_block(content, static_cast<std::uint32_t>(n), job.record(i), job.checksums, sum);
}

void post_job(ejob &job, void *) {
    if (!job.hash || job.fault.load(std::memory_order_relaxed) != ejob::NO_FAULT) return;
    for (std::size_t i = 0; i < job.block_count(); i++)
        job.hash->update(job.content.data() + job.block_at(i), job.block_len(i), job.kibs_of_block(i));
}

}  // namespace

}  // namespace vrk::frame::detail

using namespace vrk::frame::detail;

struct vrkf_encoder {
    allocator alloc;
    vrkf_encoder_options opt;
    unsigned workers;  // 0: blocks on the calling thread
    pool<ejob> *jobs = nullptr;

    std::uint64_t frames = 0;  // ended so far
    bool in_frame = false;     // its header is staged or out
    bool announced = false;
    std::uint64_t announced_size = 0;
    bool frame_sized = false;  // this frame's header has the content size
    std::uint64_t frame_content = 0;
    bool tail_staged = false;
    xxh3_chain hash;

    // Small output (a header, a frame's end) waiting to go out first.
    std::uint8_t stage[MAX_HEADER + END_MARK + CONTENT_CHECKSUM] = {};
    std::size_t stage_pos = 0, stage_len = 0;

    // One thread: input gathered for a block, a record waiting for room.
    buffer block, record;
    std::size_t block_fill = 0;
    const std::uint8_t *out_ptr = nullptr;
    std::size_t out_left = 0;

    // Workers: the job being filled and how much of the oldest is out (its
    // records before out_block, and out_pos bytes of that one's).
    ejob *filling = nullptr;
    std::size_t out_block = 0, out_pos = 0;

    bool failed = false;
    vrkf_error err{};

    // vrkf_encoder_read_content: the workers read the content, at offsets
    // counted in `content_in`, all the content taken since the start.
    vrkf_read_fn reader = nullptr;
    void *reader_opaque = nullptr;
    std::uint64_t content_in = 0;

    vrkf_encoder(const vrkf_allocator *a, const vrkf_encoder_options &o)
        : alloc(a), opt(o), workers(worker_count(o.threads, o.one_worker)) {}
    ~vrkf_encoder() {
        if (jobs) {
            jobs->drop_all();
            for (std::size_t i = 0; i < jobs->slots(); i++) {
                jobs->slot(i).content.release(alloc);
                jobs->slot(i).records.release(alloc);
                jobs->slot(i).record_sizes.release(alloc);
                jobs->slot(i).sums_mem.release(alloc);
                jobs->slot(i).kibs_mem.release(alloc);
            }
            alloc.destroy(jobs);
        }
        block.release(alloc);
        record.release(alloc);
    }

    std::uint32_t bs() const { return opt.block_size; }

    void reset_state() {
        if (jobs) jobs->drop_all();
        filling = nullptr;
        out_block = out_pos = 0;
        frames = 0;
        in_frame = announced = frame_sized = tail_staged = false;
        announced_size = frame_content = 0;
        stage_pos = stage_len = 0;
        block_fill = 0;
        out_ptr = nullptr;
        out_left = 0;
        failed = false;
        clear_error(&err);
        reader = nullptr;
        reader_opaque = nullptr;
        content_in = 0;
    }

    void fail(vrkf_error_kind k, const char *detail, std::uint64_t offset = 0) {
        set_usage_error(&err, k, detail);
        err.offset = offset;
        err.frame = k == VRKF_ERROR_CONTENT_SIZE ? frames + 1 : 0;
        failed = true;
    }

    bool output_waiting() const {
        return stage_pos < stage_len || out_left != 0 || (jobs && !jobs->empty());
    }

    // Hands out staged bytes, then records, in order; with `wait`, waits
    // for the oldest job.
    void deliver(std::uint8_t *dst, std::size_t cap, std::size_t &pos, bool wait) {
        const auto copy = [&](const std::uint8_t *p, std::size_t n) {
            if (n > cap - pos) n = cap - pos;
            std::memcpy(dst + pos, p, n);
            pos += n;
            return n;
        };
        if (stage_pos < stage_len) {
            stage_pos += copy(stage + stage_pos, stage_len - stage_pos);
            if (stage_pos < stage_len) return;
        }
        if (out_left) {
            const std::size_t k = copy(out_ptr, out_left);
            out_ptr += k;
            out_left -= k;
        }
        while (jobs && !jobs->empty() && pos < cap) {
            if (!jobs->oldest_done()) {
                if (!wait) break;
                jobs->wait_oldest();
            }
            ejob &j = jobs->oldest();
            if (const std::uint64_t fault = j.fault.load(std::memory_order_relaxed); fault != ejob::NO_FAULT) {
                fail_read(fault);
                return;
            }
            const std::size_t blocks = j.block_count();
            while (out_block < blocks && pos < cap) {
                const std::size_t size = j.record_size()[out_block];
                out_pos += copy(j.record(out_block) + out_pos, size - out_pos);
                if (out_pos < size) break;
                out_block++;
                out_pos = 0;
            }
            if (out_block < blocks) break;
            out_block = 0;
            jobs->retire();
        }
    }

    // A job's read failed or came short: the encoder fails there, its
    // frame unfinished.
    void fail_read(std::uint64_t fault) {
        const std::uint64_t at = fault / 2;
        char detail[128];
        std::snprintf(detail, sizeof detail,
                      fault % 2 ? "the content ends at offset %llu, short of the bytes given"
                                : "cannot read the content at offset %llu",
                      static_cast<unsigned long long>(at));
        fail(VRKF_ERROR_READ, detail, at);
        err.frame = frames + 1;
        jobs->drop_all();
        filling = nullptr;
    }

    void begin_frame() {
        header h;
        h.block_code = static_cast<unsigned>(std::countr_zero(bs()));
        frame_sized = announced;
        h.flags = static_cast<std::uint8_t>((opt.block_checksums ? FLAG_BLOCK_CHECKSUMS : 0) |
                                            (opt.content_checksum ? FLAG_CONTENT_CHECKSUM : 0) |
                                            (frame_sized ? FLAG_CONTENT_SIZE : 0));
        h.content_size = announced_size;
        stage_len = write_header(stage, h);
        stage_pos = 0;
        in_frame = true;
        tail_staged = false;
        frame_content = 0;
        if (opt.content_checksum) hash.reset();
    }

    void stage_tail() {
        std::memset(stage, 0, END_MARK);
        stage_len = END_MARK;
        if (opt.content_checksum) {
            store64(stage + END_MARK, hash.digest());
            stage_len += CONTENT_CHECKSUM;
        }
        stage_pos = 0;
        tail_staged = true;
    }

    void end_frame() {
        in_frame = false;
        announced = false;
        announced_size = 0;
        frames++;
    }

    // One thread: packs content[0, n) into dst when it has room for the
    // worst case and nothing is waiting before it, else into `record`.
    bool pack_one(const std::uint8_t *content, std::size_t n, std::uint8_t *dst, std::size_t cap, std::size_t &pos) {
        // With both checksums, one pass over the content makes both.
        const std::uint32_t own =
            checksum_block(content, n, opt.block_checksums, opt.content_checksum ? &hash : nullptr);
        const std::uint32_t *const sum = opt.block_checksums ? &own : nullptr;
        if (!output_waiting() && cap - pos >= packed_capacity(n)) {
            pos += pack_block(content, static_cast<std::uint32_t>(n), dst + pos, opt.block_checksums, sum);
            return true;
        }
        if (!record.reserve(alloc, packed_capacity(bs()))) {
            fail(VRKF_ERROR_MEMORY, "out of memory");
            return false;
        }
        out_ptr = record.data();
        out_left = pack_block(content, static_cast<std::uint32_t>(n), record.data(), opt.block_checksums, sum);
        return true;
    }

    // Workers: the job being filled, made ready; false to wait for a slot.
    enum class slot_result { ok, wait, failed };
    slot_result job_to_fill() {
        if (filling) return slot_result::ok;
        if (!jobs) {
            jobs = alloc.make<pool<ejob>>(alloc, workers, run_block, nullptr, workers == 1 ? nullptr : post_job, nullptr);
            if (jobs && !jobs->init()) {
                alloc.destroy(jobs);
                jobs = nullptr;
            }
            if (!jobs) {
                fail(VRKF_ERROR_MEMORY, "out of memory");
                return slot_result::failed;
            }
        }
        if (jobs->full()) return slot_result::wait;
        ejob &j = jobs->next();
        const std::size_t per = blocks_per_job(bs());
        if (!j.content.reserve(alloc, per * bs()) || !j.records.reserve(alloc, per * packed_capacity(bs())) ||
            !j.record_sizes.reserve(alloc, per * sizeof(std::size_t)) ||
            (workers == 1 && !j.sums_mem.reserve(alloc, per * sizeof(std::uint32_t))) ||
            (workers > 1 && opt.content_checksum && !j.kibs_mem.reserve(alloc, per * kibs_of(bs()) * sizeof(kib_sums)))) {
            fail(VRKF_ERROR_MEMORY, "out of memory");
            return slot_result::failed;
        }
        j.block_size = bs();
        j.checksums = opt.block_checksums;
        j.hash = opt.content_checksum && workers > 1 ? &hash : nullptr;
        j.sums = nullptr;
        j.content_size = 0;
        j.read = reader;
        j.read_opaque = reader_opaque;
        j.read_from = content_in;
        j.fault.store(ejob::NO_FAULT, std::memory_order_relaxed);
        filling = &j;
        return slot_result::ok;
    }

    bool submit() {
        if (!filling) return true;
        ejob &j = *filling;
        if (workers == 1) {
            // The calling thread's share, over content it has just copied
            // in: the block checksums and the content checksum, both from
            // one pass over each block when both are on.
            auto *const sums = reinterpret_cast<std::uint32_t *>(j.sums_mem.data());
            for (std::size_t i = 0; i < j.block_count(); i++) {
                sums[i] = checksum_block(j.content.data() + j.block_at(i), j.block_len(i), opt.block_checksums,
                                         opt.content_checksum ? &hash : nullptr);
            }
            if (opt.block_checksums) j.sums = sums;
        }
        filling = nullptr;
        if (!jobs->submit()) {
            fail(VRKF_ERROR_MEMORY, "cannot start a worker thread");
            return false;
        }
        return true;
    }

    vrkf_status run(const std::uint8_t *src, std::size_t n, std::uint8_t *dst, std::size_t cap, vrkf_end_op op,
                    std::size_t *consumed, std::size_t *produced) {
        std::size_t pos = 0, dpos = 0;
        const auto out = [&](vrkf_status s) {
            *consumed = pos;
            *produced = dpos;
            return s;
        };
        if (failed) return out(VRKF_FAILED);
        bool wait = false;
        for (;;) {
            deliver(dst, cap, dpos, wait);
            wait = false;
            if (failed) return out(VRKF_FAILED);
            if (dpos == cap && (stage_pos < stage_len || out_left)) return out(VRKF_OUTPUT_PENDING);
            if (pos < n) {
                if (!in_frame) {
                    begin_frame();
                    continue;
                }
                std::size_t avail = n - pos;
                if (frame_sized) {
                    if (frame_content == announced_size) {
                        char detail[128];
                        std::snprintf(detail, sizeof detail,
                                      "the input holds more than the content size announced (%llu bytes)",
                                      static_cast<unsigned long long>(announced_size));
                        fail(VRKF_ERROR_CONTENT_SIZE, detail, announced_size);
                        return out(VRKF_FAILED);
                    }
                    if (avail > announced_size - frame_content)
                        avail = static_cast<std::size_t>(announced_size - frame_content);
                }
                if (!workers) {
                    if (block_fill == 0 && avail >= bs()) {
                        if (!pack_one(src + pos, bs(), dst, cap, dpos)) return out(VRKF_FAILED);
                        pos += bs();
                        frame_content += bs();
                        continue;
                    }
                    if (!block.reserve(alloc, bs())) {
                        fail(VRKF_ERROR_MEMORY, "out of memory");
                        return out(VRKF_FAILED);
                    }
                    const std::size_t take = bs() - block_fill < avail ? bs() - block_fill : avail;
                    std::memcpy(block.data() + block_fill, src + pos, take);
                    block_fill += take;
                    pos += take;
                    frame_content += take;
                    if (block_fill == bs()) {
                        block_fill = 0;
                        if (!pack_one(block.data(), bs(), dst, cap, dpos)) return out(VRKF_FAILED);
                    }
                    continue;
                }
                const slot_result r = job_to_fill();
                if (r == slot_result::failed) return out(VRKF_FAILED);
                if (r == slot_result::wait) {
                    if (dpos == cap) return out(VRKF_OUTPUT_PENDING);
                    wait = true;
                    continue;
                }
                ejob &j = *filling;
                const std::size_t room = j.content.size() - j.content_size;
                const std::size_t take = room < avail ? room : avail;
                // With the reader, the workers read what is taken.
                if (!reader) std::memcpy(j.content.data() + j.content_size, src + pos, take);
                j.content_size += take;
                pos += take;
                frame_content += take;
                content_in += take;
                if (j.content_size == j.content.size() && !submit()) return out(VRKF_FAILED);
                continue;
            }
            // src is consumed. A call without input waits for the jobs in
            // flight, as vrkf_status promises, so that a caller can have
            // every whole job's frame bytes without ending the frame.
            if (op == VRKF_CONTINUE) {
                if (n == 0 && jobs && !jobs->empty()) {
                    if (dpos == cap) return out(VRKF_OUTPUT_PENDING);
                    wait = true;
                    continue;
                }
                return out(dpos == cap && output_waiting() ? VRKF_OUTPUT_PENDING : VRKF_NEED_INPUT);
            }
            if (!in_frame) {
                if (op == VRKF_FLUSH) return out(VRKF_FRAME_END);
                begin_frame();
                continue;
            }
            if (frame_sized && frame_content != announced_size) {
                char detail[128];
                std::snprintf(detail, sizeof detail,
                              "the input ends after %llu bytes, short of the content size announced (%llu)",
                              static_cast<unsigned long long>(frame_content),
                              static_cast<unsigned long long>(announced_size));
                fail(VRKF_ERROR_CONTENT_SIZE, detail, frame_content);
                return out(VRKF_FAILED);
            }
            if (block_fill) {
                const std::size_t k = block_fill;
                block_fill = 0;
                if (!pack_one(block.data(), k, dst, cap, dpos)) return out(VRKF_FAILED);
                continue;
            }
            if (!submit()) return out(VRKF_FAILED);
            if (output_waiting() && !tail_staged) {
                if (dpos == cap) return out(VRKF_OUTPUT_PENDING);
                wait = true;
                continue;
            }
            if (!tail_staged) {
                stage_tail();
                continue;
            }
            if (output_waiting()) return out(VRKF_OUTPUT_PENDING);
            end_frame();
            return out(VRKF_FRAME_END);
        }
    }
};

extern "C" {

VRKF_API vrkf_encoder *vrkf_encoder_create(const vrkf_encoder_options *options, const vrkf_allocator *allocator_,
                                           vrkf_error *err) {
    clear_error(err);
    vrkf_encoder_options o;
    vrkf_encoder_options_init(&o);
    if (options) o = *options;
    if (o.block_size < MIN_BLOCK_SIZE || o.block_size > MAX_BLOCK_SIZE || !std::has_single_bit(o.block_size)) {
        set_usage_error(err, VRKF_ERROR_PARAMETER, "block size must be a power of two from 4 KiB to 4 MiB");
        return nullptr;
    }
    const vrk::frame::detail::allocator a(allocator_);
    vrkf_encoder *e = a.make<vrkf_encoder>(allocator_, o);
    if (!e) set_usage_error(err, VRKF_ERROR_MEMORY, "out of memory");
    return e;
}

VRKF_API void vrkf_encoder_free(vrkf_encoder *e) {
    if (!e) return;
    const vrk::frame::detail::allocator a = e->alloc;
    a.destroy(e);
}

VRKF_API void vrkf_encoder_reset(vrkf_encoder *e) {
    if (e) e->reset_state();
}

VRKF_API vrkf_error_kind vrkf_encoder_set_content_size(vrkf_encoder *e, uint64_t content_size) {
    if (!e || e->in_frame || e->failed) return VRKF_ERROR_PARAMETER;
    e->announced = true;
    e->announced_size = content_size;
    return VRKF_OK;
}

VRKF_API vrkf_status vrkf_encode(vrkf_encoder *e, const void *src, size_t src_size, void *dst, size_t dst_capacity,
                                 vrkf_end_op op, size_t *consumed, size_t *produced) {
    size_t c_ = 0, p_ = 0;
    if (!consumed) consumed = &c_;
    if (!produced) produced = &p_;
    *consumed = *produced = 0;
    if (!e) return VRKF_FAILED;
    if ((!src && src_size && !e->reader) || (src && e->reader) || (!dst && dst_capacity) ||
        (op != VRKF_CONTINUE && op != VRKF_FLUSH && op != VRKF_END_FRAME)) {
        e->fail(VRKF_ERROR_PARAMETER, e->reader ? "content given to an encoder that reads its own, or an unknown op"
                                                : "a null buffer with a nonzero size, or an unknown op");
        return VRKF_FAILED;
    }
    return e->run(static_cast<const std::uint8_t *>(src), src_size, static_cast<std::uint8_t *>(dst), dst_capacity,
                  op, consumed, produced);
}

VRKF_API vrkf_error_kind vrkf_encoder_read_content(vrkf_encoder *e, vrkf_read_fn read, void *opaque) {
    if (!e || e->workers < 2 || e->in_frame || e->frames != 0 || e->failed) return VRKF_ERROR_PARAMETER;
    e->reader = read;
    e->reader_opaque = read ? opaque : nullptr;
    return VRKF_OK;
}

VRKF_API const vrkf_error *vrkf_encoder_error(const vrkf_encoder *e) { return e && e->failed ? &e->err : nullptr; }

VRKF_API size_t vrkf_compress_bound(size_t src_size, uint32_t block_size) {
    if (block_size < MIN_BLOCK_SIZE || block_size > MAX_BLOCK_SIZE || !std::has_single_bit(block_size))
        block_size = MIN_BLOCK_SIZE;
    const std::uint64_t blocks = src_size / block_size + (src_size % block_size != 0);
    const std::uint64_t extra = blocks * (BLOCK_HEADER + BLOCK_CHECKSUM) + MAX_HEADER + END_MARK + CONTENT_CHECKSUM;
    if (src_size > SIZE_MAX - extra) return SIZE_MAX;
    return src_size + static_cast<std::size_t>(extra);
}

VRKF_API vrkf_error_kind vrkf_compress(const void *src, size_t src_size, void *dst, size_t dst_capacity,
                                       size_t *dst_size, const vrkf_encoder_options *options,
                                       const vrkf_allocator *allocator_, vrkf_error *err) {
    clear_error(err);
    size_t size_ = 0;
    if (!dst_size) dst_size = &size_;
    *dst_size = 0;
    vrkf_encoder_options o;
    vrkf_encoder_options_init(&o);
    if (options) o = *options;
    if ((!src && src_size) || !dst) {
        set_usage_error(err, VRKF_ERROR_PARAMETER, "a null buffer");
        return VRKF_ERROR_PARAMETER;
    }
    if (o.block_size < MIN_BLOCK_SIZE || o.block_size > MAX_BLOCK_SIZE || !std::has_single_bit(o.block_size)) {
        set_usage_error(err, VRKF_ERROR_PARAMETER, "block size must be a power of two from 4 KiB to 4 MiB");
        return VRKF_ERROR_PARAMETER;
    }
    vrkf_encoder e(allocator_, o);
    e.announced = true;
    e.announced_size = src_size;
    std::size_t c = 0, p = 0;
    const vrkf_status s = e.run(static_cast<const std::uint8_t *>(src), src_size, static_cast<std::uint8_t *>(dst),
                                dst_capacity, VRKF_END_FRAME, &c, &p);
    *dst_size = p;
    if (s == VRKF_FRAME_END) return VRKF_OK;
    if (s == VRKF_OUTPUT_PENDING) {
        set_usage_error(err, VRKF_ERROR_OUTPUT_LIMIT, "the frame does not fit in dst");
        return VRKF_ERROR_OUTPUT_LIMIT;
    }
    if (err) *err = e.err;
    return e.err.kind;
}

}  // extern "C"
