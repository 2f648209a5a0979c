// The decoder on streams nobody would write: every stream of up to three
// bytes, and back-references at every length against the distances where
// copies overlap their own output or reach the edge of the window, each
// with one byte of history too few, exactly enough and one more.
//
// Both buffers sit against guard pages, so a stray access faults in any
// build; results, errno and every byte of dst must equal the reference
// model's.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "support.h"
#include "vrk-tebu.h"

namespace {

using support::Bytes;
using support::Edge;

constexpr Edge EDGES[] = {Edge::end, Edge::start};

// A value the decoder never leaves in errno, to see whether it was written.
constexpr int UNTOUCHED = 0x7E57;

// Streams of 0 to 3 bytes: 1 + 256 + 65536 + 16777216 of them, each into
// capacities 0 to 3 (around the 2 bytes that are the most such a stream can
// produce, and the 3 of the shortest reference), 9 (which the shortest long
// reference just fits, so its room test passes and its distance is tested)
// and 64, with both buffers at either guard. Where each call costs many
// times more, a sweep step k (support::sweep_step) keeps, after each first
// byte, the three-byte streams of every k-th second byte, from an offset
// that moves with the first byte, and VRK_TEBU_HOSTILE_FIRST_BYTE_STEP=k
// keeps only the streams whose first byte is a multiple of k (all of them,
// every length, when both are 1 or unset); the test prints which it ran.
TEST(HostileStreams, EveryStreamOfUpToThreeBytes) {
    constexpr std::uint32_t CAPACITIES[] = {0, 1, 2, 3, 9, 64};
    constexpr std::uint8_t MARKER = 0xA5;
    const char *const step_env = std::getenv("VRK_TEBU_HOSTILE_FIRST_BYTE_STEP");
    const std::uint32_t step = step_env ? static_cast<std::uint32_t>(std::atoi(step_env)) : 1;
    ASSERT_TRUE(step >= 1 && step <= 256) << "VRK_TEBU_HOSTILE_FIRST_BYTE_STEP=" << step_env;

    std::atomic<std::uint32_t> next_first{0};
    std::atomic<std::uint64_t> tried{0};
    std::mutex failure_lock;
    std::string first_failure;
    std::atomic<std::uint64_t> failures{0};

    // Decodes one stream at every capacity and edge against the model;
    // returns false on the first difference and describes it.
    auto check = [&](support::GuardedRegion &in, support::GuardedRegion &out,
                     const Bytes &stream) {
        for (const std::uint32_t cap : CAPACITIES) {
            const model::Outcome want = model::decompress(stream, cap, MARKER);
            for (const Edge edge : EDGES) {
                std::uint8_t *const src = in.place(stream.size(), edge);
                if (!stream.empty()) std::memcpy(src, stream.data(), stream.size());
                std::uint8_t *const dst = out.place(cap, edge);
                std::memset(dst, MARKER, cap);
                errno = UNTOUCHED;
                support::note_guarded_call("vrk_decompress", src, stream.size(), dst, cap);
                const std::uint32_t got =
                    vrk_decompress(src, static_cast<std::uint32_t>(stream.size()), dst, cap);
                const int error = errno == UNTOUCHED ? 0 : errno;
                if (got != want.result || error != want.error ||
                    (cap != 0 && std::memcmp(dst, want.dst.data(), cap) != 0)) {
                    std::string what = "stream";
                    char hex[4];
                    for (const std::uint8_t b : stream) {
                        std::snprintf(hex, sizeof hex, " %02X", b);
                        what += hex;
                    }
                    what += " cap " + std::to_string(cap) + (edge == Edge::end ? " end" : " start") +
                            ": got " + std::to_string(got) + "/" + std::to_string(error) +
                            ", model " + std::to_string(want.result) + "/" +
                            std::to_string(want.error);
                    const std::lock_guard<std::mutex> hold(failure_lock);
                    if (failures++ == 0) first_failure = what;
                    return false;
                }
            }
        }
        return true;
    };

    auto worker = [&] {
        support::GuardedRegion in(3), out(64);
        Bytes stream;
        std::uint64_t count = 0;
        for (std::uint32_t b0; (b0 = next_first.fetch_add(step)) < 256;) {
            stream.assign(1, static_cast<std::uint8_t>(b0));
            bool ok = check(in, out, stream);
            count++;
            for (std::uint32_t b1 = 0; ok && b1 < 256; b1++) {
                stream.assign({static_cast<std::uint8_t>(b0), static_cast<std::uint8_t>(b1)});
                ok = check(in, out, stream);
                count++;
                if (!support::in_sweep(b1, b0)) continue;
                stream.push_back(0);
                for (std::uint32_t b2 = 0; ok && b2 < 256; b2++) {
                    stream[2] = static_cast<std::uint8_t>(b2);
                    ok = check(in, out, stream);
                    count++;
                }
            }
        }
        tried += count;
    };

    {
        support::GuardedRegion in(3), out(64);
        ASSERT_TRUE(check(in, out, Bytes{})) << first_failure;
        tried++;
    }
    const unsigned n_threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < n_threads; t++) pool.emplace_back(worker);
    for (std::thread &t : pool) t.join();

