#include "support.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include <utility>

#if !defined(_WIN32)
#include "compress.h"
#include "decompress.h"
#include "dispatch.h"
#endif
#include "vrk-tebu.h"

namespace support {
namespace {

// An errno value no call of the library sets, to tell "untouched" apart.
constexpr int ERRNO_SENTINEL = 0x5EED;

struct Rng {
    std::uint64_t state;
    std::uint32_t next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(state >> 33);
    }
};

Bytes text_like(std::size_t count, std::uint32_t seed) {
    static const char *const words[] = {"the ", "codec ", "window ", "of ",
                                        "literal ", "run ", "match ", "a ",
                                        "back-reference ", "\n", "stream ", "byte "};
    Rng rng{seed};
    Bytes out;
    while (out.size() < count) {
        const char *w = words[rng.next() % std::size(words)];
        while (*w && out.size() < count) out.push_back(static_cast<std::uint8_t>(*w++));
    }
    return out;
}

// A random block of `period` bytes, then that block again and again, so
// every match has distance exactly `period`.
Bytes periodic(std::size_t period, std::size_t count, std::uint32_t seed) {
    const Bytes block = random_bytes(period, seed);
    Bytes out(count);
    for (std::size_t i = 0; i < count; i++) out[i] = block[i % period];
    return out;
}

}  // namespace

Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

