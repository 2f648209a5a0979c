// The frame module on good input: round trips at every size that sits on
// an edge (of a block, of the jobs blocks travel in between threads, of the
// whole input) for every block size, frames that do not depend on the
// thread count, concatenation, raw blocks, the content size, options out of
// range, and sources and sinks that read short, fail or fill up.
#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "frame_fixture.h"

namespace {

using namespace frame_fixture;
using support::Bytes;

// Blocks travel between threads in jobs of this much content (at least one
// block); sizes on its edges reach the ring's turns.
constexpr std::size_t JOB_BYTES = 256 << 10;

frame::encode_options encode_with(std::uint32_t block_size, unsigned threads) {
    frame::encode_options o;
    o.block_size = block_size;
    o.threads = threads;
    return o;
}

frame::decode_options decode_with(unsigned threads) {
    frame::decode_options o;
    o.threads = threads;
    return o;
}

std::uint64_t blocks_for(std::size_t n, std::size_t block_size) { return (n + block_size - 1) / block_size; }

// Every block size, every size on an edge; 1 and 3 threads give the same
// frame, which decodes on 1 and 3 threads, through short reads too, to the
// content, and lists as one frame of the right shape.
TEST(FrameRoundTrip, EverySizeOnAnEdgeForEveryBlockSize) {
    for (unsigned code = 12; code <= 22; code++) {
        const std::uint32_t bs = std::uint32_t{1} << code;
        const std::size_t job = std::max<std::size_t>(bs, JOB_BYTES);
        for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{bs} - 1, std::size_t{bs},
                                    std::size_t{bs} + 1, job - 1, job + 1, 3 * job + bs / 2}) {
            SCOPED_TRACE("block size " + std::to_string(bs) + ", " + std::to_string(n) + " bytes");
            const Bytes content = compressible(n, code * 131 + static_cast<std::uint32_t>(n));
            frame::encode_options o = encode_with(bs, 1);
            o.content_size = n;
            const Bytes one = encode(content, o);
            o.threads = 3;
            EXPECT_EQ(encode(content, o, 1000), one);
            EXPECT_EQ(decode(one, decode_with(1)), content);
            EXPECT_EQ(decode(one, decode_with(3), 999), content);

            byte_source in(one);
            const std::vector<frame::frame_info> info = frame::list(in);
            ASSERT_EQ(info.size(), 1u);
            EXPECT_EQ(info[0].offset, 0u);
            EXPECT_EQ(info[0].block_size, bs);
            EXPECT_EQ(info[0].content_size, std::optional<std::uint64_t>(n));
            EXPECT_EQ(info[0].content_bytes, n);
            EXPECT_EQ(info[0].frame_bytes, one.size());
            EXPECT_EQ(info[0].blocks, blocks_for(n, bs));
        }
    }
}

// Each flag on its own and all of them; the fields they add are where the
// document puts them, and a frame stays decodable without checksums.
TEST(FrameRoundTrip, EveryCombinationOfOptions) {
    const Bytes content = compressible(3 * 4096 + 100, 7);
    for (int combo = 0; combo < 8; combo++) {
        SCOPED_TRACE("options " + std::to_string(combo));
        frame::encode_options o = encode_with(4096, 2);
        o.block_checksums = combo & 1;
        o.content_checksum = combo & 2;
        if (combo & 4) o.content_size = content.size();
        const Bytes f = encode(content, o);
        EXPECT_EQ(f[5], combo);
        const std::vector<field> fields = layout(f);
        EXPECT_EQ(fields.back().offset + fields.back().size, f.size());
        for (const bool verify : {true, false}) {
            frame::decode_options d = decode_with(2);
            d.verify_checksums = verify;
            EXPECT_EQ(decode(f, d), content);
        }
        byte_source in(f);
        const frame::frame_info info = frame::list(in).at(0);
        EXPECT_EQ(info.block_checksums, o.block_checksums);
        EXPECT_EQ(info.content_checksum, o.content_checksum);
        EXPECT_EQ(info.content_size.has_value(), o.content_size.has_value());
    }
}

// Many jobs in flight on many threads, with short reads on both sides.
TEST(FrameRoundTrip, ManyJobsOnManyThreadsMatchOneThread) {
    const Bytes content = support::concat({compressible(6 << 20, 1), support::random_bytes(1 << 20, 2),
                                           compressible(3 << 20, 3)});
    for (const std::uint32_t bs : {4096u, 65536u, 1u << 20}) {
        SCOPED_TRACE("block size " + std::to_string(bs));
        const Bytes one = encode(content, encode_with(bs, 1));
        EXPECT_EQ(encode(content, encode_with(bs, 16), 65537), one);
        EXPECT_EQ(decode(one, decode_with(16), 40000), content);
    }
}

