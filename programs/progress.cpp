// The progress line and size formatting (see progress.h). The line is drawn
// with a carriage return and padded over the previous one, so it needs no
// terminal capabilities beyond that.
#include "progress.h"

#include <cstdio>
#include <unistd.h>

namespace vrk::cli {

namespace {
// Jobs shorter than this show nothing; later redraws are this far apart.
constexpr auto FIRST_DRAW = std::chrono::milliseconds(500);
constexpr auto REDRAW = std::chrono::milliseconds(250);
}

std::string human_size(std::uint64_t bytes) {
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    double v = static_cast<double>(bytes);
    int u = 0;
    while (v >= 1024 && u < 6) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    const bool whole = v == static_cast<double>(static_cast<std::uint64_t>(v));
    std::snprintf(buf, sizeof buf, whole || v >= 100 ? "%.0f %s" : v < 10 ? "%.2f %s" : "%.1f %s", v, units[u]);
    return buf;
}

progress::progress(bool enabled, std::string name)
    : enabled_(enabled), name_(std::move(name)), start_(clock::now()), last_(start_) {}

double progress::seconds() const {
    return std::chrono::duration<double>(clock::now() - start_).count();
}

void progress::update(std::uint64_t in_bytes, std::uint64_t out_bytes) {
    if (!enabled_)
        return;
    const auto now = clock::now();
    if (now - start_ < FIRST_DRAW || (shown_ != 0 && now - last_ < REDRAW))
        return;
    last_ = now;
    const double secs = std::chrono::duration<double>(now - start_).count();
    char line[256];
    int n = std::snprintf(line, sizeof line, "\r%.60s: %s => %s", name_.c_str(), human_size(in_bytes).c_str(),
                          human_size(out_bytes).c_str());
    if (in_bytes != 0)
        n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " (%.2f%%)",
                           100.0 * static_cast<double>(out_bytes) / static_cast<double>(in_bytes));
    n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), ", %.0f MiB/s",
                       static_cast<double>(in_bytes) / secs / (1024 * 1024));
    const std::size_t width = static_cast<std::size_t>(n) - 1;
    std::fprintf(stderr, "%s%*s", line, width < shown_ ? static_cast<int>(shown_ - width) : 0, "");
    std::fflush(stderr);
    shown_ = width;
}

void progress::clear() {
    if (shown_ == 0)
        return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(shown_), "");
    std::fflush(stderr);
    shown_ = 0;
}

}  // namespace vrk::cli
