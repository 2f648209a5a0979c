// The encoder's variants on inputs that make the vector lookup work at its
// edges: long stretches of random bytes past the first window (which it
// takes over), and within the first window of inputs that begin with 256
// positions of literals, with repeats planted where its lanes, its test for
// lanes that share a pair of slots, its window test (in the first window:
// position 0, never taken), its end and the moving base of the slots
// decide. Every call goes through support::run_compress, which
// runs vrk_compress and each variant this CPU supports and fails on any
// difference between them; the reference model judges the result, at the
// capacity with room to spare and at capacities where the room tests fail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compress.h"
#include "support.h"

namespace {

using support::Bytes;

// `data` with `count` bytes copied from `from` to `to`.
void plant(Bytes &data, std::size_t to, std::size_t from, std::size_t count = 3) {
    for (std::size_t i = 0; i < count; i++) data[to + i] = data[from + i];
}

// Two 3-byte keys whose slots are `slot` and `slot ^ flip` (flip 0: the
// same slot, 1: the other slot of its pair), different in their first byte.
std::pair<Bytes, Bytes> colliding_keys(std::uint32_t seed, std::uint32_t flip) {
    const Bytes first = support::random_bytes(3, seed);
    const std::uint32_t want =
        vrk::encoder::slot_index((first[0] << 16) | (first[1] << 8) | first[2]) ^ flip;
    for (std::uint32_t k = 0;; k++) {
        const Bytes b = {static_cast<std::uint8_t>(first[0] ^ 0x80), static_cast<std::uint8_t>(k >> 8),
                         static_cast<std::uint8_t>(k)};
        if (vrk::encoder::slot_index((b[0] << 16) | (b[1] << 8) | b[2]) == want) return {first, b};
    }
}

struct Case {
    std::string name;
    Bytes data;
};

std::vector<Case> cases() {
    std::vector<Case> out;
    constexpr std::size_t LEAD = 12000;  // past the first window, in a stretch of literals
    // A repeat from far back (1000 bytes) at each of 48 positions in a row:
    // whatever the vector's alignment, one of them falls on every lane.
    for (std::size_t at = 0; at < 48; at++) {
        Bytes d = support::random_bytes(LEAD + 3000, 31);
        plant(d, LEAD + at, LEAD + at - 1000, 6);
        out.push_back({"repeat at lane offset " + std::to_string(at), d});
    }
    // Repeats closer than a vector (the repeated key's slot is shared by
    // two lanes), and keys of other bytes whose slot is the same or the
    // other one of its pair, at every distance within a vector.
    for (std::size_t gap = 1; gap <= 17; gap++) {
        Bytes d = support::random_bytes(LEAD + 3000, 32);
        plant(d, LEAD + gap, LEAD, 4);
        out.push_back({"repeat " + std::to_string(gap) + " back", d});
        for (const std::uint32_t flip : {0u, 1u}) {
            const auto [a, b] = colliding_keys(static_cast<std::uint32_t>(gap), flip);
            Bytes c = support::random_bytes(LEAD + 3000, 33);
            for (std::size_t i = 0; i < 3; i++) {
                c[LEAD + i] = a[i];
                c[LEAD + gap + i] = b[i];
                // The first key again 40 bytes on: it must find the
                // first, which the second's slot write must not have lost.
                c[LEAD + gap + 40 + i] = a[i];
            }
            out.push_back({"slot " + std::string(flip ? "pair" : "twin") + " " + std::to_string(gap) +
                               " back",
                           c});
        }
    }
    // Repeats exactly a window back (taken) and one byte further (not).
    for (const std::size_t distance : {8191u, 8192u, 8193u}) {
        Bytes d = support::random_bytes(LEAD + 3000, 34);
        for (std::size_t at = LEAD; at < LEAD + 2500; at += 101) plant(d, at, at - distance);
        out.push_back({"repeats " + std::to_string(distance) + " back", d});
    }
    // A repeat at one of the last positions the unchecked loop enters
    // before it stops, to apply the length limit (267 bytes before the end)
    // or to stop copying past the literals (1408), or at the first past
    // them. A repeat 400 to 415 positions before starts the stretch that
    // leads there, so that the vector loop's last vector ends on every lane
    // relative to that position.
    for (const std::size_t left : {1409u, 1408u, 1407u, 268u, 267u, 266u}) {
        for (std::size_t lead = 400; lead < 416; lead++) {
            Bytes d = support::random_bytes(LEAD + 3000, 35);
            const std::size_t at = d.size() - left;
            plant(d, at - lead, at - lead - 2000, 4);
            plant(d, at, at - 2500, 4);
            out.push_back({"repeat " + std::to_string(left) + " before the end, " + std::to_string(lead) +
                               " after another",
                           d});
        }
    }
    // Past 64 KiB the slots' base moves: repeats from just behind and from
    // just out of reach, around every move.
    {
        Bytes d = support::random_bytes(300000, 37);
        for (std::size_t at = 9000; at + 10 < d.size(); at += 523) plant(d, at, at - (at % 3 ? 8192 : 8193));
        out.push_back({"moving base", d});
    }
    // Long stretches broken by short text-like stretches, so that the
    // vector loop is handed stretches of every length.
    {
        Bytes d;
        for (std::uint32_t i = 0; d.size() < 100000; i++) {
            const Bytes r = support::random_bytes(1 + (i * 37) % 400, 100 + i);
            d.insert(d.end(), r.begin(), r.end());
            const Bytes t = support::random_bytes(1 + (i * 13) % 60, 7, 4);
            d.insert(d.end(), t.begin(), t.end());
        }
        out.push_back({"mixed stretches", d});
    }
    // Inputs that begin with random bytes: where the first repeat lies just
    // inside or past the first 256 positions, the first window's literal
    // stretches are looked up one by one or in the stretch loop.
    for (const std::size_t first : {250u, 253u, 254u, 255u, 256u, 257u}) {
        Bytes d = support::random_bytes(4096, 40);
        plant(d, first, first - 100);
        for (std::size_t at = 700; at < 3800; at += 97) plant(d, at, at - 300, 5);
        out.push_back({"first repeat at " + std::to_string(first), d});
    }
    // In the first window position 0 is out of reach: its key again at
    // every lane offset, and repeats of other positions at every lane offset
    // (the stretch loop starts after the first 256 positions, and then
    // after every repeat).
    for (std::size_t at = 300; at < 348; at++) {
        Bytes d = support::random_bytes(4096, 41);
        plant(d, at, 0);
        plant(d, at + 600, 0);
        plant(d, at + 1200, at + 1000, 4);
        out.push_back({"position 0 and a repeat at lane offset " + std::to_string(at - 300), d});
    }
    // Repeats near the end of small inputs, where the loops of the first
    // window stop copying past the literals (1408 bytes before the end),
    // apply the length limit (267) and stop (10); and inputs just long
    // enough to reach the stretch loop (more than 256 positions before the
    // first of those edges).
    for (const std::size_t size : {1663u, 1664u, 1665u, 1700u, 4096u, 8300u})
    for (const std::size_t left : {1409u, 1408u, 1407u, 268u, 267u, 266u, 12u, 11u, 10u, 9u}) {
        Bytes d = support::random_bytes(size, 42);
        const std::size_t at = size - left;
        plant(d, at, at / 2, 4);
        out.push_back({"input of " + std::to_string(size) + ", repeat " + std::to_string(left) +
                           " before the end",
                       d});
    }
    // A stretch from the first window into the full one, with repeats around
    // its edge (position 8193).
    for (const std::size_t at : {8185u, 8190u, 8191u, 8192u, 8193u, 8194u}) {
        Bytes d = support::random_bytes(12000, 43);
        plant(d, at, at - 4000, 4);
        out.push_back({"repeat at " + std::to_string(at) + " after a first window of literals", d});
    }
    // Random bytes first, then stretches of every length.
    {
        Bytes d = support::random_bytes(400, 44);
        for (std::uint32_t i = 0; d.size() < 30000; i++) {
            const Bytes r = support::random_bytes(1 + (i * 37) % 300, 200 + i);
            d.insert(d.end(), r.begin(), r.end());
            const Bytes t = support::random_bytes(1 + (i * 13) % 40, 9, 4);
            d.insert(d.end(), t.begin(), t.end());
        }
        out.push_back({"random start, mixed stretches", d});
    }
    return out;
}

TEST(EncoderVariants, AgreeWithTheModelWhereTheVectorLookupDecides) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        const std::uint32_t roomy = support::bound(c.data.size());
        const model::Outcome want = model::compress(c.data, roomy);
        ASSERT_GT(want.result, 0u);
        ASSERT_EQ(support::run_compress(c.data, roomy), want);
        // Where the room tests fail (the checked loop, the same in every
        // variant) and where success begins.
        const std::uint32_t size = want.result;
        for (const std::uint32_t cap : {size / 2, size - 1, size, size + 3, roomy - 1}) {
            SCOPED_TRACE("capacity " + std::to_string(cap));
            ASSERT_EQ(support::run_compress(c.data, cap), model::compress(c.data, cap));
        }
    }
}

}  // namespace
