// XXH3_64bits, the frame's checksum, computed in two parts that need not
// run on one thread: the sums of each KiB of content (the heavy part, on
// whichever thread holds the content in its cache) and a short serial chain
// over them in content order.
//
// For more than 240 bytes, XXH3_64bits (default secret) keeps eight 64-bit
// lanes. Every 64-byte stripe ADDS to them a term that depends only on the
// stripe's bytes and its place in its KiB; after each KiB but the last the
// lanes are scrambled. A KiB's sixteen terms summed (kib_sums) are thus all
// the chain needs of that KiB: the chain adds them and scrambles, a few
// instructions per KiB, and only its end (the last, partial KiB, the last
// 64 bytes of the content, the merge of the lanes) reads content again.
//
// The library's streaming hash cannot be used for the parallel part: it
// exposes no way to add sums made elsewhere, and its state's layout is
// internal to it. The constants below are those of XXH3 itself, frozen
// since xxHash 0.8.0 (its output is stable across versions); the tests
// check the results bit for bit against XXH3_64bits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vrk::frame::detail {

inline constexpr std::size_t HASH_KIB = 1024;

// The eight lane terms of one KiB of content, summed over its 16 stripes.
struct kib_sums {
    std::uint64_t lane[8];
};

// How many kib_sums the whole KiBs of n bytes make.
inline constexpr std::size_t kibs_of(std::size_t n) { return n / HASH_KIB; }

// The sums of the kibs_of(n) whole KiBs of p[0, n), into out. Picks the
// widest vector unit the processor has (once per process).
void sum_kibs(const std::uint8_t *p, std::size_t n, kib_sums *out);

// Each form of sum_kibs by name, for the tests: false when this build or
// processor lacks it.
enum class sum_form { portable, sse2, avx2 };
bool sum_kibs_as(sum_form form, const std::uint8_t *p, std::size_t n, kib_sums *out);

// The serial part: content in order, in pieces of any size. A piece may
// bring the sums of its whole KiBs (sum_kibs over the same bytes), which
// are used when the content before the piece is a whole number of KiBs
// (true of every block of a frame: blocks start at multiples of the block
// size); otherwise the chain sums the piece's KiBs itself.
// digest() equals XXH3_64bits over all the content given since reset().
class xxh3_chain {
public:
    xxh3_chain() { reset(); }
    void reset();
    void update(const std::uint8_t *p, std::size_t n, const kib_sums *sums = nullptr);
    std::uint64_t digest() const;

private:
    void add_kibs(const kib_sums *s, std::size_t m);

    std::uint64_t acc_[8];
    std::uint64_t length_ = 0;
    // The last whole KiB, not yet added: whether it is the content's last
    // (which XXH3 treats apart) is known only when more content comes.
    kib_sums held_{};
    bool holding_ = false;
    // Content after the last whole KiB, and the last 64 bytes of all
    // content (the final stripe may reach back before part_).
    std::size_t part_len_ = 0;
    std::uint8_t part_[HASH_KIB];
    std::uint8_t last_[64];
};

// XXH3_64bits of one block p[0, n), using the sums of its KiBs.
std::uint64_t xxh3_with_sums(const std::uint8_t *p, std::size_t n, const kib_sums *sums);

// The checksums one block enters, from one pass over p[0, n) when both are
// wanted: its own (the low half of XXH3_64bits), returned when `block` is
// set (0 otherwise), and the content checksum, which p's bytes go into when
// `content` is not null.
std::uint32_t checksum_block(const std::uint8_t *p, std::size_t n, bool block, xxh3_chain *content);

}  // namespace vrk::frame::detail
