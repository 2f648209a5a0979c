// The decoder: every frame of the input, checked field by field (parse.cpp),
// blocks decoded and verified (blocks.cpp) on the ring's workers
// (pipeline.h), content written in order by the calling thread.
//
// The reader thread parses headers and reads the payloads of up to a job's
// worth of blocks of one frame straight into its slot; a worker decodes them
// into the slot's content buffer (a raw block's content stays where it was
// read) and lists where each block's content is; the calling thread hashes
// and writes them and checks the content checksum at a frame's end. Block
// checksums are checked by the workers, except with a single worker: the
// calling thread then has time to spare beside it and checks them, so that
// one thread of decoding runs at the codec's own speed. An
// error found by the reader travels in its job behind the blocks read
// before it, and a worker's error behind the blocks of the job that decoded
// well, so the error reported is always the first in input order and the
// content before it has been written.
#include <exception>
#include <memory>
#include <vector>

#include "frame/blocks.h"
#include "frame/pipeline.h"

namespace vrk::frame {

using namespace detail;

namespace {

struct piece {
    const std::uint8_t *data;
    std::size_t size;
};

// A block's content as the worker left it, and its checksum field.
struct decoded {
    const std::uint8_t *data;
    std::uint32_t size;
    std::uint32_t checksum;
};

struct decode_job {
    // Set by the reader.
    frame_state f;             // of the frame the blocks belong to
    bool frame_start = false;  // the first job of its frame
    std::vector<block_header> blocks;
    buffer payloads;  // each block's payload, then its checksum
    bool frame_end = false;              // the frame's end mark follows the blocks
    std::uint64_t checksum_offset = 0;
    std::optional<std::uint64_t> checksum;
    std::exception_ptr read_error;  // what the reader found after the blocks
    std::uint64_t in_offset = 0;    // after the job
    // Set by the worker.
    buffer content;
    std::vector<decoded> done;       // the first blocks, in order
    std::exception_ptr block_error;  // in the block after those done
};

std::size_t blocks_per_job(std::uint32_t block_size) {
    return block_size >= JOB_BYTES ? 1 : JOB_BYTES / block_size;
}

}  // namespace

decode_result decode(source &src, sink &out, const decode_options &options) {
    input in(src);
    frame_state f;
    std::uint64_t next_frame = 0;
    bool in_frame = false, input_done = false;

    const auto fill = [&](decode_job &job) {
        if (input_done) return false;
        job.frame_start = job.frame_end = false;
        job.blocks.clear();
        job.checksum.reset();
        job.read_error = nullptr;
        try {
            if (!in_frame) {
                if (!read_frame_header(in, f, next_frame)) {
                    input_done = true;
                    return false;
                }
                in_frame = job.frame_start = true;
            }
            const std::uint32_t bs = f.hdr.block_size();
            const std::size_t per_job = blocks_per_job(bs);
            job.payloads.reserve(per_job * (bs + BLOCK_CHECKSUM) + input::MAX_AHEAD);
            job.content.reserve(per_job * bs);
            std::size_t at = 0;
            while (job.blocks.size() < per_job) {
                const std::optional<block_header> b = read_block_header(in, f);
                if (!b) {
                    job.checksum_offset = in.offset();
                    job.checksum = read_content_checksum(in, f);
                    job.frame_end = true;
                    in_frame = false;
                    next_frame++;
                    break;
                }
                const std::size_t need = b->payload_size + (f.hdr.block_checksums() ? BLOCK_CHECKSUM : 0);
                const std::size_t got = in.read_ahead(job.payloads.data() + at, need, BLOCK_HEADER);
                if (got < need) throw_truncated_block(f, *b, got);
                job.blocks.push_back(*b);
                at += need;
            }
        } catch (...) {
            job.read_error = std::current_exception();
            input_done = true;
        }
        job.f = f;
        job.in_offset = in.offset();
        return true;
    };

    const unsigned workers = worker_count(options.threads);
    const bool writer_checks = options.verify_checksums && workers == 1;
    const auto work = [&](decode_job &job) {
        job.done.clear();
        job.block_error = nullptr;
        const bool checksums = job.f.hdr.block_checksums();
        std::size_t at_in = 0, at_out = 0;
        for (const block_header &b : job.blocks) {
            const std::uint8_t *const payload = job.payloads.data() + at_in;
            try {
                const std::uint8_t *const c = unpack_block(job.f, b, payload, job.content.data() + at_out,
                                                           options.verify_checksums && !writer_checks);
                job.done.push_back({c, b.content_size, checksums ? load32(payload + b.payload_size) : 0});
            } catch (...) {
                job.block_error = std::current_exception();
                return;
            }
            at_in += b.payload_size + (checksums ? BLOCK_CHECKSUM : 0);
            at_out += b.content_size;
        }
    };

    decode_result r;
    const std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(), XXH3_freeState);
    if (!state) throw std::bad_alloc();
    bool hash = false;
    const auto drain = [&](decode_job &job) {
        if (job.frame_start) {
            hash = options.verify_checksums && job.f.hdr.content_checksum();
            XXH3_64bits_reset(state.get());
        }
        // Contiguous blocks go out in one write.
        piece pending{nullptr, 0};
        const auto flush = [&] {
            if (pending.size) out.write(pending.data, pending.size);
            r.content_bytes += pending.size;
        };
        const bool check = writer_checks && job.f.hdr.block_checksums();
        for (std::size_t i = 0; i < job.done.size(); i++) {
            const decoded &d = job.done[i];
            if (check && checksum32(d.data, d.size) != d.checksum) {
                flush();
                throw_checksum_mismatch(job.f, job.blocks[i]);
            }
            if (hash) XXH3_64bits_update(state.get(), d.data, d.size);
            if (pending.data + pending.size == d.data) {
                pending.size += d.size;
            } else {
                flush();
                pending = {d.data, d.size};
            }
        }
        flush();
        if (job.block_error) std::rethrow_exception(job.block_error);
        if (job.frame_end) {
            if (hash && *job.checksum != XXH3_64bits_digest(state.get()))
                throw error(error::kind::content_checksum, job.checksum_offset, job.f.index, {},
                            "content checksum mismatch");
            r.frames++;
        }
        if (job.read_error) std::rethrow_exception(job.read_error);
        if (options.progress) options.progress(r.content_bytes, job.in_offset);
    };

    ring<decode_job>(workers, slot_count(workers)).run(fill, work, drain);
    r.frame_bytes = in.offset();
    return r;
}

}  // namespace vrk::frame
