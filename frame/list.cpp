// The lister: the decoder's walk over frames (parse.cpp) with every payload
// skipped, so a listing costs a read of the headers only where the source
// can seek.
#include "frame/parse.h"

namespace vrk::frame {

using namespace detail;

std::vector<frame_info> list(source &src) {
    input in(src);
    std::vector<frame_info> frames;
    frame_state f;
    for (std::uint64_t index = 0; read_frame_header(in, f, index); index++) {
        frame_info info;
        info.offset = f.offset;
        info.block_size = f.hdr.block_size();
        info.block_checksums = f.hdr.block_checksums();
        info.content_checksum = f.hdr.content_checksum();
        if (f.hdr.has_content_size()) info.content_size = f.hdr.content_size;
        while (const std::optional<block_header> b = read_block_header(in, f)) {
            const std::uint64_t need = b->payload_size + (f.hdr.block_checksums() ? BLOCK_CHECKSUM : 0);
            const std::uint64_t got = in.skip(need);
            if (got < need) throw_truncated_block(f, *b, got);
            info.raw_blocks += b->raw;
        }
        read_content_checksum(in, f);
        info.blocks = f.blocks;
        info.content_bytes = f.content;
        info.frame_bytes = in.offset() - f.offset;
        frames.push_back(info);
    }
    return frames;
}

}  // namespace vrk::frame
