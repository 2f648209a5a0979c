// Calls on many threads at once, and calls on threads with small stacks.
//
// The codec keeps no state and reports decoder failures through the
// thread's own errno, so concurrent calls on distinct buffers must each give
// exactly what the same call gives alone: result, errno and every byte of
// dst, failing calls included. The encoder's 32 KiB match table must fit a
// 64 KiB stack, and the decoder must run in the smallest stack the system
// allows. This program is also built with ThreadSanitizer.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <climits>
#include <thread>

#include "support.h"
#include "vrk-tebu.h"

namespace {

using support::Bytes;

struct Job {
    bool compress;
    Bytes src;
    std::uint32_t dst_len;
    model::Outcome alone;  // what the call gives on a single thread
};

model::Outcome run(const Job &job) {
    return job.compress ? support::run_compress(job.src, job.dst_len)
                        : support::run_decompress(job.src, job.dst_len);
}

// Succeeding and failing calls of both halves on inputs of every shape.
std::vector<Job> jobs() {
    std::vector<Job> out;
    const std::vector<support::Sample> samples = support::generated_samples();
    for (std::size_t i = 0; i < samples.size(); i += 13) {
        const Bytes &data = samples[i].data;
        const auto n = static_cast<std::uint32_t>(data.size());
        const model::Outcome enc = model::compress(data, support::bound(n));
        const Bytes stream(enc.dst.begin(), enc.dst.begin() + enc.result);
        Bytes damaged = stream;
        damaged[damaged.size() / 2] ^= 0x40;
        out.push_back({true, data, support::bound(n), {}});
        out.push_back({true, data, enc.result > 1 ? enc.result - 1 : 0, {}});
        out.push_back({false, stream, n, {}});
        out.push_back({false, stream, n - 1, {}});  // E2BIG
        out.push_back({false, Bytes(stream.begin(), stream.end() - 1), n, {}});
        out.push_back({false, damaged, n + 64, {}});
        out.push_back({false, support::bytes({0x20, 0x00}), 16, {}});  // EINVAL
    }
    for (Job &j : out) j.alone = run(j);
    return out;
}

TEST(Threads, ConcurrentCallsGiveWhatLoneCallsGive) {
    const std::vector<Job> all = jobs();
    ASSERT_TRUE(std::any_of(all.begin(), all.end(), [](const Job &j) { return j.alone.error == E2BIG; }));
    ASSERT_TRUE(std::any_of(all.begin(), all.end(), [](const Job &j) { return j.alone.error == EINVAL; }));
    ASSERT_TRUE(std::any_of(all.begin(), all.end(), [](const Job &j) { return j.compress && j.alone.result == 0; }));

    constexpr unsigned THREADS = 24;
    constexpr unsigned ROUNDS = 10;
    std::barrier start(THREADS);
    std::atomic<std::uint64_t> calls{0}, mismatches{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < THREADS; t++) {
        pool.emplace_back([&, t] {
            start.arrive_and_wait();
            for (unsigned round = 0; round < ROUNDS; round++) {
                // Each thread walks the jobs from its own offset, so that at
                // any moment different threads run different calls.
                for (std::size_t i = 0; i < all.size(); i++) {
                    const Job &job = all[(i + t * 7) % all.size()];
                    if (run(job) != job.alone) mismatches++;
                    calls++;
                }
            }
        });
    }
    for (std::thread &t : pool) t.join();
    EXPECT_EQ(mismatches.load(), 0u);
    EXPECT_EQ(calls.load(), std::uint64_t{THREADS} * ROUNDS * all.size());
}

// Runs fn on a new thread whose whole stack is stack_size bytes.
template <class Fn>
void on_stack_of(std::size_t stack_size, Fn fn) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_size), 0);
    pthread_t thread;
    auto trampoline = [](void *arg) -> void * {
        (*static_cast<Fn *>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &fn), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
}

TEST(SmallStacks, EncoderIn64KiB) {
    std::vector<Bytes> inputs = {support::random_bytes(200000, 3), support::repeat(0, 100000),
                                 support::random_bytes(100000, 4, 4)};
    std::vector<Bytes> outputs, expected;
    for (const Bytes &in : inputs) {
        outputs.emplace_back(support::bound(in.size()));
        const model::Outcome m = model::compress(in, support::bound(in.size()));
        expected.emplace_back(m.dst.begin(), m.dst.begin() + m.result);
    }
    std::vector<std::uint32_t> results(inputs.size());
    on_stack_of(64 * 1024, [&] {
        for (std::size_t i = 0; i < inputs.size(); i++)
            results[i] = vrk_compress(inputs[i].data(), static_cast<std::uint32_t>(inputs[i].size()),
                                      outputs[i].data(), static_cast<std::uint32_t>(outputs[i].size()));
    });
    for (std::size_t i = 0; i < inputs.size(); i++) {
        ASSERT_EQ(results[i], expected[i].size());
        ASSERT_TRUE(std::equal(expected[i].begin(), expected[i].end(), outputs[i].begin()));
    }
}

TEST(SmallStacks, DecoderInTheSmallestStack) {
    std::vector<Bytes> plain = {support::random_bytes(100000, 5), support::repeat(7, 100000),
                                support::random_bytes(100000, 6, 3)};
    std::vector<Bytes> streams, outputs;
    for (const Bytes &p : plain) {
        const model::Outcome m = model::compress(p, support::bound(p.size()));
        streams.emplace_back(m.dst.begin(), m.dst.begin() + m.result);
        outputs.emplace_back(p.size());
    }
    std::vector<std::uint32_t> results(plain.size());
    std::vector<int> errors(plain.size());
    const std::size_t smallest = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    on_stack_of(smallest, [&] {
        for (std::size_t i = 0; i < plain.size(); i++) {
            errno = 0;
            results[i] = vrk_decompress(streams[i].data(), static_cast<std::uint32_t>(streams[i].size()),
                                        outputs[i].data(), static_cast<std::uint32_t>(outputs[i].size()));
            errors[i] = errno;
        }
    });
    for (std::size_t i = 0; i < plain.size(); i++) {
        ASSERT_EQ(results[i], plain[i].size());
        ASSERT_EQ(errors[i], 0);
        ASSERT_TRUE(outputs[i] == plain[i]);
    }
}

}  // namespace
