// Guarded buffers for the tests: regions between two inaccessible pages, so
// that any access one byte outside a buffer placed against either edge
// faults, with a fault handler that names the buffer and side overrun.
// POSIX (mmap, mprotect, sigaction) and Windows (VirtualAlloc,
// VirtualProtect, a vectored exception handler).
//
// A loaded input must be read-only as well. On Linux the region's pages are
// a memory file mapped twice, each view between guard pages of its own: one
// writable, which place() hands out and load() copies into, and one
// read-only, which load() hands out. Loading then costs no system call.
// Changing the pages' protection for every input instead (as on Windows,
// and here where no memory file can be made) took nearly half the unit
// suite's time natively and two thirds of the guard-page tests' under
// memcheck: the tests load millions of inputs, and each mprotect flushes
// the TLB.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "support.h"
#include "vrk-tebu.h"

namespace support {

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

// The message names the buffer and the side that was overrun.
void describe_fault(const void *fault_addr, const std::size_t page, char (&msg)[256], int &n) {
    const GuardedCall &c = current_call;
    const auto *addr = static_cast<const std::uint8_t *>(fault_addr);
    if (c.name == nullptr) {
        n = std::snprintf(msg, sizeof msg, "\nfault at %p outside any guarded call\n", fault_addr);
        return;
    }
    const char *where = side(addr, c.src, c.src_len, page);
    const char *what = "src";
    if (where == nullptr) {
        where = side(addr, c.dst, c.dst_len, page);
        what = "dst";
    }
    n = std::snprintf(msg, sizeof msg, "\n%s touched %p, %s %s (src_len %zu, dst_len %zu); src:", c.name,
                      fault_addr, where ? where : "outside both buffers:", where ? what : "", c.src_len,
                      c.dst_len);
    for (std::size_t i = 0; i < c.src_len && i < 16 && n > 0 && n + 4 < int{sizeof msg}; i++)
        n += std::snprintf(msg + n, sizeof msg - static_cast<std::size_t>(n), " %02X", c.src[i]);
    if (n > 0 && n + 2 < int{sizeof msg}) n += std::snprintf(msg + n, 2, "\n");
}

#if defined(_WIN32)

std::size_t page_size() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
}

