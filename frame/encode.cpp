// The encoder: header, blocks, end mark, content checksum (see frame.h).
//
// Blocks travel through the ring (pipeline.h) in jobs of several blocks, so
// that the cost of handing a job from thread to thread is spread over at
// least JOB_BYTES of content even with 4 KiB blocks. The reader thread reads
// a job's content straight into its slot, a worker compresses its blocks one
// after the other into the slot's record buffer, and the calling thread
// hashes the content and writes the records out. The block checksums are
// made by the workers, except with a single worker: the calling thread then
// has time to spare beside it and makes them, so that one thread of
// compression runs at the codec's own speed. The records of a job are the
// same bytes whichever thread made them, so the frame does not depend on the
// thread count.
#include <bit>
#include <memory>
#include <stdexcept>
#include <vector>

#include "frame/blocks.h"
#include "frame/pipeline.h"

namespace vrk::frame {

using namespace detail;

namespace {

struct encode_job {
    buffer content, records;
    std::size_t content_size = 0, records_size = 0;
    std::vector<std::size_t> checksum_at;  // of each block's checksum field, when left to the writer
};

}  // namespace

encode_result encode(source &in, sink &out, const encode_options &options) {
    const std::uint32_t bs = options.block_size;
    if (bs < MIN_BLOCK_SIZE || bs > MAX_BLOCK_SIZE || !std::has_single_bit(bs))
        throw std::invalid_argument("block size must be a power of two from 4 KiB to 4 MiB");
    if (options.threads < 1) throw std::invalid_argument("at least one thread is needed");

    header h;
    h.block_code = static_cast<unsigned>(std::countr_zero(bs));
    h.flags = static_cast<std::uint8_t>((options.block_checksums ? FLAG_BLOCK_CHECKSUMS : 0) |
                                        (options.content_checksum ? FLAG_CONTENT_CHECKSUM : 0) |
                                        (options.content_size ? FLAG_CONTENT_SIZE : 0));
    h.content_size = options.content_size.value_or(0);

    encode_result r;
    std::uint8_t head[MAX_HEADER];
    const std::size_t head_size = write_header(head, h);
    out.write(head, head_size);
    r.frame_bytes = head_size;

    const std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(), XXH3_freeState);
    if (!state) throw std::bad_alloc();
    XXH3_64bits_reset(state.get());

    const std::size_t blocks_per_job = bs >= JOB_BYTES ? 1 : JOB_BYTES / bs;
    const std::size_t job_bytes = blocks_per_job * bs;
    const unsigned workers = worker_count(options.threads);
    const checksum_field field = !options.block_checksums ? checksum_field::none
                                 : workers == 1           ? checksum_field::leave
                                                          : checksum_field::fill;
    std::uint64_t read_bytes = 0;
    bool input_ended = false;

    const auto fill = [&](encode_job &job) {
        if (input_ended) return false;
        std::size_t want = job_bytes;
        if (options.content_size) {
            const std::uint64_t left = *options.content_size - read_bytes;
            if (left < want) want = static_cast<std::size_t>(left);
        }
        job.content.reserve(job_bytes);
        job.records.reserve(blocks_per_job * packed_capacity(bs));
        const std::size_t n = want ? read_full(in, job.content.data(), want) : 0;
        read_bytes += n;
        if (n < want || want < job_bytes) {
            input_ended = true;
            std::uint8_t extra;
            if (options.content_size &&
                (read_bytes < *options.content_size || read_full(in, &extra, 1) != 0))
                throw std::invalid_argument("the input does not hold the content size given");
        }
        job.content_size = n;
        return n > 0;
    };
    const auto work = [&](encode_job &job) {
        std::size_t at = 0;
        job.checksum_at.clear();
        for (std::size_t pos = 0; pos < job.content_size; pos += bs) {
            const std::size_t n = job.content_size - pos < bs ? job.content_size - pos : bs;
            at += pack_block(job.content.data() + pos, static_cast<std::uint32_t>(n), job.records.data() + at, field);
            if (field == checksum_field::leave) job.checksum_at.push_back(at - BLOCK_CHECKSUM);
        }
        job.records_size = at;
    };
    const auto drain = [&](encode_job &job) {
        for (std::size_t i = 0; i < job.checksum_at.size(); i++) {
            const std::size_t pos = i * bs, n = job.content_size - pos < bs ? job.content_size - pos : bs;
            store32(job.records.data() + job.checksum_at[i], checksum32(job.content.data() + pos, n));
        }
        if (options.content_checksum) XXH3_64bits_update(state.get(), job.content.data(), job.content_size);
        out.write(job.records.data(), job.records_size);
        r.content_bytes += job.content_size;
        r.frame_bytes += job.records_size;
        if (options.progress) options.progress(r.content_bytes, r.frame_bytes);
    };
    ring<encode_job>(workers, slot_count(workers)).run(fill, work, drain);

    std::uint8_t tail[END_MARK + CONTENT_CHECKSUM] = {};
    std::size_t tail_size = END_MARK;
    if (options.content_checksum) {
        store64(tail + END_MARK, XXH3_64bits_digest(state.get()));
        tail_size += CONTENT_CHECKSUM;
    }
    out.write(tail, tail_size);
    r.frame_bytes += tail_size;
    return r;
}

}  // namespace vrk::frame
