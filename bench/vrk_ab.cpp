// vrk-ab: each half's variants against its portable one (the decoder's
// with LZ4 and Snappy beside them), in one process. For every file and
// block size the codecs take turns, one timed pass each per round; what
// counts is the ratio of each one's time to its half's portable variant's
// in the same round, and its median over the rounds, so that load from
// other work on the machine cancels out as far as it can. (Two builds, such
// as a tree before a change and after it, compare through
// bench/compare_builds.py.) Every decoder's output is checked against the
// input first, and every encoder's stream against vrk_compress's.
//
//   vrk-ab [--rounds N] [--min-ms M] [--modes file,64KiB,4KiB]
//          [--data distinct|repeated] [--half encoder|decoder|both]
//          [--only avx2,lz4,...] [--files NAME,...] [paths...]
//
// --data distinct (the default): a round goes through every file in turn,
// and on each file every codec takes one pass over its blocks; so between
// two passes of a codec over a file it has worked through all the other
// files, and its branch predictors and caches cannot have learnt the file
// from the pass before. --data repeated: each file alone, each codec's
// pass repeated back to back until it lasts --min-ms, the same bytes every
// time (which flatters code whose branches a predictor learns on a small
// input). Encoder variants are named enc:portable, enc:avx512.
//
// With no paths: the generated corpus and, when it exists, the shared one.
// --files keeps the files whose names contain one of the words. --only
// keeps the named decoders (the portable one always runs, as the
// reference; portable-again is the portable one once more, for the noise
// of the measurement beside the other figures, and runs only when named):
// the new code's speed moves with what else runs in the process and with
// where the linker puts it, so per-process runs of one variant each,
// taking turns, compare more reliably than one run of all.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "compress.h"
#include "corpus.h"
#include "decompress.h"
#include "vrk-tebu.h"

#ifdef VRK_BENCH_HAVE_LZ4
#include <lz4.h>
#endif
#ifdef VRK_BENCH_HAVE_SNAPPY
#include <snappy-c.h>
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;
using clock_type = std::chrono::steady_clock;

// One decoder over all blocks of a file: the blocks' streams, and a call
// that decodes block b into out.
// An encoder's "streams" are its input blocks, and its pass writes each
// block's stream into `scratch`.
struct Decoder {
    std::string name;
    std::vector<Bytes> streams;
    std::size_t (*decode)(const Bytes &stream, std::uint8_t *out, std::size_t len, unsigned variant);
    unsigned variant = 0;
    bool encoder = false;
};

std::size_t decode_vrk(const Bytes &s, std::uint8_t *out, std::size_t len, unsigned v) {
    return vrk::decoder::decompress_with(static_cast<vrk::decoder::variant>(v), s.data(), s.size(), out, len);
}

// Room for the stream of the largest block.
Bytes scratch;

std::size_t encode_vrk(const Bytes &s, std::uint8_t *, std::size_t len, unsigned v) {
    return vrk::encoder::compress_with(static_cast<vrk::encoder::variant>(v), s.data(), s.size(), scratch.data(),
                                       scratch.size()) != 0
               ? len
               : 0;
}

#ifdef VRK_BENCH_HAVE_LZ4
std::size_t decode_lz4(const Bytes &s, std::uint8_t *out, std::size_t len, unsigned) {
    const int r = LZ4_decompress_safe(reinterpret_cast<const char *>(s.data()), reinterpret_cast<char *>(out),
                                      static_cast<int>(s.size()), static_cast<int>(len));
    return r > 0 ? static_cast<std::size_t>(r) : 0;
}
#endif

#ifdef VRK_BENCH_HAVE_SNAPPY
std::size_t decode_snappy(const Bytes &s, std::uint8_t *out, std::size_t len, unsigned) {
    std::size_t size = len;
    return snappy_uncompress(reinterpret_cast<const char *>(s.data()), s.size(), reinterpret_cast<char *>(out),
                             &size) == SNAPPY_OK
               ? size
               : 0;
}
#endif

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double geometric_mean(const std::vector<double> &v) {
    double log_sum = 0;
    for (const double x : v) log_sum += std::log(x);
    return std::exp(log_sum / static_cast<double>(v.size()));
}

struct Options {
    int rounds = 15;
    double min_seconds = 0.004;
    bool distinct = true;
    bool encoder = true, decoder = true;
    std::vector<std::string> modes, paths, only, files;
};

