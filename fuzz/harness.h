// What the fuzz targets and their seed generator share: the layout of a
// fuzz input, and checks that hold in every build type.
//
// A decoder input is two bytes of capacity (little-endian, so 0 to 65535),
// then the stream. An encoder input is two selector bytes, then the data:
// a selector s below 0x8000 asks for the capacity that always suffices minus
// s (clamped at 0), so the room tests right at the threshold are reached
// often; s from 0x8000 on asks for the capacity s - 0x8000.
#ifndef VRK_TEBU_FUZZ_HARNESS_H
#define VRK_TEBU_FUZZ_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "vrk-tebu.h"

namespace harness {

inline constexpr std::size_t HEADER = 2;
inline constexpr std::uint32_t ABSOLUTE = 0x8000;

inline std::uint32_t read_header(const std::uint8_t *data) {
    return data[0] | (std::uint32_t{data[1]} << 8);
}

inline void write_header(std::vector<std::uint8_t> &out, std::uint32_t value) {
    out.insert(out.begin(), {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)});
}

inline std::uint32_t encoder_capacity(std::uint32_t selector, std::size_t n) {
    if (selector >= ABSOLUTE) return selector - ABSOLUTE;
    const std::uint64_t b = VRK_COMPRESS_BOUND(n);
    return b > selector ? static_cast<std::uint32_t>(b - selector) : 0;
}

// Not assert(): a harness check must abort in Release builds too, so that
// libFuzzer records the input as a finding.
[[noreturn]] inline void fail(const char *what, std::uint32_t capacity) {
    std::fprintf(stderr, "vrk-tebu fuzz: %s (capacity %u)\n", what, capacity);
    std::abort();
}

inline void check(bool ok, const char *what, std::uint32_t capacity) {
    if (!ok) fail(what, capacity);
}

}  // namespace harness

#endif
