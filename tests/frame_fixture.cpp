// The frame tests' fixtures (see frame_fixture.h). The layout walk reads
// the documented layout byte by byte; sharing no code with the module, it
// catches a module that agrees with itself but not with the document.
#include "frame_fixture.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <xxhash.h>

namespace frame_fixture {

std::size_t byte_source::read(void *buf, std::size_t n) {
    n = std::min({n, max_read_, data_.size() - pos_});
    if (n > 0 && pos_ + n > fail_at_) throw std::system_error(EIO, std::generic_category(), "test source");
    if (n > 0) std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
}

void byte_sink::write(const void *buf, std::size_t n) {
    if (n > room_ - data.size()) throw std::system_error(ENOSPC, std::generic_category(), "test sink");
    const auto *p = static_cast<const std::uint8_t *>(buf);
    data.insert(data.end(), p, p + n);
}

Bytes encode(const Bytes &content, const frame::encode_options &options, std::size_t max_read) {
    byte_source in(content, max_read);
    byte_sink out;
    const frame::encode_result r = frame::encode(in, out, options);
    if (r.content_bytes != content.size() || r.frame_bytes != out.data.size())
        throw std::logic_error("encode_result disagrees with what was read and written");
    return out.data;
}

Bytes decode(const Bytes &frames, const frame::decode_options &options, std::size_t max_read) {
    byte_source in(frames, max_read);
    byte_sink out;
    const frame::decode_result r = frame::decode(in, out, options);
    if (r.content_bytes != out.data.size() || r.frame_bytes != frames.size())
        throw std::logic_error("decode_result disagrees with what was read and written");
    return out.data;
}

Bytes compressible(std::size_t n, std::uint32_t seed) { return support::random_bytes(n, seed, 6); }

std::uint32_t load32(const Bytes &b, std::size_t at) {
    return b.at(at) | std::uint32_t{b.at(at + 1)} << 8 | std::uint32_t{b.at(at + 2)} << 16 |
           std::uint32_t{b.at(at + 3)} << 24;
}

void store32(Bytes &b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; i++) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}

std::vector<field> layout(const Bytes &frame) {
    std::vector<field> f = {{"magic", 0, 4, -1},           {"version", 4, 1, -1},
                            {"flags", 5, 1, -1},           {"block size code", 6, 1, -1},
                            {"reserved", 7, 1, -1}};
    const std::uint8_t flags = frame.at(5);
    std::size_t at = 8;
    if (flags & 4) {
        f.push_back({"content size", at, 8, -1});
        at += 8;
    }
    f.push_back({"header checksum", at, 4, -1});
    at += 4;
    for (int block = 0;; block++) {
        const std::uint32_t word = load32(frame, at);
        if (word == 0) {
            f.push_back({"end mark", at, 4, -1});
            at += 4;
            break;
        }
        const std::size_t payload = word & 0x7FFFFFFF;
        f.push_back({"word", at, 4, block});
        f.push_back({"block content size", at + 4, 4, block});
        f.push_back({"payload", at + 8, payload, block});
        at += 8 + payload;
        if (flags & 1) {
            f.push_back({"block checksum", at, 4, block});
            at += 4;
        }
    }
    if (flags & 2) f.push_back({"content checksum", at, 8, -1});
    return f;
}

const field &find_field(const std::vector<field> &fields, const std::string &name, int block) {
    for (const field &f : fields)
        if (f.name == name && f.block == block) return f;
    throw std::logic_error("no field " + name);
}

void fix_header_checksum(Bytes &frame, std::size_t at) {
    const std::size_t n = (frame.at(at + 5) & 4) ? 16 : 8;
    store32(frame, at + n, static_cast<std::uint32_t>(XXH3_64bits(frame.data() + at, n)));
}

}  // namespace frame_fixture
