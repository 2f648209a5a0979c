// The encoder's portable variant: the encoder's loops (encoder_loops.h),
// with long literal stretches past the first window looked up in runs of
// eight positions whose slots are worked out together (find_eight: SSE2 on
// x86-64, plain shifts elsewhere), for every CPU, and the checked loop of
// every variant.
#include "encoder_loops.h"

namespace vrk::encoder {

std::uint32_t compress_portable(const void *const src, const std::uint32_t src_len, void *const dst,
                                const std::uint32_t dst_len) {
    return compress<eight_at_once>(src, src_len, dst, dst_len);
}

}  // namespace vrk::encoder
