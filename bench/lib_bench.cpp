// vrk-lib-bench: the library's speed through its two exports alone, built
// the same way for Linux (against libvrk-tebu.so) and for Windows (against
// vrk-tebu.dll), so that bench/windows.sh can compare the two builds of one
// commit on the same CPU and the same bytes.
//
// The input (files and folders given, or the benchmark's generated corpus)
// is measured in three ways: each file as one block, and all of it
// concatenated and cut into blocks of 64 KiB and of 4 KiB. The blocks are
// grouped into stretches of at least 64 KiB (a file at a time for whole
// files), and a cycle times each stretch once, in order: every timed pass
// meets bytes the passes just before it did not. Cycles repeat until
// --min-ms has gone by (10 at least); a stretch's time is its fastest pass,
// and the figure is the input's size over the sum of those times. On a
// shared machine most passes of a few hundred microseconds run without
// being preempted, so the fastest pass of each stretch is its own speed and
// not the machine's load. Every round trip is checked before anything is
// timed. The output is one line per block size, MB/s of uncompressed data,
// and a line with the input's size and a hash of it, so that runs can be
// checked to have read the same bytes.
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

// The sum over the stretches of each one's fastest pass, cycling through
// them until min_seconds have gone by (10 cycles at least). pass(k) runs
// stretch k.
template <class Pass>
double fastest_passes(const std::size_t stretches, Pass pass, const double min_seconds) {
    std::vector<double> best(stretches, 1e30);
    const auto start = clock_type::now();
    for (int cycle = 0;
         cycle < 10 || std::chrono::duration<double>(clock_type::now() - start).count() < min_seconds; cycle++) {
        for (std::size_t k = 0; k < stretches; k++) {
            const auto t0 = clock_type::now();
            pass(k);
            best[k] = std::min(best[k], std::chrono::duration<double>(clock_type::now() - t0).count());
        }
    }
    double sum = 0;
    for (const double t : best) sum += t;
    return sum;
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
    double start_at = 0;  // seconds since the epoch
    std::vector<std::string> paths;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--min-ms" && i + 1 < argc) {
            min_seconds = std::atof(argv[++i]) / 1000;
        } else if (arg == "--start-at" && i + 1 < argc) {
            start_at = std::atof(argv[++i]);
        } else if (arg == "--help" || arg.rfind("--", 0) == 0) {
            std::printf("usage: vrk-lib-bench [--min-ms M] [--start-at SECONDS] [file or folder]...\n"
                        "  With no paths: the benchmark's generated corpus. --start-at: begin timing at\n"
                        "  that time (seconds since the epoch), so that two runs time the same things\n"
                        "  at the same moments.\n");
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

    // Set-up done: wait for the moment given.
    while (std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() < start_at) {
    }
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
        // Stretches: first block of each, then the end.
        std::vector<std::size_t> starts = {0};
        std::size_t bytes = 0;
        for (std::size_t b = 0; b < blocks.size(); b++) {
            if (mode.block == 0 ? b > 0 : bytes >= 64 * 1024) {
                starts.push_back(b);
                bytes = 0;
            }
            bytes += blocks[b].size;
        }
        starts.push_back(blocks.size());
        std::vector<std::size_t> out_at(blocks.size());
        for (std::size_t b = 1; b < blocks.size(); b++) out_at[b] = out_at[b - 1] + blocks[b - 1].size;
        std::size_t largest = 0;
        for (const Block &b : blocks) largest = std::max<std::size_t>(largest, b.size);
        std::vector<std::uint8_t> scratch(VRK_COMPRESS_BOUND(largest));
        volatile std::uint32_t sink = 0;
        const double comp = fastest_passes(
            starts.size() - 1,
            [&](const std::size_t k) {
                for (std::size_t b = starts[k]; b < starts[k + 1]; b++)
                    sink = sink + vrk_compress(blocks[b].data, blocks[b].size, scratch.data(),
                                               static_cast<std::uint32_t>(scratch.size()));
            },
            min_seconds);
        const double dec = fastest_passes(
            starts.size() - 1,
            [&](const std::size_t k) {
                for (std::size_t b = starts[k]; b < starts[k + 1]; b++)
                    sink = sink + vrk_decompress(blocks[b].stream.data(), static_cast<std::uint32_t>(blocks[b].stream.size()),
                                                 out.data() + out_at[b], blocks[b].size);
            },
            min_seconds);
        std::printf("%s blocks %zu ratio %.3f compress %.1f decompress %.1f\n", mode.name, blocks.size(),
                    static_cast<double>(all.size()) / static_cast<double>(packed), all.size() / comp / 1e6,
                    all.size() / dec / 1e6);
    }
    return 0;
}
