// A second, deliberately plain codec for the tests: every rule of the stream
// format taken step by step, with 64-bit arithmetic, no wide loads and no
// shortcuts. It shares no code with the library, so agreement between the two
// is evidence, not tautology.
#ifndef VRK_TEBU_TESTS_REFERENCE_MODEL_H
#define VRK_TEBU_TESTS_REFERENCE_MODEL_H

#include <cstdint>
#include <vector>

namespace model {

// What a call leaves behind: its result, errno (0 when untouched), and the
// whole output buffer, which starts filled with a marker byte.
struct Outcome {
    std::uint32_t result = 0;
    int error = 0;
    std::vector<std::uint8_t> dst;

    bool operator==(const Outcome &) const = default;
};

std::uint32_t slot_index(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2);

Outcome compress(const std::vector<std::uint8_t> &src, std::uint32_t dst_len,
                 std::uint8_t marker = 0xA5);
Outcome decompress(const std::vector<std::uint8_t> &src, std::uint32_t dst_len,
                   std::uint8_t marker = 0xA5);

}  // namespace model

#endif
