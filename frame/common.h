// What the encoder and the decoder share beyond the format: the caller's
// allocator, buffers drawn from it, the construction of errors, and the
// worker pool that runs jobs of blocks off the calling thread.
//
// Nothing here throws across the C surface: allocation failures come back
// as null pointers, and the one place the C++ runtime may throw (starting a
// thread) is caught where the pool starts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>

#include "frame/format.h"
#include "frame/map_in.h"
#include "frame/xxh3_split.h"

namespace vrk::frame::detail {

// The caller's allocator, or malloc and free.
struct allocator {
    vrkf_allocator a;
    explicit allocator(const vrkf_allocator *given);
    void *alloc(std::size_t n) const { return a.alloc(a.opaque, n); }
    void release(void *p) const {
        if (p) a.free(a.opaque, p);
    }
    // An object of type T in the allocator's memory (alignment as malloc's).
    template <class T, class... Args>
    T *make(Args &&...args) const {
        static_assert(alignof(T) <= alignof(std::max_align_t));
        void *p = alloc(sizeof(T));
        return p ? new (p) T(static_cast<Args &&>(args)...) : nullptr;
    }
    template <class T>
    void destroy(T *p) const {
        if (!p) return;
        p->~T();
        release(p);
    }
};

// Bytes from the allocator: grown on demand, never shrunk, never cleared.
class buffer {
public:
    buffer() = default;
    buffer(const buffer &) = delete;
    buffer &operator=(const buffer &) = delete;
    std::uint8_t *data() const { return data_; }
    std::size_t size() const { return size_; }
    // False when memory is short (the old contents are then kept).
    bool reserve(const allocator &a, std::size_t n);
    void release(const allocator &a) {
        a.release(data_);
        data_ = nullptr;
        size_ = 0;
    }

private:
    std::uint8_t *data_ = nullptr;
    std::size_t size_ = 0;
};


// Fills *e: frame and block from 1 (0 for none); the message as the tool
// prints it (see error.cpp). detail may be null for kinds that need none.
void set_error(vrkf_error *e, vrkf_error_kind kind, std::uint64_t offset, std::uint64_t frame, std::uint64_t block,
               const char *detail, int codec_errno = 0);
// A caller's error with a printf-style detail and no position.
void set_usage_error(vrkf_error *e, vrkf_error_kind kind, const char *detail);
void clear_error(vrkf_error *e);

// Threads for a `threads` option: 0 is one per core, at most VRKF_MAX_THREADS.
unsigned thread_count(unsigned threads);

// Workers for the `threads` and `one_worker` options: 0 when blocks run on
// the calling thread (one thread, not asked to run it beside the caller).
inline unsigned worker_count(unsigned threads, int one_worker) {
    const unsigned n = thread_count(threads);
    return n == 1 && !one_worker ? 0 : n;
}

// Jobs of blocks hand over between threads at least this much content, so
// that handing over costs little beside the work even with 4 KiB blocks.
inline constexpr std::size_t JOB_BYTES = std::size_t{256} << 10;

// Reads [from, from + n) into dst through a caller's reader at offsets
// (vrkf_read_fn), asking again after a short count; returns how many bytes
// it got, fewer than n where the input ended or, with `failed` set, where
// the reader failed (a count above what was asked counts as a failure, as
// VRKF_READ_FAILED is one).
inline std::size_t read_range(vrkf_read_fn read, void *opaque, std::uint8_t *dst, std::size_t n, std::uint64_t from,
                              bool &failed) {
    failed = false;
    std::size_t got = 0;
    while (got < n) {
        const std::size_t r = read(opaque, dst + got, n - got, from + got);
        if (r == 0) break;
        if (r > n - got) {
            failed = true;
            break;
        }
        got += r;
    }
    return got;
}

inline std::size_t blocks_per_job(std::uint32_t block_size) {
    return block_size >= JOB_BYTES ? 1 : JOB_BYTES / block_size;
}

// Two jobs per worker keep every worker busy while the caller waits for the
// oldest one; the caller fills one, and four more absorb a thread's
// hiccup without stalling the others.
inline std::size_t slot_count(unsigned workers) { return 2 * std::size_t{workers} + 6; }

// A ring of jobs: the calling thread fills them in order (next, submit),
// workers run them in any order (the `run` function), then, when a `post`
// function is given, in input order (whichever worker holds the turn runs
// post on every job that is ready for it: work that must see the jobs in
// order, such as a checksum of the whole content, done off the calling
// thread), and the calling thread takes them back in order (oldest,
// wait_oldest, retire). One mutex guards the ring's counters; jobs of a few
// hundred KiB make its traffic a few locks per job.
//
// A job is made of units (Job::units(), at least one) that need not run in
// order or on one thread: the worker that takes a job claims its units one
// at a time, and a worker that finds no job left to take, or the caller
// waiting for the oldest job, claims the units of the oldest jobs that no
// one has claimed yet. In order, the caller cannot go past the oldest job;
// a worker that runs it late (descheduled, or slower data) would otherwise
// hold up every job behind it while the others sleep with the ring full.
// The thread that finishes a job's last unit completes the job (the
// `complete` function, when given, then `post` in its turn).
template <class Job>
class pool {
public:
    using unit_fn = void (*)(Job &, std::size_t unit, void *context);
    using run_fn = void (*)(Job &, void *context);

