// The frame library's C interface (vrk-tebu-frame.h) on its own terms:
// push decoding at every split of small frames and random splits of large
// ones, through 1-byte and odd buffers, against the one-shot call; frames
// and outcomes the same on every thread count; the encoder's flush, end,
// reuse and announced size; the decoder's limits, its stop at a frame's end,
// its lister and read_header; the caller's allocator; contexts handed from
// thread to thread. The damage table runs through this interface too
// (frame_damage_test.cpp).
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "frame_fixture.h"

namespace {

using namespace frame_fixture;
using support::Bytes;

// The 32-bit little-endian word at f[at].
std::uint32_t load_word(const Bytes &f, std::size_t at) {
    return std::uint32_t{f[at]} | std::uint32_t{f[at + 1]} << 8 | std::uint32_t{f[at + 2]} << 16 |
           std::uint32_t{f[at + 3]} << 24;
}

// A `threads` option, and whether one thread is a worker beside the caller.
struct thread_setting {
    unsigned threads;
    bool one_worker;
    std::string name() const {
        return one_worker ? "one worker" : "threads " + std::to_string(threads);
    }
};

// Small frames of every shape, whole and damaged.
std::vector<std::pair<std::string, Bytes>> small_inputs() {
    std::vector<std::pair<std::string, Bytes>> v;
    const Bytes text = compressible(6000, 3), raw = support::random_bytes(5000, 4);
    for (const int flags : {0, 3, 7}) {
        vrkf_encoder_options o = encoder_options(4096);
        o.block_checksums = flags & 1;
        o.content_checksum = flags & 2;
        const std::optional<std::uint64_t> size =
            flags & 4 ? std::optional<std::uint64_t>(text.size()) : std::nullopt;
        const Bytes f = api_encode(text, &o, pieces_of(text.size()), 1 << 16, size);
        v.push_back({"flags " + std::to_string(flags), f});
        v.push_back({"flags " + std::to_string(flags) + ", cut", Bytes(f.begin(), f.end() - 9)});
        Bytes flipped = f;
        flipped[f.size() / 2] ^= 0x10;
        v.push_back({"flags " + std::to_string(flags) + ", flipped", flipped});
    }
    vrkf_encoder_options o = encoder_options(4096);
    const Bytes empty = api_encode({}, &o, pieces_of(1), 64);
    const Bytes stored = api_encode(raw, &o, pieces_of(raw.size()), 1 << 16);
    v.push_back({"empty frame", empty});
    v.push_back({"raw blocks, then an empty frame", support::concat({stored, empty})});
    v.push_back({"two frames and garbage", support::concat({empty, stored, support::bytes({1, 2, 3})})});
    v.push_back({"two frames and a partial magic", support::concat({stored, empty, support::bytes({0x8F, 0x76})})});
    return v;
}

// Every split point (every 7th on two threads; every 13th into a 1-byte
// buffer; under a sweep step, every k-th of those), into 1-byte and odd
// buffers and with vrkf_decode_direct, and one-byte steps: the same as the
// one-shot call.
TEST(FrameApi, PushDecodingAtEverySplitMatchesOneShot) {
    std::size_t phase = 0;
    for (const auto &item : small_inputs()) {
        const std::string &name = item.first;
        const Bytes &input = item.second;
        for (const unsigned threads : {1u, 2u}) {
            phase++;
            SCOPED_TRACE(name + ", threads " + std::to_string(threads));
            const vrkf_decoder_options o = decoder_options(threads);
            const api_outcome one = api_decompress(input, &o, 1 << 16);
            const api_outcome whole = api_decode(input, &o, pieces_of(input.size()), 1 << 16);
            ASSERT_TRUE(whole.same_as(one)) << whole.describe() << " vs " << one.describe();
            const std::size_t stride = threads == 1 ? 1 : 7;
            for (std::size_t split = 0; split <= input.size(); split += stride) {
                if (!support::in_sweep(split / stride, phase)) continue;
                bool first = true;
                const auto two = [&] {
                    const std::size_t n = first ? std::max<std::size_t>(split, 1) : input.size();
                    first = false;
                    return n;
                };
                for (const std::size_t out : {std::size_t{1}, std::size_t{4097}, std::size_t{0}}) {
                    if (out == 1 && split % 13 != 0) continue;  // a byte out at a time is slow
                    const api_outcome got = api_decode(input, &o, two, out);
                    first = true;
                    ASSERT_TRUE(got.same_as(one)) << "split at " << split << " into " << out << ": "
                                                  << got.describe() << " vs " << one.describe();
                }
            }
            const api_outcome bytes = api_decode(input, &o, pieces_of(1), 3);
            EXPECT_TRUE(bytes.same_as(one)) << bytes.describe();
        }
    }
}

// Larger frames (many jobs in flight) in random pieces, into 1-byte, odd
// and 64 KiB buffers and taken where the decoder holds them
// (vrkf_decode_direct), on 1 and 3 threads and one worker beside the
// caller, damaged deep inside or not.
TEST(FrameApi, RandomSplitsOfLargeFrames) {
    const Bytes content = support::concat({compressible(3 << 20, 1), support::random_bytes(300000, 2),
                                           compressible(1 << 20, 3)});
    for (const std::uint32_t bs : {4096u, 65536u}) {
        vrkf_encoder_options eo = encoder_options(bs);
        const Bytes good = api_encode(content, &eo, pieces_of(content.size()), 1 << 20, content.size());
        Bytes damaged = good;
        damaged[good.size() * 2 / 3] ^= 0x04;
        for (const Bytes *input : {&good, static_cast<const Bytes *>(&damaged)}) {
            const vrkf_decoder_options one_thread = decoder_options(1);
            const api_outcome one = api_decompress(*input, &one_thread, content.size());
            if (input == &good) ASSERT_EQ(one.content, content) << one.describe();
            if (input == &damaged) ASSERT_TRUE(one.failed());
            for (const thread_setting t : {thread_setting{1, false}, thread_setting{3, false}, thread_setting{1, true}}) {
                const unsigned threads = t.threads;
                vrkf_decoder_options o = decoder_options(threads);
                o.one_worker = t.one_worker;
                std::uint32_t seed = bs + threads + t.one_worker;
                for (const std::size_t out : {std::size_t{1}, std::size_t{65537}, std::size_t{1} << 16, std::size_t{0}}) {
                    if (out == 1 && bs != 4096) continue;  // slow and no different
                    SCOPED_TRACE("block size " + std::to_string(bs) + ", " + t.name() + ", out " +
                                 std::to_string(out) + (input == &good ? "" : ", damaged"));
                    const api_outcome got = api_decode(*input, &o, random_pieces(200000, seed++), out);
                    EXPECT_TRUE(got.same_as(one)) << got.describe() << " vs " << one.describe();
                }
            }
        }
    }
}

// Input lent with vrkf_decode_lent, fed in random pieces, each from a heap
// buffer of its own that is scribbled over and freed as soon as the
// decoder's floor has passed its end (a sanitizer build reports any read
// after that): the outcome is the one-shot call's, on good and damaged
// frames with raw blocks among them, checksums or none. The floor never
// falls, never passes the offset, is the offset on one thread and after
// the end, and with workers lags behind while jobs hold lent payloads.
TEST(FrameApi, LentInputIsReadOnlyBelowTheFloorUntilGivenBack) {
    const Bytes content = support::concat({compressible(1 << 20, 31), support::random_bytes(200000, 32),
                                           compressible(700000, 33)});
    for (const bool checksums : {true, false}) {
        vrkf_encoder_options eo = encoder_options(16384);
        eo.block_checksums = eo.content_checksum = checksums;
        const Bytes good = api_encode(content, &eo, pieces_of(content.size()), 1 << 20);
        Bytes damaged = good;
        damaged[good.size() * 3 / 4] ^= 0x21;
        for (const Bytes *input : {&good, static_cast<const Bytes *>(&damaged)}) {
            const vrkf_decoder_options one_thread = decoder_options(1);
            const api_outcome one = api_decompress(*input, &one_thread, content.size());
            for (const thread_setting t : {thread_setting{1, false}, thread_setting{3, false}, thread_setting{1, true}}) {
                SCOPED_TRACE(t.name() + (checksums ? ", checksums" : ", no checksums") +
                             (input == &good ? "" : ", damaged"));
                vrkf_decoder_options o = decoder_options(t.threads);
                o.one_worker = t.one_worker;
                const std::unique_ptr<vrkf_decoder, decltype(&vrkf_decoder_free)> d(
                    vrkf_decoder_create(&o, nullptr, nullptr), vrkf_decoder_free);
                ASSERT_NE(d, nullptr);
                struct lent_piece {
                    std::unique_ptr<std::uint8_t[]> bytes;
                    std::size_t size;
                    std::uint64_t end;  // input offset just past it
                };
                std::vector<lent_piece> lent;
                api_outcome got;
                std::uint64_t floor = 0;
                bool lagged = false;
                const auto check_floor = [&] {
                    const std::uint64_t now = vrkf_decoder_lent_floor(d.get()), offset = vrkf_decoder_offset(d.get());
                    EXPECT_GE(now, floor);
                    EXPECT_LE(now, offset);
                    if (t.threads == 1 && !t.one_worker) EXPECT_EQ(now, offset);
                    lagged = lagged || now < offset;
                    floor = now;
                    while (!lent.empty() && lent.front().end <= floor) {
                        std::memset(lent.front().bytes.get(), 0xA5, lent.front().size);
                        lent.erase(lent.begin());
                    }
                };
                const auto next = random_pieces(150000, t.threads * 7 + t.one_worker + checksums);
                std::size_t in_pos = 0;
                bool failed = false;
                while (in_pos < input->size() && !failed) {
                    const std::size_t k = std::min(std::max<std::size_t>(next(), 1), input->size() - in_pos);
                    lent.push_back({std::make_unique<std::uint8_t[]>(k), k, in_pos + k});
                    std::uint8_t *const piece = lent.back().bytes.get();
                    std::memcpy(piece, input->data() + in_pos, k);
                    std::size_t fed = 0;
                    for (;;) {
                        std::size_t c = 0, p = 0;
                        const void *at = nullptr;
                        const vrkf_status s = vrkf_decode_lent(d.get(), piece + fed, k - fed, &c, &at, &p);
                        fed += c;
                        if (p) got.content.insert(got.content.end(), static_cast<const std::uint8_t *>(at),
                                                  static_cast<const std::uint8_t *>(at) + p);
                        check_floor();
                        if (s == VRKF_FAILED) {
                            got.err = *vrkf_decoder_error(d.get());
                            failed = true;
                            break;
                        }
                        if (fed == k && s != VRKF_OUTPUT_PENDING) break;
                    }
                    in_pos += k;
                }
                if (!failed) {
                    Bytes rest(65536);
                    for (;;) {
                        std::size_t p = 0;
                        const vrkf_status s = vrkf_decode_end(d.get(), rest.data(), rest.size(), &p);
                        got.content.insert(got.content.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(p));
                        if (s == VRKF_FAILED) got.err = *vrkf_decoder_error(d.get());
                        if (s != VRKF_OUTPUT_PENDING) break;
                    }
                    EXPECT_EQ(vrkf_decoder_lent_floor(d.get()), vrkf_decoder_offset(d.get()));
                }
                got.frames = vrkf_decoder_frames(d.get());
                EXPECT_TRUE(got.same_as(one)) << got.describe() << " vs " << one.describe();
                if (t.threads > 1 && input == &good) EXPECT_TRUE(lagged) << "no lent payload was held";
                check_floor();
            }
        }
    }
}

// A call that fails at once (a caller's error) while jobs hold lent input:
// the call returns only when no job reads it any more, the floor is then the
// offset, and the input can go (freed here, before the decoder is).
TEST(FrameApi, LentInputIsFreeOnceACallHasFailed) {
    const Bytes content = compressible(3 << 20, 35);
    vrkf_encoder_options eo = encoder_options(65536);
    const Bytes frame = api_encode(content, &eo, pieces_of(content.size()), 1 << 20);
    vrkf_decoder_options o = decoder_options(4);
    const std::unique_ptr<vrkf_decoder, decltype(&vrkf_decoder_free)> d(vrkf_decoder_create(&o, nullptr, nullptr),
                                                                       vrkf_decoder_free);
    ASSERT_NE(d, nullptr);
    auto lent = std::make_unique<std::uint8_t[]>(frame.size());
    std::memcpy(lent.get(), frame.data(), frame.size());
    const std::size_t half = frame.size() / 2;
    std::size_t fed = 0, c = 0, p = 0;
    const void *at = nullptr;
    // Fed until the decoder holds lent payloads in jobs.
    while (fed < half && vrkf_decoder_lent_floor(d.get()) == vrkf_decoder_offset(d.get())) {
        ASSERT_NE(vrkf_decode_lent(d.get(), lent.get() + fed, half - fed, &c, &at, &p), VRKF_FAILED);
        fed += c;
    }
    ASSERT_LT(vrkf_decoder_lent_floor(d.get()), vrkf_decoder_offset(d.get()));
    EXPECT_EQ(vrkf_decode_lent(d.get(), nullptr, 5, &c, &at, &p), VRKF_FAILED);
    EXPECT_EQ(vrkf_decoder_error(d.get())->kind, VRKF_ERROR_PARAMETER);
    EXPECT_EQ(vrkf_decoder_lent_floor(d.get()), vrkf_decoder_offset(d.get()));
    std::memset(lent.get(), 0xA5, frame.size());
    lent.reset();
    // Reset, it decodes again from the start.
    vrkf_decoder_reset(d.get());
    const api_outcome again = [&] {
        api_outcome r;
        std::size_t pos = 0;
        for (vrkf_status s = VRKF_OUTPUT_PENDING; pos < frame.size() || s == VRKF_OUTPUT_PENDING;) {
            s = vrkf_decode_lent(d.get(), frame.data() + pos, frame.size() - pos, &c, &at, &p);
            pos += c;
            if (p) r.content.insert(r.content.end(), static_cast<const std::uint8_t *>(at),
                                    static_cast<const std::uint8_t *>(at) + p);
            if (s == VRKF_FAILED) break;
        }
        return r;
    }();
    EXPECT_EQ(again.content.size(), content.size());
    EXPECT_TRUE(again.content == content);
}

// With workers, a call with no input delivers all the content of the
// blocks fed so far, also when it comes while a block's payload is half
// gathered: the rest of that payload, fed later, completes it. Each piece is
// fed from a buffer of its own that is overwritten once consumed, so that
// the decoder cannot lean on input it has been given back.
TEST(FrameApi, CallsWithoutInputBetweenPiecesWithWorkers) {
    const Bytes content = support::concat({compressible(600000, 21), support::random_bytes(50000, 22)});
    vrkf_encoder_options eo = encoder_options(4096);
    const Bytes frame = api_encode(content, &eo, pieces_of(content.size()), 1 << 20, content.size());
    for (const thread_setting t : {thread_setting{2, false}, thread_setting{3, false}, thread_setting{1, true}}) {
        const unsigned threads = t.threads + t.one_worker;
        vrkf_decoder_options o = decoder_options(t.threads);
        o.one_worker = t.one_worker;
        vrkf_decoder *const d = vrkf_decoder_create(&o, nullptr, nullptr);
        ASSERT_NE(d, nullptr);
        Bytes got(content.size()), piece;
        std::size_t in_pos = 0, out_pos = 0;
        const auto next = random_pieces(9000, threads);
        bool failed = false;
        while (in_pos < frame.size() && !failed) {
            const std::size_t k = std::min(std::max<std::size_t>(next(), 1), frame.size() - in_pos);
            piece.assign(frame.begin() + static_cast<std::ptrdiff_t>(in_pos),
                         frame.begin() + static_cast<std::ptrdiff_t>(in_pos + k));
            std::size_t fed = 0;
            for (int turn = 0; turn < 2 && !failed; turn++) {
                // First the piece, then a call without input.
                for (;;) {
                    std::size_t c = 0, p = 0;
                    const vrkf_status s = turn == 0
                        ? vrkf_decode(d, piece.data() + fed, k - fed, got.data() + out_pos, got.size() - out_pos, &c, &p)
                        : vrkf_decode(d, nullptr, 0, got.data() + out_pos, got.size() - out_pos, &c, &p);
                    fed += c;
                    out_pos += p;
                    if (s == VRKF_FAILED) {
                        ADD_FAILURE() << vrkf_decoder_error(d)->message << " (threads " << threads << ")";
                        failed = true;
                        break;
                    }
                    if (s != VRKF_OUTPUT_PENDING && (turn == 1 || fed == k)) break;
                }
            }
            std::fill(piece.begin(), piece.end(), std::uint8_t{0xAA});
            in_pos += k;
            // Every block whose payload is wholly in has been delivered.
            if (!failed) EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(out_pos),
                                                content.begin()));
        }
        std::size_t p = 0;
        if (!failed) {
            EXPECT_EQ(vrkf_decode_end(d, got.data() + out_pos, got.size() - out_pos, &p), VRKF_FRAME_END);
            out_pos += p;
            EXPECT_EQ(out_pos, content.size());
            EXPECT_EQ(got, content);
        }
        vrkf_decoder_free(d);
    }
}

