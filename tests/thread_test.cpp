// Calls on many threads at once, and calls on threads with small stacks.
//
// The codec keeps no state and reports decoder failures through the
// thread's own errno, so concurrent calls on distinct buffers must each give
// exactly what the same call gives alone: result, errno and every byte of
// dst, failing calls included. The encoder's 32 KiB match table must fit a
// 64 KiB stack, and the decoder must run in the smallest stack the system
// allows. Where threads may not have stacks as small as 64 KiB (aarch64,
// powerpc and mips ask for 128 KiB at least), the encoder runs on a stack of
// the smallest allowed size whose part past its top 64 KiB is made
// inaccessible, so the 64 KiB are proved there too. This program is also
// built with ThreadSanitizer.
#include <gtest/gtest.h>

#include <alloca.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <climits>
#include <cstdio>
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

// The smallest stack size of at least `wanted` bytes that threads may have
// here, as pthread_attr_setstacksize answers: PTHREAD_STACK_MIN is only a
// lower bound on some systems, so sizes are doubled from the larger of the
// two until one is accepted.
std::size_t smallest_stack_of_at_least(std::size_t wanted) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return 0;
    std::size_t size = std::max(wanted, static_cast<std::size_t>(PTHREAD_STACK_MIN));
    while (size <= (std::size_t{1} << 24) && pthread_attr_setstacksize(&attr, size) != 0) size *= 2;
    pthread_attr_destroy(&attr);
    return size <= (std::size_t{1} << 24) ? size : 0;
}

// Runs fn on a new thread whose stack is `stack_size` bytes, of which only
// the top `usable` bytes (rounded up to whole pages) may be touched: the
// rest sits below them, inaccessible, where a deeper stack would fault.
// With usable == stack_size the whole stack is usable.
template <class Fn>
void on_stack_of(std::size_t stack_size, std::size_t usable, Fn fn) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    ASSERT_EQ(stack_size % page, 0u);
    void *const stack = mmap(nullptr, stack_size, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    ASSERT_NE(stack, MAP_FAILED);
    const std::size_t usable_pages = (usable + page - 1) / page * page;
    if (usable_pages < stack_size) {
        // Stacks grow down on every target tested: the guard is the lowest part.
        ASSERT_EQ(mprotect(stack, stack_size - usable_pages, PROT_NONE), 0);
    }
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstack(&attr, stack, stack_size), 0);
    pthread_t thread;
    auto trampoline = [](void *arg) -> void * {
        (*static_cast<Fn *>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &fn), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
    munmap(stack, stack_size);
}

constexpr std::size_t ENCODER_STACK = 64 * 1024;

// Writes every page of a frame of `depth` bytes on the stack.
[[gnu::noinline]] void touch_stack_frame(std::size_t depth) {
    auto *const frame = static_cast<volatile unsigned char *>(alloca(depth));
    for (std::size_t i = 0; i < depth; i += 256) frame[i] = 1;
}

// What makes EncoderIn64KiB a proof where stacks are larger: a frame
// deeper than the usable part of on_stack_of's stack faults, one that fits
// does not.
TEST(SmallStacksDeathTest, StackBeyondTheUsablePartFaults) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::size_t stack_size = smallest_stack_of_at_least(2 * ENCODER_STACK);
    ASSERT_NE(stack_size, 0u);
    on_stack_of(stack_size, ENCODER_STACK, [] { touch_stack_frame(ENCODER_STACK / 2); });
    EXPECT_DEATH(on_stack_of(stack_size, ENCODER_STACK,
                             [] { touch_stack_frame(ENCODER_STACK + 16 * 1024); }), "");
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
    const std::size_t stack_size = smallest_stack_of_at_least(ENCODER_STACK);
    ASSERT_NE(stack_size, 0u);
    if (stack_size > ENCODER_STACK) {
        std::printf("threads need stacks of %zu KiB here; the encoder runs in its top %zu KiB\n",
                    stack_size / 1024, ENCODER_STACK / 1024);
    }
    on_stack_of(stack_size, ENCODER_STACK, [&] {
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
    const std::size_t smallest = smallest_stack_of_at_least(1);
    ASSERT_NE(smallest, 0u);
    on_stack_of(smallest, smallest, [&] {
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