    pool(const allocator &a, unsigned workers, unit_fn run, run_fn complete, run_fn post, void *context)
        : alloc_(a), workers_(workers), slots_(slot_count(workers)), batch_(workers == 1 ? 4 : 1), run_(run),
          complete_(complete), post_(post), context_(context) {}
    pool(const pool &) = delete;
    ~pool() {
        stop();
        if (jobs_) {
            for (std::size_t i = 0; i < slots_; i++) jobs_[i].~Job();
            alloc_.release(jobs_);
        }
        if (threads_) {
            for (unsigned i = 0; i < started_; i++) threads_[i].~thread();
            alloc_.release(threads_);
        }
        alloc_.release(done_);
        if (claims_) {
            for (std::size_t i = 0; i < slots_; i++) claims_[i].~claim();
            alloc_.release(claims_);
        }
    }

    // Allocates the slots; false when memory is short.
    bool init() {
        void *p = alloc_.alloc(sizeof(Job) * slots_);
        if (!p) return false;
        jobs_ = static_cast<Job *>(p);
        for (std::size_t i = 0; i < slots_; i++) new (&jobs_[i]) Job();
        done_ = static_cast<bool *>(alloc_.alloc(slots_));
        if (!done_) return false;
        for (std::size_t i = 0; i < slots_; i++) done_[i] = false;
        claims_ = static_cast<claim *>(alloc_.alloc(sizeof(claim) * slots_));
        if (!claims_) return false;
        for (std::size_t i = 0; i < slots_; i++) new (&claims_[i]) claim();
        threads_ = static_cast<std::thread *>(alloc_.alloc(sizeof(std::thread) * workers_));
        return threads_ != nullptr;
    }

    std::size_t slots() const { return slots_; }
    Job &slot(std::size_t i) { return jobs_[i]; }

    // Jobs submitted and not yet retired.
    std::size_t in_flight() const { return submitted_ - retired_; }
    bool full() const { return in_flight() == slots_; }
    // The slot the next submit hands over (valid when !full()).
    Job &next() { return jobs_[submitted_ % slots_]; }

    // Hands next() to the workers; false when a thread could not start.
    // The workers start once two jobs are in flight: an input of one job
    // is done on the calling thread (wait_oldest), as starting threads
    // would cost more than the job (small inputs, fuzzing).
    // A worker is woken only when one sleeps and no wake-up already on
    // its way will take the job: a wake-up costs the thread that sends it
    // a system call, and often its processor, which the woken worker takes.
    bool submit() {
        if (started_ < workers_ && in_flight() >= 1 && !start()) return false;
        claim &c = claims_[submitted_ % slots_];
        c.claimed.store(0, std::memory_order_relaxed);
        c.completed.store(0, std::memory_order_relaxed);
        bool wake;
        {
            std::lock_guard lock(m_);
            submitted_++;
            wake = idle_ > woken_ && submitted_ - taken_ > woken_;
            if (wake) woken_++;
        }
        if (wake) work_cv_.notify_one();
        return true;
    }

