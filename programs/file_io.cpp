// Buffered descriptor I/O for the tool (see file_io.h). Reads and writes
// retry on EINTR, on short transfers and, after waiting in poll(), on
// EAGAIN; nothing here allocates per call.
#include "file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vrk::cli {

namespace {
constexpr std::size_t BUFFER_SIZE = std::size_t{1} << 18;
// Reads and writes from this size up skip the buffer: a block's content or
// payload costs one system call either way, and a copy through the buffer
// would cost a pass over every byte (a tenth of the decoder's time).
constexpr std::size_t DIRECT = std::size_t{1} << 14;

// A descriptor in non-blocking mode said EAGAIN: wait until it is ready.
void wait_for(int fd, short events) {
    struct pollfd p = {fd, events, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

// The tool handles one file after another, each with a source and a sink:
// their buffers go back to this cache rather than to the heap, which would
// hand them back to the kernel and fault them in again for the next file
// (2000 small files spent more time there than in the codec). Sources and
// sinks are made and dropped on the main thread only.
std::unique_ptr<unsigned char[]> spare_buffers[2];

std::unique_ptr<unsigned char[]> take_buffer() {
    for (auto &b : spare_buffers)
        if (b)
            return std::move(b);
    return std::unique_ptr<unsigned char[]>(new unsigned char[BUFFER_SIZE]);
}

void give_back(std::unique_ptr<unsigned char[]> &buf) {
    for (auto &b : spare_buffers)
        if (!b) {
            b = std::move(buf);
            return;
        }
}

bool all_zero(const unsigned char *p, std::size_t n) {
    // Most blocks of data have a non-zero byte near their start; memcmp
    // against itself shifted by one checks the rest at memcmp's speed.
    return p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0;
}
}  // namespace

io_error::io_error(const std::string &file, const std::string &action, int errnum)
    : std::runtime_error(file + ": " + action + ": " + std::strerror(errnum)), errnum_(errnum) {}

fd_source::fd_source(int fd, std::string name)
    : fd_(fd), name_(std::move(name)), buf_(take_buffer()) {
    struct stat st;
    seekable_ = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

fd_source::~fd_source() { give_back(buf_); }

std::size_t fd_source::buffer_size() noexcept { return BUFFER_SIZE; }

std::size_t fd_source::read_some(void *buf, std::size_t n) {
    if (eof_)
        return 0;
    for (;;) {
        const ssize_t got = ::read(fd_, buf, n);
        if (got > 0)
            return static_cast<std::size_t>(got);
        if (got == 0) {
            // A terminal gives 0 for each Ctrl-D: asking again would need
            // a second one.
            eof_ = true;
            return 0;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            wait_for(fd_, POLLIN);
        else if (errno != EINTR)
            throw io_error(name_, "cannot read", errno);
    }
}

std::size_t fd_source::peek(std::size_t n) {
    n = std::min(n, BUFFER_SIZE);
    if (end_ - pos_ < n && pos_ != 0) {
        std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    while (end_ - pos_ < n) {
        const std::size_t got = read_some(buf_.get() + end_, BUFFER_SIZE - end_);
        if (got == 0)
            break;
        end_ += got;
    }
    return end_ - pos_;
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

bool fd_source::positional() {
    // Only files of more than a chunk gain from several readers; the files
    // of pseudo file systems, which report a size of 0 or a page and may not
    // seek as others do (/proc/version refuses SEEK_END), stay read in turn.
    struct stat st;
    if (!seekable_ || eof_ || fstat(fd_, &st) != 0 || st.st_size <= (off_t{1} << 20))
        return false;
    base_ = lseek(fd_, 0, SEEK_CUR);
    return base_ >= 0;
}

std::size_t fd_source::read_at(void *buf, std::size_t n, std::uint64_t at) {
    // Reads only: the buffer and the descriptor's offset stay as they are,
    // so that threads may read at once.
    auto *out = static_cast<unsigned char *>(buf);
    const std::size_t buffered = end_ - pos_;
    if (at < buffered) {
        const std::size_t take = std::min<std::size_t>(n, buffered - static_cast<std::size_t>(at));
        std::memcpy(out, buf_.get() + pos_ + at, take);
        return take;
    }
    const off_t from = base_ + static_cast<off_t>(at - buffered);
    for (;;) {
        const ssize_t got = ::pread(fd_, out, n, from);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            wait_for(fd_, POLLIN);
        else if (errno != EINTR)
            throw io_error(name_, "cannot read", errno);
    }
}

std::uint64_t fd_source::skip(std::uint64_t n) {
    const std::uint64_t buffered = std::min<std::uint64_t>(n, end_ - pos_);
    pos_ += static_cast<std::size_t>(buffered);
    std::uint64_t done = buffered;
    if (done < n && seekable_ && !eof_) {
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

fd_sink::fd_sink(int fd, std::string name, bool sparse)
    : fd_(fd), name_(std::move(name)), buf_(take_buffer()), sparse_(sparse) {
    struct stat st;
    // Holes come in the file system's blocks; a smaller run of zeros
    // would be written as zeros anyway.
    if (sparse_ && fstat(fd, &st) == 0 && st.st_blksize >= 512 && st.st_blksize <= (1 << 20) &&
        (st.st_blksize & (st.st_blksize - 1)) == 0)
        hole_block_ = static_cast<std::size_t>(st.st_blksize);
}

fd_sink::~fd_sink() { give_back(buf_); }

void fd_sink::write_all(const unsigned char *p, std::size_t n) {
    while (n > 0) {
        const ssize_t put = ::write(fd_, p, n);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait_for(fd_, POLLOUT);
                continue;
            }
            if (errno == EPIPE)
                throw broken_pipe(name_, "cannot write", errno);
            throw io_error(name_, "cannot write", errno);
        }
        p += put;
        n -= static_cast<std::size_t>(put);
    }
}

void fd_sink::seek_over_hole() {
    if (lseek(fd_, static_cast<off_t>(hole_), SEEK_CUR) < 0)
        throw io_error(name_, "cannot seek", errno);
    hole_ = 0;
}

// Writes n bytes at offset_: as they are, or with every whole aligned block
// of zeros turned into a hole and the data between in one write each.
void fd_sink::put(const unsigned char *p, std::size_t n) {
    if (!sparse_) {
        write_all(p, n);
        offset_ += n;
        return;
    }
    const unsigned char *data = p;
    std::size_t data_len = 0;
    while (n > 0) {
        const std::size_t chunk = std::min<std::uint64_t>(hole_block_ - offset_ % hole_block_, n);
        if (chunk == hole_block_ && all_zero(p, chunk)) {
            if (data_len != 0) {
                write_all(data, data_len);
                data_len = 0;
            }
            hole_ += chunk;
        } else {
            if (hole_ != 0)
                seek_over_hole();
            if (data_len == 0)
                data = p;
            data_len += chunk;
        }
        p += chunk;
        n -= chunk;
        offset_ += chunk;
    }
    if (data_len != 0)
        write_all(data, data_len);
}

void fd_sink::write(const void *buf, std::size_t n) {
    const auto *p = static_cast<const unsigned char *>(buf);
    if (n >= DIRECT) {
        flush();
        put(p, n);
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
    put(buf_.get(), n);
}

void fd_sink::finish() {
    flush();
    if (hole_ != 0) {
        // The file ends in a hole: no write sets its size, ftruncate does.
        hole_ = 0;
        if (ftruncate(fd_, static_cast<off_t>(offset_)) != 0)
            throw io_error(name_, "cannot write", errno);
    }
}

}  // namespace vrk::cli
