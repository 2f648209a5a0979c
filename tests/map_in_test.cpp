// map_in (frame/map_in.h): every page a range touches is mapped in, none
// outside it, and bytes outside the range are kept. Checked with mincore on
// a fresh anonymous mapping, whose pages are not mapped until first used.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "frame/map_in.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr std::size_t PAGES = 6;

struct mapping {
    std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::uint8_t *p = nullptr;
    mapping() {
        void *m = mmap(nullptr, PAGES * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m != MAP_FAILED) p = static_cast<std::uint8_t *>(m);
    }
    ~mapping() {
        if (p) munmap(p, PAGES * page);
    }
    bool resident(std::size_t i) const {
        unsigned char v[PAGES] = {};
        if (mincore(p, PAGES * page, v) != 0) return true;  // reported as a failure by the caller's check
        return (v[i] & 1) != 0;
    }
};

TEST(MapIn, MapsEveryPageTheRangeTouchesAndNoOther) {
    struct range {
        const char *what;
        std::size_t from_bytes, pages_offset, length_bytes, length_pages;  // from = pages_offset * page + from_bytes
    };
    const range cases[] = {
        {"empty", 0, 2, 0, 0},
        {"one byte", 7, 1, 1, 0},
        {"inside one page", 100, 3, 200, 0},
        {"across two pages, none whole", 100, 1, 0, 1},
        {"whole pages with partial ends", 1, 1, static_cast<std::size_t>(-2), 3},
        {"aligned whole pages", 0, 2, 0, 3},
        {"the whole mapping", 0, 0, 0, PAGES},
    };
    for (const range &c : cases) {
        SCOPED_TRACE(c.what);
        mapping m;
        ASSERT_NE(m.p, nullptr);
        const std::size_t from = c.pages_offset * m.page + c.from_bytes;
        const std::size_t n = c.length_pages * m.page + c.length_bytes;  // -2 wraps: two bytes short
        for (std::size_t i = 0; i < PAGES; i++) ASSERT_FALSE(m.resident(i)) << "page " << i << " before";
        vrk::frame::map_in(m.p + from, n);
        for (std::size_t i = 0; i < PAGES; i++) {
            const bool touched = n != 0 && i * m.page < from + n && from < (i + 1) * m.page;
            EXPECT_EQ(m.resident(i), touched) << "page " << i;
        }
    }
}

TEST(MapIn, KeepsTheBytesAroundTheRange) {
    mapping m;
    ASSERT_NE(m.p, nullptr);
    std::memset(m.p, 0xA5, PAGES * m.page);
    const std::size_t from = m.page + 10, n = 3 * m.page;
    vrk::frame::map_in(m.p + from, n);
    for (std::size_t i = 0; i < PAGES * m.page; i++)
        if (i < from || i >= from + n) ASSERT_EQ(m.p[i], 0xA5) << "byte " << i;
}

}  // namespace
#endif
