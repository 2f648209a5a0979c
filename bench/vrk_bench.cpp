// vrk-bench: this library side by side with memcpy and the codecs a user
// would pick instead (LZ4, Snappy, LZO1X-1, zstd -1, libdeflate -1), all on
// the same bytes in one process.
//
// Machines here are shared and noisy, so every number that matters is a
// ratio between codecs measured in the same run: the codecs take turns in
// each round (one timed pass each, then the next codec), and each codec's
// time is the median of its rounds. Blocks are 4, 16 or 64 KiB, or whole
// files. Every round trip is verified before any timing counts.
//
// Two ways of feeding the codecs:
//
// - distinct data (the headline): a set's files are joined into one input
//   (a few MB) and cut into blocks, or taken a whole file at a time, and
//   each timed pass works through the next stretch of them (about 256 KiB,
//   or one file), so that no pass sees bytes the codec handled in the
//   passes just before it. A round walks through the whole input, first
//   compressing, then decompressing; the time of a round is the sum of its
//   passes. This is what a caller meets: a decoder whose branches follow
//   the data cannot learn them from one pass for the next, as it can when
//   the same block comes back.
// - repeated (per file): each file alone, a pass covering all its blocks,
//   repeated until the pass lasts long enough to time; the same bytes come
//   back pass after pass, which flatters decoders whose branches a
//   predictor can learn on a small input. Kept for the per-file figures.
//
// Also reported: the aggregate throughput of this library with 1, 2, 4 and
// all cores each making their own calls, and (with --stack) the stack frames
// of its two functions as the compiler recorded them (-fstack-usage).
//
// Written to the output folder: a CSV of every measurement and a chart of
// the last set (speed relative to LZ4 and ratio, one row of panels per block
// size), drawn by gnuplot as SVG and PNG when gnuplot is installed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cxxabi.h>
#include <unistd.h>

#include "corpus.h"
#include "vrk-tebu.h"

#ifdef VRK_BENCH_HAVE_LZ4
#include <lz4.h>
#endif
#ifdef VRK_BENCH_HAVE_SNAPPY
#include <snappy-c.h>
#endif
#ifdef VRK_BENCH_HAVE_LZO
#include <lzo/lzo1x.h>
#endif
#ifdef VRK_BENCH_HAVE_ZSTD
#include <zstd.h>
#endif
#ifdef VRK_BENCH_HAVE_DEFLATE
#include <libdeflate.h>
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;
using clock_type = std::chrono::steady_clock;

// ---------------------------------------------------------------- codecs

struct Codec {
    virtual ~Codec() = default;
    virtual const char *name() const = 0;
    virtual std::size_t bound(std::size_t n) const = 0;
    // Both return 0 on failure.
    virtual std::size_t compress(const std::uint8_t *src, std::size_t n, std::uint8_t *dst,
                                 std::size_t cap) = 0;
    virtual std::size_t decompress(const std::uint8_t *src, std::size_t n, std::uint8_t *dst,
                                   std::size_t original) = 0;
};

struct VrkCodec final : Codec {
    const char *name() const override { return "vrk-tebu"; }
    std::size_t bound(std::size_t n) const override { return VRK_COMPRESS_BOUND(n); }
    std::size_t compress(const std::uint8_t *s, std::size_t n, std::uint8_t *d, std::size_t cap) override {
        return vrk_compress(s, static_cast<std::uint32_t>(n), d, static_cast<std::uint32_t>(cap));
    }
    std::size_t decompress(const std::uint8_t *s, std::size_t n, std::uint8_t *d, std::size_t o) override {
        return vrk_decompress(s, static_cast<std::uint32_t>(n), d, static_cast<std::uint32_t>(o));
    }
};

struct MemcpyCodec final : Codec {
    const char *name() const override { return "memcpy"; }
    std::size_t bound(std::size_t n) const override { return n; }
    std::size_t compress(const std::uint8_t *s, std::size_t n, std::uint8_t *d, std::size_t) override {
        std::memcpy(d, s, n);
        return n;
    }
    std::size_t decompress(const std::uint8_t *s, std::size_t n, std::uint8_t *d, std::size_t) override {
        std::memcpy(d, s, n);
        return n;
    }
};

#ifdef VRK_BENCH_HAVE_LZ4
struct Lz4Codec final : Codec {
    const char *name() const override { return "lz4"; }
    std::size_t bound(std::size_t n) const override { return static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(n))); }
    std::size_t compress(const std::uint8_t *s, std::size_t n, std::uint8_t *d, std::size_t cap) override {
        const int r = LZ4_compress_default(reinterpret_cast<const char *>(s), reinterpret_cast<char *>(d),
                                           static_cast<int>(n), static_cast<int>(cap));
        return r > 0 ? static_cast<std::size_t>(r) : 0;
    }
    std::size_t decompress(const std::uint8_t *s, std::size_t n, std::uint8_t *d, std::size_t o) override {
        const int r = LZ4_decompress_safe(reinterpret_cast<const char *>(s), reinterpret_cast<char *>(d),
                                          static_cast<int>(n), static_cast<int>(o));
        return r > 0 ? static_cast<std::size_t>(r) : 0;
    }
};
#endif

#ifdef VRK_BENCH_HAVE_SNAPPY
struct SnappyCodec final : Codec {
    const char *name() const override { return "snappy"; }
    std::size_t bound(std::size_t n) const override { return snappy_max_compressed_length(n); }
    std::size_t compress(const std::uint8_t *s, std::size_t n, std::uint8_t *d, std::size_t cap) override {
        std::size_t size = cap;
        return snappy_compress(reinterpret_cast<const char *>(s), n, reinterpret_cast<char *>(d), &size) == SNAPPY_OK
                   ? size : 0;
    }
    std::size_t decompress(const std::uint8_t *s, std::size_t n, std::uint8_t *d, std::size_t o) override {
        std::size_t size = o;
        return snappy_uncompress(reinterpret_cast<const char *>(s), n, reinterpret_cast<char *>(d), &size) == SNAPPY_OK
                   ? size : 0;
    }
};
#endif