TEST(FrameRoundTrip, ConcatenatedFramesDecodeToTheConcatenation) {
    const Bytes a = compressible(10000, 1), b, c = support::random_bytes(70000, 3);
    frame::encode_options oa = encode_with(4096, 1), ob = encode_with(1u << 22, 2), oc = encode_with(65536, 3);
    oa.content_size = a.size();
    ob.block_checksums = ob.content_checksum = false;
    const Bytes fa = encode(a, oa), fb = encode(b, ob), fc = encode(c, oc);
    const Bytes all = support::concat({fa, fb, fc, fa});
    for (const unsigned threads : {1u, 4u}) {
        byte_source in(all, 333);
        byte_sink out;
        const frame::decode_result r = frame::decode(in, out, decode_with(threads));
        EXPECT_EQ(out.data, support::concat({a, b, c, a}));
        EXPECT_EQ(r.frames, 4u);
        EXPECT_EQ(r.frame_bytes, all.size());
    }
    byte_source in(all);
    const std::vector<frame::frame_info> info = frame::list(in);
    ASSERT_EQ(info.size(), 4u);
    const std::size_t offsets[] = {0, fa.size(), fa.size() + fb.size(), fa.size() + fb.size() + fc.size()};
    const std::size_t sizes[] = {a.size(), b.size(), c.size(), a.size()};
    const std::uint32_t block_sizes[] = {4096, 1u << 22, 65536, 4096};
    for (std::size_t i = 0; i < 4; i++) {
        EXPECT_EQ(info[i].offset, offsets[i]);
        EXPECT_EQ(info[i].content_bytes, sizes[i]);
        EXPECT_EQ(info[i].block_size, block_sizes[i]);
    }
}

// Data the codec cannot shrink is stored as it is: the frame is the content
// plus the documented fields and nothing more.
TEST(FrameRoundTrip, IncompressibleBlocksAreStoredRaw) {
    for (const std::size_t n : {std::size_t{1}, std::size_t{5}, std::size_t{10 * 4096 + 17}}) {
        SCOPED_TRACE(std::to_string(n) + " bytes");
        const Bytes content = support::random_bytes(n, 9);
        const Bytes f = encode(content, encode_with(4096, 2));
        const std::uint64_t blocks = blocks_for(n, 4096);
        const std::size_t header = 12, per_block = 8 + 4, end = 4 + 8;
        EXPECT_EQ(f.size(), header + n + blocks * per_block + end);
        byte_source in(f);
        const frame::frame_info info = frame::list(in).at(0);
        EXPECT_EQ(info.blocks, blocks);
        EXPECT_EQ(info.raw_blocks, blocks);
        EXPECT_EQ(decode(f, decode_with(2)), content);
    }
}

// A content size the input does not match is the caller's mistake: refused,
// whether the input is shorter or longer, exactly or by a block, from a
// source read in turn or (whose content the workers then read) at offsets.
TEST(FrameRoundTrip, EncoderRefusesAContentSizeTheInputDoesNotHold) {
    const Bytes content = compressible(3 * 4096, 4);
    for (const std::uint64_t claimed : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{4096}, content.size() - 1,
                                        content.size() + 1, content.size() + 4096}) {
        for (const auto &[threads, positional] : {std::pair{1u, false}, {3u, false}, {3u, true}}) {
            SCOPED_TRACE("claimed " + std::to_string(claimed) + ", threads " + std::to_string(threads) +
                         (positional ? ", read at offsets" : ""));
            frame::encode_options o = encode_with(4096, threads);
            o.content_size = claimed;
            byte_source in(content, NO_LIMIT, NO_LIMIT, positional);
            byte_sink out;
            EXPECT_THROW(frame::encode(in, out, o), std::invalid_argument);
        }
    }
}

TEST(FrameRoundTrip, EncoderRefusesOptionsOutOfRange) {
    const Bytes content = compressible(100, 1);
    for (const auto &[bs, threads] : {std::pair{2048u, 1u}, {4095u, 1u}, {4097u, 1u}, {12288u, 1u}, {1u << 23, 1u},
                                      {0u, 1u}, {65536u, 0u}}) {
        SCOPED_TRACE(std::to_string(bs) + " bytes a block, threads " + std::to_string(threads));
        byte_source in(content);
        byte_sink out;
        EXPECT_THROW(frame::encode(in, out, encode_with(bs, threads)), std::invalid_argument);
        EXPECT_TRUE(out.data.empty());
    }
}

// A failing source or sink ends the call with its own exception, on any
// thread count, wherever it fails; nothing hangs and nothing is written
// after the failure.
TEST(FrameRoundTrip, FailingSourceOrSinkEndsTheCallWithItsError) {
    const Bytes content = compressible(2 << 20, 5);
    const Bytes packed = encode(content, encode_with(4096, 1));
    for (const unsigned threads : {1u, 4u}) {
        for (const std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{300000}, packed.size() - 1}) {
            SCOPED_TRACE("threads " + std::to_string(threads) + ", at " + std::to_string(at));
            const auto expect_errno = [](const auto &call, int e) {
                try {
                    call();
                    ADD_FAILURE() << "no exception";
                } catch (const std::system_error &err) {
                    EXPECT_EQ(err.code().value(), e);
                }
            };
            expect_errno([&] {
                byte_source in(content, 7000, at);
                byte_sink out;
                frame::encode(in, out, encode_with(4096, threads));
            }, EIO);
            expect_errno([&] {
                byte_source in(packed, 7000, at);
                byte_sink out;
                frame::decode(in, out, decode_with(threads));
            }, EIO);
            byte_sink full_e(at), full_d(at);
            expect_errno([&] {
                byte_source in(content);
                frame::encode(in, full_e, encode_with(4096, threads));
            }, ENOSPC);
            expect_errno([&] {
                byte_source in(packed);
                frame::decode(in, full_d, decode_with(threads));
            }, ENOSPC);
            // What a full sink took is the start of what it would have had.
            EXPECT_TRUE(std::equal(full_e.data.begin(), full_e.data.end(), packed.begin()));
            EXPECT_TRUE(std::equal(full_d.data.begin(), full_d.data.end(), content.begin()));
        }
    }
}

