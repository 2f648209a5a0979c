// Byte sources and sinks over file descriptors, for the frame module.
//
// Both sides buffer: the frame module may read a header a few bytes at a
// time, and a system call per field would cost more than the codec. Large
// requests bypass the buffer, so that most bytes are copied only by the
// kernel. Errors are thrown as io_error naming the file and what failed
// ("x.vrk: cannot write: No space left on device"), so that the caller
// prints one line. A closed pipe on output is its own type, broken_pipe,
// which the tool treats as the reader having had enough rather than as a
// failure to report.
//
// Descriptors are taken as they come: one left non-blocking by whoever
// started us (EAGAIN) is waited on with poll() rather than reported, and a
// read that returned 0 is the end for good, so that Ctrl-D typed once on a
// terminal ends the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/types.h>

#include "frame/frame.h"

namespace vrk::cli {

class io_error : public std::runtime_error {
public:
    io_error(const std::string &file, const std::string &action, int errnum);
    int errnum() const noexcept { return errnum_; }
private:
    int errnum_;
};

// Writing to a pipe whose reader has gone (EPIPE with SIGPIPE ignored).
class broken_pipe : public io_error {
public:
    using io_error::io_error;
};

class fd_source : public frame::source {
public:
    // `name` appears in error messages; the descriptor stays the caller's.
    fd_source(int fd, std::string name);
    ~fd_source() override;
    fd_source(const fd_source &) = delete;
    fd_source &operator=(const fd_source &) = delete;
    std::size_t read(void *buf, std::size_t n) override;
    std::uint64_t skip(std::uint64_t n) override;
    // A regular file is read at offsets (pread), what is buffered first.
    bool positional() override;
    std::size_t read_at(void *buf, std::size_t n, std::uint64_t at) override;
    std::uint64_t bytes_read() const noexcept { return total_; }

    // Reads ahead until at least min(n, the buffer's size) bytes are
    // buffered or the input ends, without consuming them; returns how many
    // are buffered, which peeked() points to. at_end() then tells whether
    // the input ended inside them.
    std::size_t peek(std::size_t n);
    const unsigned char *peeked() const noexcept { return buf_.get() + pos_; }
    bool at_end() const noexcept { return eof_; }
    static std::size_t buffer_size() noexcept;

private:
    std::size_t read_some(void *buf, std::size_t n);
    int fd_;
    std::string name_;
    bool seekable_;
    bool eof_ = false;
    std::unique_ptr<unsigned char[]> buf_;
    std::size_t pos_ = 0, end_ = 0;
    std::uint64_t total_ = 0;
    off_t base_ = -1;  // positional(): the descriptor's offset, where the buffered bytes end
};

class fd_sink : public frame::sink {
public:
    // With `sparse`, the descriptor must be a regular file at offset 0 that
    // the sink alone writes: every aligned block of zeros is then skipped
    // with lseek instead of written, leaving a hole, and finish() sets the
    // file's size.
    fd_sink(int fd, std::string name, bool sparse = false);
    ~fd_sink() override;
    fd_sink(const fd_sink &) = delete;
    fd_sink &operator=(const fd_sink &) = delete;
    void write(const void *buf, std::size_t n) override;
    // Writes out what is buffered; the destructor does not, since a sink
    // dropped by an exception must not report a second error.
    void flush();
    // flush(), and the size of a sparse file whose end is a hole.
    void finish();
    std::uint64_t bytes_written() const noexcept { return offset_ + fill_; }

private:
    void put(const unsigned char *p, std::size_t n);
    void write_all(const unsigned char *p, std::size_t n);
    void seek_over_hole();
    int fd_;
    std::string name_;
    std::unique_ptr<unsigned char[]> buf_;
    std::size_t fill_ = 0;
    bool sparse_;
    std::size_t hole_block_ = 4096;
    std::uint64_t offset_ = 0;  // bytes handed to put()
    std::uint64_t hole_ = 0;    // zeros skipped but not yet seeked over
};

// Content nobody keeps: -t and the listing's check.
class null_sink : public frame::sink {
public:
    void write(const void *, std::size_t) override {}
};

}  // namespace vrk::cli
