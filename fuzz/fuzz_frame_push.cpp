// libFuzzer target: the push decoder of the frame library's C interface on
// arbitrary bytes, fed in pieces the fuzzer chooses, drained into a buffer
// of a size it chooses, with an output limit it chooses. The input:
//   byte 0      bit 0: verify checksums; bit 1: 3 worker threads (else 1)
//   bytes 1-2   max_output in units of 64 bytes, little-endian (0xFFFF: 1 MiB)
//   byte 3      the output buffer's size (0: 65536; 255: none, the content
//               taken where the decoder holds it, vrkf_decode_direct)
//   byte 4      k, the count of piece sizes that follow (at most 16)
//   k bytes     piece sizes, used in turn (0: 4096); none: the input whole
//   the rest    the frames
// Checks, beyond no crash, leak or hang: the push decoder keeps its
// contract at every call (what it consumes and produces, its statuses; see
// api_decode) and never delivers more than max_output; it agrees with the
// one-shot call into a buffer of max_output bytes on one thread: the same
// content and the same error (kind, offset, frame, block, codec reason,
// message).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "frame_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace frame_fixture;
    if (size < 5) return 0;
    const bool verify = data[0] & 1;
    const unsigned threads = data[0] & 2 ? 3 : 1;
    const unsigned units = data[1] | unsigned{data[2]} << 8;
    const std::uint64_t limit = units == 0xFFFF ? std::uint64_t{1} << 20 : std::uint64_t{units} * 64;
    const std::size_t out_size = data[3] == 0 ? 65536 : data[3] == 255 ? 0 : data[3];
    const std::size_t k = data[4] > 16 ? 16 : data[4];
    if (size < 5 + k) return 0;
    std::vector<std::size_t> pieces;
    for (std::size_t i = 0; i < k; i++) pieces.push_back(data[5 + i] ? data[5 + i] : 4096);
    const Bytes input(data + 5 + k, data + size);
    std::size_t turn = 0;
    const auto next = [&]() -> std::size_t {
        if (pieces.empty()) return input.size() + 1;
        return pieces[turn++ % pieces.size()];
    };

    vrkf_decoder_options o = decoder_options(threads, verify);
    o.max_output = limit;
    try {
        const api_outcome pushed = api_decode(input, &o, next, out_size);
        vrkf_decoder_options one_thread = o;
        one_thread.threads = 1;
        const api_outcome one = api_decompress(input, &one_thread, static_cast<std::size_t>(limit));
        if (!pushed.same_as(one)) {
            std::fprintf(stderr, "push decoder: %s\none-shot: %s\n", pushed.describe().c_str(), one.describe().c_str());
            std::abort();
        }
    } catch (const std::logic_error &e) {
        std::fprintf(stderr, "vrk-tebu frame push fuzz: %s\n", e.what());
        std::abort();
    }
    return 0;
}
