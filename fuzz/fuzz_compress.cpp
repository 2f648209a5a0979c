// libFuzzer target: the encoder on arbitrary bytes and capacities against
// the reference model, byte for byte over all of dst, failures included (a
// failing call must leave exactly the partial output the model leaves).
// Every call runs vrk_compress and each variant of the encoder this CPU
// runs (support::run_compress), which must all agree.
// The capacity comes from the input (mostly just below the one that always
// suffices, so the fuzzer reaches every room test where it decides); each
// input is also run at that roomy capacity and around the threshold where
// success begins (size + 4 must always succeed), and its stream is decoded
// back to the input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "harness.h"
#include "support.h"

namespace {

model::Outcome compare_at(const support::Bytes &input, std::uint32_t capacity) {
    const model::Outcome want = model::compress(input, capacity);
    const model::Outcome got = support::run_compress(input, capacity);
    harness::check(got.result == want.result, "result differs from the model", capacity);
    harness::check(got.error == 0, "the encoder touched errno", capacity);
    harness::check(got.dst == want.dst, "dst differs from the model", capacity);
    return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < harness::HEADER) return 0;
    const support::Bytes input(data + harness::HEADER, data + size);
    const std::uint32_t capacity = harness::encoder_capacity(harness::read_header(data), input.size());
    compare_at(input, capacity);

    const auto n = static_cast<std::uint32_t>(input.size());
    const auto roomy = support::bound(n);
    const model::Outcome enc = compare_at(input, roomy);
    const std::uint32_t stream_size = enc.result;
    harness::check((stream_size == 0) == (n == 0), "fails with room to spare", roomy);
    if (n == 0) return 0;
    harness::check(stream_size <= n + (n + 31) / 32, "stream longer than the bound", roomy);
    // Success begins at a capacity from the stream's size to size + 4,
    // where the tail's room test is met; compare on both sides of it.
    for (std::uint32_t cap = stream_size - 1; cap <= stream_size + 4; cap++) {
        const model::Outcome at = compare_at(input, cap);
        harness::check(cap >= stream_size || at.result == 0, "fits in less than its size", cap);
        harness::check(at.result == 0 || at.result == stream_size, "stream depends on capacity", cap);
        if (cap == stream_size + 4)
            harness::check(at.result == stream_size, "size + 4 does not suffice", cap);
    }

    const support::Bytes stream(enc.dst.begin(), enc.dst.begin() + stream_size);
    const model::Outcome back = support::run_decompress(stream, n);
    harness::check(back.result == n && back.error == 0 && back.dst == input,
                   "stream does not decode to the input", n);
    return 0;
}
