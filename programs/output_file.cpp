// Unnamed and temporary output files and the signal handler that removes
// the named ones (see output_file.h). The handler may run on any thread,
// including one of the frame module's workers, and may interrupt the main
// thread anywhere; it therefore touches only the preallocated path and a
// sig_atomic_t flag, and the main thread blocks the signals while it
// changes either of them.
#include "output_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

#include "file_io.h"

namespace vrk::cli {

namespace {

constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ};

// The handler's view of the one named temporary file in existence.
char temp_path[4096 + 32];
volatile std::sig_atomic_t temp_live = 0;

extern "C" void remove_temp_and_die(int sig) {
    if (temp_live)
        unlink(temp_path);
    // SA_RESETHAND restored the default action and SA_NODEFER left the
    // signal unblocked, so this ends the process with the same signal.
    raise(sig);
}

// Blocks the cleanup signals for the life of the object.
class signals_blocked {
public:
    signals_blocked() {
        sigset_t set;
        sigemptyset(&set);
        for (const int sig : CLEANUP_SIGNALS)
            sigaddset(&set, sig);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~signals_blocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    signals_blocked(const signals_blocked &) = delete;
    signals_blocked &operator=(const signals_blocked &) = delete;
private:
    sigset_t old_;
};

std::string base_of(const std::string &path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

mode_t new_file_mode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

constexpr std::size_t SUFFIX_LEN = 6;  // the XXXXXX

// ".NAME." in the directory of `path`, NAME cut short where the whole with
// its six-character suffix would not fit in a file name of the directory.
std::string temp_prefix(const std::string &path) {
    const std::string dir = dir_of(path);
    std::string base = base_of(path);
    // POSIX promises names of 14 bytes; only longer ones need asking.
    if (base.size() + 2 + SUFFIX_LEN > 14) {
        const long name_max = pathconf(dir.c_str(), _PC_NAME_MAX);
        const std::size_t room = static_cast<std::size_t>(name_max > 16 ? name_max : 255) - 2 - SUFFIX_LEN;
        if (base.size() > room)
            base.resize(room);
    }
    return (path.find('/') == std::string::npos ? std::string() : dir + "/") + "." + base + ".";
}

// Sets the handler's path to `name`; signals must be blocked.
void arm(const std::string &name) {
    std::memcpy(temp_path, name.c_str(), name.size() + 1);
    temp_live = 1;
}

// Whether linkat() can name an O_TMPFILE file: through /proc/self/fd, as
// AT_EMPTY_PATH needs a privilege.
bool proc_fd_usable() {
    static const bool usable = access("/proc/self/fd", X_OK) == 0;
    return usable;
}

}  // namespace

std::string dir_of(const std::string &path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

void install_signal_cleanup() {
    for (const int sig : CLEANUP_SIGNALS) {
        struct sigaction old;
        // A signal ignored by whoever started us (nohup) stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = remove_temp_and_die;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
        sigaction(sig, &sa, nullptr);
    }
}

output_file::output_file(const std::string &path, bool replace) : path_(path) {
    struct stat st;
    const bool exists = stat(path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        fd_ = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0)
            throw io_error(path, "cannot open", errno);
        return;
    }
    if (path.size() + 2 + SUFFIX_LEN >= sizeof temp_path)
        throw io_error(path, "cannot create", ENAMETOOLONG);
    int err = EOPNOTSUPP;
    if (proc_fd_usable()) {
        fd_ = open(dir_of(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        err = errno;
        if (fd_ >= 0) {
            kind_ = where::unnamed;
            return;
        }
    }
    // EOPNOTSUPP (file system), EISDIR or EINVAL (kernel): no O_TMPFILE.
    if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL) {
        const signals_blocked guard;
        const std::string name = temp_prefix(path) + std::string(SUFFIX_LEN, 'X');
        std::memcpy(temp_path, name.c_str(), name.size() + 1);
        fd_ = mkostemp(temp_path, O_CLOEXEC);
        err = errno;
        if (fd_ >= 0) {
            temp_live = 1;
            temp_ = temp_path;
            kind_ = where::named;
            return;
        }
    }
    if ((err == EACCES || err == EPERM) && replace && exists && S_ISREG(st.st_mode)) {
        fd_ = open(path.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
        if (fd_ >= 0) {
            kind_ = where::in_place;
            return;
        }
    }
    throw io_error(path, "cannot create", err);
}

output_file::~output_file() {
    if (fd_ >= 0) {
        if (kind_ == where::in_place && !committed_)
            (void)!ftruncate(fd_, 0);
        close(fd_);
    }
    if (!temp_.empty()) {
        const signals_blocked guard;
        unlink(temp_.c_str());
        temp_live = 0;
    }
}

// Names the unnamed file path_: directly when the name is free, otherwise
// (replace) under a temporary name renamed over the old file.
void output_file::link_unnamed(bool replace) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return;
    if (errno != EEXIST || !replace)
        throw io_error(path_, errno == EEXIST ? "appeared meanwhile, not overwritten" : "cannot create", errno);
    const std::string prefix = temp_prefix(path_);
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const signals_blocked guard;
    for (int attempt = 0;; ++attempt) {
        unsigned char random[SUFFIX_LEN];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            throw io_error(path_, "cannot create", errno);
        std::string name = prefix;
        for (const unsigned char r : random)
            name += letters[r % (sizeof letters - 1)];
        arm(name);
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp_path, AT_SYMLINK_FOLLOW) == 0)
            break;
        temp_live = 0;
        if (errno != EEXIST || attempt == 100)
            throw io_error(path_, "cannot create", errno);
    }
    if (rename(temp_path, path_.c_str()) != 0) {
        const int err = errno;
        unlink(temp_path);
        temp_live = 0;
        throw io_error(path_, "cannot rename into place", err);
    }
    temp_live = 0;
}

void output_file::commit(const struct stat *like, bool replace, bool sync) {
    if (kind_ == where::special || kind_ == where::in_place) {
        // A file written in place keeps its owner; its mode and times
        // follow the source where we may set them.
        if (kind_ == where::in_place && like != nullptr) {
            const struct timespec times[2] = {like->st_atim, like->st_mtim};
            (void)!futimens(fd_, times);
            (void)!fchmod(fd_, like->st_mode & 0777);
        }
        if (kind_ == where::in_place && sync && fsync(fd_) != 0)
            throw io_error(path_, "cannot write", errno);
        const int fd = fd_;
        fd_ = -1;
        committed_ = true;
        if (close(fd) != 0)
            throw io_error(path_, "cannot write", errno);
        return;
    }
    if (like != nullptr) {
        // Only root may give a file away; anyone may keep the group.
        if (fchown(fd_, like->st_uid, like->st_gid) != 0)
            (void)!fchown(fd_, static_cast<uid_t>(-1), like->st_gid);
        const struct timespec times[2] = {like->st_atim, like->st_mtim};
        if (futimens(fd_, times) != 0)
            throw io_error(path_, "cannot set times", errno);
    }
    // Set-user-ID, set-group-ID and sticky bits are the source's business:
    // a compressed copy (or one restored from it) does not inherit them.
    const mode_t mode = like != nullptr ? (like->st_mode & 0777) : new_file_mode();
    if (fchmod(fd_, mode) != 0)
        throw io_error(path_, "cannot set mode", errno);
    if (sync && fsync(fd_) != 0)
        throw io_error(path_, "cannot write", errno);
    if (kind_ == where::unnamed) {
        link_unnamed(replace);
        committed_ = true;
        const int fd = fd_;
        fd_ = -1;
        if (close(fd) != 0) {
            const int err = errno;
            unlink(path_.c_str());
            throw io_error(path_, "cannot write", err);
        }
    } else {
        const int fd = fd_;
        fd_ = -1;
        if (close(fd) != 0)
            throw io_error(path_, "cannot write", errno);
        const signals_blocked guard;
        int rc;
        if (replace) {
            rc = rename(temp_.c_str(), path_.c_str());
        } else {
            rc = renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE);
            // File systems without RENAME_NOREPLACE: a hard link fails on
            // an existing name just as well.
            if (rc != 0 && errno == EINVAL) {
                rc = link(temp_.c_str(), path_.c_str());
                if (rc == 0)
                    unlink(temp_.c_str());
            }
        }
        if (rc != 0)
            throw io_error(path_, errno == EEXIST ? "appeared meanwhile, not overwritten" : "cannot rename into place",
                           errno);
        committed_ = true;
        temp_.clear();
        temp_live = 0;
    }
    if (sync) {
        // The new name must reach the disk too; failing to sync the
        // directory leaves a complete file, so it is not an error.
        const int dir = open(dir_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            fsync(dir);
            close(dir);
        }
    }
}

}  // namespace vrk::cli