    bool empty() const { return submitted_ == retired_; }
    Job &oldest() { return jobs_[retired_ % slots_]; }
    // The k-th job in flight, from the oldest (k < in_flight()).
    const Job &from_oldest(std::size_t k) const { return jobs_[(retired_ + k) % slots_]; }
    bool oldest_done() {
        std::lock_guard lock(m_);
        return ready(retired_);
    }
    // Waits for the oldest job, running it here when no worker has taken
    // it yet. A single worker finishes jobs in order, and a caller woken
    // for each of them would cost that worker a wake-up per job: the
    // caller then sleeps until a few more are ready (batch_), which the
    // worker reaches without pause since they are already submitted.
    void wait_oldest() {
        std::unique_lock lock(m_);
        if (taken_ == retired_ && submitted_ > taken_) {
            const std::uint64_t j = taken_++;
            const std::size_t u = claim_unit(j);
            lock.unlock();
            run_units(j, u);
            lock.lock();
            if (ready(retired_)) return;
        } else if (workers_ > 1 && retired_ < taken_) {
            // The oldest is being run: the units it has left are run here
            // too rather than waited for. (With one worker the caller
            // keeps to its own share, the block checksums.)
            const std::uint64_t j = retired_;
            const std::size_t u = claim_unit(j);
            if (u < units_of(jobs_[j % slots_])) {
                lock.unlock();
                run_units(j, u);
                lock.lock();
            }
        }
        if (ready(retired_)) return;
        const std::uint64_t ahead = submitted_ - retired_ < batch_ ? submitted_ - retired_ : batch_;
        wake_at_ = retired_ + ahead - 1;
        waiting_ = true;
        done_cv_.wait(lock, [&] { return ready(wake_at_) && ready(retired_); });
        waiting_ = false;
    }
    void retire() {
        std::lock_guard lock(m_);
        done_[retired_ % slots_] = false;
        retired_++;
    }
    // Waits for every job in flight and forgets them (reset, free).
    void drop_all() {
        while (!empty()) {
            wait_oldest();
            retire();
        }
    }

private:
    // Job j has been run, and post-processed when there is a post.
    bool ready(std::uint64_t j) const { return post_ ? j < posted_ : done_[j % slots_]; }

    // A job without units (one that ends a frame, say) still completes,
    // as one unit that runs nothing.
    static std::size_t units_of(const Job &job) { return job.units() ? job.units() : 1; }

    // Units of job j, one of those taken, are still unclaimed (under the lock).
    bool unclaimed(std::uint64_t j) const {
        return claims_[j % slots_].claimed.load(std::memory_order_relaxed) < units_of(jobs_[j % slots_]);
    }

    // Claims the next unit of job j, taken and not retired (under the lock,
    // so that the job cannot be completed and its slot reused meanwhile);
    // none is left when it returns units_of(job) or more.
    std::size_t claim_unit(std::uint64_t j) {
        return claims_[j % slots_].claimed.fetch_add(1, std::memory_order_relaxed);
    }

    // Runs unit u of job j, claimed, then the units of j that no other
    // thread has claimed. A thread claims its next unit before it marks
    // the one it ran as finished: while it holds a unit not finished, the
    // job cannot complete, so its slot is not reused under the counters it
    // touches. The thread that finishes the last unit completes the job.
    // Called without the lock.
    void run_units(std::uint64_t j, std::size_t u) {
        Job &job = jobs_[j % slots_];
        claim &c = claims_[j % slots_];
        const std::size_t n = units_of(job);
        for (;;) {
            if (u < job.units()) run_(job, u, context_);
            const std::size_t next = c.claimed.fetch_add(1, std::memory_order_relaxed);
            // Each unit's results are released here and the last one
            // acquires them all, so complete() sees every unit's work.
            if (c.completed.fetch_add(1, std::memory_order_acq_rel) + 1 == n) {
                if (complete_) complete_(job, context_);
                std::unique_lock lock(m_);
                finished(j, lock);
                return;
            }
            if (next >= n) return;
            u = next;
        }
    }

