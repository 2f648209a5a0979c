// The module's error type and the default skip of a source. Messages are
// one line, frames and blocks numbered from 1 as a person counts them.
#include <string>

#include "frame/frame.h"

namespace vrk::frame {

namespace {

std::string message(error::kind k, std::uint64_t offset, std::uint64_t frame_index,
                    std::optional<std::uint64_t> block_index, const std::string &detail) {
    const std::string at = " at offset " + std::to_string(offset);
    if (k == error::kind::not_a_frame) return detail + at;
    if (k == error::kind::trailing_garbage) return "trailing garbage after frame " + std::to_string(frame_index) + at;
    std::string s = "frame " + std::to_string(frame_index + 1);
    if (block_index) s += ", block " + std::to_string(*block_index + 1);
    return s + at + ": " + detail;
}

}  // namespace

error::error(kind k, std::uint64_t offset, std::uint64_t frame_index, std::optional<std::uint64_t> block_index,
             const std::string &detail)
    : std::runtime_error(message(k, offset, frame_index, block_index, detail)),
      kind_(k),
      offset_(offset),
      frame_index_(frame_index),
      block_index_(block_index) {}

std::uint64_t source::skip(std::uint64_t n) {
    unsigned char scratch[16384];
    std::uint64_t done = 0;
    while (done < n) {
        const std::size_t want = n - done < sizeof scratch ? static_cast<std::size_t>(n - done) : sizeof scratch;
        const std::size_t got = read(scratch, want);
        if (got == 0) break;
        done += got;
    }
    return done;
}

}  // namespace vrk::frame