bool listed(const std::vector<std::string> &list, const std::string &name, bool substring) {
    if (list.empty()) return true;
    for (const std::string &w : list)
        if (substring ? name.find(w) != std::string::npos : name == w) return true;
    return false;
}

std::vector<Decoder> make_decoders(const bench::File &file, std::size_t block, const Options &opt) {
    std::vector<Bytes> vrk_streams, lz4_streams, snappy_streams;
    const std::size_t step = block ? block : file.data.size();
    for (std::size_t at = 0; at < file.data.size(); at += step) {
        const std::size_t n = std::min(step, file.data.size() - at);
        const std::uint8_t *in = file.data.data() + at;
        Bytes s(VRK_COMPRESS_BOUND(n));
        s.resize(vrk_compress(in, static_cast<std::uint32_t>(n), s.data(), static_cast<std::uint32_t>(s.size())));
        vrk_streams.push_back(std::move(s));
#ifdef VRK_BENCH_HAVE_LZ4
        Bytes l(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(n))));
        l.resize(static_cast<std::size_t>(LZ4_compress_default(reinterpret_cast<const char *>(in),
                                                               reinterpret_cast<char *>(l.data()),
                                                               static_cast<int>(n), static_cast<int>(l.size()))));
        lz4_streams.push_back(std::move(l));
#endif
#ifdef VRK_BENCH_HAVE_SNAPPY
        Bytes sn(snappy_max_compressed_length(n));
        std::size_t size = sn.size();
        snappy_compress(reinterpret_cast<const char *>(in), n, reinterpret_cast<char *>(sn.data()), &size);
        sn.resize(size);
        snappy_streams.push_back(std::move(sn));
#endif
    }
    std::vector<Decoder> d;
    if (opt.decoder) {
        for (unsigned v = 0; v < vrk::decoder::VARIANT_COUNT; v++) {
            const auto var = static_cast<vrk::decoder::variant>(v);
            if (vrk::decoder::variant_supported(var))
                d.push_back({vrk::decoder::variant_name(var), vrk_streams, decode_vrk, v});
        }
        // The portable variant once more, under a name of its own: its
        // figures are the noise of the measurement (an A/A run).
        d.push_back({"portable-again", vrk_streams, decode_vrk, static_cast<unsigned>(vrk::decoder::variant::portable)});
#ifdef VRK_BENCH_HAVE_LZ4
        d.push_back({"lz4", lz4_streams, decode_lz4});
#endif
#ifdef VRK_BENCH_HAVE_SNAPPY
        d.push_back({"snappy", snappy_streams, decode_snappy});
#endif
    }
    if (opt.encoder) {
        std::vector<Bytes> blocks;
        for (std::size_t at = 0; at < file.data.size(); at += step)
            blocks.emplace_back(file.data.begin() + static_cast<std::ptrdiff_t>(at),
                                file.data.begin() + static_cast<std::ptrdiff_t>(std::min(at + step, file.data.size())));
        if (scratch.size() < VRK_COMPRESS_BOUND(step)) scratch.resize(VRK_COMPRESS_BOUND(step));
        for (unsigned v = 0; v < vrk::encoder::VARIANT_COUNT; v++) {
            const auto var = static_cast<vrk::encoder::variant>(v);
            if (vrk::encoder::variant_supported(var))
                d.push_back({std::string("enc:") + vrk::encoder::variant_name(var), blocks, encode_vrk, v, true});
        }
    }
    std::erase_if(d, [&](const Decoder &x) {
        return x.name != "portable" && x.name != "enc:portable" &&
               (x.name == "portable-again" ? opt.only.empty() || !listed(opt.only, x.name, false)
                                           : !listed(opt.only, x.name, false));
    });
    return d;
}

// The portable variant of the codec's half, which its figures are relative
// to: the first codec of that half.
std::size_t reference_of(const std::vector<Decoder> &decoders, const std::size_t c) {
    std::size_t r = 0;
    while (decoders[r].encoder != decoders[c].encoder) r++;
    return r;
}

// One pass of a codec over a file's blocks; false on a failed call.
bool run_pass(const Decoder &d, const bench::File &file, const std::size_t step, Bytes &out) {
    bool good = true;
    std::size_t at = 0;
    for (const Bytes &s : d.streams) {
        const std::size_t n = std::min(step, file.data.size() - at);
        good &= d.decode(s, out.data() + at, n, d.variant) == n;
        at += n;
    }
    return good;
}

