// What the tool says about a job while and after it runs.
//
// A progress line on stderr appears only on a terminal, only for jobs that
// last long enough to need one, and is redrawn at most a few times a
// second: input done (of the total, with a percentage and the time left,
// when the input's size is known), output, ratio and speed. It is fitted to
// the terminal's width, read again at each redraw and at once after
// SIGWINCH, and never reaches the last column, so that it cannot wrap and
// scroll the screen: the name is shortened from its start first, then the
// less useful parts go. clear() wipes it before anything else is printed.
// human_size() formats sizes the way the peers' listings do (1023 B,
// 1.50 KiB, 3.25 GiB).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vrk::cli {

std::string human_size(std::uint64_t bytes);

class progress {
public:
    // `enabled` is the caller's decision (terminal, not -q); `name` labels
    // the line; `total` is the input's size when known.
    progress(bool enabled, std::string name, std::optional<std::uint64_t> total = std::nullopt);
    ~progress() { clear(); }
    progress(const progress &) = delete;
    progress &operator=(const progress &) = delete;

    // Bytes read and written so far by the job.
    void update(std::uint64_t in_bytes, std::uint64_t out_bytes);
    void clear();
    double seconds() const;

    // The line for a terminal of `columns` columns, at most columns - 1
    // wide (exposed for its own sake: it is the whole layout policy).
    static std::string layout(const std::string &name, std::uint64_t in_bytes, std::uint64_t out_bytes,
                              std::optional<std::uint64_t> total, double seconds, std::size_t columns);

private:
    using clock = std::chrono::steady_clock;
    bool enabled_;
    std::string name_;
    std::optional<std::uint64_t> total_;
    clock::time_point start_, last_;
    std::size_t shown_ = 0;  // columns of the line on screen, 0 when none
};

}  // namespace vrk::cli
