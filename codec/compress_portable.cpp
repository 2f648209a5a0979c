// The encoder's portable variant: the encoder's loops (encoder_loops.h)
// looking up one position at a time, for every CPU, and the checked loop of
// every variant.
#include "encoder_loops.h"

namespace vrk::encoder {

std::uint32_t compress_portable(const void *const src, const std::uint32_t src_len, void *const dst,
                                const std::uint32_t dst_len) {
    return compress<one_by_one>(src, src_len, dst, dst_len);
}

}  // namespace vrk::encoder