Bytes repeat(std::uint8_t value, std::size_t count) { return Bytes(count, value); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::uint32_t bound(std::size_t n) {
    const std::uint64_t b = VRK_COMPRESS_BOUND(n);
    if (b > 0xFFFFFFFFu) std::abort();
    return static_cast<std::uint32_t>(b);
}

Bytes literal_runs(const Bytes &data) {
    Bytes out;
    for (std::size_t at = 0; at < data.size(); at += 32) {
        const std::size_t n = std::min<std::size_t>(32, data.size() - at);
        out.push_back(static_cast<std::uint8_t>(n - 1));
        out.insert(out.end(), data.begin() + static_cast<long>(at),
                   data.begin() + static_cast<long>(at + n));
    }
    return out;
}

Bytes reference(std::uint32_t length, std::uint32_t distance) {
    const std::uint32_t code = length - 2;
    const std::uint32_t stored = distance - 1;
    const auto high = static_cast<std::uint8_t>(stored >> 8);
    const auto low = static_cast<std::uint8_t>(stored & 0xFF);
    if (code <= 6) return {static_cast<std::uint8_t>((code << 5) | high), low};
    return {static_cast<std::uint8_t>(0xE0 | high), static_cast<std::uint8_t>(code - 7), low};
}

Bytes random_bytes(std::size_t count, std::uint32_t seed, unsigned alphabet) {
    Rng rng{seed * 2654435761ull + 1};
    Bytes out(count);
    for (auto &b : out) b = static_cast<std::uint8_t>(rng.next() % alphabet);
    return out;
}

const char *shape_name(const Shape shape) {
    switch (shape) {
    case Shape::small_distances: return "small distances";
    case Shape::long_references: return "long references";
    case Shape::literal_lengths: return "literal runs of every length";
    case Shape::short_references: return "short references";
    case Shape::mixed: break;
    }
    return "mixed";
}

ItemStream item_stream(const Shape shape, const std::size_t prefix, const std::size_t output,
                       const std::uint32_t seed) {
    Rng rng{seed * 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(shape)};
    const auto below = [&](std::uint32_t n) { return rng.next() % n; };
    ItemStream s;
    const Bytes head = random_bytes(prefix == 0 ? 1 : prefix, seed, 64);
    s.stream = literal_runs(head);
    s.size = head.size();
    std::size_t literal_turn = 0;
    const auto mark = [&] {
        s.item_at.push_back(s.stream.size());
        s.item_out_at.push_back(s.size);
    };
    const auto literal = [&](std::size_t n) {
        mark();
        const Bytes run = random_bytes(n, rng.next(), 64);
        s.stream.push_back(static_cast<std::uint8_t>(n - 1));
        s.stream.insert(s.stream.end(), run.begin(), run.end());
        s.size += n;
    };
    const auto ref = [&](std::uint32_t length, std::uint32_t distance) {
        mark();
        distance = std::min<std::uint32_t>({distance, static_cast<std::uint32_t>(s.size), 8192u});
        const Bytes r = reference(length, std::max<std::uint32_t>(distance, 1));
        s.stream.insert(s.stream.end(), r.begin(), r.end());
        s.size += length;
    };
    while (s.size < prefix + output) {
        Shape kind = shape;
        if (shape == Shape::mixed) kind = SHAPES[below(3)];
        switch (kind) {
        case Shape::small_distances:
            if (below(5) == 0) literal(1 + below(4));
            else ref(3 + below(below(3) == 0 ? 30 : 6), 1 + below(40));
            break;
        case Shape::long_references:
            if (below(3) == 0) literal(1 + below(8));
            else if (below(4) == 0) ref(3 + below(6), 1 + below(2000));
            else ref(9 + below(256), 1 + (below(5) == 0 ? below(40) : below(8192)));
            break;
        case Shape::short_references:
            if (below(40) == 0) literal(1 + below(32));
            else ref(3 + below(6), 1 + below(below(4) == 0 ? 40 : 8192));
            break;
        default:
            literal(1 + literal_turn++ % 32);
            if (below(2) == 0) ref(3 + below(6), 1 + below(600));
            break;
        }
    }
    return s;
}

std::vector<Sample> generated_samples() {
    std::vector<Sample> s;
    for (std::size_t n = 1; n <= 300; n++) {
        s.push_back({"random/" + std::to_string(n), random_bytes(n, static_cast<std::uint32_t>(n))});
        s.push_back({"alphabet2/" + std::to_string(n), random_bytes(n, static_cast<std::uint32_t>(n), 2)});
        s.push_back({"run/" + std::to_string(n), repeat(0x61, n)});
    }
    for (unsigned alphabet : {3u, 4u, 16u}) {
        s.push_back({"alphabet" + std::to_string(alphabet) + "/20000",
                     random_bytes(20000, alphabet, alphabet)});
    }
    s.push_back({"random/70000", random_bytes(70000, 99)});
    s.push_back({"zeros/100000", repeat(0, 100000)});
    s.push_back({"text/60000", text_like(60000, 5)});
    for (std::size_t period = 8190; period <= 8194; period++) {
        s.push_back({"period/" + std::to_string(period), periodic(period, 3 * period + 77, 
                     static_cast<std::uint32_t>(period))});
    }
    // Long enough for the encoder to move the base of its position table
    // several times: matches exactly at the window's edge must still be
    // found, and slots from before the window must never yield one.
    for (std::size_t period : {8192u, 8193u}) {
        s.push_back({"period/" + std::to_string(period) + "/long",
                     periodic(period, 200000, static_cast<std::uint32_t>(period))});
    }
    s.push_back({"text/200000", text_like(200000, 11)});
    for (std::size_t period : {1u, 2u, 3u, 7u, 17u, 31u, 32u, 33u, 263u, 264u, 265u}) {
        s.push_back({"period/" + std::to_string(period), periodic(period, 5000, 7)});
    }
    // Runs broken at every length near the unrolled part of the match rule.
    Bytes mixed;
    for (std::size_t n = 1; n < 40; n++) {
        const Bytes r = random_bytes(n, 1000 + static_cast<std::uint32_t>(n));
        mixed.insert(mixed.end(), r.begin(), r.end());
        mixed.insert(mixed.end(), r.begin(), r.end());
        mixed.push_back(static_cast<std::uint8_t>(n));
    }
    s.push_back({"mixed", mixed});
    return s;
}

std::uint32_t sweep_step() {
    static const std::uint32_t step = [] {
        const char *const env = std::getenv("VRK_TEBU_SWEEP_STEP");
        const long k = env ? std::strtol(env, nullptr, 10) : 1;
        if (k < 1 || k > 1000) {
            std::fprintf(stderr, "VRK_TEBU_SWEEP_STEP=%s: not a step from 1 to 1000\n", env);
            std::abort();
        }
        if (k > 1) std::printf("sweeps run every %ldth case (VRK_TEBU_SWEEP_STEP)\n", k);
        return static_cast<std::uint32_t>(k);
    }();
    return step;
}

std::vector<Sample> corpus_samples(std::size_t max_bytes) {
    std::vector<Sample> s;
    const char *env = std::getenv("VRK_TEBU_CORPUS");
    const std::filesystem::path dir = env ? env : VRK_TEBU_CORPUS_DIR;
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return s;
    std::vector<std::filesystem::path> files;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
        if (e.is_regular_file() && e.path().extension() != ".md") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto &f : files) {
        std::ifstream in(f, std::ios::binary);
        Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (data.size() > max_bytes) data.resize(max_bytes);
        s.push_back({"corpus/" + f.filename().string(), std::move(data)});
    }
    return s;
}

model::Outcome run_at(CodecCall fn, const Bytes &src, const void *in, std::uint32_t dst_len,
                      std::uint8_t *out, std::uint8_t marker) {
    model::Outcome o;
    std::memset(out, marker, dst_len);
    errno = ERRNO_SENTINEL;
    o.result = fn(in, static_cast<std::uint32_t>(src.size()), out, dst_len);
    o.error = errno == ERRNO_SENTINEL ? 0 : errno;
    o.dst.assign(out, out + dst_len);
    return o;
}

namespace {
template <class Fn>
model::Outcome run(Fn fn, const Bytes &src, std::uint32_t dst_len, std::uint8_t marker) {
    // Heap buffers of exactly the given sizes, so that sanitizers see any
    // overrun; a valid pointer even for empty buffers, so the call never sees
    // one it might not be allowed to form.
    static const std::uint8_t empty = 0;
    const void *in = src.empty() ? &empty : src.data();
    Bytes out(dst_len);
    std::uint8_t spare = marker;
    return run_at(fn, src, in, dst_len, out.empty() ? &spare : out.data(), marker);
}
}  // namespace