// The bytes of a frame, and what decoding finds, on 1, 2, 7 threads, one
// per core, and one worker beside the caller, whole or in pieces: content,
// and the error and its offset for a damaged block and for a damaged
// content checksum (made by the workers, or by the caller beside one).
TEST(FrameApi, ThreadCountChangesNothing) {
    const Bytes content = support::concat({compressible(2 << 20, 5), support::random_bytes(70000, 6)});
    for (const std::uint32_t bs : {4096u, 1u << 20}) {
        vrkf_encoder_options o = encoder_options(bs, 1);
        Bytes one(vrkf_compress_bound(content.size(), bs));
        std::size_t one_size = 0;
        ASSERT_EQ(vrkf_compress(content.data(), content.size(), one.data(), one.size(), &one_size, &o, nullptr,
                                nullptr),
                  VRKF_OK);
        one.resize(one_size);
        Bytes damaged = one, bad_sum = one;
        damaged[one.size() / 2] ^= 1;
        bad_sum.back() ^= 0x80;
        const vrkf_decoder_options d1 = decoder_options(1);
        const api_outcome good_one = api_decompress(one, &d1, content.size()),
                          bad_one = api_decompress(damaged, &d1, content.size()),
                          bad_sum_one = api_decompress(bad_sum, &d1, content.size());
        EXPECT_EQ(good_one.content, content);
        EXPECT_EQ(bad_sum_one.err.kind, VRKF_ERROR_CONTENT_CHECKSUM);
        for (const thread_setting t :
             {thread_setting{2, false}, thread_setting{7, false}, thread_setting{0, false}, thread_setting{1, true}}) {
            const unsigned threads = t.threads;
            SCOPED_TRACE("block size " + std::to_string(bs) + ", " + t.name());
            o.threads = threads;
            o.one_worker = t.one_worker;
            Bytes many(one.size() + 64);
            std::size_t many_size = 0;
            ASSERT_EQ(vrkf_compress(content.data(), content.size(), many.data(), many.size(), &many_size, &o,
                                    nullptr, nullptr),
                      VRKF_OK);
            many.resize(many_size);
            EXPECT_EQ(many, one);
            EXPECT_EQ(api_encode(content, &o, random_pieces(300000, threads), 100000, content.size()), one);
            vrkf_decoder_options d = decoder_options(threads);
            d.one_worker = t.one_worker;
            EXPECT_TRUE(api_decompress(one, &d, content.size()).same_as(good_one));
            EXPECT_TRUE(api_decompress(damaged, &d, content.size()).same_as(bad_one));
            EXPECT_TRUE(api_decode(damaged, &d, random_pieces(100000, threads), 30000).same_as(bad_one));
            EXPECT_TRUE(api_decompress(bad_sum, &d, content.size()).same_as(bad_sum_one));
            EXPECT_TRUE(api_decode(bad_sum, &d, random_pieces(100000, threads + 1), 65536).same_as(bad_sum_one));
        }
    }
}

