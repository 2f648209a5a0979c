// libFuzzer target: the frame decoder on arbitrary bytes. The first byte
// picks the reads' size (short reads reach every partial-field path of the
// reader) and whether checksums are verified; the rest is the input.
//
// Checks, beyond no crash, leak or hang:
//  - 1 and 3 threads agree: the same content, or the same error (kind,
//    offset, frame, block) with the same content written before it;
//  - the lister agrees: an error the lister finds is one the decoder finds
//    at the same offset or earlier, and an error of the frame's structure
//    that the decoder reports, the lister reports too;
//  - what reaches the sink before an error is the start of what a decoder
//    without checksums writes;
//  - a success with checksums on re-encodes to frames that decode back to
//    the same content, on 1 and 3 threads alike.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "frame_fixture.h"

namespace {

using namespace frame_fixture;

struct outcome {
    Bytes content;
    bool failed = false;
    frame::error::kind k{};
    std::uint64_t offset = 0, frame_index = 0;
    std::optional<std::uint64_t> block;
    std::uint64_t frames = 0;

    bool same_as(const outcome &o) const {
        return content == o.content && failed == o.failed &&
               (!failed || (k == o.k && offset == o.offset && frame_index == o.frame_index && block == o.block));
    }
};

outcome decode(const Bytes &input, std::size_t max_read, unsigned threads, bool verify) {
    byte_source in(input, max_read);
    byte_sink out;
    frame::decode_options o;
    o.threads = threads;
    o.verify_checksums = verify;
    outcome r;
    try {
        const frame::decode_result d = frame::decode(in, out, o);
        if (d.content_bytes != out.data.size() || d.frame_bytes != input.size()) {
            std::fprintf(stderr, "decode_result disagrees with the input or the output\n");
            std::abort();
        }
        r.frames = d.frames;
    } catch (const frame::error &e) {
        r.failed = true;
        r.k = e.what_kind();
        r.offset = e.offset();
        r.frame_index = e.frame_index();
        r.block = e.block_index();
    }
    r.content = std::move(out.data);
    return r;
}

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "vrk-tebu frame fuzz: %s\n", what);
        std::abort();
    }
}

bool needs_decoding(frame::error::kind k) {
    using kind = frame::error::kind;
    return k == kind::codec || k == kind::block_checksum || k == kind::content_checksum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    const bool verify = data[0] & 1;
    const std::size_t max_read = (data[0] >> 1) == 0 ? NO_LIMIT : (data[0] >> 1);
    const Bytes input(data + 1, data + size);

    const outcome one = decode(input, max_read, 1, verify);
    const outcome three = decode(input, max_read, 3, verify);
    check(one.same_as(three), "1 and 3 threads disagree");

    // Without checksums the decoder sees no more than with them: it writes
    // at least as much, and the same bytes.
    const outcome unchecked = verify ? decode(input, NO_LIMIT, 2, false) : one;
    check(unchecked.content.size() >= one.content.size() &&
              std::equal(one.content.begin(), one.content.end(), unchecked.content.begin()),
          "content before an error is not what an unchecked decoder writes");

    std::optional<frame::error> listed;
    std::uint64_t listed_bytes = 0, listed_frames = 0;
    try {
        byte_source in(input, max_read);
        for (const frame::frame_info &f : frame::list(in)) {
            listed_bytes += f.content_bytes;
            listed_frames++;
        }
    } catch (const frame::error &e) {
        listed = e;
    }
    if (listed) {
        check(one.failed && one.offset <= listed->offset(), "the lister finds an error the decoder passes over");
    } else {
        check(!one.failed || needs_decoding(one.k), "the decoder finds a structural error the lister does not");
        if (!one.failed)
            check(listed_bytes == one.content.size() && listed_frames == one.frames, "the lister's totals differ");
    }
    if (one.failed && !needs_decoding(one.k))
        check(listed && listed->what_kind() == one.k && listed->offset() == one.offset,
              "the lister reports another structural error");

    if (!one.failed && verify) {
        for (const std::uint32_t bs : {frame::MIN_BLOCK_SIZE, frame::DEFAULT_BLOCK_SIZE}) {
            frame::encode_options o;
            o.block_size = bs;
            o.content_size = one.content.size();
            o.threads = bs == frame::MIN_BLOCK_SIZE ? 3 : 1;
            const outcome back = decode(encode(one.content, o, max_read), NO_LIMIT, 2, true);
            check(!back.failed && back.content == one.content, "re-encoded content does not decode back");
        }
    }
    return 0;
}
