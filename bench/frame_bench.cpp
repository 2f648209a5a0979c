// vrk-bench-frame: the frame library's one-thread cost, measured against
// the codec's own block calls over the same bytes in the same run.
//
//   vrk-bench-frame [--rounds N] [--size BYTES] [--block BYTES] [FILE|DIR ...]
//
// The data is the benchmark's generated corpus (each file --size bytes,
// default 4 MiB) and the files named (default ../shared/corpus when
// present), joined. Every round works on a copy of it XORed with a byte of
// its own, so that each timed pass sees distinct bytes of the same nature
// (matches stay matches), and runs every contender once on it, in an order
// that turns from round to round. Each figure is the median over the rounds
// of the contender's speed over the baseline's in the same round:
//
//   compress     vrkf_compress (one frame, block and content checksums)
//                against vrk_compress on each block plus XXH3 of each block
//                and of the whole content: what the frame adds over the
//                codec and the hashes it must compute;
//   decompress   vrkf_decompress against vrk_decompress on each block plus
//                the same hashes; then the push decoder (vrkf_decode) fed
//                64 KiB pieces into a 64 KiB buffer, against vrkf_decompress;
//   no checks    both again with checksums off, against the codec alone.
//
// XXH3's own speed and the codec's are printed beside, in MB/s of content.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <xxhash.h>
#if defined(VRK_TEBU_XXH_DISPATCH)
#include <xxh_x86dispatch.h>
#endif

#include "corpus.h"
#include "vrk-tebu-frame.h"
#include "vrk-tebu.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

double seconds(const std::function<void()> &job) {
    const auto start = std::chrono::steady_clock::now();
    job();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "vrk-bench-frame: %s\n", what);
        std::exit(1);
    }
}

volatile std::uint64_t sink;

}  // namespace