// Two faults in one job of 64 blocks: the error reported is the earlier
// one, whichever thread finds each (with one worker the caller checks the
// block checksums and the worker decodes; with more, a worker does both).
// Faults: a block checksum, a payload cut that the codec refuses, and both
// in either order, on 1 and 3 threads and one worker.
TEST(FrameApi, FirstOfTwoFaultsInAJobWhoeverFindsThem) {
    const Bytes content = compressible(3 << 20, 31);
    vrkf_encoder_options eo = encoder_options(4096);
    const Bytes good = api_encode(content, &eo, pieces_of(content.size()), 1 << 20, content.size());
    // The records of the frame: word, content size, payload, checksum.
    struct record {
        std::size_t at, payload;
        bool raw;
    };
    std::vector<record> records;
    for (std::size_t at = 20; load_word(good, at) != 0;) {
        const std::uint32_t word = load_word(good, at);
        records.push_back({at, word & 0x7FFFFFFFu, (word & 0x80000000u) != 0});
        at += 8 + (word & 0x7FFFFFFFu) + 4;
    }
    ASSERT_GT(records.size(), 200u);
    // Block 70 (in the second job) and block 75 (the same job).
    const auto bad_checksum = [&](Bytes &f, std::size_t i) { f[records[i].at + 8 + records[i].payload] ^= 0x10; };
    const auto bad_payload = [&](Bytes &f, std::size_t i) {
        // The last item's byte: a stream that ends early (EINVAL) or comes short.
        ASSERT_FALSE(records[i].raw);
        f[records[i].at + 8 + records[i].payload - 1] ^= 0xFF;
    };
    struct fault_case {
        const char *name;
        bool first_checksum, second_checksum;
    };
    for (const fault_case c : {fault_case{"checksum, then payload", true, false},
                               fault_case{"payload, then checksum", false, true},
                               fault_case{"checksum, then checksum", true, true}}) {
        Bytes damaged = good;
        c.first_checksum ? bad_checksum(damaged, 69) : bad_payload(damaged, 69);
        c.second_checksum ? bad_checksum(damaged, 74) : bad_payload(damaged, 74);
        const vrkf_decoder_options d1 = decoder_options(1);
        const api_outcome one = api_decompress(damaged, &d1, content.size());
        ASSERT_TRUE(one.failed());
        EXPECT_EQ(one.err.block, 70u) << one.describe();
        if (c.first_checksum) EXPECT_EQ(one.err.kind, VRKF_ERROR_BLOCK_CHECKSUM);
        EXPECT_EQ(one.content.size(), 69u * 4096);
        for (const thread_setting t : {thread_setting{3, false}, thread_setting{1, true}}) {
            SCOPED_TRACE(std::string(c.name) + ", " + t.name());
            vrkf_decoder_options d = decoder_options(t.threads);
            d.one_worker = t.one_worker;
            EXPECT_TRUE(api_decompress(damaged, &d, content.size()).same_as(one));
            EXPECT_TRUE(api_decode(damaged, &d, random_pieces(70000, 7), 0).same_as(one));
            EXPECT_TRUE(api_decode(damaged, &d, random_pieces(70000, 8), 5000).same_as(one));
        }
    }
}