// Every codec's output on a file: decoders restore it, encoders succeed.
bool verify(const std::vector<Decoder> &decoders, const bench::File &file, const std::size_t step, Bytes &out) {
    bool ok = true;
    for (const Decoder &d : decoders) {
        std::fill(out.begin(), out.end(), std::uint8_t{0});
        if (!run_pass(d, file, step, out) || (!d.encoder && out != file.data)) {
            std::fprintf(stderr, "%s FAILED: %s on %s\n", d.encoder ? "encoding" : "decoding", d.name.c_str(),
                         file.name.c_str());
            ok = false;
        }
    }
    return ok;
}

// Distinct data: per file, the median over the rounds of each codec's time
// relative to its half's portable variant's, where a round takes one pass
// of every codec over every file in turn (see the top of the file).
std::vector<std::vector<double>> measure_distinct(const std::vector<bench::File> &files, std::size_t block,
                                                  const Options &opt, bool &ok) {
    // Every codec writes a file's output into a buffer of its own: with one
    // buffer shared, the first codec to run on a file each round found it
    // out of the cache and the others found it in, which favoured a codec
    // never first in the order (with three codecs, the portable one against
    // itself measured 0.98x to 1.18x).
    std::vector<std::vector<Decoder>> per_file;
    std::vector<std::vector<Bytes>> outs;
    for (const bench::File &f : files) {
        per_file.push_back(make_decoders(f, block, opt));
        outs.emplace_back(per_file.back().size(), Bytes(f.data.size()));
        ok &= verify(per_file.back(), f, block ? block : f.data.size(), outs.back()[0]);
    }
    const std::size_t codecs = per_file[0].size();
    std::vector<std::vector<std::vector<double>>> ratios(files.size(), std::vector<std::vector<double>>(codecs));
    std::vector<double> seconds(codecs);
    for (int r = 0; r < opt.rounds; r++) {
        for (std::size_t f = 0; f < files.size(); f++) {
            const std::vector<Decoder> &decoders = per_file[f];
            for (std::size_t i = 0; i < codecs; i++) {
                const std::size_t c = (r + f) % 2 ? codecs - 1 - i : i;
                const auto t0 = clock_type::now();
                run_pass(decoders[c], files[f], block ? block : files[f].data.size(), outs[f][c]);
                seconds[c] = std::chrono::duration<double>(clock_type::now() - t0).count();
            }
            for (std::size_t c = 0; c < codecs; c++)
                ratios[f][c].push_back(seconds[reference_of(decoders, c)] / seconds[c]);
        }
    }
    std::vector<std::vector<double>> speedups(files.size());
    for (std::size_t f = 0; f < files.size(); f++)
        for (auto &v : ratios[f]) speedups[f].push_back(median(v));
    return speedups;
}

// Repeated data: median over the rounds of each codec's time relative to
// its half's portable variant's, each pass repeated back to back.
std::vector<double> measure(const bench::File &file, std::size_t block, const Options &opt, bool &ok) {
    std::vector<Decoder> decoders = make_decoders(file, block, opt);
    Bytes out(file.data.size());
    const std::size_t step = block ? block : file.data.size();
    const auto pass = [&](const Decoder &d) { return run_pass(d, file, step, out); };
    ok &= verify(decoders, file, step, out);
    std::vector<int> iterations;
    for (const Decoder &d : decoders) {
        const auto t0 = clock_type::now();
        pass(d);
        const double once = std::chrono::duration<double>(clock_type::now() - t0).count();
        iterations.push_back(std::max(1, static_cast<int>(opt.min_seconds / std::max(once, 1e-7))));
    }
    // The same number of passes for all, so each round's times compare.
    const int passes = *std::max_element(iterations.begin(), iterations.end()) / 2 + 1;
    std::vector<std::vector<double>> ratios(decoders.size());
    std::vector<double> seconds(decoders.size());
    for (int r = 0; r < opt.rounds; r++) {
        // Alternate the order from round to round.
        for (std::size_t i = 0; i < decoders.size(); i++) {
            const std::size_t c = r % 2 ? decoders.size() - 1 - i : i;
            const auto t0 = clock_type::now();
            for (int p = 0; p < passes; p++) pass(decoders[c]);
            seconds[c] = std::chrono::duration<double>(clock_type::now() - t0).count();
        }
        for (std::size_t c = 0; c < decoders.size(); c++)
            ratios[c].push_back(seconds[reference_of(decoders, c)] / seconds[c]);
    }
    std::vector<double> speedups;
    for (auto &r : ratios) speedups.push_back(median(r));
    return speedups;
}

}  // namespace

