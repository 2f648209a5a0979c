// The ring that the encoder and the decoder run their blocks through.
//
// Jobs pass through a fixed ring of slots in three steps: a reader thread
// fills them in order (fill), worker threads process them in any order
// (work), and the calling thread drains them in order (drain), which frees
// the slot for the reader again. Reading, working and writing so overlap,
// the output keeps the input's order, and memory is bounded by the ring
// whatever the input's size. Each slot's Job keeps its buffers from round to
// round, so nothing is allocated per job once the ring has warmed up.
//
// A slot's state is a ticket, 3 * round + phase (0 free, 1 filled, 2
// worked), guarded by the slot's own mutex, so threads only ever wait on the
// slot they need next and hand a job over with one lock and one notify. Each
// phase has its own condition variable, since each has at most one waiter:
// the reader for a free slot, the one worker holding the slot's next job,
// the writer; a notification so wakes only the thread it is for. The
// writer, usually the fastest of them, finds the next job not ready at
// almost every turn; with a single worker it then sleeps until a few jobs
// further on are worked, so that the worker wakes it once per batch rather
// than once per job (those wake-ups cost the worker a tenth of its time).
//
// Failures: fill() throwing or returning false ends the input after the
// jobs filled so far; drain() still sees all of those, in order, and run()
// then rethrows what fill() threw. work() throwing is rethrown by run() when
// that job's turn to be drained comes, so the error reported is always the
// first in input order. drain() throwing stops every thread and is rethrown.
//
// The first two jobs are filled on the calling thread; when there is no
// second one, the first is worked and drained there too and no thread is
// started.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vrk::frame::detail {

// Content per job: enough that handing a job over costs little beside its
// work, small enough that a few jobs per thread stay within a few MiB.
inline constexpr std::size_t JOB_BYTES = std::size_t{256} << 10;

// Threads beyond this many are not started, whatever is asked for.
inline constexpr unsigned MAX_WORKERS = 256;

inline unsigned worker_count(unsigned threads) {
    return threads < 1 ? 1 : threads > MAX_WORKERS ? MAX_WORKERS : threads;
}

// Two jobs per worker keep every worker busy while the writer waits for the
// oldest one; the reader and the writer hold one each; four more absorb a
// thread's hiccup (a preemption, a slow read) without stalling the others
// (one thread of decoding 7% faster in alternating runs than with none).
inline std::size_t slot_count(unsigned workers) { return 2 * std::size_t{workers} + 6; }

// A slot's buffer: grown, never shrunk, and never cleared, so that pages a
// small input does not reach are never touched.
class buffer {
public:
    std::uint8_t *data() { return data_.get(); }
    const std::uint8_t *data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    void reserve(std::size_t n) {
        if (n <= size_) return;
        data_.reset(new std::uint8_t[n]);
        size_ = n;
    }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
};

template <class Job>
class ring {
public:
    // `workers` threads of work(), `slots` slots (more than workers + 2, or
    // some thread is always waiting for a slot).
    ring(unsigned workers, std::size_t slots)
        : workers_(workers), slots_(slots), batch_(workers > 1 ? 0 : slots > 8 ? 4 : slots / 2),
          cells_(new cell[slots]) {}

