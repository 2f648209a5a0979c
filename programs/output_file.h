// Output files that appear whole or not at all.
//
// An output_file writes to a file without a name (O_TMPFILE) in the
// destination's directory and links it in place only in commit(), after the
// source's mode, owner and modification time have been copied over. Such a
// file cannot outlive the process: whatever ends it, SIGKILL included, the
// kernel frees it. Where the file system or the kernel has no O_TMPFILE,
// the file is a named temporary one instead, .NAME.XXXXXX beside NAME (NAME
// shortened from its end when the whole would not fit in a file name), and
// renamed into place. Destroying an uncommitted output_file removes such a
// file, and so do SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE and SIGXFSZ once
// install_signal_cleanup() has run: the handler finds the path in a
// preallocated buffer, unlinks it and re-raises the signal, so that the
// shell still sees the process die of it. Only SIGKILL (or a crash of the
// system) can leave one behind.
//
// Replacing an existing file (-f) links the new file under a temporary name
// and renames that over the old one, so that the name never stops naming a
// whole file. Where no file can be created in the directory (no write
// permission), a writable existing regular file is written in place
// instead, as the user asked for it to be replaced: it is truncated first,
// and emptied again if the job fails.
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
    // Opens the unnamed or temporary file, or the destination itself as
    // described above (in place only when `replace`). Throws io_error.
    output_file(const std::string &path, bool replace);
    ~output_file();
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;

    int fd() const noexcept { return fd_; }
    const std::string &path() const noexcept { return path_; }
    // A new regular file of ours, written from offset 0 (holes may be left).
    bool fresh_regular() const noexcept { return kind_ != where::special; }

    // Gives the file the permission bits (setuid, setgid and sticky bits
    // dropped), owner and modification time of `like` (or the mode a new
    // file gets from the umask when `like` is null), with `sync` flushes it
    // to disk, and moves it into place (with `sync`, the directory entry
    // too). Without `replace`, an existing destination is an error rather
    // than overwritten, even one that appeared while the data was being
    // written. Throws io_error; the file is then removed by the destructor.
    void commit(const struct stat *like, bool replace, bool sync);

private:
    enum class where { unnamed, named, in_place, special };
    void link_unnamed(bool replace);
    std::string path_;
    std::string temp_;  // the named temporary file, while one exists
    where kind_ = where::special;
    int fd_ = -1;
    bool committed_ = false;
};

// The name of the directory holding `path`, "." for a bare name.
std::string dir_of(const std::string &path);

}  // namespace vrk::cli
