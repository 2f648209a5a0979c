// vrk-bench-stages: where multi-threaded decompression loses speed between
// the frame library and the tool, measured stage by stage in one process.
//
//   vrk-bench-stages FILE [ROUNDS [THREADS]]     (defaults 9 and 8)
//
// Every round XORs FILE's bytes with a byte of its own (matches stay
// matches, each pass sees distinct bytes), frames them with block and
// content checksums, writes the frame to a temporary file, and decodes it
// on one thread and on THREADS threads, four ways built up from the
// library towards the tool, in an order that turns from round to round:
//
//   whole    vrkf_decode_lent over the whole frame in memory, one call: the
//            decoder's pool with nothing else running;
//   pieces   the same frame in memory lent in 1 MiB calls, as the tool feeds
//            its chunks, but with no copy and no reader threads;
//   memory   frame::decode (the tool's loop: read-ahead chunks copied by
//            reader threads, lent to the decoder) over a source that copies
//            out of the frame in memory;
//   file     frame::decode over the temporary file (pread out of the page
//            cache), as the tool runs it, content to a sink that drops it.
//
// Printed per stage, medians over the rounds: THREADS over one thread, the
// stage's speed at THREADS over the whole stage's in the same round, and the
// process's processor time per wall time at THREADS (how many cores it kept
// busy). Run it under taskset with as many cores as THREADS.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include <fcntl.h>

#include "frame/frame.h"
#include "programs/file_io.h"
#include "vrk-tebu-frame.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

double wall() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double processor() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "vrk-bench-stages: %s\n", what);
    std::exit(1);
}