// Encoding in any pieces into any buffers gives the one-shot frame; a flush
// ends the frame so that all content fed so far decodes; the context goes
// on with the next frame after an end, and makes an empty frame for an end
// with nothing fed.
TEST(FrameApi, EncoderPiecesFlushesAndFrames) {
    const Bytes content = support::concat({compressible(70000, 7), support::random_bytes(9000, 8)});
    for (const unsigned threads : {1u, 3u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        vrkf_encoder_options o = encoder_options(4096, threads);
        o.threads = 1;
        const Bytes whole = api_encode(content, &o, pieces_of(content.size()), 1 << 20);
        o.threads = threads;
        for (const auto &[in, out] : {std::pair<std::size_t, std::size_t>{1, 1}, {4097, 13}, {100, 100000}})
            EXPECT_EQ(api_encode(content, &o, pieces_of(in), out), whole) << in << " into " << out;

        // Flushes every 5000 bytes: several frames, decoding to the content.
        const Bytes flushed = api_encode(content, &o, pieces_of(5000), 777, std::nullopt, 1);
        const vrkf_decoder_options d = decoder_options();
        const api_outcome back = api_decompress(flushed, &d, content.size());
        EXPECT_EQ(back.content, content);
        EXPECT_EQ(back.frames, (content.size() + 4999) / 5000);

        // After a flush, what came out decodes to everything fed so far.
        vrkf_error err;
        vrkf_encoder *e = vrkf_encoder_create(&o, nullptr, &err);
        ASSERT_NE(e, nullptr);
        Bytes out(1 << 20);
        std::size_t c = 0, p = 0;
        EXPECT_EQ(vrkf_encode(e, content.data(), 6000, out.data(), out.size(), VRKF_CONTINUE, &c, &p),
                  VRKF_NEED_INPUT);
        EXPECT_EQ(c, 6000u);
        std::size_t q = 0;
        EXPECT_EQ(vrkf_encode(e, nullptr, 0, out.data() + p, out.size() - p, VRKF_FLUSH, &c, &q), VRKF_FRAME_END);
        out.resize(p + q);
        EXPECT_EQ(api_decompress(out, &d, 1 << 20).content, Bytes(content.begin(), content.begin() + 6000));
        // A flush with nothing new writes nothing; an end with nothing makes
        // an empty frame of 24 bytes (header, end mark, content checksum).
        Bytes more(64);
        EXPECT_EQ(vrkf_encode(e, nullptr, 0, more.data(), more.size(), VRKF_FLUSH, &c, &q), VRKF_FRAME_END);
        EXPECT_EQ(q, 0u);
        EXPECT_EQ(vrkf_encode(e, nullptr, 0, more.data(), more.size(), VRKF_END_FRAME, &c, &q), VRKF_FRAME_END);
        EXPECT_EQ(q, 24u);
        more.resize(q);
        const api_outcome empty = api_decompress(more, &d, 16);
        EXPECT_FALSE(empty.failed()) << empty.describe();
        EXPECT_TRUE(empty.content.empty());
        vrkf_encoder_free(e);
    }
}

// With workers, a call without input waits for the jobs in flight: after
// whole jobs of input, everything but the frame's end is out, into a roomy
// dst or a small one, and the rest comes with the end.
TEST(FrameApi, EncoderCallWithoutInputDeliversTheJobsInFlight) {
    const Bytes content = compressible(8 << 18, 31);  // eight jobs of 256 KiB
    for (const thread_setting t : {thread_setting{3, false}, thread_setting{1, true}}) {
        for (const std::size_t room : {std::size_t{1} << 22, std::size_t{1000}}) {
            SCOPED_TRACE(t.name() + ", dst of " + std::to_string(room));
            vrkf_encoder_options o = encoder_options(4096);
            const Bytes whole = api_encode(content, &o, pieces_of(content.size()), 1 << 22);
            o.threads = t.threads;
            o.one_worker = t.one_worker;
            vrkf_encoder *e = vrkf_encoder_create(&o, nullptr, nullptr);
            ASSERT_NE(e, nullptr);
            Bytes out(whole.size() + 64);
            std::size_t in_pos = 0, out_pos = 0, c = 0, p = 0;
            const auto step = [&](const std::uint8_t *src, std::size_t n, vrkf_end_op op) {
                const std::size_t cap = std::min(room, out.size() - out_pos);
                const vrkf_status s = vrkf_encode(e, src, n, out.data() + out_pos, cap, op, &c, &p);
                in_pos += c;
                out_pos += p;
                return s;
            };
            while (in_pos < content.size())
                ASSERT_NE(step(content.data() + in_pos, content.size() - in_pos, VRKF_CONTINUE), VRKF_FAILED);
            vrkf_status s;
            while ((s = step(nullptr, 0, VRKF_CONTINUE)) == VRKF_OUTPUT_PENDING) {
            }
            EXPECT_EQ(s, VRKF_NEED_INPUT);
            // Only the end mark and the content checksum are left (an empty
            // frame of 24 bytes also holds the header).
            EXPECT_GE(out_pos + 24, whole.size());
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out_pos), whole.begin()));
            while ((s = step(nullptr, 0, VRKF_END_FRAME)) == VRKF_OUTPUT_PENDING) {
            }
            EXPECT_EQ(s, VRKF_FRAME_END);
            out.resize(out_pos);
            EXPECT_EQ(out, whole);
            vrkf_encoder_free(e);
        }
    }
}

// An announced size is recorded and held to: input beyond it fails before
// it is taken, a frame ended short of it fails, and it applies to one frame.
size_t no_read(void *, void *, size_t, uint64_t) { return VRKF_READ_FAILED; }

// Content read by the workers, with only its length fed, in pieces of
// every size and flushes between them, through a reader that comes short
// of what is asked: the frames of the content given.
TEST(FrameApi, EncoderReadingItsContentMakesTheSameFrames) {
    const Bytes content = support::concat({compressible(300000, 21), support::random_bytes(70000, 22),
                                           compressible(12345, 23)});
    for (const unsigned threads : {2u, 8u}) {
        for (const std::uint32_t bs : {4096u, 65536u}) {
            for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{5000}, content.size()}) {
                const Bytes part(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(size));
                for (const std::size_t flush_every : {std::size_t{0}, std::size_t{7}}) {
                    SCOPED_TRACE("threads " + std::to_string(threads) + ", blocks of " + std::to_string(bs) + ", " +
                                 std::to_string(size) + " bytes, flush every " + std::to_string(flush_every));
                    vrkf_encoder_options o = encoder_options(bs, threads);
                    const Bytes given = api_encode(part, &o, random_pieces(40000, 5), 1 << 16, std::nullopt, flush_every);
                    read_mode m;
                    m.max_read = 3000;
                    const Bytes read = api_encode(part, &o, random_pieces(40000, 5), 1 << 16, std::nullopt, flush_every, &m);
                    EXPECT_EQ(read, given);
                    const Bytes sized = api_encode(part, &o, pieces_of(100000), 777, part.size(), 0, &m);
                    EXPECT_EQ(sized, api_encode(part, &o, pieces_of(100000), 777, part.size()));
                }
            }
        }
    }
}