#ifdef VRK_BENCH_HAVE_LZO
struct LzoCodec final : Codec {
    std::vector<std::uint8_t> work = std::vector<std::uint8_t>(LZO1X_1_MEM_COMPRESS);
    LzoCodec() { lzo_init(); }
    const char *name() const override { return "lzo1x-1"; }
    std::size_t bound(std::size_t n) const override { return n + n / 16 + 64 + 3; }
    std::size_t compress(const std::uint8_t *s, std::size_t n, std::uint8_t *d, std::size_t) override {
        lzo_uint size = 0;
        return lzo1x_1_compress(s, n, d, &size, work.data()) == LZO_E_OK ? size : 0;
    }
    std::size_t decompress(const std::uint8_t *s, std::size_t n, std::uint8_t *d, std::size_t o) override {
        lzo_uint size = o;
        return lzo1x_decompress_safe(s, n, d, &size, nullptr) == LZO_E_OK ? size : 0;
    }
};
#endif

#ifdef VRK_BENCH_HAVE_ZSTD
struct ZstdCodec final : Codec {
    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    ZSTD_DCtx *dctx = ZSTD_createDCtx();
    ~ZstdCodec() override {
        ZSTD_freeCCtx(cctx);
        ZSTD_freeDCtx(dctx);
    }
    const char *name() const override { return "zstd-1"; }
    std::size_t bound(std::size_t n) const override { return ZSTD_compressBound(n); }
    std::size_t compress(const std::uint8_t *s, std::size_t n, std::uint8_t *d, std::size_t cap) override {
        const std::size_t r = ZSTD_compressCCtx(cctx, d, cap, s, n, 1);
        return ZSTD_isError(r) ? 0 : r;
    }
    std::size_t decompress(const std::uint8_t *s, std::size_t n, std::uint8_t *d, std::size_t o) override {
        const std::size_t r = ZSTD_decompressDCtx(dctx, d, o, s, n);
        return ZSTD_isError(r) ? 0 : r;
    }
};
#endif

#ifdef VRK_BENCH_HAVE_DEFLATE
struct DeflateCodec final : Codec {
    libdeflate_compressor *c = libdeflate_alloc_compressor(1);
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    ~DeflateCodec() override {
        libdeflate_free_compressor(c);
        libdeflate_free_decompressor(d);
    }
    const char *name() const override { return "libdeflate-1"; }
    std::size_t bound(std::size_t n) const override { return libdeflate_deflate_compress_bound(c, n); }
    std::size_t compress(const std::uint8_t *s, std::size_t n, std::uint8_t *dst, std::size_t cap) override {
        return libdeflate_deflate_compress(c, s, n, dst, cap);
    }
    std::size_t decompress(const std::uint8_t *s, std::size_t n, std::uint8_t *dst, std::size_t o) override {
        std::size_t size = 0;
        return libdeflate_deflate_decompress(d, s, n, dst, o, &size) == LIBDEFLATE_SUCCESS ? size : 0;
    }
};
#endif

std::vector<std::unique_ptr<Codec>> make_codecs(const std::vector<std::string> &only) {
    std::vector<std::unique_ptr<Codec>> all;
    all.push_back(std::make_unique<VrkCodec>());
    all.push_back(std::make_unique<MemcpyCodec>());
    std::vector<std::string> missing;
#ifdef VRK_BENCH_HAVE_LZ4
    all.push_back(std::make_unique<Lz4Codec>());
#else
    missing.push_back("lz4 (liblz4-dev)");
#endif
#ifdef VRK_BENCH_HAVE_SNAPPY
    all.push_back(std::make_unique<SnappyCodec>());
#else
    missing.push_back("snappy (libsnappy-dev)");
#endif
#ifdef VRK_BENCH_HAVE_LZO
    all.push_back(std::make_unique<LzoCodec>());
#else
    missing.push_back("lzo1x-1 (liblzo2-dev)");
#endif
#ifdef VRK_BENCH_HAVE_ZSTD
    all.push_back(std::make_unique<ZstdCodec>());
#else
    missing.push_back("zstd-1 (libzstd-dev)");
#endif
#ifdef VRK_BENCH_HAVE_DEFLATE
    all.push_back(std::make_unique<DeflateCodec>());
#else
    missing.push_back("libdeflate-1 (libdeflate-dev)");
#endif
    for (const std::string &m : missing) std::printf("skipped: %s was not found when the benchmark was built\n", m.c_str());
    if (only.empty()) return all;
    std::vector<std::unique_ptr<Codec>> chosen;
    for (auto &c : all)
        if (std::find(only.begin(), only.end(), c->name()) != only.end()) chosen.push_back(std::move(c));
    return chosen;
}

// ---------------------------------------------------------------- inputs

struct Set {
    std::string name;
    std::vector<bench::File> files;
};


// ---------------------------------------------------------------- timing

struct Mode {
    const char *name;
    std::size_t block;  // 0: each file is one block
};

constexpr Mode MODES[] = {{"file", 0}, {"64KiB", 64 * 1024}, {"16KiB", 16 * 1024}, {"4KiB", 4 * 1024}};

// Block starts, then the end: `in` cut every `block` bytes (0: not cut).
std::vector<std::size_t> cut(std::size_t size, std::size_t block) {
    std::vector<std::size_t> offsets;
    const std::size_t step = block ? block : size;
    for (std::size_t o = 0; o < size; o += step) offsets.push_back(o);
    offsets.push_back(size);
    return offsets;
}