int main(int argc, char **argv) {
    int rounds = 9;
    std::size_t size = 4 << 20;
    std::uint32_t bs = VRKF_DEFAULT_BLOCK_SIZE;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
        else if (a == "--size" && i + 1 < argc) size = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--block" && i + 1 < argc) bs = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else paths.push_back(a);
    }
    if (paths.empty() && std::filesystem::is_directory(VRK_BENCH_SHARED_CORPUS)) paths.push_back(VRK_BENCH_SHARED_CORPUS);
    Bytes base;
    for (const auto &f : bench::generated_corpus(size)) base.insert(base.end(), f.data.begin(), f.data.end());
    for (const auto &f : bench::read_paths(paths, true)) base.insert(base.end(), f.data.begin(), f.data.end());
    const std::size_t n = base.size();
    const std::size_t blocks = (n + bs - 1) / bs;
    std::printf("data: %zu bytes (generated corpus, %zu bytes a file%s), blocks of %u bytes, %d rounds\n", n, size,
                paths.empty() ? "" : ", and the files named", bs, rounds);

    vrkf_encoder_options eo;
    vrkf_encoder_options_init(&eo);
    eo.block_size = bs;
    vrkf_encoder_options eo_plain = eo;
    eo_plain.block_checksums = eo_plain.content_checksum = 0;
    vrkf_decoder_options d_checked;
    vrkf_decoder_options_init(&d_checked);
    vrkf_decoder_options d_plain = d_checked;
    d_plain.verify_checksums = 0;

    Bytes data(n), back(n), scratch(static_cast<std::size_t>(VRK_COMPRESS_BOUND(bs)) * blocks);
    Bytes frame(vrkf_compress_bound(n, bs)), frame_plain(frame.size());
    std::vector<std::uint32_t> stream_size(blocks);
    std::size_t frame_size = 0, plain_size = 0;
    XXH3_state_t *state = XXH3_createState();

    const auto codec_compress = [&](bool hashes) {
        std::uint8_t *out = scratch.data();
        if (hashes) XXH3_64bits_reset(state);
        for (std::size_t b = 0; b < blocks; b++) {
            const std::size_t at = b * bs, k = std::min<std::size_t>(bs, n - at);
            const std::uint32_t r = vrk_compress(data.data() + at, static_cast<std::uint32_t>(k), out,
                                                 static_cast<std::uint32_t>(VRK_COMPRESS_BOUND(k)));
            stream_size[b] = r;
            out += VRK_COMPRESS_BOUND(bs);
            if (hashes) {
                sink = XXH3_64bits(data.data() + at, k);
                XXH3_64bits_update(state, data.data() + at, k);
            }
        }
        if (hashes) sink = XXH3_64bits_digest(state);
    };
    const auto codec_decompress = [&](bool hashes) {
        const std::uint8_t *in = scratch.data();
        if (hashes) XXH3_64bits_reset(state);
        for (std::size_t b = 0; b < blocks; b++) {
            const std::size_t at = b * bs, k = std::min<std::size_t>(bs, n - at);
            const bool raw = stream_size[b] == 0 || stream_size[b] >= k;
            if (raw)
                std::memcpy(back.data() + at, data.data() + at, k);  // as a frame stores it
            else
                check(vrk_decompress(in, stream_size[b], back.data() + at, static_cast<std::uint32_t>(k)) == k,
                      "vrk_decompress failed");
            in += VRK_COMPRESS_BOUND(bs);
            if (hashes) {
                sink = XXH3_64bits(back.data() + at, k);
                XXH3_64bits_update(state, back.data() + at, k);
            }
        }
        if (hashes) sink = XXH3_64bits_digest(state);
    };
    const auto frame_compress = [&](bool checks) {
        std::size_t &out = checks ? frame_size : plain_size;
        check(vrkf_compress(data.data(), n, (checks ? frame : frame_plain).data(), frame.size(), &out,
                            checks ? &eo : &eo_plain, nullptr, nullptr) == VRKF_OK,
              "vrkf_compress failed");
    };
    const auto frame_decompress = [&](bool checks) {
        std::size_t got = 0;
        check(vrkf_decompress((checks ? frame : frame_plain).data(), checks ? frame_size : plain_size, back.data(), n,
                              &got, checks ? &d_checked : &d_plain, nullptr, nullptr) == VRKF_OK && got == n,
              "vrkf_decompress failed");
    };
    vrkf_decoder *push = vrkf_decoder_create(&d_checked, nullptr, nullptr);
    const auto push_decode = [&] {
        vrkf_decoder_reset(push);
        const std::size_t piece = 65536;
        std::size_t in = 0, out = 0;
        vrkf_status s = VRKF_NEED_INPUT;
        while (in < frame_size || s == VRKF_OUTPUT_PENDING) {
            std::size_t c = 0, p = 0;
            const std::size_t room = std::min(piece, n - out);
            s = vrkf_decode(push, frame.data() + in, std::min(piece, frame_size - in), back.data() + out, room, &c,
                            &p);
            check(s != VRKF_FAILED, "vrkf_decode failed");
            in += c;
            out += p;
        }
        check(out == n, "vrkf_decode came short");
    };
    const auto hash_only = [&] { sink = XXH3_64bits(data.data(), n); };

    struct contender {
        const char *name;
        std::function<void()> run;
        std::vector<double> secs;
    };
    std::vector<contender> c = {
        {"codec blocks + XXH3 (compress)", [&] { codec_compress(true); }, {}},
        {"vrkf_compress", [&] { frame_compress(true); }, {}},
        {"codec blocks (compress)", [&] { codec_compress(false); }, {}},
        {"vrkf_compress, no checksums", [&] { frame_compress(false); }, {}},
        {"codec blocks + XXH3 (decompress)", [&] { codec_decompress(true); }, {}},
        {"vrkf_decompress", [&] { frame_decompress(true); }, {}},
        {"vrkf_decode, 64 KiB pieces and buffer", push_decode, {}},
        {"codec blocks (decompress)", [&] { codec_decompress(false); }, {}},
        {"vrkf_decompress, no checksums", [&] { frame_decompress(false); }, {}},
        {"XXH3_64bits alone", hash_only, {}},
    };
    // Ratio pairs: contender, baseline.
    const std::pair<int, int> ratios[] = {{1, 0}, {3, 2}, {5, 4}, {6, 5}, {8, 7}};
    std::vector<std::vector<double>> ratio(std::size(ratios));
    for (int r = 0; r < rounds; r++) {
        const std::uint8_t x = static_cast<std::uint8_t>(37 * (r + 1));
        for (std::size_t i = 0; i < n; i++) data[i] = base[i] ^ x;
        // Compression first (the decoders read what it made), then the
        // decoders, each group in a turning order.
        std::vector<double> t(c.size());
        for (int k = 0; k < 4; k++) {
            const int i = (k + r) % 4;
            t[static_cast<std::size_t>(i)] = seconds(c[static_cast<std::size_t>(i)].run);
        }
        for (int k = 0; k < 6; k++) {
            const int i = 4 + (k + r) % 6;
            t[static_cast<std::size_t>(i)] = seconds(c[static_cast<std::size_t>(i)].run);
        }
        check(back == data, "a decoder did not give the content back");
        for (std::size_t i = 0; i < c.size(); i++) c[i].secs.push_back(t[i]);
        for (std::size_t i = 0; i < std::size(ratios); i++)
            ratio[i].push_back(t[static_cast<std::size_t>(ratios[i].second)] / t[static_cast<std::size_t>(ratios[i].first)]);
    }
    std::printf("\n%-40s %10s\n", "contender", "MB/s");
    for (const auto &x : c) std::printf("%-40s %10.0f\n", x.name, static_cast<double>(n) / median(x.secs) / 1e6);
    std::printf("\n%-40s %-34s %8s\n", "speed of", "over", "median");
    for (std::size_t i = 0; i < std::size(ratios); i++)
        std::printf("%-40s %-34s %8.3f\n", c[static_cast<std::size_t>(ratios[i].first)].name,
                    c[static_cast<std::size_t>(ratios[i].second)].name, median(ratio[i]));
    std::printf("\nframe: %zu bytes (%.3f), %zu without checksums\n", frame_size,
                static_cast<double>(n) / static_cast<double>(frame_size), plain_size);
    vrkf_decoder_free(push);
    XXH3_freeState(state);
    return 0;
}
