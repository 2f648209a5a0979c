// The decoder's portable variant: the careful loop and the wide loop
// (decoder_loops.h) with no group loop, for every CPU.
#include "decoder_loops.h"

namespace vrk::decoder {

std::uint32_t decompress_portable(const void *const src, const std::uint32_t src_len, void *const dst,
                                  const std::uint32_t dst_len) {
    return decode<no_groups>(static_cast<const std::uint8_t *>(src), src_len, static_cast<std::uint8_t *>(dst),
                             dst_len);
}

}  // namespace vrk::decoder