// An input cut into blocks, with room for one codec's streams.
struct Work {
    const Bytes *input;
    std::vector<std::size_t> offsets;  // block starts, then the end
    std::vector<std::size_t> stream_at, stream_len;
    Bytes streams, restored;

    Work(const Bytes &in, std::vector<std::size_t> starts) : input(&in), offsets(std::move(starts)) {
        restored.resize(in.size());
    }
    Work(const Bytes &in, std::size_t block) : Work(in, cut(in.size(), block)) {}
    std::size_t blocks() const { return offsets.size() - 1; }
    std::size_t block_len(std::size_t b) const { return offsets[b + 1] - offsets[b]; }

    void prepare(const Codec &c) {
        stream_at.assign(blocks(), 0);
        stream_len.assign(blocks(), 0);
        std::size_t total = 0;
        for (std::size_t b = 0; b < blocks(); b++) {
            stream_at[b] = total;
            total += c.bound(block_len(b));
        }
        streams.assign(total, 0);
    }
    bool compress_all(Codec &c) { return compress_blocks(c, 0, blocks()); }
    bool decompress_all(Codec &c) { return decompress_blocks(c, 0, blocks()); }
    bool compress_blocks(Codec &c, std::size_t first, std::size_t end) {
        bool ok = true;
        for (std::size_t b = first; b < end; b++) {
            const std::size_t cap = (b + 1 < blocks() ? stream_at[b + 1] : streams.size()) - stream_at[b];
            stream_len[b] = c.compress(input->data() + offsets[b], block_len(b), streams.data() + stream_at[b], cap);
            ok &= stream_len[b] != 0;
        }
        return ok;
    }
    bool decompress_blocks(Codec &c, std::size_t first, std::size_t end) {
        bool ok = true;
        for (std::size_t b = first; b < end; b++)
            ok &= c.decompress(streams.data() + stream_at[b], stream_len[b], restored.data() + offsets[b],
                               block_len(b)) == block_len(b);
        return ok;
    }
    std::size_t stream_total() const {
        std::size_t t = 0;
        for (const std::size_t l : stream_len) t += l;
        return t;
    }
};

