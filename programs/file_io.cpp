// Buffered descriptor I/O for the tool (see file_io.h). Reads and writes
// retry on EINTR and on short transfers; nothing here allocates per call.
#include "file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace vrk::cli {

namespace {
constexpr std::size_t BUFFER_SIZE = std::size_t{1} << 18;
// Reads and writes from this size up skip the buffer: a block's content or
// payload costs one system call either way, and a copy through the buffer
// would cost a pass over every byte (a tenth of the decoder's time).
constexpr std::size_t DIRECT = std::size_t{1} << 14;
}

io_error::io_error(const std::string &file, const std::string &action, int errnum)
    : std::runtime_error(file + ": " + action + ": " + std::strerror(errnum)), errnum_(errnum) {}

fd_source::fd_source(int fd, std::string name)
    : fd_(fd), name_(std::move(name)), buf_(new unsigned char[BUFFER_SIZE]) {
    struct stat st;
    seekable_ = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

std::size_t fd_source::read_some(void *buf, std::size_t n) {
    for (;;) {
        const ssize_t got = ::read(fd_, buf, n);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            throw io_error(name_, "cannot read", errno);
    }
}

std::size_t fd_source::read(void *buf, std::size_t n) {
    auto *out = static_cast<unsigned char *>(buf);
    std::size_t done = 0;
    while (done < n) {
        if (pos_ == end_) {
            if (n - done >= DIRECT) {
                const std::size_t got = read_some(out + done, n - done);
                if (got == 0)
                    break;
                done += got;
                continue;
            }
            pos_ = 0;
            end_ = read_some(buf_.get(), BUFFER_SIZE);
            if (end_ == 0)
                break;
        }
        const std::size_t take = std::min(n - done, end_ - pos_);
        std::memcpy(out + done, buf_.get() + pos_, take);
        pos_ += take;
        done += take;
    }
    total_ += done;
    return done;
}

std::uint64_t fd_source::skip(std::uint64_t n) {
    const std::uint64_t buffered = std::min<std::uint64_t>(n, end_ - pos_);
    pos_ += static_cast<std::size_t>(buffered);
    std::uint64_t done = buffered;
    if (done < n && seekable_) {
        // Past the end of a regular file lseek succeeds anyway, so the
        // distance to the end bounds what can really be skipped.
        const off_t here = lseek(fd_, 0, SEEK_CUR);
        const off_t end = here < 0 ? -1 : lseek(fd_, 0, SEEK_END);
        if (end < 0)
            throw io_error(name_, "cannot seek", errno);
        const std::uint64_t step = std::min<std::uint64_t>(n - done, static_cast<std::uint64_t>(end - here));
        if (lseek(fd_, here + static_cast<off_t>(step), SEEK_SET) < 0)
            throw io_error(name_, "cannot seek", errno);
        done += step;
    }
    while (done < n) {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, BUFFER_SIZE));
        const std::size_t got = read_some(buf_.get(), take);
        if (got == 0)
            break;
        done += got;
    }
    total_ += done;
    return done;
}

fd_sink::fd_sink(int fd, std::string name)
    : fd_(fd), name_(std::move(name)), buf_(new unsigned char[BUFFER_SIZE]) {}

void fd_sink::write_all(const unsigned char *p, std::size_t n) {
    while (n > 0) {
        const ssize_t put = ::write(fd_, p, n);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EPIPE)
                throw broken_pipe(name_, "cannot write", errno);
            throw io_error(name_, "cannot write", errno);
        }
        p += put;
        n -= static_cast<std::size_t>(put);
    }
}

void fd_sink::write(const void *buf, std::size_t n) {
    const auto *p = static_cast<const unsigned char *>(buf);
    if (n >= DIRECT) {
        flush();
        write_all(p, n);
        return;
    }
    if (fill_ + n > BUFFER_SIZE)
        flush();
    std::memcpy(buf_.get() + fill_, p, n);
    fill_ += n;
}

void fd_sink::flush() {
    const std::size_t n = fill_;
    fill_ = 0;
    write_all(buf_.get(), n);
}

}  // namespace vrk::cli
