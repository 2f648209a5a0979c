// The edges where the fast loops of both halves take over from their careful
// versions or hand back to them. Each case sits exactly on one edge, with
// buffers against guard pages and the reference model as the judge, so that
// moving the edge by one position either touches a guard page or changes a
// byte of the result:
//  - the decoder's wide loop may start only once the output holds a whole
//    window, and must leave while enough input is left to rewrite what its
//    last pieces wrote past their item;
//  - before that, its checked form must put back every byte of dst its last
//    pieces overshot when the next item fails, and keep its reads and
//    writes within dst to the last byte;
//  - the encoder's full-window loop may start only past the first window
//    (before it, position 0 is the one candidate out of reach);
//  - the encoder's unchecked loop runs up to a few bytes before the end of
//    src and must not read past it;
//  - the encoder's 16-bit slots move their base up on long inputs and must
//    keep every slot that was emptied out of reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "support.h"

namespace {

using support::Bytes;
using support::Edge;

constexpr Edge EDGES[] = {Edge::end, Edge::start};

// Two-byte items of little output each: one-byte literal runs and, when
// asked for, every third item a short reference at a distance past its
// length.
Bytes short_items(std::size_t count, std::uint32_t seed, bool with_references = true) {
    const Bytes values = support::random_bytes(count, seed);
    Bytes out;
    for (std::size_t i = 0; i < count; i++) {
        if (with_references && i % 3 == 2) {
            out.insert(out.end(), {0x20, 0x40});  // length 3, distance 65
        } else {
            out.insert(out.end(), {0x00, values[i]});
        }
    }
    return out;
}

// 8191 bytes of output, one short of the window, then a reference of the
// full window's distance: one byte too far back. Enough short items follow
// that a decoder entering its wide loop one byte early would take the
// reference there, unchecked, and read before dst. Every length and
// capacity form must fail with EINVAL as the model does.
TEST(LoopBoundaries, DecoderWideLoopStartsOnlyWithAWholeWindow) {
    support::GuardedRegion in(1 << 15), out(1 << 15);
    for (const std::uint32_t history : {8191u, 8192u}) {
        const Bytes prefix = support::literal_runs(support::random_bytes(history, 3));
        for (const std::uint32_t length : {3u, 8u, 9u, 40u}) {
            const Bytes stream = support::concat(
                {prefix, support::reference(length, 8192), short_items(120, 4)});
            for (const std::uint32_t cap : {history + 4000, 3u * history}) {
                SCOPED_TRACE("history " + std::to_string(history) + ", length " +
                             std::to_string(length) + ", capacity " + std::to_string(cap));
                const model::Outcome want = model::decompress(stream, cap);
                ASSERT_EQ(want.error, history < 8192 ? EINVAL : 0);
                for (const Edge edge : EDGES)
                    ASSERT_EQ(support::run_decompress_guarded(in, out, edge, stream, cap), want);
            }
        }
    }
}

// More than a window of output, then n two-byte items, decoded into twice
// the output or more: no output margin can stop the wide loop, so its input
// margin is the one that must. Every n from 0 to 120 moves the item where
// the wide loop leaves over every position near the end; a loop that stays
// too long leaves the bytes its last pieces wrote past the result. Items of
// one output byte each leave the least output to rewrite those bytes.
TEST(LoopBoundaries, DecoderWideLoopLeavesByItsInputMargin) {
    const Bytes prefix = support::literal_runs(support::random_bytes(9000, 5));
    support::GuardedRegion in(prefix.size() + 512), out(1 << 16);
    for (std::size_t n = 0; n <= 120; n++) {
        for (const int shape : {0, 1, 2}) {
            const bool full_run_last = shape == 2;
            Bytes tail = short_items(n, static_cast<std::uint32_t>(n), shape != 0);
            if (full_run_last) {
                tail.push_back(0x1F);
                const Bytes run = support::random_bytes(32, 9);
                tail.insert(tail.end(), run.begin(), run.end());
            }
            const Bytes stream = support::concat({prefix, tail});
            const std::uint32_t size = model::decompress(stream, 1 << 16).result;
            ASSERT_GE(size, 9000u);
            for (const std::uint32_t cap : {2 * size, 2 * size + 700}) {
                SCOPED_TRACE(std::to_string(n) + " items, capacity " + std::to_string(cap));
                for (const std::uint8_t marker : {0xA5, 0x5A}) {
                    const model::Outcome want = model::decompress(stream, cap, marker);
                    for (const Edge edge : EDGES)
                        ASSERT_EQ(support::run_decompress_guarded(in, out, edge, stream, cap, marker),
                                  want);
                }
            }
        }
    }
}

// Before a whole window of output, where the checked form of the wide loop
// runs with a distance test per reference: a stretch of literal runs, then
// one item of each kind and length that overshoots its end, then a
// reference one byte too far (or a few short items in a row, then the
// reference). The call fails, and dst, filled with a
// pattern of distinct bytes first, must hold the decoded items and then the
// pattern exactly: a byte the loop's pieces wrote past the last good item
// and did not put back, or put back from the wrong place, shows. The
// stretch takes every length modulo 32, so that the frontier the loop
// saves in 32-byte steps lies at every distance from that item's end.
TEST(LoopBoundaries, DecoderCheckedLoopPutsBackWhatItsPiecesOvershot) {
    std::vector<Bytes> last_items;
    for (std::uint32_t run = 1; run <= 32; run++)
        last_items.push_back(support::literal_runs(support::random_bytes(run, run)));
    for (const std::uint32_t length : {3u, 5u, 8u, 9u, 17u, 33u, 40u, 264u})
        for (const std::uint32_t distance : {3u, 12u, 20u, 300u}) last_items.push_back(support::reference(length, distance));
    // Short items in a row, the frontier moving for the first only.
    for (const std::size_t count : {2u, 3u, 5u}) {
        Bytes refs, runs;
        for (std::size_t i = 0; i < count; i++) {
            refs = support::concat({refs, support::reference(3, 12)});
            runs = support::concat({runs, support::bytes({0x00, static_cast<int>(i)})});
        }
        last_items.push_back(refs);
        last_items.push_back(runs);
    }
    constexpr std::uint32_t CAP = 4096;
    for (std::size_t history = 600; history < 632; history++) {
        const Bytes prefix = support::literal_runs(support::random_bytes(history, 11));
        for (std::size_t k = 0; k < last_items.size(); k++) {
            const Bytes &last = last_items[k];
            const Bytes good = support::concat({prefix, last});
            const model::Outcome decoded = model::decompress(good, CAP);
            ASSERT_GT(decoded.result, history);
            const Bytes stream = support::concat({good, support::reference(3, decoded.result + 1), short_items(40, 2)});
            SCOPED_TRACE(std::to_string(history) + " bytes, then last item " + std::to_string(k));
            for (const support::Decoder &d : support::decoders()) {
                Bytes dst(CAP);
                for (std::size_t i = 0; i < CAP; i++) dst[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
                Bytes want = dst;
                std::copy(decoded.dst.begin(), decoded.dst.begin() + decoded.result, want.begin());
                errno = 0;
                ASSERT_EQ(d.call(stream.data(), static_cast<std::uint32_t>(stream.size()), dst.data(), CAP), 0u) << d.name;
                ASSERT_EQ(errno, EINVAL) << d.name;
                ASSERT_EQ(dst, want) << d.name;
            }
        }
    }
}

// The checked loop's output margin, to the byte: a reference of the
// greatest length, before a whole window of output, starting 327 or 326
// bytes before the end of a dst against its guard page, after every length
// of literals modulo 32 (the frontier it saves before its pieces lies at
// every offset from them). Its pieces and the frontier reach 326 bytes past
// its start, so starting it in the loop at 326 would read past dst.
TEST(LoopBoundaries, DecoderCheckedLoopKeepsInsideDstToTheLastByte) {
    support::GuardedRegion in(1 << 13), out(1 << 13);
    for (std::size_t history = 1024; history < 1056; history++) {
        const Bytes prefix = support::literal_runs(support::random_bytes(history, 13));
        const Bytes stream = support::concat({prefix, support::reference(264, 100)});
        const auto size = static_cast<std::uint32_t>(history + 264);
        for (const std::uint32_t room : {327u, 326u}) {
            const Bytes filled = support::concat({stream, support::literal_runs(support::random_bytes(room - 264, 17))});
            const std::uint32_t cap = size + room - 264;
            SCOPED_TRACE(std::to_string(history) + " bytes, room " + std::to_string(room));
            const model::Outcome want = model::decompress(filled, cap);
            ASSERT_EQ(want.result, cap);
            for (const Edge edge : EDGES) ASSERT_EQ(support::run_decompress_guarded(in, out, edge, filled, cap), want);
        }
    }
}

// `abc`, zeros up to position 8192, then `abcd`: at 8192 the slot of `abc`
// holds position 0, exactly a window back, which the encoder never
// references. An encoder whose full-window loop started there would.
// Shifted by one either way the repeat is out of reach or in reach of a
// position other than 0; all three must match the model. Below the bound
// the checked loop decides; at it, on the longer input, the unchecked one.
TEST(LoopBoundaries, EncoderFullWindowStartsPastTheFirstWindow) {
    support::GuardedRegion in(1 << 15), out(1 << 15);
    for (const std::size_t zeros : {8188u, 8189u, 8190u})
    for (const std::size_t suffix : {0u, 3000u}) {
        const Bytes data = support::concat({support::bytes({'a', 'b', 'c'}), support::repeat(0, zeros),
                                            support::bytes({'a', 'b', 'c', 'd'}),
                                            support::random_bytes(suffix, 8)});
        const std::uint32_t roomy = support::bound(data.size());
        const std::uint32_t size = model::compress(data, roomy).result;
        for (const std::uint32_t cap : {size + 4, roomy}) {
            SCOPED_TRACE(std::to_string(zeros) + " zeros, capacity " + std::to_string(cap));
            const model::Outcome want = model::compress(data, cap);
            ASSERT_GT(want.result, 0u);
            for (const Edge edge : EDGES)
                ASSERT_EQ(support::run_compress_guarded(in, out, edge, data, cap), want);
        }
    }
}

// Short inputs with a repeat found just before the end, so that the
// unchecked loop's last lookups and its length limit run against the guard
// page after src: `axyzbcxyzdefghij` and the same shape with the repeat and
// the input's end moved over every position near each other.
TEST(LoopBoundaries, EncoderUncheckedLoopEndsInsideSrc) {
    support::GuardedRegion in(1 << 12), out(1 << 12);
    const auto text = [](const char *s) {
        Bytes b;
        while (*s) b.push_back(static_cast<std::uint8_t>(*s++));
        return b;
    };
    std::vector<Bytes> inputs = {text("axyzbcxyzdefghij")};
    for (std::size_t gap = 0; gap <= 6; gap++) {
        for (std::size_t after = 0; after <= 14; after++) {
            inputs.push_back(support::concat({text("axyz"), support::random_bytes(gap, 11, 4),
                                              text("xyzq"), support::random_bytes(after, 12, 4)}));
        }
    }
    for (const Bytes &data : inputs) {
        SCOPED_TRACE("input of " + std::to_string(data.size()) + " bytes");
        const std::uint32_t roomy = support::bound(data.size()) + 64;
        const model::Outcome want = model::compress(data, roomy);
        ASSERT_GT(want.result, 0u);
        for (const Edge edge : EDGES)
            ASSERT_EQ(support::run_compress_guarded(in, out, edge, data, roomy), want);
    }
}

// Past 64 KiB the slots' base moves up to a window and one byte before the
// position reached, and a slot too old for the new base becomes that base.
// The input repeats one random block of 5000 bytes, so that after the first
// block every position lies inside a match and few slots are written. A
// 3-byte key is part of the block, at the position that lies exactly a
// window before `at`; there it is inside a match and never entered, while
// its slot holds the key's first, much older occurrence. At `at` the key is
// planted again, ending the match that runs up to it. When the base moves
// at `at`, a base one byte higher would make the emptied slot point exactly
// a window back, in reach, and give a reference where the model has
// literals. `at` is moved over every position where the match that crosses
// the segment's end can end.
TEST(LoopBoundaries, EncoderMovingBaseKeepsEmptiedSlotsOutOfReach) {
    constexpr std::size_t SIZE = 70000, PERIOD = 5000;
    const Bytes key = support::bytes({0x51, 0x52, 0x53});
    for (std::size_t at = 65260; at <= 65269 + 280; at++) {
        Bytes block = support::random_bytes(PERIOD, 21);
        std::copy(key.begin(), key.end(), block.begin() + static_cast<long>((at - 8192) % PERIOD));
        Bytes data(SIZE);
        for (std::size_t i = 0; i < SIZE; i++) data[i] = block[i % PERIOD];
        std::copy(key.begin(), key.end(), data.begin() + static_cast<long>(at));
        SCOPED_TRACE("repeat at " + std::to_string(at));
        const std::uint32_t cap = support::bound(SIZE);
        const model::Outcome want = model::compress(data, cap);
        ASSERT_GT(want.result, 0u);
        ASSERT_EQ(support::run_compress(data, cap), want);
    }
}

// A 16-bit counter in big-endian bytes from `first` on: within 128 KiB no
// three consecutive bytes recur, so the encoder finds nothing to reference
// and the whole stretch is one literal run (random bytes would not do:
// three of them recur every few thousand positions).
Bytes counter_bytes(std::size_t count, std::uint16_t first) {
    Bytes out(count);
    for (std::size_t i = 0; i < count; i++) {
        const auto c = static_cast<std::uint16_t>(first + i / 2);
        out[i] = static_cast<std::uint8_t>(i % 2 == 0 ? c >> 8 : c);
    }
    return out;
}

// A literal run long enough to outlive a move of the base: bytes that give
// no match, past one or more segment ends, then a repeat of bytes seen a
// little before. The run began more than a window before the base moved,
// so its start lies below the new base; the literals must be copied from
// where they are in src, and no address on the way may step outside it
// (UBSan's pointer-overflow check in the sanitize stage). The repeat is met
// in the unchecked loop's stretch with overshooting copies, in the one
// without and among its last positions.
TEST(LoopBoundaries, EncoderLiteralRunOutlivesAMovingBase) {
    struct Case {
        std::size_t literals;  // bytes before the repeat
        std::size_t after;     // bytes after it
    };
    constexpr Case cases[] = {
        {70000, 5000},   // one move of the base
        {200004, 5000},  // three
        {70000, 40},     // the repeat where no copy may overshoot
        {70000, 11},     // the repeat among the last positions
    };
    for (const Case &c : cases) {
        const Bytes literals = counter_bytes(c.literals, 0);
        const Bytes repeat(literals.end() - 1000, literals.end() - 700);
        // Counted on from far back: out of reach, so no reference either.
        const Bytes data = support::concat({literals, repeat, counter_bytes(c.after, 0x4000)});
        SCOPED_TRACE(std::to_string(c.literals) + " literals, " + std::to_string(c.after) + " after");
        const std::uint32_t cap = support::bound(data.size());
        const model::Outcome want = model::compress(data, cap);
        ASSERT_GT(want.result, 0u);
        // The repeat is a reference (as literals it would cost 300 bytes and more).
        ASSERT_LT(want.result, cap - 250);
        ASSERT_EQ(support::run_compress(data, cap), want);
    }
}

}  // namespace