// A source that reads at offsets (whose 64 KiB blocks' payloads the
// workers read themselves, decoding on several threads, and whose content
// they read, compressing with its size given): the frames and the content are
// those of a source read in turn, short reads and all, the source ends
// moved past everything, and a read that fails ends the call with its
// error, after only content that precedes it.
TEST(FrameRoundTrip, PositionalSourceReadByManyThreadsMatchesOneReadInTurn) {
    const Bytes content = support::concat({compressible(5 << 20, 7), support::random_bytes(1 << 20, 8),
                                           compressible((3 << 20) + 12345, 9)});
    const Bytes packed = encode(content, encode_with(65536, 1));
    for (const unsigned threads : {1u, 4u, 8u, 16u}) {
        for (const std::size_t max_read : {NO_LIMIT, std::size_t{70001}}) {
            SCOPED_TRACE("threads " + std::to_string(threads) + ", reads of at most " + std::to_string(max_read));
            byte_source in(content, max_read, NO_LIMIT, true);
            byte_sink frames;
            frame::encode(in, frames, encode_with(65536, threads));
            EXPECT_EQ(frames.data, packed);
            EXPECT_EQ(in.position(), content.size());
            // With the size known, the workers read the content themselves.
            frame::encode_options sized = encode_with(65536, threads);
            sized.content_size = content.size();
            byte_source again(content, max_read, NO_LIMIT, true);
            byte_sink frames_sized;
            frame::encode(again, frames_sized, sized);
            EXPECT_EQ(frames_sized.data, encode(content, sized));
            EXPECT_EQ(again.position(), content.size());
            byte_source back(packed, max_read, NO_LIMIT, true);
            byte_sink out;
            frame::decode(back, out, decode_with(threads));
            EXPECT_EQ(out.data, content);
            EXPECT_EQ(back.position(), packed.size());
        }
        for (const std::size_t at : {std::size_t{3} << 20, packed.size() - 100}) {
            SCOPED_TRACE("threads " + std::to_string(threads) + ", failing at " + std::to_string(at));
            byte_source in(content, NO_LIMIT, at, true);
            byte_sink frames;
            EXPECT_THROW(frame::encode(in, frames, encode_with(65536, threads)), std::system_error);
            frame::encode_options sized = encode_with(65536, threads);
            sized.content_size = content.size();
            byte_source again(content, NO_LIMIT, at, true);
            EXPECT_THROW(frame::encode(again, frames, sized), std::system_error);
            byte_source back(packed, NO_LIMIT, at, true);
            byte_sink out;
            EXPECT_THROW(frame::decode(back, out, decode_with(threads)), std::system_error);
            EXPECT_LT(out.data.size(), content.size());
            EXPECT_TRUE(std::equal(out.data.begin(), out.data.end(), content.begin()));
            // The read's failure comes in its turn: damage before it first.
            // (the last payload before it, which reading ahead may reach
            // the failure before decoding, outside the 1 MiB that a source
            // read in turn is read by, whose bytes never arrive).
            Bytes damaged = packed;
            const std::vector<field> fields = layout(packed);
            const field *payload = nullptr;
            for (const field &f : fields)
                if (f.name == "payload" && f.offset + f.size < (at & ~std::size_t{(1 << 20) - 1})) payload = &f;
            ASSERT_NE(payload, nullptr);
            damaged[payload->offset + payload->size / 2] ^= 0x40;
            byte_source bad(damaged, NO_LIMIT, at, true);
            byte_sink partial;
            EXPECT_THROW(frame::decode(bad, partial, decode_with(threads)), frame::error);
        }
    }
}

// Progress comes in order, grows, and ends at the totals.
TEST(FrameRoundTrip, ProgressGrowsToTheTotals) {
    const Bytes content = compressible(3 << 20, 6);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    const auto note = [&](std::uint64_t c, std::uint64_t f) { seen.emplace_back(c, f); };
    frame::encode_options o = encode_with(65536, 4);
    o.progress = note;
    const Bytes packed = encode(content, o);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back().first, content.size());
    EXPECT_EQ(seen.back().second, packed.size());  // the end of the frame included

    seen.clear();
    frame::decode_options d = decode_with(4);
    d.progress = note;
    EXPECT_EQ(decode(packed, d), content);
    ASSERT_GT(seen.size(), 1u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back().first, content.size());
    EXPECT_LE(seen.back().second, packed.size());
}

}  // namespace
