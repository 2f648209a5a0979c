// The frame module on damaged input: a table of frames, each damaged in one
// field, with the error the document prescribes for it (kind, offset, frame
// and block), checked on 1 and 3 threads and on 4 from a source read at
// offsets, with and without checksums, and
// against the lister; plus truncation at every field boundary and a flipped
// bit in every byte of a compressed payload. Whatever reached the sink before
// the error must be the start of the true content, and no more than the
// blocks before the damaged one.
#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "frame_fixture.h"
#include "vrk-tebu.h"

namespace {

using namespace frame_fixture;
using support::Bytes;
using kind = frame::error::kind;

constexpr std::uint32_t BS = 4096;

// Three blocks: compressed, raw, compressed and short; every option on.
struct reference {
    Bytes content = support::concat({compressible(BS, 1), support::random_bytes(BS, 2), compressible(2000, 3)});
    Bytes frame;
    std::vector<field> fields;
    reference() {
        frame::encode_options o;
        o.block_size = BS;
        o.content_size = content.size();
        frame = encode(content, o);
        fields = layout(frame);
    }
    std::size_t at(const std::string &name, int block = -1) const { return find_field(fields, name, block).offset; }
};

const reference &ref() {
    static const reference r;
    return r;
}

struct outcome {
    std::optional<kind> k;
    std::uint64_t offset = 0, frame_index = 0;
    std::optional<std::uint64_t> block;
    std::string what;
    Bytes written;
};

// With `positional`, the source reads at offsets as a regular file does:
// on four threads, these small blocks' frames are read ahead by two
// threads at once.
outcome run_decode(const Bytes &input, unsigned threads, bool verify, bool positional = false) {
    byte_source in(input, 1500, NO_LIMIT, positional);
    byte_sink out;
    frame::decode_options o;
    o.threads = threads;
    o.verify_checksums = verify;
    outcome r;
    try {
        frame::decode(in, out, o);
    } catch (const frame::error &e) {
        r = {e.what_kind(), e.offset(), e.frame_index(), e.block_index(), e.what(), {}};
    }
    r.written = out.data;
    return r;
}

outcome run_list(const Bytes &input) {
    byte_source in(input);
    outcome r;
    try {
        frame::list(in);
    } catch (const frame::error &e) {
        r = {e.what_kind(), e.offset(), e.frame_index(), e.block_index(), e.what(), {}};
    }
    return r;
}

// The kinds that only decoding reveals, which the lister cannot see.
bool needs_decoding(kind k) { return k == kind::codec || k == kind::block_checksum || k == kind::content_checksum; }
bool checksum_kind(kind k) { return k == kind::block_checksum || k == kind::content_checksum; }

// What the lister reports when it differs from the decoder: it does not
// decode, so it may find a later error that the decoder never reaches.
struct listed_as {
    kind k;
    std::uint64_t offset;
};

// The same through the C interface: the push decoder given the input
// whole, then a byte at a time into a 1-byte buffer and in odd pieces into
// odd buffers, and the one-shot call, on 1 and 3 threads: the error the table names, numbered from
// 1 (trailing garbage naming the last good frame), the same every way, and
// nothing of the damaged block delivered.
void expect_api_error(const Bytes &input, const Bytes &content, kind k, std::uint64_t offset,
                      std::optional<std::uint64_t> block, std::uint64_t frame_index, bool every_split) {
    const auto c_kind = static_cast<vrkf_error_kind>(static_cast<int>(k) + 1);
    const std::uint64_t frame = k == kind::trailing_garbage ? frame_index : k == kind::not_a_frame ? 0 : frame_index + 1;
    for (const unsigned threads : {1u, 3u}) {
        for (const bool verify : {true, false}) {
            SCOPED_TRACE("C interface, threads " + std::to_string(threads) + (verify ? ", checksums on" : ", off"));
            const vrkf_decoder_options o = decoder_options(threads, verify);
            const api_outcome one = api_decode(input, &o, pieces_of(input.size()), 65536);
            if (!verify && checksum_kind(k)) {
                EXPECT_FALSE(one.failed()) << one.describe();
            } else {
                ASSERT_TRUE(one.failed()) << one.describe();
                EXPECT_EQ(one.err.kind, c_kind) << one.describe();
                EXPECT_EQ(one.err.offset, offset) << one.describe();
                EXPECT_EQ(one.err.frame, frame) << one.describe();
                EXPECT_EQ(one.err.block, block ? *block + 1 : 0) << one.describe();
                EXPECT_LE(one.content.size(), content.size());
                EXPECT_TRUE(std::equal(one.content.begin(), one.content.end(), content.begin()));
                if (block && frame_index == 0) EXPECT_LE(one.content.size(), *block * BS);
            }
            // The one-shot call into a buffer of the true content's size,
            // which refuses at once a header that claims more.
            const api_outcome oneshot = api_decompress(input, &o, content.size() + 2 * BS);
            if (oneshot.err.kind == VRKF_ERROR_OUTPUT_LIMIT)
                EXPECT_EQ(oneshot.err.offset, 8u) << oneshot.describe();
            else
                EXPECT_TRUE(oneshot.same_as(one)) << oneshot.describe() << " vs " << one.describe();
            for (const auto &[in, out] : {std::pair<std::size_t, std::size_t>{1, 1}, {7, 4093}, {1500, 65536}}) {
                if (!every_split && in < 1500) continue;
                const api_outcome pushed = api_decode(input, &o, pieces_of(in), out);
                EXPECT_TRUE(pushed.same_as(one)) << "pieces of " << in << " into " << out << ": "
                                                 << pushed.describe() << " vs " << one.describe();
            }
        }
    }
}

// Decodes `input` every way and checks each against the expected error.
void expect_error(const Bytes &input, const Bytes &content, kind k, std::uint64_t offset,
                  std::optional<std::uint64_t> block, std::uint64_t frame_index = 0,
                  std::optional<listed_as> list_error = std::nullopt, bool every_split = true) {
    for (const auto &[threads, positional] : {std::pair{1u, false}, {3u, false}, {4u, true}}) {
        for (const bool verify : {true, false}) {
            SCOPED_TRACE("threads " + std::to_string(threads) + (positional ? ", read at offsets" : "") +
                         (verify ? ", checksums on" : ", checksums off"));
            const outcome got = run_decode(input, threads, verify, positional);
            if (!verify && checksum_kind(k)) {
                EXPECT_FALSE(got.k.has_value()) << got.what;
                continue;
            }
            ASSERT_TRUE(got.k.has_value()) << "decoded without an error";
            EXPECT_EQ(static_cast<int>(*got.k), static_cast<int>(k)) << got.what;
            EXPECT_EQ(got.offset, offset) << got.what;
            EXPECT_EQ(got.block, block) << got.what;
            EXPECT_EQ(got.frame_index, frame_index) << got.what;
            EXPECT_NE(got.what.find("at offset " + std::to_string(offset)), std::string::npos) << got.what;
            if (k != kind::not_a_frame && k != kind::trailing_garbage) {
                std::string where = "frame " + std::to_string(frame_index + 1);
                if (block) where += ", block " + std::to_string(*block + 1);
                EXPECT_EQ(got.what.rfind(where + " at offset", 0), 0u) << got.what;
            }
            EXPECT_EQ(got.what.find('\n'), std::string::npos);
            // Only content from before the damage reached the sink.
            EXPECT_LE(got.written.size(), content.size());
            EXPECT_TRUE(std::equal(got.written.begin(), got.written.end(), content.begin()));
            if (block && frame_index == 0) EXPECT_LE(got.written.size(), *block * BS);
        }
    }
    expect_api_error(input, content, k, offset, block, frame_index, every_split);
    const outcome listed = run_list(input);
    if (!list_error && !needs_decoding(k)) list_error = listed_as{k, offset};
    if (!list_error) {
        EXPECT_FALSE(listed.k.has_value()) << listed.what;
    } else {
        ASSERT_TRUE(listed.k.has_value()) << "listed without an error";
        EXPECT_EQ(static_cast<int>(*listed.k), static_cast<int>(list_error->k)) << listed.what;
        EXPECT_EQ(listed.offset, list_error->offset) << listed.what;
    }
}

struct damage {
    const char *name;
    std::function<void(Bytes &)> apply;
    kind k;
    const char *field;  // whose offset the error carries
    int field_block;    // -1 for the frame's own fields
    std::optional<std::uint64_t> block;
    bool fix_checksum = false;  // recompute the header checksum after the damage
    std::optional<kind> list_kind = {};  // when the lister finds another error, at list_field
    const char *list_field = nullptr;
    int list_field_block = -1;
};

void set_word(Bytes &f, int block, std::uint32_t v) { store32(f, ref().at("word", block), v); }
void set_size(Bytes &f, int block, std::uint32_t v) { store32(f, ref().at("block content size", block), v); }
void flip(Bytes &f, std::size_t at, int bit) { f.at(at) ^= static_cast<std::uint8_t>(1u << bit); }

TEST(FrameDamage, EachFieldDamagedGivesItsErrorAtItsOffset) {
    const std::uint32_t RAW = 0x80000000u;
    const std::vector<damage> table = {
        {"bad magic", [](Bytes &f) { f[0] = 0x1F; }, kind::not_a_frame, "magic", -1, {}},
        {"version 0", [](Bytes &f) { f[4] = 0; }, kind::unknown_version, "version", -1, {}, true},
        {"version 2", [](Bytes &f) { f[4] = 2; }, kind::unknown_version, "version", -1, {}, true},
        {"flag bit 3", [](Bytes &f) { f[5] |= 0x08; }, kind::bad_header, "flags", -1, {}, true},
        {"flag bit 7", [](Bytes &f) { f[5] |= 0x80; }, kind::bad_header, "flags", -1, {}, true},
        {"block size code 11", [](Bytes &f) { f[6] = 11; }, kind::bad_header, "block size code", -1, {}, true},
        {"block size code 23", [](Bytes &f) { f[6] = 23; }, kind::bad_header, "block size code", -1, {}, true},
        {"block size code 255", [](Bytes &f) { f[6] = 255; }, kind::bad_header, "block size code", -1, {}, true},
        {"reserved byte 1", [](Bytes &f) { f[7] = 1; }, kind::bad_header, "reserved", -1, {}, true},
        {"header checksum bit", [](Bytes &f) { flip(f, ref().at("header checksum") + 2, 5); }, kind::bad_header,
         "header checksum", -1, {}},
        {"header field changed, checksum kept", [](Bytes &f) { f[6] = 13; }, kind::bad_header, "header checksum",
         -1, {}},
        {"content size one short", [](Bytes &f) { f[8]--; }, kind::content_size, "block content size", 2, 2, true},
        {"content size one over", [](Bytes &f) { f[8]++; }, kind::content_size, "end mark", -1, {}, true},
        {"content size bit 40", [](Bytes &f) { flip(f, 13, 0); }, kind::content_size, "end mark", -1, {}, true},
        {"word 0 reads as an early end mark", [](Bytes &f) { set_word(f, 0, 0); }, kind::content_size, "word", 0,
         {}},
        {"raw payload size 0", [RAW](Bytes &f) { set_word(f, 1, RAW); }, kind::size_out_of_range, "word", 1, 1},
        {"raw payload over the block size", [RAW](Bytes &f) { set_word(f, 1, RAW | (BS + 1)); },
         kind::size_out_of_range, "word", 1, 1},
        {"compressed payload of the block size", [](Bytes &f) { set_word(f, 0, BS); }, kind::size_out_of_range,
         "word", 0, 0},
        {"raw flag set on a compressed block", [](Bytes &f) { flip(f, ref().at("word", 0) + 3, 7); },
         kind::size_out_of_range, "word", 0, 0},
        {"raw flag cleared on a raw block", [](Bytes &f) { flip(f, ref().at("word", 1) + 3, 7); },
         kind::size_out_of_range, "word", 1, 1},
        {"payload size bit 30", [](Bytes &f) { flip(f, ref().at("word", 2) + 3, 6); }, kind::size_out_of_range,
         "word", 2, 2},
        {"compressed payload as long as its content",
         [](Bytes &f) { set_size(f, 2, load32(f, ref().at("word", 2))); },
         kind::size_out_of_range, "word", 2, 2},
        {"block content size 0", [](Bytes &f) { set_size(f, 0, 0); }, kind::size_out_of_range,
         "block content size", 0, 0},
        {"block content size bit 20", [](Bytes &f) { flip(f, ref().at("block content size", 1) + 2, 4); },
         kind::size_out_of_range, "block content size", 1, 1},
        {"raw block's content size differs from its payload", [](Bytes &f) { set_size(f, 1, BS - 1); },
         kind::size_out_of_range, "word", 1, 1},
        {"last block one byte longer", [](Bytes &f) { set_size(f, 2, 2001); }, kind::content_size,
         "block content size", 2, 2},
        {"last block one byte shorter (E2BIG)", [](Bytes &f) { set_size(f, 2, 1999); }, kind::codec, "payload", 2,
         2, false, kind::content_size, "end mark"},
        // Block 0 is now short, so block 1 should not follow; but block 0
        // fails first, in input order, even though its decoding comes later.
        {"first block one byte shorter", [](Bytes &f) { set_size(f, 0, BS - 1); }, kind::codec, "payload", 0, 0,
         false, kind::size_out_of_range, "word", 1},
        {"raw payload bit", [](Bytes &f) { flip(f, ref().at("payload", 1) + 100, 3); }, kind::block_checksum,
         "block checksum", 1, 1},
        {"block checksum bit", [](Bytes &f) { flip(f, ref().at("block checksum", 0), 0); }, kind::block_checksum,
         "block checksum", 0, 0},
        {"last block checksum bit", [](Bytes &f) { flip(f, ref().at("block checksum", 2) + 3, 7); },
         kind::block_checksum, "block checksum", 2, 2},
        {"content checksum bit", [](Bytes &f) { flip(f, ref().at("content checksum") + 7, 7); },
         kind::content_checksum, "content checksum", -1, {}},
        {"end mark not 0", [](Bytes &f) { f[ref().at("end mark")] = 1; }, kind::size_out_of_range, "end mark", -1,
         3},
    };
    for (const damage &d : table) {
        SCOPED_TRACE(d.name);
        Bytes f = ref().frame;
        d.apply(f);
        if (d.fix_checksum) fix_header_checksum(f);
        ASSERT_NE(f, ref().frame);
        std::optional<listed_as> listed;
        if (d.list_kind) listed = listed_as{*d.list_kind, ref().at(d.list_field, d.list_field_block)};
        expect_error(f, ref().content, d.k, ref().at(d.field, d.field_block), d.block, 0, listed);
    }
}

// A cut anywhere is an error at the first byte of the field it falls in:
// the first byte, the second and the last of every field.
TEST(FrameDamage, TruncatedAtEveryFieldBoundary) {
    for (const field &f : ref().fields) {
        for (const std::size_t cut : {f.offset, f.offset + 1, f.offset + f.size - 1}) {
            if (cut < f.offset || cut >= f.offset + f.size) continue;
            SCOPED_TRACE(f.name + " of block " + std::to_string(f.block) + ", cut at " + std::to_string(cut));
            const Bytes input(ref().frame.begin(), ref().frame.begin() + static_cast<std::ptrdiff_t>(cut));
            std::optional<std::uint64_t> block;
            if (f.block >= 0) block = static_cast<std::uint64_t>(f.block);
            // The end mark is missing from a frame cut right after a block.
            if (f.name == "end mark") block = 3;
            expect_error(input, ref().content, kind::truncated, f.offset, block);
        }
    }
}

// Whatever a flipped bit does to a compressed payload, the decoder reports
// what the codec (or, if the codec decodes it, the checksum) says, at the
// field the document names. (Under a sweep step, every k-th byte, at an
// offset that moves by one every k bytes, so that every bit still flips.)
TEST(FrameDamage, FlippedBitInEveryByteOfACompressedPayload) {
    const field &payload = find_field(ref().fields, "payload", 0);
    for (std::size_t i = 0; i < payload.size; i++) {
        if (!support::in_sweep(i, i / support::sweep_step())) continue;
        SCOPED_TRACE("payload byte " + std::to_string(i));
        Bytes f = ref().frame;
        flip(f, payload.offset + i, static_cast<int>(i % 8));
        Bytes out(BS);
        errno = 0;
        const std::uint32_t got = vrk_decompress(f.data() + payload.offset, static_cast<std::uint32_t>(payload.size),
                                                 out.data(), BS);
        const int codec_errno = errno;
        const bool same = got == BS && std::equal(out.begin(), out.end(), ref().content.begin());
        if (same) {
            EXPECT_EQ(run_decode(f, 2, true).what, "");
        } else if (got != BS) {
            expect_error(f, ref().content, kind::codec, payload.offset, 0, 0, {}, false);
            const outcome o = run_decode(f, 1, true);
            if (got == 0) EXPECT_NE(o.what.find(codec_errno == E2BIG ? "(E2BIG)" : "(EINVAL)"), std::string::npos) << o.what;
        } else {
            expect_error(f, ref().content, kind::block_checksum, ref().at("block checksum", 0), 0, 0, {}, false);
        }
    }
}

// Damage deep in a frame of many jobs, so that the error travels through
// the threads with jobs before and after it in flight.
TEST(FrameDamage, DamageDeepInALongFrame) {
    const Bytes content =
        support::concat({compressible(1 << 20, 6), support::random_bytes(BS, 7), compressible(1 << 20, 8)});
    frame::encode_options o;
    o.block_size = BS;
    const Bytes good = encode(content, o);
    const std::vector<field> fields = layout(good);
    const int raw = (1 << 20) / BS;
    ASSERT_EQ(load32(good, find_field(fields, "word", raw).offset) >> 31, 1u);

    Bytes flipped = good;
    flip(flipped, find_field(fields, "payload", raw).offset + 1234, 2);
    expect_error(flipped, content, kind::block_checksum, find_field(fields, "block checksum", raw).offset, raw);

    const field &cut_in = find_field(fields, "payload", raw + 100);
    const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut_in.offset + cut_in.size / 2));
    expect_error(cut, content, kind::truncated, cut_in.offset, raw + 100);

    Bytes zero_size = good;
    store32(zero_size, find_field(fields, "block content size", raw + 200).offset, 0);
    expect_error(zero_size, content, kind::size_out_of_range,
                 find_field(fields, "block content size", raw + 200).offset, raw + 200);
}