    ASSERT_EQ(failures.load(), 0u) << first_failure;
    std::uint64_t expected = 1;
    for (std::uint32_t b0 = 0; b0 < 256; b0 += step) {
        expected += 1 + 256;
        for (std::uint32_t b1 = 0; b1 < 256; b1++) expected += support::in_sweep(b1, b0) ? 256 : 0;
    }
    ASSERT_EQ(tried.load(), expected);
    std::printf("hostile streams of 0 to 3 bytes: %llu, each at %zu capacities and 2 edges%s%s\n",
                static_cast<unsigned long long>(tried.load()), std::size(CAPACITIES),
                step == 1 ? "" : (", first bytes only every " + std::to_string(step) + "th").c_str(),
                support::sweep_step() == 1
                    ? ""
                    : (", second bytes of three every " + std::to_string(support::sweep_step()) + "th").c_str());
}

// A back-reference of every length 3 to 264 at distances 1 to 64 (the
// copy overlaps its own output whenever the distance is below the length),
// 4095 to 4097 and 8190 to 8192 (the far end of the window), after w
// literal bytes with w one less than, equal to and one more than the
// distance. Capacities one short of the output, exact, and roomy. Under a
// sweep step (support::sweep_step) each distance and history takes every
// k-th length, from an offset that moves with them.
TEST(HostileStreams, DistanceAgainstLengthTable) {
    std::vector<std::uint32_t> distances;
    for (std::uint32_t d = 1; d <= 64; d++) distances.push_back(d);
    for (std::uint32_t d : {4095u, 4096u, 4097u, 8190u, 8191u, 8192u}) distances.push_back(d);

    support::GuardedRegion in(8192 + 1 + 8192 / 32 + 8), out(8193 + 264 + 40);
    std::uint64_t cases = 0;
    std::size_t phase = 0;
    for (const std::uint32_t distance : distances) {
        const Bytes history = support::random_bytes(distance + 1, distance);
        for (const std::uint32_t written : {distance - 1, distance, distance + 1}) {
            const Bytes prefix =
                support::literal_runs(Bytes(history.begin(), history.begin() + written));
            phase++;
            for (std::uint32_t length = 3; length <= 264; length++) {
                if (!support::in_sweep(length, phase)) continue;
                const Bytes stream = support::concat({prefix, support::reference(length, distance)});
                const std::uint32_t size = written + length;
                for (const std::uint32_t cap : {size - 1, size, size + 40}) {
                    SCOPED_TRACE("distance " + std::to_string(distance) + ", length " +
                                 std::to_string(length) + ", history " + std::to_string(written) +
                                 ", capacity " + std::to_string(cap));
                    const bool room = cap >= size;
                    const bool reaches = written >= distance;
                    const model::Outcome want = model::decompress(stream, cap, 0xA5);
                    ASSERT_EQ(want.result, room && reaches ? size : 0u);
                    ASSERT_EQ(want.error, !room ? E2BIG : reaches ? 0 : EINVAL);
                    for (const Edge edge : EDGES) {
                        const model::Outcome a =
                            support::run_decompress_guarded(in, out, edge, stream, cap, 0xA5);
                        ASSERT_EQ(a, want);
                        // With another marker, every byte the stream produced
                        // must come out the same and every other byte must
                        // keep the marker: no output byte is left unwritten
                        // or written twice from stale data.
                        const model::Outcome b =
                            support::run_decompress_guarded(in, out, edge, stream, cap, 0x5A);
                        ASSERT_EQ(b.result, a.result);
                        ASSERT_EQ(b.error, a.error);
                        const std::size_t produced = a.result ? a.result : written;
                        ASSERT_TRUE(std::equal(a.dst.begin(), a.dst.begin() + static_cast<long>(produced),
                                               b.dst.begin()));
                        ASSERT_TRUE(std::all_of(b.dst.begin() + static_cast<long>(produced), b.dst.end(),
                                                [](std::uint8_t v) { return v == 0x5A; }));
                        cases += 2;
                    }
                }
            }
        }
    }
    std::printf("distance/length table: %llu guarded decodes\n",
                static_cast<unsigned long long>(cases));
}

