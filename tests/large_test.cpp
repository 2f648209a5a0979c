// The 32-bit limits: lengths up to 0xFFFFFFFF on both halves. Positions
// are 32-bit offsets but every sum is formed at pointer width, so nothing
// may wrap near 2^32. Inputs are anonymous mappings of zero pages, which
// cost no memory until written; the decoded 4 GiB does (about 4 GiB of
// resident memory while a test runs, so these tests carry the `large`
// label and never run beside each other).
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support.h"
#include "vrk-tebu.h"

namespace {

using support::Bytes;

constexpr std::uint32_t MAX_LEN = 0xFFFFFFFFu;
constexpr int UNTOUCHED = 0x7E57;
// 2^32 bytes as a size. It wraps to 0 where size_t has 32 bits, but the
// fixture skips every test there first.
constexpr auto FOUR_GIB = static_cast<std::size_t>(std::uint64_t{1} << 32);

// Each test maps more than 4 GiB in all, which a 32-bit address space cannot
// hold.
class Large : public testing::Test {
protected:
    void SetUp() override {
        if (sizeof(std::size_t) < 8) {
            GTEST_SKIP() << "needs more than 4 GiB of address space; size_t has "
                         << 8 * sizeof(std::size_t) << " bits here";
        }
    }
};

// An anonymous mapping of zero pages, unmapped on destruction.
class Zeros {
public:
    explicit Zeros(std::size_t size) : size_(size) {
        void *const m = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (m == MAP_FAILED) std::abort();
        // Huge pages, where the system offers them, make the 4 GiB that a
        // decoder writes cost a few thousand page faults instead of a million.
        madvise(m, size, MADV_HUGEPAGE);
        data_ = static_cast<std::uint8_t *>(m);
    }
    ~Zeros() { munmap(data_, size_); }
    Zeros(const Zeros &) = delete;
    Zeros &operator=(const Zeros &) = delete;
    std::uint8_t *data() const { return data_; }

private:
    std::uint8_t *data_;
    std::size_t size_;
};

bool all_zero(const std::uint8_t *p, std::size_t n) {
    static const std::uint8_t zero[1 << 16] = {};
    for (; n > 0;) {
        const std::size_t k = n < sizeof zero ? n : sizeof zero;
        if (std::memcmp(p, zero, k) != 0) return false;
        p += k;
        n -= k;
    }
    return true;
}

// 2^32 - 1 zero bytes: two literals, then the longest reference at distance
// 1 again and again, then the same ending as any shorter run of zeros of
// the same length modulo 264. The stream is checked against the model's
// stream for such a shorter run and decoded back to 2^32 - 1 zeros. With one
// more reference appended it needs 2^32 + 263 bytes: out_pos + length then
// passes 2^32, which a 32-bit sum would wrap, and the decoder must answer
// E2BIG instead of writing past dst.
TEST_F(Large, FourGiBOfZerosRoundTrip) {
    const Zeros input(MAX_LEN);
    Zeros stream_buf(FOUR_GIB);  // dst_len 0xFFFFFFFF; only the stream is touched
    const std::uint32_t size = vrk_compress(input.data(), MAX_LEN, stream_buf.data(), MAX_LEN);
    ASSERT_GT(size, 0u);

    constexpr std::uint64_t REF = 264;
    const std::uint64_t short_len = 2 + (MAX_LEN - 2) % REF + 4 * REF;
    const model::Outcome m = model::compress(support::repeat(0, short_len), support::bound(short_len));
    ASSERT_GT(m.result, 3u);
    const std::uint64_t extra = (MAX_LEN - short_len) / REF;
    ASSERT_EQ(size, m.result + 3 * extra);
    const std::uint8_t *const s = stream_buf.data();
    ASSERT_EQ(std::memcmp(s, m.dst.data(), 3), 0);
    for (std::uint64_t i = 0; i < extra; i++) {
        const std::uint8_t *const item = s + 3 + 3 * i;
        ASSERT_TRUE(item[0] == 0xE0 && item[1] == 0xFF && item[2] == 0x00) << "item " << i;
    }
    ASSERT_EQ(std::memcmp(s + 3 + 3 * extra, m.dst.data() + 3, m.result - 3), 0);

    const Zeros out(MAX_LEN);
    errno = UNTOUCHED;
    ASSERT_EQ(vrk_decompress(s, size, out.data(), MAX_LEN), MAX_LEN);
    ASSERT_EQ(errno, UNTOUCHED);
    ASSERT_TRUE(all_zero(out.data(), MAX_LEN));

    std::memcpy(stream_buf.data() + size, support::reference(264, 1).data(), 3);
    errno = UNTOUCHED;
    ASSERT_EQ(vrk_decompress(s, size + 3, out.data(), MAX_LEN), 0u);
    ASSERT_EQ(errno, E2BIG);
}

// 2^32 - 1 bytes without repeats inside the window: a block of 1 MiB of
// random bytes mapped again and again (it costs its 1 MiB once). Its stream
// would be longer than any 32-bit capacity, so with dst_len 0xFFFFFFFF the
// encoder must fail, and its room tests, whose sums pass 2^32 on the way,
// must keep every write inside dst, which ends at an inaccessible page.
TEST_F(Large, IncompressibleFourGiBFailsInsideDst) {
    constexpr std::size_t BLOCK = 1 << 20;
    const int fd = memfd_create("vrk-tebu-block", 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, BLOCK), 0);
    const Bytes block = support::random_bytes(BLOCK, 42);
    ASSERT_EQ(pwrite(fd, block.data(), BLOCK, 0), static_cast<ssize_t>(BLOCK));
    void *const reserved = mmap(nullptr, FOUR_GIB, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(reserved, MAP_FAILED);
    auto *const input = static_cast<std::uint8_t *>(reserved);
    for (std::size_t at = 0; at < FOUR_GIB; at += BLOCK)
        ASSERT_NE(mmap(input + at, BLOCK, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0), MAP_FAILED);
    close(fd);

    // Exactly 0xFFFFFFFF writable bytes, then a guard page.
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const Zeros dst_map(FOUR_GIB + page);
    ASSERT_EQ(mprotect(dst_map.data() + FOUR_GIB, page, PROT_NONE), 0);
    std::uint8_t *const dst = dst_map.data() + FOUR_GIB - MAX_LEN;

    ASSERT_EQ(vrk_compress(input, MAX_LEN, dst, MAX_LEN), 0u);
    // The stream of the first block is written as it would be alone.
    const model::Outcome first = model::compress(Bytes(block.begin(), block.begin() + 4096),
                                                 support::bound(4096));
    ASSERT_EQ(std::memcmp(dst, first.dst.data(), 1000), 0);
    munmap(reserved, FOUR_GIB);
}

// A hostile stream of 2^32 - 1 bytes: zero bytes read as one-byte literal
// runs (00 00), the last control byte at offset 2^32 - 2 with its byte
// missing. The test of that run, in_pos + 1 > src_len with in_pos at
// 2^32 - 1, wraps to 0 in 32-bit arithmetic and would let the decoder read
// past src; at pointer width it fails with EINVAL.
TEST_F(Large, FourGiBStreamEndingInsideAnItem) {
    const Zeros stream(MAX_LEN);
    constexpr std::size_t produced = (MAX_LEN - 1) / 2;
    Zeros out(produced + 4096);
    std::memset(out.data() + produced, 0xA5, 4096);
    errno = UNTOUCHED;
    ASSERT_EQ(vrk_decompress(stream.data(), MAX_LEN, out.data(), MAX_LEN), 0u);
    ASSERT_EQ(errno, EINVAL);
    ASSERT_EQ(out.data()[produced], 0xA5);
}

// A dst_len of 0xFFFFFFFF with small inputs is just a large capacity: the
// same streams, results and errno as with a tight one, nothing past them
// written.
TEST_F(Large, FullCapacityWithSmallInputs) {
    Zeros dst(FOUR_GIB);
    std::uint8_t *const d = dst.data();
    for (const support::Sample &sample : support::generated_samples()) {
        if (sample.data.size() > 30000) continue;
        SCOPED_TRACE(sample.name);
        const Bytes &data = sample.data;
        const auto n = static_cast<std::uint32_t>(data.size());
        const model::Outcome tight = support::run_compress(data, support::bound(n));
        ASSERT_GT(tight.result, 0u);
        std::memset(d, 0xA5, tight.result + 64);
        ASSERT_EQ(vrk_compress(data.data(), n, d, MAX_LEN), tight.result);
        ASSERT_EQ(std::memcmp(d, tight.dst.data(), tight.result), 0);
        // Only the byte just past the stream may be written.
        for (std::uint32_t i = tight.result + 1; i < tight.result + 64; i++) ASSERT_EQ(d[i], 0xA5);

        const Bytes stream(tight.dst.begin(), tight.dst.begin() + tight.result);
        std::memset(d, 0xA5, n + 64);
        errno = UNTOUCHED;
        ASSERT_EQ(vrk_decompress(stream.data(), tight.result, d, MAX_LEN), n);
        ASSERT_EQ(errno, UNTOUCHED);
        ASSERT_EQ(std::memcmp(d, data.data(), n), 0);
        for (std::uint32_t i = n; i < n + 64; i++) ASSERT_EQ(d[i], 0xA5);
    }
    // Failing streams fail the same way.
    for (const Bytes &bad : {support::bytes({0x20, 0x00}), support::bytes({0x00, 0x61, 0x20, 0x01}),
                             support::bytes({0x1F, 0x00}), support::bytes({0x00, 0x61, 0xE0, 0x00})}) {
        errno = UNTOUCHED;
        ASSERT_EQ(vrk_decompress(bad.data(), static_cast<std::uint32_t>(bad.size()), d, MAX_LEN), 0u);
        ASSERT_EQ(errno, EINVAL);
    }
}

}  // namespace
