// vrk-lib-bench: the library's speed through its two exports alone, built
// the same way for Linux (against libvrk-tebu.so) and for Windows (against
// vrk-tebu.dll), so that bench/windows.sh can compare the two builds of one
// commit on the same CPU and the same bytes.
//
// The input (files and folders given, or the benchmark's generated corpus)
// is measured in three ways: each file as one block, and all of it
// concatenated and cut into blocks of 64 KiB and of 4 KiB. A timed pass
// compresses (or decompresses) every block once, in order, so no block is
// timed twice in a row and every call meets data that the one before did
// not; passes repeat until --min-ms has gone by, and the figure is the
// median pass. Every round trip is checked before anything is timed. The
// output is one line per block size, MB/s of uncompressed data, and a line
// with the input's size and a hash of it, so that runs can be checked to
// have read the same bytes.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corpus.h"
#include "vrk-tebu.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct Block {
    const std::uint8_t *data;
    std::uint32_t size;
    std::vector<std::uint8_t> stream;
};

// Median of the pass times, in seconds, of running `pass` until min_seconds
// have gone by (and at least 5 times).
template <class Pass>
double median_pass(Pass pass, const double min_seconds) {
    std::vector<double> times;
    const auto start = clock_type::now();
    while (times.size() < 5 || std::chrono::duration<double>(clock_type::now() - start).count() < min_seconds) {
        const auto t0 = clock_type::now();
        pass();
        times.push_back(std::chrono::duration<double>(clock_type::now() - t0).count());
    }
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}

// FNV-1a over the bytes: only to tell that two runs read the same input.
std::uint64_t fingerprint(const std::vector<std::uint8_t> &bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
    return h;
}

}  // namespace

int main(int argc, char **argv) {
    double min_seconds = 0.3;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--min-ms" && i + 1 < argc) {
            min_seconds = std::atof(argv[++i]) / 1000;
        } else if (arg == "--help" || arg.rfind("--", 0) == 0) {
            std::printf("usage: vrk-lib-bench [--min-ms M] [file or folder]...\n"
                        "  With no paths: the benchmark's generated corpus.\n");
            return arg == "--help" ? 0 : 2;
        } else {
            paths.push_back(arg);
        }
    }
    const std::vector<bench::File> files =
        paths.empty() ? bench::generated_corpus(512 * 1024) : bench::read_paths(paths, true);
    std::vector<std::uint8_t> all;
    for (const bench::File &f : files) all.insert(all.end(), f.data.begin(), f.data.end());
    std::printf("input %zu bytes in %zu files, fingerprint %016llx\n", all.size(), files.size(),
                static_cast<unsigned long long>(fingerprint(all)));

    const struct {
        const char *name;
        std::size_t block;  // 0: each file as one block
    } modes[] = {{"file", 0}, {"64KiB", 64 * 1024}, {"4KiB", 4 * 1024}};
    std::vector<std::uint8_t> out(all.size());
    for (const auto &mode : modes) {
        std::vector<Block> blocks;
        if (mode.block == 0) {
            std::size_t at = 0;
            for (const bench::File &f : files) {
                blocks.push_back({all.data() + at, static_cast<std::uint32_t>(f.data.size()), {}});
                at += f.data.size();
            }
        } else {
            for (std::size_t at = 0; at < all.size(); at += mode.block)
                blocks.push_back({all.data() + at, static_cast<std::uint32_t>(std::min(mode.block, all.size() - at)), {}});
        }
        std::size_t packed = 0;
        for (Block &b : blocks) {
            b.stream.resize(VRK_COMPRESS_BOUND(b.size));
            const std::uint32_t n = vrk_compress(b.data, b.size, b.stream.data(), static_cast<std::uint32_t>(b.stream.size()));
            std::vector<std::uint8_t> back(b.size);
            if (n == 0 || vrk_decompress(b.stream.data(), n, back.data(), b.size) != b.size ||
                std::memcmp(back.data(), b.data, b.size) != 0) {
                std::fprintf(stderr, "round trip failed (%s blocks)\n", mode.name);
                return 1;
            }
            b.stream.resize(n);
            packed += n;
        }
        std::vector<std::uint8_t> scratch(VRK_COMPRESS_BOUND(std::max<std::size_t>(mode.block, 1 << 16)));
        for (const Block &b : blocks) scratch.resize(std::max<std::size_t>(scratch.size(), b.stream.capacity()));
        volatile std::uint32_t sink = 0;
        const double comp = median_pass(
            [&] {
                for (const Block &b : blocks)
                    sink = sink + vrk_compress(b.data, b.size, scratch.data(), static_cast<std::uint32_t>(scratch.size()));
            },
            min_seconds);
        const double dec = median_pass(
            [&] {
                std::size_t at = 0;
                for (const Block &b : blocks) {
                    sink = sink + vrk_decompress(b.stream.data(), static_cast<std::uint32_t>(b.stream.size()),
                                                 out.data() + at, b.size);
                    at += b.size;
                }
            },
            min_seconds);
        std::printf("%s blocks %zu ratio %.3f compress %.1f decompress %.1f\n", mode.name, blocks.size(),
                    static_cast<double>(all.size()) / static_cast<double>(packed), all.size() / comp / 1e6,
                    all.size() / dec / 1e6);
    }
    return 0;
}
