// Helper of the command-line comparison (cli.sh), two jobs in one program:
//
//   vrk-bench-cli corpus DIR SIZE   writes the benchmark's generated corpus,
//                                   each file SIZE bytes, into DIR, so that
//                                   the tool's input starts from the same
//                                   bytes on every machine;
//   vrk-bench-cli files DIR COUNT SIZE SEED
//                                   writes COUNT files of SIZE bytes, f0 to
//                                   fN, windows of the generated corpus's
//                                   text chosen by SEED, so that every
//                                   timed pass of the many-files case has
//                                   data of its own;
//   vrk-bench-cli speed FILE [ROUNDS]
//                                   times the library itself on FILE held in
//                                   memory: one vrk_compress call over the
//                                   whole file and one vrk_decompress call
//                                   back; then a call per 64 KiB block (the
//                                   tool's blocks) each way; then XXH3 over
//                                   the whole file (the checksums' hash);
//                                   median of ROUNDS (default 5), verified;
//                                   prints "compress_mbs decompress_mbs
//                                   block_compress_mbs block_decompress_mbs
//                                   xxh3_mbs" in MB/s of content (XXH3 0
//                                   when built without libxxhash).
//
// Those one-thread speeds are what the tool's one-thread runs are held
// against: framing, checksums and I/O may cost at most a tenth of the
// block calls' speed without checksums.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#if defined(VRK_BENCH_HAVE_XXHASH)
#include <xxhash.h>
#if defined(VRK_TEBU_XXH_DISPATCH)
#include <xxh_x86dispatch.h>  // the variant the frame library hashes with
#endif
#endif

#include "corpus.h"
#include "vrk-tebu.h"

namespace {

int corpus(const std::string &dir, std::size_t size) {
    for (const auto &f : bench::generated_corpus(size)) {
        std::ofstream out(dir + "/" + f.name, std::ios::binary);
        out.write(reinterpret_cast<const char *>(f.data.data()), static_cast<std::streamsize>(f.data.size()));
        if (!out) {
            std::fprintf(stderr, "vrk-bench-cli: cannot write %s/%s\n", dir.c_str(), f.name.c_str());
            return 1;
        }
    }
    return 0;
}

int files(const std::string &dir, std::size_t count, std::size_t size, unsigned long long seed) {
    const auto corpus = bench::generated_corpus(std::size_t{4} << 20);
    const auto &text = corpus.front().data;
    if (text.size() <= size) {
        std::fprintf(stderr, "vrk-bench-cli: files of %zu bytes are too large\n", size);
        return 1;
    }
    unsigned long long state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t i = 0; i < count; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const std::size_t at = static_cast<std::size_t>(state >> 20) % (text.size() - size);
        std::ofstream out(dir + "/f" + std::to_string(i), std::ios::binary);
        out.write(reinterpret_cast<const char *>(text.data() + at), static_cast<std::streamsize>(size));
        if (!out) {
            std::fprintf(stderr, "vrk-bench-cli: cannot write %s/f%zu\n", dir.c_str(), i);
            return 1;
        }
    }
    return 0;
}

template <class F> double median_seconds(int rounds, F &&job) {
    std::vector<double> t;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        job();
        t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

int speed(const std::string &path, int rounds) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const auto end = in.tellg();
    std::vector<char> src(end > 0 ? static_cast<std::size_t>(end) : 0);
    in.seekg(0);
    in.read(src.data(), static_cast<std::streamsize>(src.size()));
    if (!in || src.empty() || src.size() > 0xFFFFFFFFu / 2) {
        std::fprintf(stderr, "vrk-bench-cli: cannot use %s (unreadable, empty or above 2 GiB)\n", path.c_str());
        return 1;
    }
    const auto n = static_cast<std::uint32_t>(src.size());
    std::vector<char> packed(VRK_COMPRESS_BOUND(n)), back(n);
    std::uint32_t packed_size = 0;
    const double tc = median_seconds(rounds, [&] {
        packed_size = vrk_compress(src.data(), n, packed.data(), static_cast<std::uint32_t>(packed.size()));
    });
    std::uint32_t back_size = 0;
    const double td = median_seconds(rounds, [&] {
        back_size = vrk_decompress(packed.data(), packed_size, back.data(), n);
    });
    if (packed_size == 0 || back_size != n || std::memcmp(back.data(), src.data(), n) != 0) {
        std::fprintf(stderr, "vrk-bench-cli: round trip of %s failed\n", path.c_str());
        return 1;
    }

    // 64 KiB blocks, each compressed into a slot of its own bound.
    constexpr std::uint32_t BLOCK = 65536;
    const std::size_t blocks = (n + BLOCK - 1) / BLOCK;
    std::vector<char> slots(blocks * VRK_COMPRESS_BOUND(BLOCK));
    std::vector<std::uint32_t> sizes(blocks);
    const auto block_len = [&](std::size_t i) { return std::min<std::uint32_t>(BLOCK, n - i * BLOCK); };
    const double tbc = median_seconds(rounds, [&] {
        for (std::size_t i = 0; i < blocks; i++)
            sizes[i] = vrk_compress(src.data() + i * BLOCK, block_len(i), slots.data() + i * VRK_COMPRESS_BOUND(BLOCK),
                                    VRK_COMPRESS_BOUND(BLOCK));
    });
    std::fill(back.begin(), back.end(), 0);
    bool blocks_ok = true;
    const double tbd = median_seconds(rounds, [&] {
        for (std::size_t i = 0; i < blocks; i++)
            blocks_ok &= vrk_decompress(slots.data() + i * VRK_COMPRESS_BOUND(BLOCK), sizes[i],
                                        back.data() + i * BLOCK, block_len(i)) == block_len(i);
    });
    if (!blocks_ok || std::memcmp(back.data(), src.data(), n) != 0) {
        std::fprintf(stderr, "vrk-bench-cli: round trip of %s in blocks failed\n", path.c_str());
        return 1;
    }
    double xxh3_mbs = 0;  // 0: not measured, libxxhash not found
#if defined(VRK_BENCH_HAVE_XXHASH)
    volatile XXH64_hash_t hash = 0;
    xxh3_mbs = n / median_seconds(rounds, [&] { hash = XXH3_64bits(src.data(), n); }) / 1e6;
    (void)hash;
#endif
    std::printf("%.1f %.1f %.1f %.1f %.1f\n", n / tc / 1e6, n / td / 1e6, n / tbc / 1e6, n / tbd / 1e6, xxh3_mbs);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::strcmp(argv[1], "corpus") == 0)
        return corpus(argv[2], std::strtoull(argv[3], nullptr, 10));
    if (argc == 6 && std::strcmp(argv[1], "files") == 0)
        return files(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10),
                     std::strtoull(argv[5], nullptr, 10));
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "speed") == 0)
        return speed(argv[2], argc == 4 ? std::max(1, std::atoi(argv[3])) : 5);
    std::fprintf(stderr, "usage: vrk-bench-cli corpus DIR SIZE | files DIR COUNT SIZE SEED | speed FILE [ROUNDS]\n");
    return 2;
}