template <class Fn>
double seconds_of(Fn &&fn, int iterations) {
    const auto t0 = clock_type::now();
    for (int i = 0; i < iterations; i++) fn();
    return std::chrono::duration<double>(clock_type::now() - t0).count() / iterations;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Options {
    bool smoke = false, threads = true, stack = false, check_stack = false;
    int rounds = 9;
    double min_seconds = 0.004;
    std::string out = VRK_BENCH_DEFAULT_OUT;
    bool out_given = false;
    bool distinct = true, repeated = true;
    std::vector<std::string> only, modes, paths;
};

// Per codec, per file: compressed size and median seconds per pass.
struct Measure {
    std::size_t input = 0, stream = 0;
    double compress_s = 0, decompress_s = 0;
    Measure &operator+=(const Measure &m) {
        input += m.input;
        stream += m.stream;
        compress_s += m.compress_s;
        decompress_s += m.decompress_s;
        return *this;
    }
    double ratio() const { return stream ? double(input) / double(stream) : 0; }
    double compress_mbps() const { return compress_s > 0 ? input / compress_s / 1e6 : 0; }
    double decompress_mbps() const { return decompress_s > 0 ? input / decompress_s / 1e6 : 0; }
};

bool failed = false;

// The verified round trip of every block, which is also a codec's warm-up.
void verify(Work &w, Codec &codec, const std::string &what, const char *mode) {
    std::fill(w.restored.begin(), w.restored.end(), std::uint8_t{0});
    if (!w.compress_all(codec) || !w.decompress_all(codec) || w.restored != *w.input) {
        std::fprintf(stderr, "\nround trip FAILED: %s on %s (%s blocks)\n", codec.name(), what.c_str(), mode);
        failed = true;
    }
}

std::vector<Measure> measure_file(std::vector<std::unique_ptr<Codec>> &codecs, const bench::File &file,
                                  const Mode &mode, const Options &opt) {
    std::vector<Work> work;
    std::vector<int> iterations;
    std::vector<Measure> out(codecs.size());
    for (std::size_t c = 0; c < codecs.size(); c++) {
        work.emplace_back(file.data, mode.block);
        Work &w = work.back();
        w.prepare(*codecs[c]);
        const double once = seconds_of([&] { w.compress_all(*codecs[c]); }, 1);
        verify(w, *codecs[c], file.name, mode.name);
        iterations.push_back(opt.smoke ? 1 : std::max(1, static_cast<int>(opt.min_seconds / std::max(once, 1e-7))));
        out[c].input = file.data.size();
        out[c].stream = w.stream_total();
    }
    std::vector<std::vector<double>> comp(codecs.size()), decomp(codecs.size());
    for (int r = 0; r < opt.rounds; r++) {
        for (std::size_t c = 0; c < codecs.size(); c++) {
            comp[c].push_back(seconds_of([&] { work[c].compress_all(*codecs[c]); }, iterations[c]));
            decomp[c].push_back(seconds_of([&] { work[c].decompress_all(*codecs[c]); }, iterations[c]));
        }
    }
    for (std::size_t c = 0; c < codecs.size(); c++) {
        out[c].compress_s = median(comp[c]);
        out[c].decompress_s = median(decomp[c]);
    }
    return out;
}

// A set's files joined into one input, with where each file starts. Every
// codec keeps its streams and output for all of it, so a large set is
// joined only up to JOINED_LIMIT bytes (its first files, or the start of a
// larger first file): far more than any cache or branch predictor holds.
constexpr std::size_t JOINED_LIMIT = 64 << 20;

struct Joined {
    Bytes data;
    std::vector<std::size_t> file_starts;  // then the end
    std::size_t files_left_out = 0;
};

Joined join(const std::vector<bench::File> &files) {
    Joined j;
    for (const bench::File &f : files) {
        if (j.data.size() + f.data.size() > JOINED_LIMIT && !j.data.empty()) {
            j.files_left_out++;
            continue;
        }
        j.file_starts.push_back(j.data.size());
        j.data.insert(j.data.end(), f.data.begin(),
                      f.data.begin() + static_cast<std::ptrdiff_t>(std::min(f.data.size(), JOINED_LIMIT)));
    }
    j.file_starts.push_back(j.data.size());
    return j;
}

// Distinct data in every timed pass (see the top of this file). The joined
// input is cut into blocks (whole files: one block a file) and the blocks
// into passes of about 256 KiB (whole files: one file a pass; fewer bytes
// when the input is small, so that a round has some eight passes or more).
// Per round, the codecs take turns on each pass, compressing all of them;
// then on each pass again, decompressing the streams written a round
// earlier, into the pass's own place in the output. A round's time is the
// sum of its passes, and each codec's time the median of its rounds.
std::vector<Measure> measure_distinct(std::vector<std::unique_ptr<Codec>> &codecs, const Joined &joined,
                                      const std::string &set, const Mode &mode, const Options &opt,
                                      std::size_t &pass_count) {
    const std::size_t total = joined.data.size();
    const std::vector<std::size_t> offsets = mode.block ? cut(total, mode.block) : joined.file_starts;
    const std::size_t pass_bytes = std::min<std::size_t>(256 * 1024, std::max<std::size_t>(total / 8, 1));
    std::vector<std::size_t> pass_starts = {0};  // block indexes, then the end
    const std::size_t blocks = offsets.size() - 1;
    for (std::size_t b = 1; b < blocks; b++)
        if (!mode.block || offsets[b] - offsets[pass_starts.back()] >= pass_bytes) pass_starts.push_back(b);
    pass_starts.push_back(blocks);
    pass_count = pass_starts.size() - 1;

    std::vector<Work> work;
    std::vector<Measure> out(codecs.size());
    for (std::size_t c = 0; c < codecs.size(); c++) {
        work.emplace_back(joined.data, offsets);
        work.back().prepare(*codecs[c]);
        verify(work.back(), *codecs[c], set + " joined", mode.name);
        out[c].input = total;
        out[c].stream = work.back().stream_total();
    }
    std::vector<std::vector<double>> comp(codecs.size()), decomp(codecs.size());
    for (int r = 0; r < opt.rounds; r++) {
        std::vector<double> comp_s(codecs.size(), 0), decomp_s(codecs.size(), 0);
        for (std::size_t p = 0; p < pass_count; p++)
            for (std::size_t c = 0; c < codecs.size(); c++)
                comp_s[c] += seconds_of(
                    [&] { work[c].compress_blocks(*codecs[c], pass_starts[p], pass_starts[p + 1]); }, 1);
        for (std::size_t p = 0; p < pass_count; p++)
            for (std::size_t c = 0; c < codecs.size(); c++)
                decomp_s[c] += seconds_of(
                    [&] { work[c].decompress_blocks(*codecs[c], pass_starts[p], pass_starts[p + 1]); }, 1);
        for (std::size_t c = 0; c < codecs.size(); c++) {
            comp[c].push_back(comp_s[c]);
            decomp[c].push_back(decomp_s[c]);
        }
    }
    for (std::size_t c = 0; c < codecs.size(); c++) {
        out[c].compress_s = median(comp[c]);
        out[c].decompress_s = median(decomp[c]);
    }
    return out;
}

// ---------------------------------------------------------------- report

struct Result {
    std::string set, mode;
    bool distinct;               // distinct data in every pass, or each file repeated
    std::vector<Measure> total;  // per codec, over the set's files
    std::size_t passes = 0;      // distinct: timed passes in a round
};

int index_of(const std::vector<std::unique_ptr<Codec>> &codecs, const char *name) {
    for (std::size_t c = 0; c < codecs.size(); c++)
        if (std::strcmp(codecs[c]->name(), name) == 0) return static_cast<int>(c);
    return -1;
}

std::string times(double v, double base) {
    char s[32];
    if (base <= 0) return "-";
    std::snprintf(s, sizeof s, "%.2fx", v / base);
    return s;
}

// "whole files" or "64KiB blocks", for tables and the chart.
std::string mode_title(const std::string &mode) {
    return mode == "file" ? std::string("whole files") : mode + " blocks";
}

void print_table(const Result &r, const std::vector<std::unique_ptr<Codec>> &codecs) {
    const int lz4 = index_of(codecs, "lz4"), snappy = index_of(codecs, "snappy");
    const std::size_t input = r.total.empty() ? 0 : r.total[0].input;
    if (r.distinct)
        std::printf("\n%s, %s, distinct data (%.2f MB joined, %zu passes a round)\n", r.set.c_str(),
                    mode_title(r.mode).c_str(), input / 1e6, r.passes);
    else
        std::printf("\n%s, %s, repeated (each file timed alone, %.2f MB)\n", r.set.c_str(),
                    mode_title(r.mode).c_str(), input / 1e6);
    std::printf("%-13s %7s %10s %10s %9s %9s %9s %9s\n", "codec", "ratio", "comp MB/s", "dec MB/s", "comp/lz4",
                "dec/lz4", "comp/snpy", "dec/snpy");
    for (std::size_t c = 0; c < codecs.size(); c++) {
        const Measure &m = r.total[c];
        const double lc = lz4 >= 0 ? r.total[lz4].compress_mbps() : 0, ld = lz4 >= 0 ? r.total[lz4].decompress_mbps() : 0;
        const double sc = snappy >= 0 ? r.total[snappy].compress_mbps() : 0,
                     sd = snappy >= 0 ? r.total[snappy].decompress_mbps() : 0;
        std::printf("%-13s %7.3f %10.0f %10.0f %9s %9s %9s %9s\n", codecs[c]->name(), m.ratio(), m.compress_mbps(),
                    m.decompress_mbps(), times(m.compress_mbps(), lc).c_str(), times(m.decompress_mbps(), ld).c_str(),
                    times(m.compress_mbps(), sc).c_str(), times(m.decompress_mbps(), sd).c_str());
    }
}

// `data` is "distinct" (the headline, file "ALL") or "repeated".
// vrk-tebu against LZ4 and Snappy on distinct data, every set and block
// size in one table: the figures to quote.
void print_headline(const std::vector<Result> &results, const std::vector<std::unique_ptr<Codec>> &codecs) {
    const int vrk = index_of(codecs, "vrk-tebu"), lz4 = index_of(codecs, "lz4"), snappy = index_of(codecs, "snappy");
    if (vrk < 0) return;
    std::printf("\n== headline: vrk-tebu on distinct data in every timed pass\n");
    std::printf("%-30s %7s %10s %10s %9s %9s %9s %9s\n", "set, blocks", "ratio", "comp MB/s", "dec MB/s",
                "comp/lz4", "dec/lz4", "comp/snpy", "dec/snpy");
    for (const Result &r : results) {
        if (!r.distinct) continue;
        const Measure &m = r.total[vrk];
        auto rel = [&](int base, bool comp) {
            if (base < 0) return std::string("-");
            const Measure &b = r.total[base];
            return times(comp ? m.compress_mbps() : m.decompress_mbps(), comp ? b.compress_mbps() : b.decompress_mbps());
        };
        const std::string name = r.set + ", " + mode_title(r.mode);
        std::printf("%-30s %7.3f %10.0f %10.0f %9s %9s %9s %9s\n", name.c_str(), m.ratio(), m.compress_mbps(),
                    m.decompress_mbps(), rel(lz4, true).c_str(), rel(lz4, false).c_str(), rel(snappy, true).c_str(),
                    rel(snappy, false).c_str());
    }
}

void csv_row(std::FILE *f, const char *data, const std::string &set, const std::string &mode,
             const std::string &file, const char *codec, const Measure &m, const Measure *lz4,
             const Measure *snappy) {
    auto rel = [](double v, const Measure *base, bool comp) {
        if (!base) return 0.0;
        const double b = comp ? base->compress_mbps() : base->decompress_mbps();
        return b > 0 ? v / b : 0.0;
    };
    std::fprintf(f, "%s,%s,%s,%s,%zu,%zu,%.4f,%.1f,%.1f,%.3f,%.3f,%.3f,%.3f,%s\n", set.c_str(), mode.c_str(),
                 file.c_str(), codec, m.input, m.stream, m.ratio(), m.compress_mbps(), m.decompress_mbps(),
                 rel(m.compress_mbps(), lz4, true), rel(m.decompress_mbps(), lz4, false),
                 rel(m.compress_mbps(), snappy, true), rel(m.decompress_mbps(), snappy, false), data);
}

// The chart: per block size one row of three panels, compression speed and
// decompression speed relative to LZ4 (or to this library when LZ4 is left
// out) and ratio, as horizontal bars with the codecs' names on the axis, so
// that no label can fall on another. memcpy stays in the tables: its speed
// would squeeze every codec into a corner of the axis. The bench writes the
// data and a gnuplot script beside the CSV and runs gnuplot twice (SVG, PNG).
bool write_chart(const std::string &dir, const std::vector<Result> &results, std::size_t first, std::size_t count,
                 const std::vector<std::unique_ptr<Codec>> &codecs, const std::string &machine) {
    int base = index_of(codecs, "lz4");
    if (base < 0) base = index_of(codecs, "vrk-tebu");
    if (base < 0) base = 0;
    std::vector<std::size_t> shown;
    for (std::size_t c = 0; c < codecs.size(); c++)
        if (std::strcmp(codecs[c]->name(), "memcpy") != 0) shown.push_back(c);
    if (shown.empty()) {
        std::printf("chart: skipped, no codec to draw\n");
        return true;
    }

    const std::string data = dir + "/vrk-bench-chart.tsv", script = dir + "/vrk-bench-chart.gp";
    std::ofstream d(data);
    double max_rel[2] = {1, 1}, max_ratio = 1;
    for (std::size_t r = first; r < first + count; r++) {
        const Result &res = results[r];
        const double bc = res.total[base].compress_mbps(), bd = res.total[base].decompress_mbps();
        d << "# " << res.set << ", " << res.mode << " blocks\n";
        for (const std::size_t c : shown) {
            const Measure &m = res.total[c];
            const double rc = bc > 0 ? m.compress_mbps() / bc : 0, rd = bd > 0 ? m.decompress_mbps() / bd : 0;
            max_rel[0] = std::max(max_rel[0], rc);
            max_rel[1] = std::max(max_rel[1], rd);
            max_ratio = std::max(max_ratio, m.ratio());
            const bool ours = std::strcmp(codecs[c]->name(), "vrk-tebu") == 0;
            d << codecs[c]->name() << '\t' << rc << '\t' << rd << '\t' << m.ratio() << '\t'
              << (ours ? "0xd62728" : "0x4c72b0") << '\n';
        }
        d << "\n\n";
    }
    d.close();

    const std::string base_name = codecs[base]->name();
    const int rows = static_cast<int>(count);
    const int width = 1260, height = 110 + rows * (60 + 34 * static_cast<int>(shown.size()));
    std::ofstream g(script);
    g << "# Drawn by vrk-bench; run as  gnuplot -e \"set terminal ...; set output '...'\" " << script << "\n"
      << "set datafile separator '\\t'\n"
      << "set style fill solid 0.9 noborder\n"
      << "unset key\n"
      << "set ytics scale 0 nomirror\n"
      << "set xtics nomirror\n"
      << "set grid xtics lc rgb '#dddddd'\n"
      << "set border 3 lc rgb '#888888'\n"
      << "set yrange [" << shown.size() << " - 0.4 : -0.6]\n"
      << "set multiplot layout " << rows << ",3 title \"" << results[first].set
      << (results[first].distinct ? ", distinct data in every pass" : ", each file repeated") << ": speed relative to "
      << base_name << " (higher is faster) and compression ratio\\n{/*0.8 " << machine
      << "; memcpy is in the tables}\" font ',13'\n";
    const char *const what[3] = {"compression speed / ", "decompression speed / ", "compression ratio"};
    for (int r = 0; r < rows; r++) {
        for (int p = 0; p < 3; p++) {
            const int column = p + 2;
            const double top = p < 2 ? max_rel[p] : max_ratio;
            // Room right of the longest bar for its value.
            g << "set xrange [0:" << top * 1.22 << "]\n"
              << "set title \"" << mode_title(results[first + r].mode) << ": " << what[p]
              << (p < 2 ? base_name : "")
              << "\" font ',11'\n"
              << "plot '" << data << "' index " << r << " using ($" << column << "/2):0:($" << column
              << "/2):(0.36):5:ytic(1) with boxxyerror lc rgb variable, \\\n"
              << "     '' index " << r << " using " << column << ":0:(sprintf(\" %.2f" << (p < 2 ? "x" : "")
              << "\", $" << column << ")) with labels left font ',10'\n";
        }
    }
    g << "unset multiplot\n";
    g.close();

    if (std::system("command -v gnuplot >/dev/null 2>&1") != 0) {
        std::printf("chart: skipped, gnuplot is not installed (Debian: gnuplot-nox); its data: %s\n", data.c_str());
        return true;
    }
    bool ok = true;
    for (const char *const kind : {"svg", "png"}) {
        const std::string terminal = std::string(kind) == "svg"
                                         ? "svg size " + std::to_string(width) + "," + std::to_string(height) +
                                               " dynamic font 'sans,11' background rgb 'white'"
                                         : "pngcairo size " + std::to_string(width) + "," + std::to_string(height) +
                                               " font 'sans,11' background rgb 'white'";
        const std::string image = dir + "/vrk-bench." + kind;
        const std::string command = "gnuplot -e \"set terminal " + terminal + "; set output '" + image + "'\" '" +
                                    script + "'";
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "chart: gnuplot failed: %s\n", command.c_str());
            ok = false;
        } else {
            std::printf("chart: %s\n", image.c_str());
        }
    }
    return ok;
}