int main(int argc, char **argv) {
    Options opt;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) opt.rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--min-ms" && i + 1 < argc) opt.min_seconds = std::atof(argv[++i]) / 1000;
        else if (a == "--modes" && i + 1 < argc) {
            std::stringstream list(argv[++i]);
            for (std::string m; std::getline(list, m, ',');) opt.modes.push_back(m);
        } else if (a == "--data" && i + 1 < argc && (std::strcmp(argv[i + 1], "distinct") == 0 ||
                                                      std::strcmp(argv[i + 1], "repeated") == 0)) {
            opt.distinct = std::strcmp(argv[++i], "distinct") == 0;
        } else if (a == "--half" && i + 1 < argc) {
            const std::string h = argv[++i];
            opt.encoder = h != "decoder";
            opt.decoder = h != "encoder";
        } else if ((a == "--only" || a == "--files") && i + 1 < argc) {
            std::stringstream list(argv[++i]);
            for (std::string m; std::getline(list, m, ',');) (a == "--only" ? opt.only : opt.files).push_back(m);
        } else if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr, "usage: vrk-ab [--rounds N] [--min-ms M] [--modes file,64KiB,4KiB] [--data distinct|repeated]\n"
                                 "              [--half encoder|decoder|both] [--only NAMES] [--files WORDS] [paths...]\n");
            return 2;
        } else opt.paths.push_back(a);
    }
    std::vector<bench::File> files;
    if (opt.paths.empty()) {
        files = bench::generated_corpus(512 * 1024);
        std::error_code ec;
        if (std::filesystem::is_directory(VRK_BENCH_SHARED_CORPUS, ec))
            for (bench::File &f : bench::read_paths({VRK_BENCH_SHARED_CORPUS}, true)) files.push_back(std::move(f));
    } else {
        files = bench::read_paths(opt.paths, true);
    }
    std::erase_if(files, [&](const bench::File &f) { return !listed(opt.files, f.name, true); });
    if (files.empty()) {
        std::fprintf(stderr, "vrk-ab: no file left to measure\n");
        return 2;
    }
    const struct {
        const char *name;
        std::size_t block;
    } modes[] = {{"file", 0}, {"64KiB", 64 * 1024}, {"4KiB", 4 * 1024}};

    bool ok = true;
    std::printf("speed relative to the half's portable variant (median of per-round ratios, %d rounds, %s);\n"
                "vrk_decompress runs %s here, vrk_compress %s\n",
                opt.rounds, opt.distinct ? "distinct data: every file in turn each round" : "each file repeated",
                vrk::decoder::variant_name(vrk::decoder::selected_variant()),
                vrk::encoder::variant_name(vrk::encoder::selected_variant()));
    for (const auto &mode : modes) {
        if (!opt.modes.empty() && std::find(opt.modes.begin(), opt.modes.end(), mode.name) == opt.modes.end())
            continue;
        const std::vector<Decoder> names = make_decoders(files[0], 0, opt);
        std::printf("\n%s blocks\n%-22s", mode.name, "file");
        for (const Decoder &d : names) std::printf(" %11s", d.name.c_str());
        std::printf("\n");
        std::vector<std::vector<double>> all(names.size());
        std::vector<std::vector<double>> distinct;
        if (opt.distinct) distinct = measure_distinct(files, mode.block, opt, ok);
        for (std::size_t i = 0; i < files.size(); i++) {
            const bench::File &f = files[i];
            const std::vector<double> s = opt.distinct ? distinct[i] : measure(f, mode.block, opt, ok);
            std::printf("%-22s", f.name.c_str());
            for (std::size_t c = 0; c < s.size(); c++) {
                std::printf(" %10.2fx", s[c]);
                all[c].push_back(s[c]);
            }
            std::printf("\n");
            std::fflush(stdout);
        }
        std::printf("%-22s", "median of files");
        for (auto &v : all) std::printf(" %10.2fx", median(v));
        std::printf("\n%-22s", "geometric mean");
        for (auto &v : all) std::printf(" %10.2fx", geometric_mean(v));
        std::printf("\n");
    }
    return ok ? 0 : 1;
}