// Reads at offsets out of memory, as fd_source does out of a regular file.
class memory_source : public vrk::frame::source {
public:
    explicit memory_source(const Bytes &b) : b_(b) {}
    std::size_t read(void *buf, std::size_t n) override {
        n = std::min(n, b_.size() - pos_);
        std::memcpy(buf, b_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    std::uint64_t skip(std::uint64_t n) override {
        n = std::min<std::uint64_t>(n, b_.size() - pos_);
        pos_ += static_cast<std::size_t>(n);
        return n;
    }
    bool positional() override { return true; }
    std::size_t read_at(void *buf, std::size_t n, std::uint64_t at) override {
        if (at >= b_.size() - pos_) return 0;
        const std::size_t from = pos_ + static_cast<std::size_t>(at);
        n = std::min(n, b_.size() - from);
        std::memcpy(buf, b_.data() + from, n);
        return n;
    }

private:
    const Bytes &b_;
    std::size_t pos_ = 0;
};

class bytes_sink : public vrk::frame::sink {
public:
    explicit bytes_sink(Bytes &b) : b_(b) {}
    void write(const void *buf, std::size_t n) override {
        const auto *p = static_cast<const std::uint8_t *>(buf);
        b_.insert(b_.end(), p, p + n);
    }

private:
    Bytes &b_;
};

// Counts the content, so that a stage that lost bytes is caught.
class counting_sink : public vrk::frame::sink {
public:
    void write(const void *, std::size_t n) override { bytes += n; }
    std::uint64_t bytes = 0;
};

// Decodes the frame lent to the library in calls of at most `piece` bytes;
// returns the content's size.
std::uint64_t decode_lent(const Bytes &frame, unsigned threads, std::size_t piece) {
    vrkf_decoder_options o;
    vrkf_decoder_options_init(&o);
    o.threads = threads;
    o.one_worker = 1;
    vrkf_error err;
    vrkf_decoder *d = vrkf_decoder_create(&o, nullptr, &err);
    if (!d) fail("cannot make a decoder");
    std::uint64_t content = 0;
    const auto call = [&](const std::uint8_t *src, std::size_t n, std::size_t &pos) {
        std::size_t c = 0, p = 0;
        const void *out = nullptr;
        const vrkf_status s = vrkf_decode_lent(d, src ? src + pos : nullptr, n - pos, &c, &out, &p);
        if (s == VRKF_FAILED) fail("the frame did not decode");
        pos += c;
        content += p;
        return s;
    };
    for (std::size_t at = 0; at < frame.size(); at += piece) {
        const std::size_t n = std::min(piece, frame.size() - at);
        std::size_t pos = 0;
        while (call(frame.data() + at, n, pos) == VRKF_OUTPUT_PENDING || pos < n) {
        }
    }
    std::size_t none = 0;
    while (call(nullptr, 0, none) == VRKF_OUTPUT_PENDING) {
    }
    vrkf_decoder_free(d);
    return content;
}

std::uint64_t decode_from(vrk::frame::source &src, unsigned threads) {
    counting_sink out;
    vrk::frame::decode_options o;
    o.threads = threads;
    o.one_worker = true;
    vrk::frame::decode(src, out, o);
    return out.bytes;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) fail("usage: vrk-bench-stages FILE [ROUNDS [THREADS]]");
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
    const unsigned threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 8;
    if (rounds < 1 || threads < 2) fail("at least one round and two threads");

    Bytes input;
    {
        const int fd = open(argv[1], O_RDONLY);
        if (fd < 0) fail("cannot open the input");
        vrk::cli::fd_source src(fd, argv[1]);
        bytes_sink all(input);
        std::uint8_t buf[1 << 16];
        while (const std::size_t n = src.read(buf, sizeof buf)) all.write(buf, n);
        close(fd);
    }
    char path[] = "/tmp/vrk-bench-stages-XXXXXX";
    const int tmp = mkstemp(path);
    if (tmp < 0) fail("cannot make a temporary file");
    unlink(path);  // gone when the descriptor closes; read through /proc below
    const std::string tmp_path = "/proc/self/fd/" + std::to_string(tmp);

    const char *names[] = {"whole", "pieces", "memory", "file"};
    std::map<std::string, std::vector<double>> fig;
    Bytes content(input.size()), frame;
    for (int r = 0; r < rounds; r++) {
        const auto x = static_cast<std::uint8_t>(r + 1);
        for (std::size_t i = 0; i < input.size(); i++) content[i] = static_cast<std::uint8_t>(input[i] ^ x);
        frame.clear();
        {
            memory_source src(content);
            bytes_sink out(frame);
            vrk::frame::encode_options eo;
            eo.threads = threads;
            eo.content_size = content.size();
            vrk::frame::encode(src, out, eo);
        }
        if (ftruncate(tmp, 0) != 0 || pwrite(tmp, frame.data(), frame.size(), 0) != static_cast<ssize_t>(frame.size()))
            fail("cannot write the temporary file");

        double t[4][2];
        for (int k = 0; k < 4; k++) {
            const int s = (k + r) % 4;
            for (int j = 0; j < 2; j++) {
                const unsigned n = j ? threads : 1;
                const double c0 = processor(), t0 = wall();
                std::uint64_t got = 0;
                if (s == 0) got = decode_lent(frame, n, frame.size());
                if (s == 1) got = decode_lent(frame, n, std::size_t{1} << 20);
                if (s == 2) {
                    memory_source src(frame);
                    got = decode_from(src, n);
                }
                if (s == 3) {
                    const int fd = open(tmp_path.c_str(), O_RDONLY);
                    if (fd < 0) fail("cannot reopen the temporary file");
                    vrk::cli::fd_source src(fd, "frame");
                    got = decode_from(src, n);
                    close(fd);
                }
                t[s][j] = wall() - t0;
                if (got != content.size()) fail("a stage lost content");
                if (j) fig[std::string(names[s]) + " cores busy"].push_back((processor() - c0) / t[s][j]);
            }
        }
        for (int s = 0; s < 4; s++) {
            fig[std::string(names[s]) + " over one thread"].push_back(t[s][0] / t[s][1]);
            fig[std::string(names[s]) + " against whole"].push_back(t[0][1] / t[s][1]);
            fig[std::string(names[s]) + " MB/s"].push_back(static_cast<double>(content.size()) / t[s][1] / 1e6);
        }
    }
    close(tmp);
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("%zu bytes, %d rounds, %u threads; medians (min to max)\n", input.size(), rounds, threads);
    std::printf("%-8s %16s %16s %12s %10s\n", "stage", "over one thread", "against whole", "cores busy", "MB/s");
    for (const char *s : names) {
        const std::string n = s;
        const auto &a = fig[n + " over one thread"], &b = fig[n + " against whole"], &c = fig[n + " cores busy"];
        std::printf("%-8s %7.2f (%.2f-%.2f) %7.2f (%.2f-%.2f) %5.2f (%.1f-%.1f) %10.0f\n", s, median(a),
                    *std::min_element(a.begin(), a.end()), *std::max_element(a.begin(), a.end()), median(b),
                    *std::min_element(b.begin(), b.end()), *std::max_element(b.begin(), b.end()), median(c),
                    *std::min_element(c.begin(), c.end()), *std::max_element(c.begin(), c.end()),
                    median(fig[n + " MB/s"]));
    }
}