// ---------------------------------------------------------------- threads

// Every thread compresses or decompresses the same blocks into buffers of
// its own; nothing is shared but the read-only input.
void thread_scaling(const Set &set, const Options &opt) {
    std::vector<Work> proto;
    VrkCodec codec;
    for (const bench::File &f : set.files) {
        proto.emplace_back(f.data, 64 * 1024);
        proto.back().prepare(codec);
        proto.back().compress_all(codec);
    }
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::vector<unsigned> counts = {1, 2, 4, cores};
    counts.erase(std::remove_if(counts.begin(), counts.end(), [&](unsigned n) { return n > cores; }), counts.end());
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    const double duration = opt.smoke ? 0.02 : 0.4;
    std::printf("\nvrk-tebu with N threads, each making its own calls (%s, 64KiB blocks)\n", set.name.c_str());
    std::printf("%-8s %14s %9s %14s %9s\n", "threads", "comp MB/s", "scaling", "dec MB/s", "scaling");
    double base[2] = {0, 0};
    for (const unsigned n : counts) {
        double mbps[2];
        for (int direction = 0; direction < 2; direction++) {
            std::atomic<bool> go{false}, stop{false};
            std::vector<double> bytes(n, 0);
            std::vector<std::thread> pool;
            for (unsigned t = 0; t < n; t++) {
                pool.emplace_back([&, t] {
                    std::vector<Work> mine = proto;
                    VrkCodec own;
                    while (!go.load()) std::this_thread::yield();
                    double done = 0;
                    while (!stop.load(std::memory_order_relaxed)) {
                        for (Work &w : mine) {
                            if (direction == 0 ? !w.compress_all(own) : !w.decompress_all(own)) failed = true;
                            done += double(w.input->size());
                        }
                    }
                    bytes[t] = done;
                });
            }
            const auto t0 = clock_type::now();
            go = true;
            std::this_thread::sleep_for(std::chrono::duration<double>(duration));
            stop = true;
            for (auto &th : pool) th.join();
            const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
            double total = 0;
            for (const double b : bytes) total += b;
            mbps[direction] = total / s / 1e6;
        }
        if (n == 1) {
            base[0] = mbps[0];
            base[1] = mbps[1];
        }
        std::printf("%-8u %14.0f %8.2fx %14.0f %8.2fx\n", n, mbps[0], mbps[0] / base[0], mbps[1], mbps[1] / base[1]);
    }
}

