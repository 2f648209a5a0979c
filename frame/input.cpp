// The offset-keeping reader of compressed input (see input.h). The carry
// holds read-ahead bytes not yet returned; it is drained before the source
// is asked for anything, so bytes come out in input order whatever mix of
// read, read_ahead and skip the caller uses.
#include "frame/input.h"

#include <algorithm>
#include <cstring>

namespace vrk::frame::detail {

std::size_t read_full(source &src, std::uint8_t *dst, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const std::size_t r = src.read(dst + got, n - got);
        if (r == 0) break;
        got += r;
    }
    return got;
}

std::size_t input::fill(std::uint8_t *dst, std::size_t n) {
    if (ended_) return 0;
    const std::size_t got = read_full(src_, dst, n);
    if (got < n) ended_ = true;
    return got;
}

std::size_t input::read_ahead(std::uint8_t *dst, std::size_t n, std::size_t ahead) {
    const std::size_t from_carry = std::min(n, carry_len_ - carry_pos_);
    std::memcpy(dst, carry_ + carry_pos_, from_carry);
    carry_pos_ += from_carry;
    if (from_carry == n) {
        offset_ += n;
        return n;
    }
    carry_pos_ = carry_len_ = 0;
    const std::size_t got = from_carry + fill(dst + from_carry, n - from_carry + std::min(ahead, MAX_AHEAD));
    if (got <= n) {
        offset_ += got;
        return got;
    }
    carry_len_ = got - n;
    std::memcpy(carry_, dst + n, carry_len_);
    offset_ += n;
    return n;
}

std::uint64_t input::skip(std::uint64_t n) {
    const std::uint64_t from_carry = std::min<std::uint64_t>(n, carry_len_ - carry_pos_);
    carry_pos_ += static_cast<std::size_t>(from_carry);
    std::uint64_t done = from_carry;
    if (done < n && !ended_) {
        const std::uint64_t r = src_.skip(n - done);
        if (r < n - done) ended_ = true;
        done += r;
    }
    offset_ += done;
    return done;
}

}  // namespace vrk::frame::detail
