// The decoder: every frame of the input, checked field by field (parse.cpp),
// blocks decoded and verified (blocks.cpp), content written in order.
#include <memory>
#include <vector>

#include "frame/blocks.h"

namespace vrk::frame {

using namespace detail;

decode_result decode(source &src, sink &out, const decode_options &options) {
    input in(src);
    decode_result r;
    frame_state f;
    const std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(), XXH3_freeState);
    if (!state) throw std::bad_alloc();
    std::vector<std::uint8_t> payload, content;
    for (std::uint64_t index = 0; read_frame_header(in, f, index); index++) {
        const bool hash = options.verify_checksums && f.hdr.content_checksum();
        XXH3_64bits_reset(state.get());
        const std::size_t bs = f.hdr.block_size();
        if (payload.size() < bs + BLOCK_CHECKSUM + input::MAX_AHEAD) payload.resize(bs + BLOCK_CHECKSUM + input::MAX_AHEAD);
        if (content.size() < bs) content.resize(bs);
        while (const std::optional<block_header> b = read_block_header(in, f)) {
            const std::size_t need = b->payload_size + (f.hdr.block_checksums() ? BLOCK_CHECKSUM : 0);
            const std::size_t got = in.read_ahead(payload.data(), need, BLOCK_HEADER);
            if (got < need) throw_truncated_block(f, *b, got);
            const std::uint8_t *c = unpack_block(f, *b, payload.data(), content.data(), options.verify_checksums);
            if (hash) XXH3_64bits_update(state.get(), c, b->content_size);
            out.write(c, b->content_size);
            r.content_bytes += b->content_size;
            if (options.progress) options.progress(r.content_bytes, in.offset());
        }
        const std::uint64_t at = in.offset();
        const std::optional<std::uint64_t> sum = read_content_checksum(in, f);
        if (hash && *sum != XXH3_64bits_digest(state.get()))
            throw error(error::kind::content_checksum, at, f.index, {}, "content checksum mismatch");
        r.frames++;
    }
    r.frame_bytes = in.offset();
    return r;
}

}  // namespace vrk::frame