// Reports an access violation and lets it end the process as usual.
LONG CALLBACK report_fault(EXCEPTION_POINTERS *e) {
    if (e->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION) return EXCEPTION_CONTINUE_SEARCH;
    char msg[256];
    int n = 0;
    describe_fault(reinterpret_cast<const void *>(e->ExceptionRecord->ExceptionInformation[1]), page_size(), msg,
                   n);
    if (n > 0) {
        std::fwrite(msg, 1, static_cast<std::size_t>(n), stderr);
        std::fflush(stderr);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

void install_fault_report() {
    static const bool installed = AddVectoredExceptionHandler(1, report_fault) != nullptr;
    (void)installed;
}

void *map_inaccessible(const std::size_t bytes) {
    void *const m = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
    if (m == nullptr) {
        std::fprintf(stderr, "VirtualAlloc: error %lu\n", GetLastError());
        std::abort();
    }
    return m;
}

void protect(std::uint8_t *const at, const std::size_t bytes, const bool writable) {
    DWORD old;
    if (!VirtualProtect(at, bytes, writable ? PAGE_READWRITE : PAGE_READONLY, &old)) std::abort();
}

void unmap(std::uint8_t *const at, std::size_t) { VirtualFree(at, 0, MEM_RELEASE); }

bool map_views(std::size_t, std::size_t, std::uint8_t *&, std::uint8_t *&) { return false; }

#else

std::size_t page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

void report_fault(int sig, siginfo_t *info, void *) {
    char msg[256];
    int n = 0;
    describe_fault(info->si_addr, page_size(), msg, n);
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

void *map_inaccessible(const std::size_t bytes) {
    void *const m = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) {
        std::perror("mmap");
        std::abort();
    }
    return m;
}

void protect(std::uint8_t *const at, const std::size_t bytes, const bool writable) {
    if (mprotect(at, bytes, writable ? PROT_READ | PROT_WRITE : PROT_READ) != 0) {
        std::perror("mprotect");
        std::abort();
    }
}

void unmap(std::uint8_t *const at, const std::size_t bytes) { munmap(at, bytes); }

#if defined(__linux__)
// The two views of one memory file of `inner` bytes, each at `page` bytes
// into a reservation of inner + 2 * page inaccessible bytes; false (and
// nothing mapped) where no memory file can be made.
bool map_views(const std::size_t inner, const std::size_t page, std::uint8_t *&writable,
               std::uint8_t *&read_only) {
    const int fd = memfd_create("vrk-tebu-guarded", MFD_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, static_cast<off_t>(inner)) == 0;
    std::uint8_t *views[2] = {nullptr, nullptr};
    for (int i = 0; ok && i < 2; i++) {
        views[i] = static_cast<std::uint8_t *>(map_inaccessible(inner + 2 * page));
        const int prot = i == 0 ? PROT_READ | PROT_WRITE : PROT_READ;
        ok = mmap(views[i] + page, inner, prot, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED;
    }
    close(fd);
    if (!ok) {
        for (std::uint8_t *const v : views)
            if (v != nullptr) unmap(v, inner + 2 * page);
        return false;
    }
    writable = views[0];
    read_only = views[1];
    return true;
}
#else
bool map_views(std::size_t, std::size_t, std::uint8_t *&, std::uint8_t *&) { return false; }
#endif

#endif

model::Outcome run_guarded(const char *name, CodecCall fn, GuardedRegion &in, GuardedRegion &out,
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
    page_ = page_size();
    inner_ = std::max<std::size_t>(1, (capacity + page_ - 1) / page_) * page_;
    if (map_views(inner_, page_, mapping_, read_only_)) return;
    mapping_ = static_cast<std::uint8_t *>(map_inaccessible(inner_ + 2 * page_));
    protect(mapping_ + page_, inner_, true);
}

GuardedRegion::~GuardedRegion() {
    unmap(mapping_, inner_ + 2 * page_);
    if (read_only_ != nullptr) unmap(read_only_, inner_ + 2 * page_);
}

std::uint8_t *GuardedRegion::place(std::size_t len, Edge edge) {
    if (len > inner_) {
        std::fprintf(stderr, "GuardedRegion: %zu bytes do not fit %zu\n", len, inner_);
        std::abort();
    }
    if (sealed_) {
        protect(mapping_ + page_, inner_, true);
        sealed_ = false;
    }
    return edge == Edge::start ? mapping_ + page_ : mapping_ + page_ + inner_ - len;
}

const std::uint8_t *GuardedRegion::load(const Bytes &data, Edge edge) {
    std::uint8_t *const at = place(data.size(), edge);
    if (!data.empty()) std::memcpy(at, data.data(), data.size());
    if (read_only_ != nullptr) return read_only_ + (at - mapping_);
    protect(mapping_ + page_, inner_, false);
    sealed_ = true;
    return at;
}

model::Outcome run_compress_guarded(GuardedRegion &in, GuardedRegion &out, Edge edge,
                                    const Bytes &src, std::uint32_t dst_len,
                                    std::uint8_t marker) {
    return agreed_encode(src, dst_len, [&](const Encoder &e) {
        return run_guarded(e.name.c_str(), e.call, in, out, edge, src, dst_len, marker);
    });
}

model::Outcome run_decompress_guarded(GuardedRegion &in, GuardedRegion &out, Edge edge,
                                      const Bytes &src, std::uint32_t dst_len,
                                      std::uint8_t marker) {
    return agreed_decode(src, dst_len, [&](const Decoder &d) {
        return run_guarded(d.name.c_str(), d.call, in, out, edge, src, dst_len, marker);
    });
}

}  // namespace support