// Two damaged blocks in one job: the job's blocks are decoded on whichever
// threads are free, in any order, and the later damage may be found first;
// the error is still the earlier block's, with only the blocks before it
// delivered, however many threads share the job and however they interleave.
// Without checksums the first error is the later block's, if it has one.
TEST(FrameDamage, TwoDamagedBlocksInOneJobGiveTheFirst) {
    const Bytes content = compressible(64 * BS, 9);
    frame::encode_options o;
    o.block_size = BS;
    const Bytes good = encode(content, o);
    const std::vector<field> fields = layout(good);
    const std::size_t first_sum = find_field(fields, "block checksum", 10).offset;
    const field &later = find_field(fields, "payload", 40);
    const struct {
        const char *name;
        std::function<void(Bytes &)> later_damage;
        bool later_found_unchecked;  // a codec error, found with checksums off
    } table[] = {
        {"the later block's checksum too",
         [&](Bytes &f) { f.at(find_field(fields, "block checksum", 40).offset) ^= 1; }, false},
        {"the later block's payload overwritten",
         [&](Bytes &f) { std::fill_n(f.begin() + static_cast<std::ptrdiff_t>(later.offset), later.size, 0xFF); },
         true},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        Bytes f = good;
        f.at(first_sum) ^= 1;
        row.later_damage(f);
        if (!row.later_found_unchecked) expect_error(f, content, kind::block_checksum, first_sum, 10, 0, {}, false);
        for (const unsigned threads : {2u, 8u}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            const vrkf_decoder_options o = decoder_options(threads, true);
            for (int round = 0; round < 20; round++) {
                const outcome got = run_decode(f, threads, true);
                ASSERT_TRUE(got.k.has_value());
                EXPECT_EQ(static_cast<int>(*got.k), static_cast<int>(kind::block_checksum)) << got.what;
                EXPECT_EQ(got.offset, first_sum) << got.what;
                EXPECT_EQ(got.block, 10u) << got.what;
                EXPECT_LE(got.written.size(), 10 * BS);
                EXPECT_TRUE(std::equal(got.written.begin(), got.written.end(), content.begin()));
                const api_outcome pushed = api_decode(f, &o, pieces_of(1500), 65536);
                EXPECT_EQ(pushed.err.kind, VRKF_ERROR_BLOCK_CHECKSUM) << pushed.describe();
                EXPECT_EQ(pushed.err.offset, first_sum) << pushed.describe();
                EXPECT_EQ(pushed.err.block, 11u) << pushed.describe();
                EXPECT_LE(pushed.content.size(), 10 * BS);
            }
            const outcome unchecked = run_decode(f, threads, false);
            if (row.later_found_unchecked) {
                ASSERT_TRUE(unchecked.k.has_value());
                EXPECT_EQ(static_cast<int>(*unchecked.k), static_cast<int>(kind::codec)) << unchecked.what;
                EXPECT_EQ(unchecked.offset, later.offset) << unchecked.what;
                EXPECT_EQ(unchecked.block, 40u) << unchecked.what;
                EXPECT_LE(unchecked.written.size(), 40 * BS);
            } else {
                EXPECT_FALSE(unchecked.k.has_value()) << unchecked.what;
            }
        }
    }
}