// A read that fails or comes short fails the encoder there, with the
// frame bytes out before it the start of the true frame; only an encoder
// with workers, before its first input, takes the reader, and then no
// content given.
TEST(FrameApi, EncoderReadsThatFailOrComeShort) {
    const Bytes content = compressible(1 << 20, 24);
    vrkf_encoder_options o = encoder_options(4096, 4);
    const Bytes whole = api_encode(content, &o, pieces_of(content.size()), 1 << 16);
    for (const std::size_t at : {std::size_t{0}, std::size_t{5000}, std::size_t{700001}, content.size() - 1}) {
        for (const bool fails : {true, false}) {
            SCOPED_TRACE((fails ? "failing at " : "ending at ") + std::to_string(at));
            read_mode m;
            (fails ? m.fail_at : m.ends_at) = at;
            m.max_read = 1000;
            vrkf_error err{};
            const Bytes got = api_encode(content, &o, pieces_of(65536), 1 << 16, std::nullopt, 0, &m, &err);
            EXPECT_EQ(err.kind, VRKF_ERROR_READ) << err.message;
            EXPECT_EQ(err.offset, at);
            EXPECT_EQ(err.frame, 1u);
            EXPECT_LT(got.size(), whole.size());
            EXPECT_TRUE(std::equal(got.begin(), got.end(), whole.begin()));
        }
    }
    vrkf_encoder_options one_worker = encoder_options(4096, 1);
    one_worker.one_worker = 1;
    const struct {
        const char *name;
        vrkf_encoder_options options;
        bool fed_first;
        vrkf_error_kind want;
    } cases[] = {
        {"one thread", encoder_options(4096, 1), false, VRKF_ERROR_PARAMETER},
        {"one worker", one_worker, false, VRKF_ERROR_PARAMETER},
        {"after input", encoder_options(4096, 2), true, VRKF_ERROR_PARAMETER},
        {"workers", encoder_options(4096, 2), false, VRKF_OK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<vrkf_encoder, decltype(&vrkf_encoder_free)> e(
            vrkf_encoder_create(&c.options, nullptr, nullptr), vrkf_encoder_free);
        ASSERT_NE(e, nullptr);
        std::uint8_t out[256];
        std::size_t consumed = 0, produced = 0;
        if (c.fed_first)
            ASSERT_EQ(vrkf_encode(e.get(), content.data(), 10, out, sizeof out, VRKF_CONTINUE, &consumed, &produced),
                      VRKF_NEED_INPUT);
        EXPECT_EQ(vrkf_encoder_read_content(e.get(), no_read, nullptr), c.want);
        // Content given: refused with the reader, taken without it.
        const vrkf_status s = vrkf_encode(e.get(), content.data(), 10, out, sizeof out, VRKF_CONTINUE, &consumed, &produced);
        EXPECT_EQ(s == VRKF_FAILED, c.want == VRKF_OK);
        if (s == VRKF_FAILED) EXPECT_EQ(vrkf_encoder_error(e.get())->kind, VRKF_ERROR_PARAMETER);
    }
    EXPECT_EQ(vrkf_encoder_read_content(nullptr, no_read, nullptr), VRKF_ERROR_PARAMETER);
}

TEST(FrameApi, EncoderAnnouncedContentSize) {
    const Bytes content = compressible(10000, 9);
    for (const unsigned threads : {1u, 3u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        const vrkf_encoder_options o = encoder_options(4096, threads);
        vrkf_encoder *e = vrkf_encoder_create(&o, nullptr, nullptr);
        Bytes out(1 << 16);
        std::size_t c = 0, p = 0;
        ASSERT_EQ(vrkf_encoder_set_content_size(e, 6000), VRKF_OK);
        EXPECT_EQ(vrkf_encode(e, content.data(), 7000, out.data(), out.size(), VRKF_CONTINUE, &c, &p), VRKF_FAILED);
        EXPECT_EQ(c, 6000u);
        ASSERT_NE(vrkf_encoder_error(e), nullptr);
        EXPECT_EQ(vrkf_encoder_error(e)->kind, VRKF_ERROR_CONTENT_SIZE);
        EXPECT_EQ(vrkf_encoder_error(e)->offset, 6000u);
        // Failed stays failed until reset.
        EXPECT_EQ(vrkf_encode(e, content.data(), 1, out.data(), out.size(), VRKF_CONTINUE, &c, &p), VRKF_FAILED);
        vrkf_encoder_reset(e);
        EXPECT_EQ(vrkf_encoder_error(e), nullptr);

        ASSERT_EQ(vrkf_encoder_set_content_size(e, 6000), VRKF_OK);
        EXPECT_EQ(vrkf_encode(e, content.data(), 5999, out.data(), out.size(), VRKF_END_FRAME, &c, &p), VRKF_FAILED);
        EXPECT_EQ(vrkf_encoder_error(e)->kind, VRKF_ERROR_CONTENT_SIZE);
        EXPECT_EQ(vrkf_encoder_error(e)->offset, 5999u);
        vrkf_encoder_reset(e);

        // Exactly the size: the header carries it; the next frame has none.
        ASSERT_EQ(vrkf_encoder_set_content_size(e, 6000), VRKF_OK);
        std::size_t at = 0;
        EXPECT_EQ(vrkf_encode(e, content.data(), 3000, out.data(), out.size(), VRKF_CONTINUE, &c, &p), VRKF_NEED_INPUT);
        at += p;
        EXPECT_EQ(vrkf_encoder_set_content_size(e, 1), VRKF_ERROR_PARAMETER);  // a frame is in progress
        EXPECT_EQ(vrkf_encode(e, content.data() + 3000, 3000, out.data() + at, out.size() - at, VRKF_END_FRAME, &c, &p),
                  VRKF_FRAME_END);
        at += p;
        const std::size_t first = at;
        EXPECT_EQ(vrkf_encode(e, content.data(), 100, out.data() + at, out.size() - at, VRKF_END_FRAME, &c, &p),
                  VRKF_FRAME_END);
        at += p;
        vrkf_frame_header h;
        ASSERT_EQ(vrkf_read_header(out.data(), first, &h, nullptr), VRKF_OK);
        EXPECT_TRUE(h.has_content_size);
        EXPECT_EQ(h.content_size, 6000u);
        ASSERT_EQ(vrkf_read_header(out.data() + first, at - first, &h, nullptr), VRKF_OK);
        EXPECT_FALSE(h.has_content_size);
        vrkf_encoder_free(e);
    }
}

// max_output is never exceeded: a block that would pass it fails at its
// content size field, a header that claims more at its own; a block size
// above max_block_size is refused at the code, but only once the header
// checksum has passed.
TEST(FrameApi, DecoderLimits) {
    const Bytes content = compressible(20000, 10);
    vrkf_encoder_options eo = encoder_options(4096);
    const Bytes unsized = api_encode(content, &eo, pieces_of(content.size()), 1 << 16);
    const Bytes sized = api_encode(content, &eo, pieces_of(content.size()), 1 << 16, content.size());
    for (const unsigned threads : {1u, 3u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        vrkf_decoder_options o = decoder_options(threads);
        o.max_output = 10000;  // two blocks and a part: the third block fails
        const api_outcome cut = api_decode(unsized, &o, pieces_of(333), 1000);
        EXPECT_EQ(cut.err.kind, VRKF_ERROR_OUTPUT_LIMIT) << cut.describe();
        EXPECT_EQ(cut.err.block, 3u);
        EXPECT_EQ(cut.content, Bytes(content.begin(), content.begin() + 8192));
        const api_outcome early = api_decode(sized, &o, pieces_of(333), 1000);
        EXPECT_EQ(early.err.kind, VRKF_ERROR_OUTPUT_LIMIT) << early.describe();
        EXPECT_EQ(early.err.offset, 8u);
        EXPECT_EQ(early.err.block, 0u);
        EXPECT_TRUE(early.content.empty());
        // One-shot: dst_capacity is a limit of the same kind.
        const api_outcome small = api_decompress(unsized, &o, 5000);
        EXPECT_EQ(small.err.kind, VRKF_ERROR_OUTPUT_LIMIT);
        EXPECT_EQ(small.content.size(), 4096u);
        o.max_output = content.size();
        EXPECT_EQ(api_decode(sized, &o, pieces_of(333), 1000).content, content);

        vrkf_decoder_options b = decoder_options(threads);
        b.max_block_size = 4096;
        eo.block_size = 8192;
        const Bytes big = api_encode(content, &eo, pieces_of(content.size()), 1 << 16);
        const api_outcome refused = api_decode(big, &b, pieces_of(5), 100);
        EXPECT_EQ(refused.err.kind, VRKF_ERROR_BLOCK_SIZE_LIMIT) << refused.describe();
        EXPECT_EQ(refused.err.offset, 6u);
        EXPECT_EQ(refused.err.frame, 1u);
        EXPECT_STREQ(vrkf_error_kind_name(refused.err.kind), "unsupported block size");
        Bytes bad_sum = big;
        bad_sum[9] ^= 1;  // in the header checksum (flags 03: a 12-byte header)
        const api_outcome damaged = api_decode(bad_sum, &b, pieces_of(5), 100);
        EXPECT_EQ(damaged.err.kind, VRKF_ERROR_BAD_HEADER) << damaged.describe();
        EXPECT_EQ(damaged.err.offset, 8u);
        b.max_block_size = 8192;
        EXPECT_EQ(api_decode(big, &b, pieces_of(5), 100).content, content);
        b.max_block_size = 5000;
        vrkf_error err;
        EXPECT_EQ(vrkf_decoder_create(&b, nullptr, &err), nullptr);
        EXPECT_EQ(err.kind, VRKF_ERROR_PARAMETER);
        eo.block_size = 4096;
    }
}

// The decoder stops at the end of each frame: what follows is the
// caller's, counted exactly; fed on, bytes that are no frame are trailing
// garbage named after the last good frame.
TEST(FrameApi, DecoderStopsAtEachFrameEnd) {
    vrkf_encoder_options eo = encoder_options(4096);
    const Bytes a = api_encode(compressible(5000, 11), &eo, pieces_of(6000), 1 << 16);
    const Bytes b = api_encode(compressible(100, 12), &eo, pieces_of(6000), 1 << 16);
    const Bytes input = support::concat({a, b, support::bytes({'x', 'y'})});
    for (const unsigned threads : {1u, 2u}) {
        const vrkf_decoder_options o = decoder_options(threads);
        vrkf_decoder *d = vrkf_decoder_create(&o, nullptr, nullptr);
        Bytes out(1 << 16);
        std::size_t c = 0, p = 0;
        EXPECT_EQ(vrkf_decode(d, input.data(), input.size(), out.data(), out.size(), &c, &p), VRKF_FRAME_END);
        EXPECT_EQ(c, a.size());
        EXPECT_EQ(p, 5000u);
        vrkf_frame_info info;
        ASSERT_EQ(vrkf_decoder_frame_info(d, &info), VRKF_OK);
        EXPECT_EQ(info.offset, 0u);
        EXPECT_EQ(info.frame_bytes, a.size());
        EXPECT_EQ(info.blocks, 2u);
        EXPECT_EQ(vrkf_decode(d, input.data() + c, input.size() - c, out.data(), out.size(), &c, &p), VRKF_FRAME_END);
        EXPECT_EQ(c, b.size());
        EXPECT_EQ(vrkf_decoder_frames(d), 2u);
        // Ending here would be clean; feeding the garbage is not.
        EXPECT_EQ(vrkf_decode(d, nullptr, 0, out.data(), out.size(), &c, &p), VRKF_FRAME_END);
        EXPECT_EQ(vrkf_decode(d, input.data() + a.size() + b.size(), 2, out.data(), out.size(), &c, &p), VRKF_FAILED);
        const vrkf_error *e = vrkf_decoder_error(d);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->kind, VRKF_ERROR_TRAILING_GARBAGE);
        EXPECT_EQ(e->frame, 2u);
        EXPECT_EQ(e->offset, a.size() + b.size());
        EXPECT_STREQ(e->message, ("trailing garbage after frame 2 at offset " + std::to_string(e->offset)).c_str());
        // Reset: a new input.
        vrkf_decoder_reset(d);
        EXPECT_EQ(vrkf_decode(d, b.data(), b.size(), out.data(), out.size(), &c, &p), VRKF_FRAME_END);
        EXPECT_EQ(vrkf_decode_end(d, out.data(), out.size(), &p), VRKF_FRAME_END);
        vrkf_decoder_free(d);
    }
}

// The lister walks frames, skipping payloads when told it may, and reports
// what the decoder's frame records say.
TEST(FrameApi, ListerSkipsPayloads) {
    vrkf_encoder_options eo = encoder_options(4096);
    const Bytes a = api_encode(support::random_bytes(10000, 13), &eo, pieces_of(20000), 1 << 16);
    eo.block_checksums = eo.content_checksum = 0;
    const Bytes b = api_encode(compressible(9000, 14), &eo, pieces_of(20000), 1 << 16, 9000);
    const Bytes input = support::concat({a, b});
    vrkf_decoder_options o = decoder_options();
    o.list_only = 1;
    vrkf_decoder *d = vrkf_decoder_create(&o, nullptr, nullptr);
    std::size_t pos = 0, read = 0;
    std::vector<vrkf_frame_info> frames;
    while (pos < input.size()) {
        if (const std::uint64_t k = vrkf_decoder_skippable(d)) {
            ASSERT_EQ(vrkf_decoder_skip(d, k + 1), VRKF_ERROR_PARAMETER);
            ASSERT_EQ(vrkf_decoder_skip(d, k), VRKF_OK);
            pos += k;
            continue;
        }
        std::size_t c = 0, p = 0;
        const vrkf_status s = vrkf_decode(d, input.data() + pos, std::min<std::size_t>(8, input.size() - pos),
                                          nullptr, 0, &c, &p);
        ASSERT_NE(s, VRKF_FAILED) << vrkf_decoder_error(d)->message;
        EXPECT_EQ(p, 0u);
        pos += c;
        read += c;
        if (s == VRKF_FRAME_END && c) {
            frames.emplace_back();
            vrkf_decoder_frame_info(d, &frames.back());
        }
    }
    std::size_t p = 0;
    EXPECT_EQ(vrkf_decode_end(d, nullptr, 0, &p), VRKF_FRAME_END);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].raw_blocks, 3u);
    EXPECT_EQ(frames[0].content_bytes, 10000u);
    EXPECT_EQ(frames[1].offset, a.size());
    EXPECT_EQ(frames[1].header.content_size, 9000u);
    EXPECT_FALSE(frames[1].header.block_checksums);
    EXPECT_LT(read, input.size() / 4);  // payloads were skipped, not read
    vrkf_decoder_free(d);

    // Skipping past the end: the input ends in a payload.
    d = vrkf_decoder_create(&o, nullptr, nullptr);
    std::size_t c = 0;
    vrkf_decode(d, a.data(), 20, nullptr, 0, &c, &p);
    ASSERT_GT(vrkf_decoder_skippable(d), 10u);
    vrkf_decoder_skip(d, 10);
    EXPECT_EQ(vrkf_decode_end(d, nullptr, 0, &p), VRKF_FAILED);
    EXPECT_EQ(vrkf_decoder_error(d)->kind, VRKF_ERROR_TRUNCATED);
    EXPECT_EQ(vrkf_decoder_error(d)->offset, 20u);
    vrkf_decoder_free(d);
}