    // Runs every job to completion; see the file's comment for failures.
    template <class Fill, class Work, class Drain>
    void run(Fill fill, Work work, Drain drain) {
        next_job_ = 0;
        end_ = NO_END;
        abort_ = false;
        reader_failure_ = nullptr;
        for (std::size_t i = 0; i < slots_; i++) {
            cells_[i].ticket = 0;
            cells_[i].failure = nullptr;
        }
        // An input of one job is done on the calling thread alone: starting
        // threads would cost more than the job (small files, fuzzing).
        if (!fill(cells_[0].job)) return;
        bool more = false;
        try {
            more = fill(cells_[1].job);
        } catch (...) {
            reader_failure_ = std::current_exception();
        }
        if (!more) {
            work(cells_[0].job);
            drain(cells_[0].job);
            if (reader_failure_) std::rethrow_exception(reader_failure_);
            return;
        }
        cells_[0].ticket = cells_[1].ticket = 1;

        threads stop{*this, {}};
        stop.list.reserve(workers_ + 1);
        stop.list.emplace_back([&] { read_loop(fill, 2); });
        for (unsigned i = 0; i < workers_; i++) stop.list.emplace_back([&] { work_loop(work); });

        for (std::uint64_t j = 0;; j++) {
            cell &c = cells_[j % slots_];
            const std::uint64_t done = 3 * (j / slots_) + 2;
            if (batch_ != 0 && !worked(j)) {
                // Waking once per batch, not per job: the worker that would
                // wake this thread for every job pays for it in its own time.
                const std::uint64_t ahead = j + batch_;
                cell &a = cells_[ahead % slots_];
                const std::uint64_t ahead_done = 3 * (ahead / slots_) + 2;
                std::unique_lock lock(a.m);
                a.cv[WORKED].wait(lock, [&] { return a.ticket == ahead_done || end_.load() <= ahead; });
            }
            {
                std::unique_lock lock(c.m);
                c.cv[WORKED].wait(lock, [&] { return c.ticket == done || end_.load() <= j; });
                if (c.ticket != done) break;
            }
            if (c.failure) std::rethrow_exception(c.failure);
            drain(c.job);
            release(c, done + 1);
        }
        stop.join();
        if (reader_failure_) std::rethrow_exception(reader_failure_);
    }

private:
    static constexpr std::uint64_t NO_END = ~std::uint64_t{0};
    enum phase { FREE, FILLED, WORKED };

    struct cell {
        std::mutex m;
        std::condition_variable cv[3];  // by the phase waited for
        std::uint64_t ticket = 0;
        std::exception_ptr failure;
        Job job;
    };

    // Joins the threads, stopping them first when run() leaves by an
    // exception (a thread that cannot be created included).
    struct threads {
        ring &r;
        std::vector<std::thread> list;
        void join() {
            for (std::thread &t : list) t.join();
            list.clear();
        }
        ~threads() {
            if (list.empty()) return;
            r.abort_ = true;
            r.wake_all();
            join();
        }
    };

    bool worked(std::uint64_t j) {
        cell &c = cells_[j % slots_];
        std::lock_guard lock(c.m);
        return c.ticket == 3 * (j / slots_) + 2;
    }

    void release(cell &c, std::uint64_t ticket) {
        {
            std::lock_guard lock(c.m);
            c.ticket = ticket;
        }
        c.cv[ticket % 3].notify_one();
    }

    void wake_all() {
        for (std::size_t i = 0; i < slots_; i++) {
            std::lock_guard lock(cells_[i].m);
            for (std::condition_variable &cv : cells_[i].cv) cv.notify_all();
        }
    }

    template <class Fill>
    void read_loop(Fill &fill, std::uint64_t j) {
        for (;; j++) {
            cell &c = cells_[j % slots_];
            const std::uint64_t free = 3 * (j / slots_);
            {
                std::unique_lock lock(c.m);
                c.cv[FREE].wait(lock, [&] { return c.ticket == free || abort_.load(); });
                if (abort_) return;
            }
            bool more = false;
            try {
                more = fill(c.job);
            } catch (...) {
                reader_failure_ = std::current_exception();
            }
            if (!more) break;
            release(c, free + 1);
        }
        end_ = j;
        wake_all();
    }

    template <class Work>
    void work_loop(Work &work) {
        for (;;) {
            const std::uint64_t j = next_job_.fetch_add(1);
            cell &c = cells_[j % slots_];
            const std::uint64_t filled = 3 * (j / slots_) + 1;
            {
                std::unique_lock lock(c.m);
                c.cv[FILLED].wait(lock, [&] { return c.ticket == filled || end_.load() <= j || abort_.load(); });
                if (c.ticket != filled || abort_) return;
            }
            try {
                work(c.job);
            } catch (...) {
                c.failure = std::current_exception();
            }
            release(c, filled + 1);
        }
    }

    const unsigned workers_;
    const std::size_t slots_;
    // How many jobs past the next one the writer waits for when the next is
    // not ready: fewer than the slots, so that the reader and the workers
    // can get there without the writer; 0 for none. With several workers,
    // each wakes the writer for its share of the jobs only, and batches
    // gained nothing measurable on 16 threads: the writer there keeps to
    // one job at a time.
    const std::size_t batch_;
    std::unique_ptr<cell[]> cells_;
    std::atomic<std::uint64_t> next_job_{0};
    std::atomic<std::uint64_t> end_{NO_END};
    std::atomic<bool> abort_{false};
    std::exception_ptr reader_failure_;  // written before end_ is set, read after it is seen
};

}  // namespace vrk::frame::detail
