// Byte sources and sinks over file descriptors, for the frame module.
//
// Both sides buffer: the frame module may read a header a few bytes at a
// time, and a system call per field would cost more than the codec. Large
// requests bypass the buffer, so that most bytes are copied only by the
// kernel. Errors
// are thrown as io_error naming the file and what failed ("x.vrk: cannot
// write: No space left on device"), so that the caller prints one line.
// A closed pipe on output is its own type, broken_pipe, which the tool
// treats as the reader having had enough rather than as a failure to report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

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
    std::size_t read(void *buf, std::size_t n) override;
    std::uint64_t skip(std::uint64_t n) override;
    std::uint64_t bytes_read() const noexcept { return total_; }
private:
    std::size_t read_some(void *buf, std::size_t n);
    int fd_;
    std::string name_;
    bool seekable_;
    std::unique_ptr<unsigned char[]> buf_;
    std::size_t pos_ = 0, end_ = 0;
    std::uint64_t total_ = 0;
};

class fd_sink : public frame::sink {
public:
    fd_sink(int fd, std::string name);
    void write(const void *buf, std::size_t n) override;
    // Writes out what is buffered; the destructor does not, since a sink
    // dropped by an exception must not report a second error.
    void flush();
private:
    void write_all(const unsigned char *p, std::size_t n);
    int fd_;
    std::string name_;
    std::unique_ptr<unsigned char[]> buf_;
    std::size_t fill_ = 0;
};

// Content nobody keeps: -t and the listing's check.
class null_sink : public frame::sink {
public:
    void write(const void *, std::size_t) override {}
};

}  // namespace vrk::cli