// Splices a full block after a short one: the second block is out of place.
TEST(FrameDamage, BlockAfterAShortBlock) {
    frame::encode_options o;
    o.block_size = BS;
    o.block_checksums = o.content_checksum = false;
    const Bytes a = compressible(100, 4), b = compressible(BS, 5);
    const Bytes fa = encode(a, o), fb = encode(b, o);
    const std::vector<field> la = layout(fa), lb = layout(fb);
    const std::size_t a_end = find_field(la, "end mark").offset, b_start = find_field(lb, "word", 0).offset;
    Bytes spliced(fa.begin(), fa.begin() + static_cast<std::ptrdiff_t>(a_end));
    spliced.insert(spliced.end(), fb.begin() + static_cast<std::ptrdiff_t>(b_start), fb.end());
    expect_error(spliced, support::concat({a, b}), kind::size_out_of_range, a_end, 1);
}

// After a frame, only another frame or the end of the input.
TEST(FrameDamage, WhatFollowsAFrame) {
    const Bytes &f = ref().frame;
    Bytes next_version = f;
    next_version[4] = 2;
    const std::size_t n = f.size();
    const struct {
        const char *name;
        Bytes tail;
        kind k;
        std::uint64_t offset;
    } table[] = {
        {"one byte of garbage", {0x00}, kind::trailing_garbage, n},
        {"text", {'h', 'e', 'l', 'l', 'o'}, kind::trailing_garbage, n},
        {"magic but the last byte", {0x8F, 0x76, 0x72, 0x6A}, kind::trailing_garbage, n},
        {"two bytes of a magic", {0x8F, 0x76}, kind::truncated, n},
        {"a whole magic", {0x8F, 0x76, 0x72, 0x6B}, kind::truncated, n + 4},
        {"a frame of an unknown version", next_version, kind::unknown_version, n + 4},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        expect_error(support::concat({f, row.tail}), support::concat({ref().content, ref().content}), row.k,
                     row.offset, {}, 1);
    }
}

}  // namespace
