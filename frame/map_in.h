// map_in: a fresh buffer's pages mapped in ahead of the threads that will
// write it, for the frame library and its C++ layer alike (header-only, so
// that the layer, which sees only the library's C interface, shares it).
//
// A buffer's first writes fault a page at a time. Faults of several threads
// on neighbouring pages wait for the same page-table lock, and a page first
// read and then written (a copy that loads past what it stores) is mapped
// twice, the second time flushing the TLB of every core the process runs
// on. Mapping the pages in on one thread, before the workers see the
// buffer, costs the same zeroing without either.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace vrk::frame {

// Maps every page of [p, p + n) in now, on the calling thread. The bytes are
// left undefined, as a buffer's are before it is written.
inline void map_in(std::uint8_t *p, std::size_t n) {
    if (n == 0) return;
    std::size_t page = 4096;
#if defined(__linux__)
    page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#if defined(MADV_POPULATE_WRITE)
    // One call for the whole pages of the range (Linux 5.14 on); the two it
    // may share with other memory are written below.
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t from = (at + page - 1) & ~(page - 1), to = (at + n) & ~(page - 1);
    if (from < to && madvise(reinterpret_cast<void *>(from), to - from, MADV_POPULATE_WRITE) == 0) {
        p[0] = 0;
        p[n - 1] = 0;
        return;
    }
#endif
#endif
    // A write in every page (volatile, so that none is left out).
    volatile std::uint8_t *v = p;
    for (std::size_t i = 0; i < n; i += page) v[i] = 0;
    v[n - 1] = 0;
}

}  // namespace vrk::frame
