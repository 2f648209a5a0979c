#include "support.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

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

namespace {
// One call with src at `in` and dst at `out`, dst pre-filled with marker;
// the outcome keeps a copy of all dst_len bytes.
template <class Fn>
model::Outcome run_at(Fn fn, const Bytes &src, const void *in, std::uint32_t dst_len,
                      std::uint8_t *out, std::uint8_t marker) {
    model::Outcome o;
    std::memset(out, marker, dst_len);
    errno = ERRNO_SENTINEL;
    o.result = fn(in, static_cast<std::uint32_t>(src.size()), out, dst_len);
    o.error = errno == ERRNO_SENTINEL ? 0 : errno;
    o.dst.assign(out, out + dst_len);
    return o;
}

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
    return run(vrk_compress, src, dst_len, marker);
}

model::Outcome run_decompress(const Bytes &src, std::uint32_t dst_len, std::uint8_t marker) {
    return run(vrk_decompress, src, dst_len, marker);
}

namespace {

// The buffers of the guarded call in progress on this thread, so that a
// fault can say which buffer was overrun and on which side.
struct GuardedCall {
    const char *name = nullptr;
    const std::uint8_t *src = nullptr;
    std::size_t src_len = 0;
    const std::uint8_t *dst = nullptr;
    std::size_t dst_len = 0;
};
thread_local GuardedCall current_call;

const char *side(const std::uint8_t *addr, const std::uint8_t *buf, std::size_t len,
                 std::size_t page) {
    if (addr >= buf + len && addr < buf + len + page) return "past the end of";
    if (addr < buf && addr >= buf - page) return "before the start of";
    return nullptr;
}

void report_fault(int sig, siginfo_t *info, void *) {
    const GuardedCall &c = current_call;
    const auto *addr = static_cast<const std::uint8_t *>(info->si_addr);
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    char msg[256];
    int n;
    if (c.name == nullptr) {
        n = std::snprintf(msg, sizeof msg, "\nfault at %p outside any guarded call\n", info->si_addr);
    } else {
        const char *where = side(addr, c.src, c.src_len, page);
        const char *what = "src";
        if (where == nullptr) {
            where = side(addr, c.dst, c.dst_len, page);
            what = "dst";
        }
        n = std::snprintf(msg, sizeof msg, "\n%s touched %p, %s %s (src_len %zu, dst_len %zu); src:",
                          c.name, info->si_addr, where ? where : "outside both buffers:",
                          where ? what : "", c.src_len, c.dst_len);
        for (std::size_t i = 0; i < c.src_len && i < 16 && n > 0 && n + 4 < int{sizeof msg}; i++)
            n += std::snprintf(msg + n, sizeof msg - static_cast<std::size_t>(n), " %02X", c.src[i]);
        if (n > 0 && n + 2 < int{sizeof msg}) n += std::snprintf(msg + n, 2, "\n");
    }
    if (n > 0) (void)!write(STDERR_FILENO, msg, static_cast<std::size_t>(n));
    // The access repeats on return and ends the process as usual.
    signal(sig, SIG_DFL);
}

// Installed once, unless a sanitizer or debugger has a handler of its own.
void install_fault_report() {
    static const bool installed = [] {
        for (const int sig : {SIGSEGV, SIGBUS}) {
            struct sigaction old {};
            if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
            struct sigaction sa {};
            sa.sa_sigaction = report_fault;
            sa.sa_flags = SA_SIGINFO;
            sigemptyset(&sa.sa_mask);
            sigaction(sig, &sa, nullptr);
        }
        return true;
    }();
    (void)installed;
}

template <class Fn>
model::Outcome run_guarded(const char *name, Fn fn, GuardedRegion &in, GuardedRegion &out,
                           Edge edge, const Bytes &src, std::uint32_t dst_len,
                           std::uint8_t marker) {
    const std::uint8_t *const at = in.load(src, edge);
    std::uint8_t *const dst = out.place(dst_len, edge);
    note_guarded_call(name, at, src.size(), dst, dst_len);
    model::Outcome o = run_at(fn, src, at, dst_len, dst, marker);
    note_guarded_call(nullptr, nullptr, 0, nullptr, 0);
    return o;
}

}  // namespace

void note_guarded_call(const char *name, const std::uint8_t *src, std::size_t src_len,
                       const std::uint8_t *dst, std::size_t dst_len) {
    current_call = {name, src, src_len, dst, dst_len};
}

GuardedRegion::GuardedRegion(std::size_t capacity) {
    install_fault_report();
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    inner_ = std::max<std::size_t>(1, (capacity + page_ - 1) / page_) * page_;
    void *const m = mmap(nullptr, inner_ + 2 * page_, PROT_NONE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) {
        std::perror("mmap");
        std::abort();
    }
    mapping_ = static_cast<std::uint8_t *>(m);
    if (mprotect(mapping_ + page_, inner_, PROT_READ | PROT_WRITE) != 0) {
        std::perror("mprotect");
        std::abort();
    }
}

GuardedRegion::~GuardedRegion() { munmap(mapping_, inner_ + 2 * page_); }

std::uint8_t *GuardedRegion::place(std::size_t len, Edge edge) {
    if (len > inner_) {
        std::fprintf(stderr, "GuardedRegion: %zu bytes do not fit %zu\n", len, inner_);
        std::abort();
    }
    if (sealed_) {
        if (mprotect(mapping_ + page_, inner_, PROT_READ | PROT_WRITE) != 0) std::abort();
        sealed_ = false;
    }
    return edge == Edge::start ? mapping_ + page_ : mapping_ + page_ + inner_ - len;
}

const std::uint8_t *GuardedRegion::load(const Bytes &data, Edge edge) {
    std::uint8_t *const at = place(data.size(), edge);
    if (!data.empty()) std::memcpy(at, data.data(), data.size());
    if (mprotect(mapping_ + page_, inner_, PROT_READ) != 0) std::abort();
    sealed_ = true;
    return at;
}

model::Outcome run_compress_guarded(GuardedRegion &in, GuardedRegion &out, Edge edge,
                                    const Bytes &src, std::uint32_t dst_len,
                                    std::uint8_t marker) {
    return run_guarded("vrk_compress", vrk_compress, in, out, edge, src, dst_len, marker);
}

model::Outcome run_decompress_guarded(GuardedRegion &in, GuardedRegion &out, Edge edge,
                                      const Bytes &src, std::uint32_t dst_len,
                                      std::uint8_t marker) {
    return run_guarded("vrk_decompress", vrk_decompress, in, out, edge, src, dst_len, marker);
}

}  // namespace support
