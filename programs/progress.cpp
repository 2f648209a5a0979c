// The progress line and size formatting (see progress.h). The line is drawn
// with a carriage return and padded with blanks over the previous one, so
// it needs no terminal capabilities beyond that; its width is counted in
// columns, with any byte that is not printable ASCII shown as '?' (a name
// may hold control characters, and its encoding is unknown).
#include "progress.h"

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace vrk::cli {

namespace {
// Jobs shorter than this show nothing; later redraws are this far apart.
constexpr auto FIRST_DRAW = std::chrono::milliseconds(500);
constexpr auto REDRAW = std::chrono::milliseconds(250);
constexpr std::size_t SHORTEST_NAME = 12;  // below this, parts go instead

volatile std::sig_atomic_t resized = 0;
extern "C" void note_resize(int) { resized = 1; }

void watch_resizes() {
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = note_resize;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &sa, nullptr);
}

std::size_t terminal_columns() {
    struct winsize ws;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}

std::string printable(const std::string &s) {
    std::string out = s;
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            c = '?';
    return out;
}

std::string format(const char *fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

std::string duration(double secs) {
    const auto s = static_cast<unsigned long long>(std::llround(secs));
    char buf[48];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%llu:%02llu", s / 60, s % 60);
    return buf;
}
}  // namespace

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

progress::progress(bool enabled, std::string name, std::optional<std::uint64_t> total)
    : enabled_(enabled), name_(printable(name)), total_(total), start_(clock::now()), last_(start_) {
    if (enabled_)
        watch_resizes();
}

double progress::seconds() const {
    return std::chrono::duration<double>(clock::now() - start_).count();
}

std::string progress::layout(const std::string &name, std::uint64_t in_bytes, std::uint64_t out_bytes,
                             std::optional<std::uint64_t> total, double seconds, std::size_t columns) {
    // The parts after the name, in their order on the line, each with its
    // rank: when the line is too wide even with the name shortened, the
    // highest rank goes first.
    struct piece {
        std::string text;
        int rank;
    };
    const bool known = total && *total >= in_bytes && *total != 0;
    const double rate = seconds > 0 ? static_cast<double>(in_bytes) / seconds : 0.0;
    std::vector<piece> pieces;
    std::string done = human_size(in_bytes);
    if (known)
        done += " / " + human_size(*total) +
                format(" (%.0f%%)", std::floor(100.0 * static_cast<double>(in_bytes) / static_cast<double>(*total)));
    pieces.push_back({done, 0});
    std::string out = " => " + human_size(out_bytes);
    if (in_bytes != 0)
        out += format(" (%.2f%%)", 100.0 * static_cast<double>(out_bytes) / static_cast<double>(in_bytes));
    pieces.push_back({out, 2});
    pieces.push_back({format(", %.0f MiB/s", rate / (1024 * 1024)), 3});
    if (known && rate > 0)
        pieces.push_back({", " + duration(static_cast<double>(*total - in_bytes) / rate) + " left", 1});

    const std::size_t room = columns > 1 ? columns - 1 : 0;
    for (int worst = 3;; --worst) {
        std::string rest;
        for (const auto &p : pieces)
            if (p.rank <= worst)
                rest += p.text;
        if (rest.size() + 2 + std::min(name.size(), SHORTEST_NAME) > room && worst > 0)
            continue;
        // The end of a path says more than its start.
        std::string shown = name;
        const std::size_t name_room = room > rest.size() + 2 ? room - rest.size() - 2 : 0;
        if (shown.size() > name_room)
            shown = name_room > 3 ? "..." + shown.substr(shown.size() - (name_room - 3)) : std::string();
        std::string line = shown.empty() ? rest : shown + ": " + rest;
        if (line.size() > room)
            line.resize(room);
        return line;
    }
}

void progress::update(std::uint64_t in_bytes, std::uint64_t out_bytes) {
    if (!enabled_)
        return;
    const auto now = clock::now();
    if (now - start_ < FIRST_DRAW || (shown_ != 0 && now - last_ < REDRAW && !resized))
        return;
    resized = 0;
    last_ = now;
    const std::size_t columns = terminal_columns();
    const std::string line = layout(name_, in_bytes, out_bytes, total_,
                                    std::chrono::duration<double>(now - start_).count(), columns);
    // Blanks over what is left of the previous line, within the window.
    const std::size_t cover = std::min(shown_, columns > 1 ? columns - 1 : 0);
    const std::size_t pad = cover > line.size() ? cover - line.size() : 0;
    std::fprintf(stderr, "\r%s%*s", line.c_str(), static_cast<int>(pad), "");
    if (pad != 0)
        std::fprintf(stderr, "\r%s", line.c_str());
    std::fflush(stderr);
    shown_ = line.size();
}

void progress::clear() {
    if (shown_ == 0)
        return;
    const std::size_t columns = terminal_columns();
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(std::min(shown_, columns > 1 ? columns - 1 : 0)), "");
    std::fflush(stderr);
    shown_ = 0;
}

}  // namespace vrk::cli