TEST(FrameApi, ReadHeader) {
    vrkf_encoder_options eo = encoder_options(1u << 20);
    eo.block_checksums = 0;
    const Bytes f = api_encode(compressible(100, 15), &eo, pieces_of(100), 1 << 16, 100);
    vrkf_frame_header h;
    ASSERT_EQ(vrkf_read_header(f.data(), f.size(), &h, nullptr), VRKF_OK);
    EXPECT_EQ(h.block_size, 1u << 20);
    EXPECT_FALSE(h.block_checksums);
    EXPECT_TRUE(h.content_checksum);
    EXPECT_EQ(h.content_size, 100u);
    EXPECT_EQ(h.header_size, 20u);
    ASSERT_EQ(vrkf_read_header(f.data(), 20, &h, nullptr), VRKF_OK);  // the header alone is enough
    const struct {
        std::size_t size;
        int flip;  // byte to change, or -1
        vrkf_error_kind kind;
        std::uint64_t offset;
    } table[] = {
        {0, -1, VRKF_ERROR_TRUNCATED, 0},      {3, -1, VRKF_ERROR_TRUNCATED, 0},
        {4, -1, VRKF_ERROR_TRUNCATED, 4},      {12, -1, VRKF_ERROR_TRUNCATED, 8},
        {19, -1, VRKF_ERROR_TRUNCATED, 16},    {20, 0, VRKF_ERROR_NOT_A_FRAME, 0},
        {20, 4, VRKF_ERROR_UNKNOWN_VERSION, 4}, {20, 10, VRKF_ERROR_BAD_HEADER, 16},
    };
    for (const auto &row : table) {
        Bytes g(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(row.size));
        if (row.flip >= 0) g[static_cast<std::size_t>(row.flip)] ^= 0x40;
        vrkf_error err;
        EXPECT_EQ(vrkf_read_header(g.data(), g.size(), &h, &err), row.kind) << row.size << " " << row.flip;
        EXPECT_EQ(err.offset, row.offset) << err.message;
    }
}

