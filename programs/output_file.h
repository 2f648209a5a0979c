// Output files that appear whole or not at all.
//
// An output_file writes to a temporary file in the destination's directory
// and renames it onto the destination only in commit(), after the data has
// been flushed to disk and the source's mode, owner and times copied over.
// Destroying an uncommitted output_file removes the temporary file, and so
// do SIGINT, SIGTERM and SIGHUP once install_signal_cleanup() has run: the
// handler finds the path in a preallocated buffer, unlinks it and re-raises
// the signal, so the shell still sees the process die of it.
//
// A destination that exists and is not a regular file (/dev/null, a FIFO,
// a terminal) is written in place: renaming onto it would replace a device
// node with a file.
//
// One output_file at a time: the tool handles its files one after another,
// and the signal handler knows a single path.
#pragma once

#include <string>
#include <sys/stat.h>

namespace vrk::cli {

void install_signal_cleanup();

class output_file {
public:
    // Opens the temporary file (or the special file itself). Throws io_error.
    explicit output_file(const std::string &path);
    ~output_file();
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;

    int fd() const noexcept { return fd_; }
    const std::string &path() const noexcept { return path_; }

    // Gives the file the mode, owner and modification time of `like` (or
    // the mode a new file gets from the umask when `like` is null), syncs
    // it and moves it into place. Without `replace`, an existing
    // destination is an error rather than overwritten, even one that
    // appeared while the data was being written. Throws io_error; the
    // temporary file is then removed by the destructor.
    void commit(const struct stat *like, bool replace);

private:
    std::string path_;
    std::string temp_;   // empty when writing in place
    int fd_ = -1;
    bool committed_ = false;
};

}  // namespace vrk::cli
