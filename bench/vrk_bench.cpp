// Round trip of a generated sample through the shared library, verified,
// with sizes and speeds.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vrk-tebu.h"

int main() {
    std::vector<unsigned char> input;
    for (int i = 0; input.size() < (4u << 20); i++) {
        const std::string line = "2026-12-18T09:47:" + std::to_string(i % 60) +
                                 " level=info request=" + std::to_string(i * 7919 % 100000) +
                                 " path=/api/v1/items/" + std::to_string(i % 977) + " status=200\n";
        input.insert(input.end(), line.begin(), line.end());
    }
    const auto n = static_cast<std::uint32_t>(input.size());
    std::vector<unsigned char> packed(VRK_COMPRESS_BOUND(n)), restored(n);
    using clock = std::chrono::steady_clock;
    constexpr int rounds = 20;
    std::uint32_t size = 0;
    const auto t0 = clock::now();
    for (int r = 0; r < rounds; r++)
        size = vrk_compress(input.data(), n, packed.data(), static_cast<std::uint32_t>(packed.size()));
    const auto t1 = clock::now();
    std::uint32_t out = 0;
    for (int r = 0; r < rounds; r++) out = vrk_decompress(packed.data(), size, restored.data(), n);
    const auto t2 = clock::now();
    if (size == 0 || out != n || std::memcmp(input.data(), restored.data(), n) != 0) {
        std::fprintf(stderr, "round trip failed\n");
        return 1;
    }
    const double mb = double(n) * rounds / 1e6;
    std::printf("input %u bytes, stream %u bytes, ratio %.3f\n", n, size, double(n) / size);
    std::printf("compress %.0f MB/s, decompress %.0f MB/s\n",
                mb / std::chrono::duration<double>(t1 - t0).count(),
                mb / std::chrono::duration<double>(t2 - t1).count());
    return 0;
}