// ---------------------------------------------------------------- stack use

// A function's name as a reader knows it. GCC writes names demangled;
// clang writes symbols, which are demangled here, and either may add a
// clone suffix (.part.0, .constprop.0) that names an outlined piece.
std::string readable_name(std::string fn) {
    std::string clone;
    if (fn.rfind("_Z", 0) == 0) {
        if (const std::size_t dot = fn.find('.'); dot != std::string::npos) {
            clone = " (" + fn.substr(dot + 1) + ")";
            fn.resize(dot);
        }
        int status = 0;
        char *const plain = abi::__cxa_demangle(fn.c_str(), nullptr, nullptr, &status);
        if (status == 0 && plain) fn = plain;
        std::free(plain);
    }
    // GCC names an outlined part of a function by its clone number.
    if (!fn.empty() && fn[0] >= '0' && fn[0] <= '9' && fn.find('(') != std::string::npos)
        fn = "(outlined part of a function)" + fn.substr(fn.find('('));
    for (const std::string noise : {"{anonymous}::", "(anonymous namespace)::"})
        for (std::size_t at; (at = fn.find(noise)) != std::string::npos;) fn.erase(at, noise.size());
    return fn + clone;
}

// Frames of the encoder's and the decoder's functions from the compiler's
// .su files. The sum over a unit, of the largest frame of each function
// (the instances of a template are alternatives: no instance calls another,
// and the variants of either half are such instances), bounds the deepest
// chain of its calls (it counts other alternatives as if one called the
// other). `list` prints every frame, `check` fails on a sum
// over its limit; the sums are printed whenever either is asked.
bool report_stack(bool list, bool check) {
    if (!list && !check) return true;
#ifdef VRK_BENCH_STACK_FILES
    std::printf("\nstack use (-fstack-usage of the shipped objects)\n");
    std::stringstream files(VRK_BENCH_STACK_FILES);
    std::string path;
    bool ok = true;
    while (std::getline(files, path, ':')) {
        const bool encoder = path.find("/compress.cpp.su") != std::string::npos;
        const std::size_t limit = encoder ? 33 * 1024 : 2048;
        std::ifstream in(path);
        if (!in) {
            std::printf("  %s: not found\n", path.c_str());
            ok = false;
            continue;
        }
        std::string line;
        std::map<std::string, std::size_t> largest;
        while (std::getline(in, line)) {
            const std::size_t tab1 = line.find('\t'), tab2 = line.find('\t', tab1 + 1);
            if (tab1 == std::string::npos || tab2 == std::string::npos) continue;
            std::string fn = line.substr(0, tab1);
            // file:line:column:function
            for (int field = 0; field < 3; field++)
                if (const std::size_t colon = fn.find(':'); colon != std::string::npos) fn = fn.substr(colon + 1);
            const std::size_t bytes = std::strtoul(line.c_str() + tab1 + 1, nullptr, 10);
            // The function without its template arguments: GCC writes
            // them after the parameters ("[with ...]"), clang in angle
            // brackets after the name.
            // An outlined part of a function is called by it: a key of
            // its own.
            const std::string name = readable_name(fn);
            std::string base = name;
            base.resize(std::min(base.find('('), base.size()));
            if (const std::size_t angle = base.find('<'); angle != std::string::npos) base.resize(angle);
            if (base.empty() || name.find("part") != std::string::npos) base = name;
            std::size_t &frame = largest[base];
            frame = std::max(frame, bytes);
            if (list)
                std::printf("  %6zu bytes (%s)  %s\n", bytes, line.substr(tab2 + 1).c_str(), name.c_str());
        }
        std::size_t sum = 0;
        for (const auto &[name, frame] : largest) sum += frame;
        const bool within = sum <= limit;
        std::printf("  %s: %zu bytes in all, limit %zu: %s\n", encoder ? "encoder" : "decoder", sum, limit,
                    within ? "ok" : "EXCEEDED");
        ok &= within;
    }
    return ok || !check;
#else
    std::printf("\nstack use: not recorded by this compiler\n");
    return !check;
#endif
}

