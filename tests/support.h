// Shared fixtures of the unit tests: byte builders, generated inputs, the
// optional external corpus, and wrappers that run the library's functions the
// way the reference model reports its own outcomes.
#ifndef VRK_TEBU_TESTS_SUPPORT_H
#define VRK_TEBU_TESTS_SUPPORT_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "reference_model.h"

namespace support {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::initializer_list<int> values);
Bytes repeat(std::uint8_t value, std::size_t count);
Bytes concat(std::initializer_list<Bytes> parts);

// Deterministic pseudo-random bytes drawn from the first `alphabet` values.
Bytes random_bytes(std::size_t count, std::uint32_t seed, unsigned alphabet = 256);

struct Sample {
    std::string name;
    Bytes data;
};

// Inputs that reach every path of the encoder: random bytes, small
// alphabets, long runs, repeats at the edge of the window, text-like data.
std::vector<Sample> generated_samples();

// The files of the external benchmark corpus when it is present, each cut
// to at most max_bytes; empty otherwise.
std::vector<Sample> corpus_samples(std::size_t max_bytes);

// The library's calls, with dst pre-filled with `marker` and errno reported
// as 0 when the call left it alone.
model::Outcome run_compress(const Bytes &src, std::uint32_t dst_len,
                            std::uint8_t marker = 0xA5);
model::Outcome run_decompress(const Bytes &src, std::uint32_t dst_len,
                              std::uint8_t marker = 0xA5);

}  // namespace support

#endif