// Streams that go wrong a few items before their end, after more than the
// window of good output (9000 literal bytes). Each tail packs items that
// give little output per input byte (one-byte literal runs) between items
// that give much, and ends in a full literal run; every cut over its last
// 240 bytes, the full run's included, is tried. A decoder that copies in
// wide pieces while it is far from both ends must leave none of those
// pieces visible when the cut item fails, and must not write past the
// output of a stream that does decode.
TEST(HostileStreams, CutShortAfterALongStretch) {
    const Bytes prefix = support::literal_runs(support::random_bytes(9000, 17));
    const Bytes bytes = support::random_bytes(512, 18);
    std::size_t next = 0;
    const auto single_runs = [&](Bytes &to, std::size_t count) {
        for (std::size_t i = 0; i < count; i++) to.insert(to.end(), {0x00, bytes[next++]});
    };
    const auto full_run = [&](Bytes &to) {
        to.push_back(0x1F);
        to.insert(to.end(), bytes.begin() + 400, bytes.begin() + 432);
    };
    Bytes only_single;
    single_runs(only_single, 100);
    full_run(only_single);
    Bytes with_references;
    for (int i = 0; i < 4; i++) {
        full_run(with_references);
        with_references.insert(with_references.end(), {0xE0, 0x00, 0x10});
        single_runs(with_references, 22);
    }
    full_run(with_references);

    constexpr std::uint32_t ROOMY = 9000 + 4 * 300;
    support::GuardedRegion in(prefix.size() + with_references.size()), out(ROOMY);
    std::uint64_t cases = 0;
    for (const Bytes *tail : {&only_single, &with_references}) {
        const Bytes whole = support::concat({prefix, *tail});
        const std::uint32_t size = model::decompress(whole, ROOMY, 0xA5).result;
        ASSERT_GT(size, 9000u);
        for (std::size_t cut = whole.size() - 240; cut <= whole.size(); cut++) {
            const Bytes stream(whole.begin(), whole.begin() + static_cast<long>(cut));
            for (const std::uint32_t cap : {size, ROOMY}) {
                SCOPED_TRACE(std::string(tail == &only_single ? "single runs" : "with references") +
                             ", cut at " + std::to_string(cut) + ", capacity " + std::to_string(cap));
                const model::Outcome want = model::decompress(stream, cap, 0xA5);
                for (const Edge edge : EDGES) {
                    ASSERT_EQ(support::run_decompress_guarded(in, out, edge, stream, cap, 0xA5), want);
                    cases++;
                }
            }
        }
    }
    std::printf("streams cut short after a long stretch: %llu guarded decodes\n",
                static_cast<unsigned long long>(cases));
}

}  // namespace
