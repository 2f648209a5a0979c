// The encoder: header, blocks, end mark, content checksum (see frame.h).
#include <bit>
#include <memory>
#include <stdexcept>
#include <vector>

#include "frame/blocks.h"

namespace vrk::frame {

using namespace detail;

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
    std::vector<std::uint8_t> content(bs), record(packed_capacity(bs));
    for (;;) {
        std::size_t want = bs;
        if (options.content_size) {
            const std::uint64_t left = *options.content_size - r.content_bytes;
            if (left < want) want = static_cast<std::size_t>(left);
        }
        const std::size_t n = want ? read_full(in, content.data(), want) : 0;
        if (n == 0) break;
        const std::size_t size = pack_block(content.data(), static_cast<std::uint32_t>(n), record.data(),
                                            options.block_checksums);
        if (options.content_checksum) XXH3_64bits_update(state.get(), content.data(), n);
        out.write(record.data(), size);
        r.content_bytes += n;
        r.frame_bytes += size;
        if (options.progress) options.progress(r.content_bytes, r.frame_bytes);
        if (n < want) break;
    }
    if (options.content_size) {
        std::uint8_t extra;
        if (r.content_bytes < *options.content_size || read_full(in, &extra, 1) != 0)
            throw std::invalid_argument("the input does not hold the content size given");
    }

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