// Every byte a context holds comes from the caller's allocator and goes
// back to it; one that fails is reported as VRKF_ERROR_MEMORY.
struct counting {
    std::atomic<long> live{0}, calls{0};
    long fail_after = -1;  // calls that succeed before the rest fail
};
void *count_alloc(void *opaque, std::size_t n) {
    auto *c = static_cast<counting *>(opaque);
    if (c->fail_after >= 0 && c->calls >= c->fail_after) return nullptr;
    c->calls++;
    c->live++;
    return std::malloc(n);
}
void count_free(void *opaque, void *p) {
    static_cast<counting *>(opaque)->live--;
    std::free(p);
}

TEST(FrameApi, CallersAllocator) {
    const Bytes content = compressible(3 << 20, 16);
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        counting c;
        const vrkf_allocator a{count_alloc, count_free, &c};
        const vrkf_encoder_options eo = encoder_options(65536, threads);
        Bytes packed(vrkf_compress_bound(content.size(), 65536));
        std::size_t n = 0;
        ASSERT_EQ(vrkf_compress(content.data(), content.size(), packed.data(), packed.size(), &n, &eo, &a, nullptr),
                  VRKF_OK);
        packed.resize(n);
        EXPECT_EQ(c.live, 0);
        vrkf_decoder_options o = decoder_options(threads);
        vrkf_decoder *d = vrkf_decoder_create(&o, &a, nullptr);
        Bytes out(5000);
        std::size_t used = 0, pos = 0;
        for (vrkf_status s = VRKF_NEED_INPUT; s != VRKF_FRAME_END;) {
            std::size_t k = 0, p = 0;
            s = vrkf_decode(d, packed.data() + pos, std::min<std::size_t>(packed.size() - pos, 10000), out.data(),
                            out.size(), &k, &p);
            ASSERT_NE(s, VRKF_FAILED);
            pos += k;
            used += p;
        }
        EXPECT_EQ(used, content.size());
        EXPECT_GT(c.calls, 1);
        vrkf_decoder_free(d);
        EXPECT_EQ(c.live, 0);

        // Failures at every allocation in turn: an error, never a crash.
        for (long k = 0; k < 8; k++) {
            counting f;
            f.fail_after = k;
            const vrkf_allocator fa{count_alloc, count_free, &f};
            vrkf_error err;
            const vrkf_error_kind kind = vrkf_compress(content.data(), content.size(), packed.data(), packed.size(),
                                                       &n, &eo, &fa, &err);
            EXPECT_TRUE(kind == VRKF_OK || kind == VRKF_ERROR_MEMORY) << err.message;
            EXPECT_EQ(f.live, 0);
        }
    }
}

// A context with workers of its own, handed from thread to thread between
// calls (run under ThreadSanitizer by tests/run.sh's tsan stage).
TEST(FrameApi, ContextsUsedFromSeveralThreadsInTurn) {
    const Bytes content = compressible(2 << 20, 17);
    const vrkf_encoder_options eo = encoder_options(16384, 3);
    const vrkf_decoder_options dopt = decoder_options(3);
    vrkf_encoder *e = vrkf_encoder_create(&eo, nullptr, nullptr);
    vrkf_decoder *d = vrkf_decoder_create(&dopt, nullptr, nullptr);
    Bytes frames, back;
    const std::size_t piece = content.size() / 4;
    for (int t = 0; t < 4; t++) {
        std::thread([&, t] {
            Bytes out(1 << 20);
            std::size_t pos = t * piece, c = 0, p = 0;
            const vrkf_end_op op = t == 3 ? VRKF_END_FRAME : VRKF_CONTINUE;
            vrkf_status s;
            do {
                s = vrkf_encode(e, content.data() + pos, (t + 1) * piece - pos, out.data(), out.size(), op, &c, &p);
                pos += c;
                frames.insert(frames.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(p));
            } while (s == VRKF_OUTPUT_PENDING);
        }).join();
    }
    const vrkf_decoder_options d1 = decoder_options(1);
    ASSERT_EQ(api_decompress(frames, &d1, content.size()).content, content);
    const std::size_t half = frames.size() / 2;
    for (int t = 0; t < 3; t++) {
        std::thread([&, t] {
            Bytes out(100000);
            std::size_t pos = t == 0 ? 0 : t == 1 ? half : frames.size(), c = 0, p = 0;
            const std::size_t end = t == 0 ? half : frames.size();
            vrkf_status s;
            do {
                s = t == 2 ? vrkf_decode_end(d, out.data(), out.size(), &p)
                           : vrkf_decode(d, frames.data() + pos, end - pos, out.data(), out.size(), &c, &p);
                if (t != 2) pos += c;
                back.insert(back.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(p));
            } while (s == VRKF_OUTPUT_PENDING || (t != 2 && pos < end && s != VRKF_FAILED));
        }).join();
    }
    EXPECT_EQ(back, content);
    vrkf_encoder_free(e);
    vrkf_decoder_free(d);
}

