// The compressed input as the decoder and the lister see it: a source with
// the offset of every byte, reads that loop over short reads, and a little
// read-ahead. Reading a block's payload together with the next block's
// header (read_ahead) costs one call of the source per block instead of
// three, and the payload still goes straight into its buffer, uncopied.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/frame.h"

namespace vrk::frame::detail {

// Reads n bytes into dst, asking src again after short reads; returns fewer
// only where the input ends.
std::size_t read_full(source &src, std::uint8_t *dst, std::size_t n);

class input {
public:
    static constexpr std::size_t MAX_AHEAD = 16;

    explicit input(source &src) : src_(src) {}
    input(const input &) = delete;
    input &operator=(const input &) = delete;

    // Offset of the next byte that read() returns.
    std::uint64_t offset() const { return offset_; }

    // Places the next n bytes at dst; returns fewer only where the input ends.
    std::size_t read(std::uint8_t *dst, std::size_t n) { return read_ahead(dst, n, 0); }

    // As read(), and also asks for up to `ahead` (at most MAX_AHEAD) more
    // bytes, which land at dst + n and are returned again by the next reads.
    // dst must have room for n + ahead bytes.
    std::size_t read_ahead(std::uint8_t *dst, std::size_t n, std::size_t ahead);

    // Skips n bytes; returns fewer only where the input ends.
    std::uint64_t skip(std::uint64_t n);

private:
    std::size_t fill(std::uint8_t *dst, std::size_t n);

    source &src_;
    std::uint64_t offset_ = 0;
    std::uint8_t carry_[MAX_AHEAD] = {};
    std::size_t carry_pos_ = 0, carry_len_ = 0;
    bool ended_ = false;  // the source returned 0 once; it is not asked again
};

}  // namespace vrk::frame::detail