std::string machine_name() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos) return line.substr(colon + 2) + ", " +
                                                   std::to_string(std::thread::hardware_concurrency()) + " threads";
        }
    }
    return std::to_string(std::thread::hardware_concurrency()) + " threads";
}

void usage() {
    std::printf(
        "usage: vrk-bench [options] [file or folder]...\n"
        "  With no paths: the generated corpus and, when it exists, %s.\n"
        "  --rounds N     timed rounds (median taken; default 9): per codec and file, repeated;\n"
        "                 per codec over the whole joined input, distinct\n"
        "  --min-ms M     least time of one repeated pass in milliseconds (default 4)\n"
        "  --only a,b     run only the named codecs (vrk-tebu, memcpy, lz4, snappy, lzo1x-1, zstd-1, libdeflate-1)\n"
        "  --modes a,b    run only the named block modes (file, 64KiB, 16KiB, 4KiB)\n"
        "  --data WHICH   distinct (each timed pass on bytes not seen in the passes before it:\n"
        "                 the headline), repeated (each file alone, the same bytes in every pass)\n"
        "                 or both (the default)\n"
        "  --out DIR      where to write vrk-bench.csv and the chart, vrk-bench.svg and .png\n"
        "                 (default %s)\n"
        "  --no-threads   skip the thread scaling run\n"
        "  --stack        print the stack frames of the library's functions\n"
        "  --smoke        small generated inputs, one round; files written only with --out\n"
        "  --check-stack  fail when the frames exceed their limits\n",
        VRK_BENCH_SHARED_CORPUS, VRK_BENCH_DEFAULT_OUT);
}

}  // namespace