TEST(FrameApi, ErrorKindNames) {
    EXPECT_STREQ(vrkf_error_kind_name(VRKF_ERROR_TRUNCATED), "truncated");
    EXPECT_STREQ(vrkf_error_kind_name(VRKF_ERROR_SIZE_OUT_OF_RANGE), "size out of range");
    EXPECT_STREQ(vrkf_error_kind_name(VRKF_ERROR_CODEC), "codec error");
    EXPECT_STREQ(vrkf_error_kind_name(VRKF_ERROR_READ), "read");
    for (const int k : {16, 100, 127}) EXPECT_STREQ(vrkf_error_kind_name(static_cast<vrkf_error_kind>(k)), "unknown");
}

// Frames of several jobs for the payload reader: two frames of 4 KiB
// blocks, compressed and raw, with every checksum, then one without.
Bytes reader_frames() {
    const Bytes content = support::concat({compressible(70000, 11), support::random_bytes(9000, 12),
                                           compressible(30000, 13)});
    vrkf_encoder_options o = encoder_options(4096);
    const Bytes checked = api_encode(content, &o, pieces_of(content.size()), 1 << 16);
    o.block_checksums = 0;
    o.content_checksum = 0;
    const Bytes bare = api_encode(content, &o, pieces_of(content.size()), 1 << 16);
    return support::concat({checked, bare});
}

const thread_setting reader_threads[] = {{2, false}, {8, false}, {1, true}};

// Payloads read by the workers, with the caller feeding headers a few bytes
// at a time (or a byte, or large pieces whose payload bytes are passed over)
// and the reader coming short: the outcome of the same input fed whole,
// damage and all.
TEST(FrameApi, PayloadsReadByTheWorkersAsIfFedWhole) {
    std::vector<std::pair<std::string, Bytes>> inputs = small_inputs();
    inputs.push_back({"frames of several jobs", reader_frames()});
    Bytes flipped = inputs.back().second;
    flipped[flipped.size() / 3] ^= 0x04;
    inputs.push_back({"frames of several jobs, flipped", flipped});
    const read_mode modes[] = {{64, NO_LIMIT}, {1, NO_LIMIT}, {5000, 777}};
    for (const thread_setting &t : reader_threads) {
        vrkf_decoder_options o = decoder_options(t.threads);
        o.one_worker = t.one_worker;
        for (const auto &[name, input] : inputs) {
            const api_outcome fed = api_decode(input, &o, pieces_of(input.size()), 0);
            for (const read_mode &m : modes) {
                SCOPED_TRACE(t.name() + ", " + name + ", feeding " + std::to_string(m.feed) + ", reads of at most " +
                             std::to_string(m.max_read));
                std::size_t reads = 0;
                const api_outcome got = api_decode_reading(input, &o, m, &reads);
                EXPECT_TRUE(got.same_as(fed)) << got.describe() << " vs " << fed.describe();
                if (input.size() > 60000) EXPECT_GT(reads, 20u);
            }
        }
    }
}

// An input that ends (for reader and caller alike) inside a payload, a
// block checksum or a header gives the error of the same cut input fed
// whole; a read that fails gives VRKF_ERROR_READ where it failed, after the
// blocks before it, unless a block before it is damaged.
TEST(FrameApi, PayloadReadsThatComeShortOrFail) {
    const Bytes input = reader_frames();
    const std::vector<field> fields = layout(input);
    for (const thread_setting &t : reader_threads) {
        vrkf_decoder_options o = decoder_options(t.threads);
        o.one_worker = t.one_worker;
        for (const int block : {0, 3, 9, 20}) {
            const field &payload = find_field(fields, "payload", block);
            const field &sum = find_field(fields, "block checksum", block);
            for (const std::size_t cut : {payload.offset, payload.offset + 1, payload.offset + payload.size - 1,
                                          sum.offset, sum.offset + 3, sum.offset + 4, sum.offset + 6}) {
                SCOPED_TRACE(t.name() + ", input ending at " + std::to_string(cut));
                const Bytes head(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(cut));
                const api_outcome fed = api_decode(head, &o, pieces_of(head.size()), 0);
                ASSERT_EQ(fed.err.kind, VRKF_ERROR_TRUNCATED);
                read_mode m;
                m.ends_at = cut;
                const api_outcome got = api_decode_reading(input, &o, m);
                EXPECT_TRUE(got.same_as(fed)) << got.describe() << " vs " << fed.describe();
            }
            const std::size_t fail_at = payload.offset + payload.size / 2;
            SCOPED_TRACE(t.name() + ", reads failing at " + std::to_string(fail_at));
            read_mode m;
            m.fail_at = fail_at;
            m.max_read = 1000;
            const api_outcome failed = api_decode_reading(input, &o, m);
            EXPECT_EQ(failed.err.kind, VRKF_ERROR_READ) << failed.describe();
            EXPECT_EQ(failed.err.offset, fail_at);
            EXPECT_EQ(failed.err.frame, 1u);
            EXPECT_EQ(failed.err.block, static_cast<std::uint64_t>(block) + 1);
            EXPECT_EQ(failed.content.size(), static_cast<std::size_t>(block) * 4096);
            if (block > 0) {
                // Damage in the block before comes first.
                Bytes damaged = input;
                damaged[find_field(fields, "block checksum", block - 1).offset] ^= 1;
                const api_outcome first = api_decode_reading(damaged, &o, m);
                EXPECT_EQ(first.err.kind, VRKF_ERROR_BLOCK_CHECKSUM) << first.describe();
                EXPECT_EQ(first.err.block, static_cast<std::uint64_t>(block));
            }
        }
    }
}

// The reader is taken only by a decoder with workers, not listing, before
// any input; a reset turns it off.
TEST(FrameApi, PayloadReaderNeedsWorkersAndAFreshDecoder) {
    vrkf_decoder_options listing = decoder_options(4);
    listing.list_only = 1;
    vrkf_decoder_options one_worker = decoder_options(1);
    one_worker.one_worker = 1;
    const struct {
        const char *name;
        vrkf_decoder_options options;
        std::size_t fed_first;
        vrkf_error_kind want;
    } cases[] = {
        {"one thread", decoder_options(1), 0, VRKF_ERROR_PARAMETER},
        {"lister", listing, 0, VRKF_ERROR_PARAMETER},
        {"after input", decoder_options(2), 3, VRKF_ERROR_PARAMETER},
        {"workers", decoder_options(2), 0, VRKF_OK},
        {"one worker", one_worker, 0, VRKF_OK},
    };
    const Bytes input = reader_frames();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<vrkf_decoder, decltype(&vrkf_decoder_free)> d(
            vrkf_decoder_create(&c.options, nullptr, nullptr), vrkf_decoder_free);
        ASSERT_NE(d, nullptr);
        std::size_t consumed = 0, produced = 0;
        const void *content = nullptr;
        if (c.fed_first)
            vrkf_decode_lent(d.get(), input.data(), c.fed_first, &consumed, &content, &produced);
        EXPECT_EQ(vrkf_decoder_read_payloads(d.get(), no_read, nullptr), c.want);
        // Fed up to its first payload: skippable only with the reader.
        vrkf_decode_lent(d.get(), input.data() + consumed, 40 - consumed, &consumed, &content, &produced);
        EXPECT_EQ(vrkf_decoder_skippable(d.get()) > 0, c.want == VRKF_OK || c.options.list_only);
        vrkf_decoder_reset(d.get());
        vrkf_decode_lent(d.get(), input.data(), 40, &consumed, &content, &produced);
        EXPECT_EQ(vrkf_decoder_skippable(d.get()) > 0, c.options.list_only != 0);
    }
    EXPECT_EQ(vrkf_decoder_read_payloads(nullptr, no_read, nullptr), VRKF_ERROR_PARAMETER);
}

}  // namespace
