// The DLL as a Windows program meets it: loaded by name with LoadLibrary,
// its entries found with GetProcAddress, its errno read through the
// _errno() of ucrtbase.dll, the runtime it is linked against.
//
// This program is linked with the unit suite and runs on mingw-w64's default
// runtime, msvcrt.dll, whose errno the DLL never sets. It defines
// vrk_compress and vrk_decompress itself, as a bridge to the DLL that carries
// errno across the two runtimes (into the UCRT before each call, back after
// it), so every test of the suite runs against the DLL and sees what a
// caller on the UCRT sees. The tests below call the DLL's entries directly.
//
// The DLL is vrk-tebu.dll as shipped, or the test-only DLL that the
// environment names (VRK_TEBU_TEST_DLL), built with its resolvers pinned to
// one variant of either half; VRK_TEBU_TEST_NEEDS lists the CPU features
// that its variants need, and on a CPU that lacks one the program says so
// and exits with status 77, which CTest counts as a skip.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "reference_model.h"
#include "support.h"
#include "vrk-tebu.h"

namespace {

using support::Bytes;

using codec_fn = std::uint32_t (*)(const void *, std::uint32_t, void *, std::uint32_t);
using errno_fn = int *(*)();

struct Dll {
    HMODULE module;
    codec_fn compress;
    codec_fn decompress;
    errno_fn ucrt_errno;
};

template <class Fn>
Fn entry(HMODULE module, const char *name) {
    // GetProcAddress returns a generic function pointer; the real type is
    // the one the header declares.
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

const char *dll_name() {
    const char *const name = std::getenv("VRK_TEBU_TEST_DLL");
    return name != nullptr && *name != 0 ? name : "vrk-tebu.dll";
}

// Whether this CPU has a feature named as GCC names it; the names must be
// literals for __builtin_cpu_supports.
bool cpu_has(const std::string &feature) {
    __builtin_cpu_init();
    const struct {
        const char *name;
        bool has;
    } known[] = {
        {"avx2", __builtin_cpu_supports("avx2") != 0},
        {"bmi", __builtin_cpu_supports("bmi") != 0},
        {"bmi2", __builtin_cpu_supports("bmi2") != 0},
        {"avx512f", __builtin_cpu_supports("avx512f") != 0},
        {"avx512bw", __builtin_cpu_supports("avx512bw") != 0},
        {"avx512vl", __builtin_cpu_supports("avx512vl") != 0},
        {"avx512vbmi", __builtin_cpu_supports("avx512vbmi") != 0},
    };
    for (const auto &k : known)
        if (feature == k.name) return k.has;
    std::fprintf(stderr, "VRK_TEBU_TEST_NEEDS names an unknown feature: %s\n", feature.c_str());
    std::exit(1);
}

// Before any test: which DLL runs, and a skip where this CPU cannot run it.
const bool cpu_checked = [] {
    const char *const needs = std::getenv("VRK_TEBU_TEST_NEEDS");
    const char *const pin = std::getenv("VRK_TEBU_TEST_PIN");
    std::string lacking;
    std::string word;
    for (const char *c = needs != nullptr ? needs : "";; c++) {
        if (*c != ' ' && *c != 0) {
            word += *c;
            continue;
        }
        if (!word.empty() && !cpu_has(word)) lacking += " " + word;
        word.clear();
        if (*c == 0) break;
    }
    std::printf("testing %s (%s)\n", dll_name(), pin != nullptr ? pin : "its resolvers choose the variants");
    if (!lacking.empty()) {
        std::printf("skipped: %s needs%s, which this CPU lacks\n", dll_name(), lacking.c_str());
        std::fflush(stdout);
        std::exit(77);
    }
    std::fflush(stdout);
    return true;
}();

// Loaded once for the whole program; a DLL that cannot be loaded or lacks an
// entry ends the run, since no test could say anything about it.
const Dll &dll() {
    static const Dll loaded = [] {
        Dll d{};
        d.module = LoadLibraryA(dll_name());
        // Loaded by name rather than found among the DLL's dependencies, so
        // that a DLL on another runtime fails the errno tests, not this.
        const HMODULE ucrt = LoadLibraryW(L"ucrtbase.dll");
        if (d.module) {
            d.compress = entry<codec_fn>(d.module, "vrk_compress");
            d.decompress = entry<codec_fn>(d.module, "vrk_decompress");
        }
        if (ucrt) d.ucrt_errno = entry<errno_fn>(ucrt, "_errno");
        if (!d.compress || !d.decompress || !d.ucrt_errno) {
            std::fprintf(stderr, "cannot use %s (module %p, ucrtbase %p, error %lu)\n", dll_name(),
                         static_cast<void *>(d.module), static_cast<void *>(ucrt),
                         GetLastError());
            std::exit(1);
        }
        return d;
    }();
    return loaded;
}

std::uint32_t bridged(codec_fn fn, const void *src, std::uint32_t src_len, void *dst,
                      std::uint32_t dst_len) {
    int *const ucrt = dll().ucrt_errno();
    *ucrt = errno;
    const std::uint32_t result = fn(src, src_len, dst, dst_len);
    errno = *ucrt;
    return result;
}

}  // namespace

extern "C" std::uint32_t vrk_compress(const void *src, std::uint32_t src_len, void *dst,
                                      std::uint32_t dst_len) {
    return bridged(dll().compress, src, src_len, dst, dst_len);
}

extern "C" std::uint32_t vrk_decompress(const void *src, std::uint32_t src_len, void *dst,
                                        std::uint32_t dst_len) {
    return bridged(dll().decompress, src, src_len, dst, dst_len);
}

namespace {

TEST(Dll, LoadsByNameAndExportsOnlyTheTwoEntries) {
    const Dll &d = dll();
    // A second load of the same name is the same module with the same
    // entries; unloading it once leaves the first load working.
    const HMODULE again = LoadLibraryA(dll_name());
    ASSERT_EQ(again, d.module);
    EXPECT_EQ(entry<codec_fn>(again, "vrk_compress"), d.compress);
    EXPECT_EQ(entry<codec_fn>(again, "vrk_decompress"), d.decompress);
    EXPECT_EQ(GetProcAddress(again, "vrk_dll_entry"), nullptr);
    EXPECT_EQ(GetProcAddress(again, "DllMain"), nullptr);
    ASSERT_TRUE(FreeLibrary(again));

    const Bytes stream = support::bytes({0x00, 0x61, 0xE0, 0x00, 0x00});
    std::uint8_t out[10] = {};
    EXPECT_EQ(d.decompress(stream.data(), 5, out, sizeof out), 10u);
    EXPECT_EQ(Bytes(out, out + 10), support::repeat(0x61, 10));
}

// The system unwinder finds each entry's unwind data, so a fault inside a
// call (say, on a caller's bad pointer) unwinds through the encoder's large
// frame to the caller's handler, and debuggers can walk the stack.
TEST(Dll, EntriesHaveUnwindData) {
    const Dll &d = dll();
    for (const codec_fn fn : {d.compress, d.decompress}) {
        DWORD64 image_base = 0;
        EXPECT_NE(RtlLookupFunctionEntry(reinterpret_cast<DWORD64>(fn), &image_base, nullptr), nullptr);
        EXPECT_EQ(image_base, reinterpret_cast<DWORD64>(d.module));
    }
}

TEST(Dll, DecoderErrnoIsTheUcrtsAndNotThisProgramsRuntime) {
    const Dll &d = dll();
    int *const ucrt = d.ucrt_errno();
    const bool own_runtime_differs = &errno != ucrt;
    const struct {
        Bytes stream;
        std::uint32_t dst_len;
        int error;
    } cases[] = {
        {support::bytes({0x00, 0x61, 0x20, 0x00}), 3, E2BIG},
        {support::bytes({0x00, 0x61, 0x20, 0x01}), 10, EINVAL},
        {support::bytes({0x20, 0x00}), 10, EINVAL},
    };
    std::uint8_t out[16];
    for (const auto &c : cases) {
        errno = 0x5EED;
        *ucrt = 0;
        EXPECT_EQ(d.decompress(c.stream.data(), static_cast<std::uint32_t>(c.stream.size()), out,
                               c.dst_len),
                  0u);
        EXPECT_EQ(*ucrt, c.error);
        // What a caller on msvcrt.dll sees: a failure without a reason.
        if (own_runtime_differs) EXPECT_EQ(errno, 0x5EED);
    }
    *ucrt = 12345;
    EXPECT_EQ(d.decompress(cases[0].stream.data(), 4, out, sizeof out), 4u);
    EXPECT_EQ(*ucrt, 12345);
}

// One thread's share of the concurrent run: its own input, the stream the
// model writes for it, and a damaged copy of that stream with the error code
// the decoder must leave in this thread's errno.
struct ThreadJob {
    HANDLE start;
    int sentinel;
    Bytes input;
    Bytes stream;
    Bytes damaged;
    std::uint32_t damaged_dst_len;
    int damaged_error;
    std::string failure;
};

constexpr int ROUNDS = 40;

DWORD WINAPI run_job(LPVOID arg) {
    ThreadJob &job = *static_cast<ThreadJob *>(arg);
    const Dll &d = dll();
    int *const error = d.ucrt_errno();
    const auto n = static_cast<std::uint32_t>(job.input.size());
    const auto bound = static_cast<std::uint32_t>(VRK_COMPRESS_BOUND(n));
    std::vector<std::uint8_t> packed(bound), unpacked(n);
    WaitForSingleObject(job.start, INFINITE);
    for (int round = 0; round < ROUNDS && job.failure.empty(); round++) {
        *error = job.sentinel;
        const std::uint32_t size = d.compress(job.input.data(), n, packed.data(), bound);
        if (size != job.stream.size() || !std::equal(job.stream.begin(), job.stream.end(), packed.begin())) {
            job.failure = "stream differs from the model";
        } else if (d.decompress(packed.data(), size, unpacked.data(), n) != n || unpacked != job.input) {
            job.failure = "round trip differs";
        } else if (*error != job.sentinel) {
            job.failure = "successful calls changed errno to " + std::to_string(*error);
        } else if (d.decompress(job.damaged.data(), static_cast<std::uint32_t>(job.damaged.size()),
                                unpacked.data(), job.damaged_dst_len) != 0) {
            job.failure = "damaged stream decoded";
        } else if (*error != job.damaged_error) {
            job.failure = "errno " + std::to_string(*error) + ", expected " +
                          std::to_string(job.damaged_error);
        }
    }
    return 0;
}

TEST(Dll, ThreadsCallAtOnceEachWithItsOwnErrno) {
    // The largest samples, a different one for each thread, so that the
    // calls overlap for long.
    std::vector<support::Sample> samples = support::generated_samples();
    std::sort(samples.begin(), samples.end(),
              [](const auto &a, const auto &b) { return a.data.size() > b.data.size(); });
    constexpr std::size_t THREADS = 8;
    const HANDLE start = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(start, nullptr);
    std::vector<ThreadJob> jobs(THREADS);
    for (std::size_t i = 0; i < THREADS; i++) {
        ThreadJob &job = jobs[i];
        job.input = samples[i].data;
        const auto n = static_cast<std::uint32_t>(job.input.size());
        const model::Outcome enc = model::compress(job.input, static_cast<std::uint32_t>(VRK_COMPRESS_BOUND(n)));
        ASSERT_GT(enc.result, 0u);
        job.stream.assign(enc.dst.begin(), enc.dst.begin() + enc.result);
        job.start = start;
        job.sentinel = 1000 + static_cast<int>(i);
        // Half the threads fail for lack of room, half on a cut stream.
        job.damaged = job.stream;
        job.damaged_dst_len = n;
        if (i % 2 == 0) {
            job.damaged_dst_len = n - 1;
        } else {
            job.damaged.resize(job.damaged.size() - 1);
        }
        const model::Outcome expected = model::decompress(job.damaged, job.damaged_dst_len);
        ASSERT_EQ(expected.result, 0u);
        job.damaged_error = expected.error;
        ASSERT_EQ(job.damaged_error, i % 2 == 0 ? E2BIG : EINVAL) << samples[i].name;
    }
    std::vector<HANDLE> threads;
    for (ThreadJob &job : jobs) {
        const HANDLE t = CreateThread(nullptr, 0, run_job, &job, 0, nullptr);
        ASSERT_NE(t, nullptr);
        threads.push_back(t);
    }
    SetEvent(start);
    ASSERT_EQ(WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE),
              WAIT_OBJECT_0);
    for (std::size_t i = 0; i < THREADS; i++) {
        EXPECT_EQ(jobs[i].failure, "") << "thread " << i;
        CloseHandle(threads[i]);
    }
    CloseHandle(start);
}

}  // namespace