int main(int argc, char **argv) {
    Options opt;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--smoke") opt.smoke = true;
        else if (a == "--rounds") opt.rounds = std::max(1, std::atoi(value().c_str()));
        else if (a == "--min-ms") opt.min_seconds = std::atof(value().c_str()) / 1000;
        else if (a == "--out") {
            opt.out = value();
            opt.out_given = true;
        } else if (a == "--no-threads") opt.threads = false;
        else if (a == "--data") {
            const std::string v = value();
            if (v != "both" && v != "distinct" && v != "repeated") {
                usage();
                return 2;
            }
            opt.distinct = v != "repeated";
            opt.repeated = v != "distinct";
        }
        else if (a == "--stack") opt.stack = true;
        else if (a == "--check-stack") opt.check_stack = true;
        else if (a == "--only" || a == "--modes") {
            std::stringstream list(value());
            for (std::string n; std::getline(list, n, ',');) (a == "--only" ? opt.only : opt.modes).push_back(n);
        } else if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            usage();
            return 2;
        } else opt.paths.push_back(a);
    }
    if (opt.smoke) opt.rounds = 1;

    const std::string machine = machine_name();
    std::printf("vrk-bench on %s\n", machine.c_str());
    auto codecs = make_codecs(opt.only);
    if (codecs.empty()) {
        std::fprintf(stderr, "no codec left to run\n");
        return 2;
    }

    std::vector<Set> sets;
    if (!opt.paths.empty()) {
        sets.push_back({"given files", bench::read_paths(opt.paths, false)});
    } else {
        sets.push_back({"generated corpus", bench::generated_corpus(opt.smoke ? 20000 : 512 * 1024)});
        std::error_code ec;
        if (!opt.smoke && std::filesystem::is_directory(VRK_BENCH_SHARED_CORPUS, ec))
            sets.push_back({"shared corpus", bench::read_paths({VRK_BENCH_SHARED_CORPUS}, true)});
    }

    const bool write_files = !opt.smoke || opt.out_given;
    std::FILE *csv = nullptr;
    const std::string csv_path = opt.out + "/vrk-bench.csv";
    if (write_files) {
        std::error_code ec;
        std::filesystem::create_directories(opt.out, ec);
        csv = std::fopen(csv_path.c_str(), "w");
        if (!csv) {
            std::fprintf(stderr, "cannot write %s: %s\n", csv_path.c_str(), std::strerror(errno));
            return 1;
        }
    }
    if (csv)
        std::fprintf(csv, "set,mode,file,codec,input_bytes,stream_bytes,ratio,compress_mbps,decompress_mbps,"
                          "compress_vs_lz4,decompress_vs_lz4,compress_vs_snappy,decompress_vs_snappy,data\n");
    const int lz4 = index_of(codecs, "lz4"), snappy = index_of(codecs, "snappy");
    std::vector<Mode> modes;
    for (const Mode &m : MODES)
        if (opt.modes.empty() || std::find(opt.modes.begin(), opt.modes.end(), m.name) != opt.modes.end())
            modes.push_back(m);
    if (modes.empty()) {
        std::fprintf(stderr, "no block mode left to run\n");
        return 2;
    }
    std::size_t steps = 0, step = 0;
    const bool progress = isatty(2) != 0;
    for (const Set &s : sets)
        steps += (opt.distinct ? modes.size() : 0) + (opt.repeated ? s.files.size() * modes.size() : 0);
    auto show = [&](const std::string &set, const char *mode, const std::string &what) {
        if (progress)
            std::fprintf(stderr, "\r[%zu/%zu] %s, %s blocks: %-24s", ++step, steps, set.c_str(), mode, what.c_str());
    };
    auto total_rows = [&](const Result &r) {
        if (progress) std::fprintf(stderr, "\r%*s\r", 80, "");
        print_table(r, codecs);
        if (csv)
            for (std::size_t c = 0; c < codecs.size(); c++)
                csv_row(csv, r.distinct ? "distinct" : "repeated", r.set, r.mode, "ALL", codecs[c]->name(),
                        r.total[c], lz4 >= 0 ? &r.total[lz4] : nullptr, snappy >= 0 ? &r.total[snappy] : nullptr);
    };

    // The headline first: distinct data in every pass.
    std::vector<Result> results;
    if (opt.distinct) {
        std::printf("\n== distinct data in every timed pass (the headline)\n");
        for (const Set &s : sets) {
            const Joined joined = join(s.files);
            if (joined.files_left_out || (s.files.size() == 1 && s.files[0].data.size() > JOINED_LIMIT))
                std::printf("\n%s: distinct data over its first %.1f MB (files left out: %zu)\n", s.name.c_str(),
                            joined.data.size() / 1e6, joined.files_left_out);
            for (const Mode &mode : modes) {
                show(s.name, mode.name, "distinct data");
                Result r{s.name, mode.name, true, {}};
                r.total = measure_distinct(codecs, joined, s.name, mode, opt, r.passes);
                total_rows(r);
                results.push_back(std::move(r));
            }
        }
    }
    if (opt.repeated) {
        std::printf("\n== repeated: each file timed alone, the same bytes in every pass\n");
        for (const Set &s : sets) {
            for (const Mode &mode : modes) {
                Result r{s.name, mode.name, false, std::vector<Measure>(codecs.size())};
                for (const bench::File &f : s.files) {
                    show(s.name, mode.name, f.name);
                    const std::vector<Measure> m = measure_file(codecs, f, mode, opt);
                    for (std::size_t c = 0; c < codecs.size(); c++) {
                        r.total[c] += m[c];
                        if (csv)
                            csv_row(csv, "repeated", s.name, mode.name, f.name, codecs[c]->name(), m[c],
                                    lz4 >= 0 ? &m[lz4] : nullptr, snappy >= 0 ? &m[snappy] : nullptr);
                    }
                }
                total_rows(r);
                results.push_back(std::move(r));
            }
        }
    }
    if (opt.distinct) print_headline(results, codecs);
    // The chart and the thread run use the last set: the shared corpus when
    // it is there; the chart draws the headline when it ran.
    const Set &main_set = sets.back();
    bool chart_ok = true;
    if (csv) {
        std::fclose(csv);
        std::printf("\nCSV: %s\n", csv_path.c_str());
        const std::size_t first = opt.distinct ? sets.size() * modes.size() - modes.size()
                                               : results.size() - modes.size();
        chart_ok = write_chart(opt.out, results, first, modes.size(), codecs, machine);
    }
    const int vrk = index_of(codecs, "vrk-tebu");
    if (vrk >= 0 && opt.threads) thread_scaling(main_set, opt);
    const bool stack_ok = report_stack(opt.stack, opt.check_stack) && chart_ok;
    if (failed) std::printf("\nSOME ROUND TRIPS FAILED\n");
    return failed || !stack_ok ? 1 : 0;
}