    // Job j has been run: marks it, runs the posts that are due when no
    // other thread holds the turn, and wakes the caller if it waits for
    // what became ready. Called and returns with the lock held.
    void finished(std::uint64_t j, std::unique_lock<std::mutex> &lock) {
        done_[j % slots_] = true;
        if (post_ && !posting_) {
            posting_ = true;
            while (posted_ < submitted_ && done_[posted_ % slots_]) {
                const std::uint64_t p = posted_;
                lock.unlock();
                post_(jobs_[p % slots_], context_);
                lock.lock();
                posted_++;
                if (waiting_ && p == wake_at_) done_cv_.notify_one();
            }
            posting_ = false;
        } else if (!post_ && waiting_ && ready(wake_at_) && ready(retired_)) {
            done_cv_.notify_one();
        }
    }

    bool start() {
        while (started_ < workers_) {
            try {
                new (&threads_[started_]) std::thread([this] { loop(); });
            } catch (...) {
                return false;
            }
            started_++;
        }
        return true;
    }

    void stop() {
        {
            std::lock_guard lock(m_);
            stopping_ = true;
        }
        work_cv_.notify_all();
        for (unsigned i = 0; i < started_; i++) threads_[i].join();
    }

    void loop() {
        std::unique_lock lock(m_);
        for (;;) {
            if (taken_ == submitted_) {
                // No job to take: a unit of the oldest job that has some
                // left unclaimed.
                std::uint64_t h = retired_;
                while (h < taken_ && !unclaimed(h)) h++;
                if (h < taken_) {
                    const std::size_t u = claim_unit(h);
                    if (u < units_of(jobs_[h % slots_])) {
                        lock.unlock();
                        run_units(h, u);
                        lock.lock();
                    }
                    continue;
                }
            }
            if (!stopping_ && taken_ == submitted_) {
                // Every return from wait() counts as a wake-up taken (a
                // spurious one too, which at worst makes submit wake more).
                idle_++;
                do {
                    work_cv_.wait(lock);
                    if (woken_) woken_--;
                } while (!stopping_ && taken_ == submitted_);
                idle_--;
            }
            if (taken_ == submitted_) return;  // stopping, and nothing left
            const std::uint64_t j = taken_++;
            const std::size_t u = claim_unit(j);
            lock.unlock();
            run_units(j, u);
            lock.lock();
        }
    }

    // Per slot: units claimed by a thread, and units finished.
    struct claim {
        std::atomic<std::size_t> claimed{0}, completed{0};
    };

    const allocator &alloc_;
    const unsigned workers_;
    const std::size_t slots_;
    const std::uint64_t batch_;  // jobs ready before a waiting caller is woken
    const unit_fn run_;
    const run_fn complete_, post_;
    void *const context_;
    Job *jobs_ = nullptr;
    std::thread *threads_ = nullptr;
    unsigned started_ = 0;
    bool *done_ = nullptr;
    claim *claims_ = nullptr;

    std::mutex m_;
    std::condition_variable work_cv_, done_cv_;
    // Counted in jobs since creation: submitted_ >= taken_ >= ... and
    // submitted_ - retired_ <= slots_. submitted_ and retired_ change only
    // on the calling thread, under the mutex.
    std::uint64_t submitted_ = 0, taken_ = 0, retired_ = 0, posted_ = 0;
    std::uint64_t wake_at_ = 0;  // the job whose readiness wakes the waiting caller
    unsigned idle_ = 0, woken_ = 0;  // workers asleep, and wake-ups sent to them not yet taken
    bool waiting_ = false, stopping_ = false, posting_ = false;
};

}  // namespace vrk::frame::detail
