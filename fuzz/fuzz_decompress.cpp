// libFuzzer target: the decoder on arbitrary bytes, into a capacity taken
// from the input, against the reference model: the same result, the same
// errno and the same bytes in all of dst (which starts filled with a marker,
// so bytes written past what the model writes show up). On success a second
// run with another marker must produce the same bytes: nothing in the output
// may be a byte the stream did not produce. dst and src are heap buffers of
// exactly their lengths, so the sanitizers see any access beyond them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "harness.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < harness::HEADER) return 0;
    const std::uint32_t capacity = harness::read_header(data);
    const support::Bytes stream(data + harness::HEADER, data + size);

    const model::Outcome want = model::decompress(stream, capacity, 0xA5);
    const model::Outcome got = support::run_decompress(stream, capacity, 0xA5);
    harness::check(got.result == want.result, "result differs from the model", capacity);
    harness::check(got.error == want.error, "errno differs from the model", capacity);
    harness::check(got.dst == want.dst, "dst differs from the model", capacity);
    harness::check(got.result <= capacity, "result beyond capacity", capacity);
    harness::check((got.result == 0) == (got.error != 0), "result and errno disagree", capacity);

    if (got.result != 0) {
        const model::Outcome again = support::run_decompress(stream, capacity, 0x5A);
        harness::check(again.result == got.result, "result depends on dst contents", capacity);
        for (std::uint32_t i = 0; i < capacity; i++)
            harness::check(i < got.result ? again.dst[i] == got.dst[i] : again.dst[i] == 0x5A,
                           "output holds a byte the stream did not produce", capacity);
    }
    return 0;
}
