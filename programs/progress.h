// What the tool says about a job while and after it runs.
//
// A progress line on stderr (bytes done, ratio, speed) appears only on a
// terminal, only for jobs that last long enough to need one, and is
// redrawn at most a few times a second; clear() wipes it before anything
// else is printed. human_size() formats sizes the way the peers' listings
// do (1023 B, 1.50 KiB, 3.25 GiB).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vrk::cli {

std::string human_size(std::uint64_t bytes);

class progress {
public:
    // `enabled` is the caller's decision (terminal, not -q); `name` labels
    // the line.
    progress(bool enabled, std::string name);
    ~progress() { clear(); }
    progress(const progress &) = delete;
    progress &operator=(const progress &) = delete;

    // Bytes read and written so far by the job.
    void update(std::uint64_t in_bytes, std::uint64_t out_bytes);
    void clear();
    double seconds() const;

private:
    using clock = std::chrono::steady_clock;
    bool enabled_;
    std::string name_;
    clock::time_point start_, last_;
    std::size_t shown_ = 0;  // width of the line on screen, 0 when none
};

}  // namespace vrk::cli