model::Outcome run_compress(const Bytes &src, std::uint32_t dst_len, std::uint8_t marker) {
    return agreed_encode(src, dst_len, [&](const Encoder &e) { return run(e.call, src, dst_len, marker); });
}

namespace {
#if defined(_WIN32)
// On Windows the tests call the DLL through a bridge that defines
// vrk_decompress itself, so the codec's objects stay out of the link; which
// variant the DLL runs, the program's first line says (one DLL per variant,
// tests/windows).
std::vector<Decoder> find_decoders() {
    std::printf("decoder variants run: vrk_decompress of the DLL\n");
    return {{"vrk_decompress", vrk_decompress}};
}

std::vector<Encoder> find_encoders() {
    std::printf("encoder variants run: vrk_compress of the DLL\n");
    return {{"vrk_compress", vrk_compress}};
}
#else
template <vrk::decoder::variant V>
std::uint32_t decompress_variant(const void *src, std::uint32_t src_len, void *dst, std::uint32_t dst_len) {
    return vrk::decoder::decompress_with(V, static_cast<const std::uint8_t *>(src), src_len,
                                         static_cast<std::uint8_t *>(dst), dst_len);
}

// The exported function, then each variant the CPU runs, with a line that
// says which ran and which the CPU cannot run; `half` names the half.
template <class Variant, std::size_t N>
std::vector<Decoder> find_variants(const char *half, const Decoder &exported,
                                   const std::pair<Variant, CodecCall> (&variants)[N],
                                   bool (*supported)(Variant), const char *(*name)(Variant), Variant selected) {
    std::vector<Decoder> found = {exported};
    std::string ran, cannot;
    for (const auto &[v, call] : variants) {
        std::string &list = supported(v) ? ran : cannot;
        list += (list.empty() ? "" : ", ") + std::string(name(v));
        if (supported(v)) found.push_back({name(v), call});
    }
    std::printf("%s variants run: %s (%s runs %s); this CPU cannot run: %s\n", half, ran.c_str(),
                exported.name.c_str(), name(selected), cannot.empty() ? "none" : cannot.c_str());
    std::fflush(stdout);
    return found;
}

std::vector<Decoder> find_decoders() {
    using vrk::decoder::variant;
    const std::pair<variant, CodecCall> variants[] = {
        {variant::portable, decompress_variant<variant::portable>},
        {variant::avx2, decompress_variant<variant::avx2>},
        {variant::avx512_vbmi, decompress_variant<variant::avx512_vbmi>},
    };
    static_assert(std::size(variants) == vrk::decoder::VARIANT_COUNT);
    std::vector<Decoder> found = find_variants("decoder", {"vrk_decompress", vrk_decompress}, variants,
                                               vrk::decoder::variant_supported, vrk::decoder::variant_name,
                                               vrk::decoder::selected_variant());
#if VRK_X86_VARIANTS
    // avx2 gives streams that are nearly all literal runs to the portable
    // decoder; its group loop must meet them too.
    if (vrk::decoder::variant_supported(variant::avx2))
        found.push_back({"avx2 with groups on every stream", vrk::decoder::decompress_avx2_groups});
#endif
    return found;
}

template <vrk::encoder::variant V>
std::uint32_t compress_variant(const void *src, std::uint32_t src_len, void *dst, std::uint32_t dst_len) {
    return vrk::encoder::compress_with(V, static_cast<const std::uint8_t *>(src), src_len,
                                       static_cast<std::uint8_t *>(dst), dst_len);
}

std::vector<Encoder> find_encoders() {
    using vrk::encoder::variant;
    const std::pair<variant, CodecCall> variants[] = {
        {variant::portable, compress_variant<variant::portable>},
        {variant::avx512, compress_variant<variant::avx512>},
    };
    static_assert(std::size(variants) == vrk::encoder::VARIANT_COUNT);
    return find_variants("encoder", {"vrk_compress", vrk_compress}, variants, vrk::encoder::variant_supported,
                         vrk::encoder::variant_name, vrk::encoder::selected_variant());
}
#endif
}  // namespace

const std::vector<Decoder> &decoders() {
    static const std::vector<Decoder> all = find_decoders();
    return all;
}

const std::vector<Encoder> &encoders() {
    static const std::vector<Encoder> all = find_encoders();
    return all;
}

void report_disagreement(const std::string &name, const std::string &exported, const Bytes &src,
                         std::uint32_t dst_len) {
    std::fprintf(stderr, "%s differs from %s on an input of %zu bytes, capacity %u\n", name.c_str(),
                 exported.c_str(), src.size(), dst_len);
}

model::Outcome run_decompress(const Bytes &src, std::uint32_t dst_len, std::uint8_t marker) {
    return agreed_decode(src, dst_len, [&](const Decoder &d) { return run(d.call, src, dst_len, marker); });
}

}  // namespace support
