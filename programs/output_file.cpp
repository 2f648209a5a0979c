// Temporary output files and the signal handler that removes them (see
// output_file.h). The handler may run on any thread, including one of the
// frame module's workers, and may interrupt the main thread anywhere; it
// therefore touches only the preallocated path and a sig_atomic_t flag,
// and the main thread blocks the signals while it changes either of them.
#include "output_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include "file_io.h"

namespace vrk::cli {

namespace {

constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// The handler's view of the one temporary file in existence.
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
private:
    sigset_t old_;
};

std::string dir_of(const std::string &path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

mode_t new_file_mode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

}  // namespace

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

output_file::output_file(const std::string &path) : path_(path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        fd_ = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0)
            throw io_error(path, "cannot open", errno);
        return;
    }
    std::string temp = dir_of(path) + "/." + base_of(path) + ".XXXXXX";
    if (temp.size() >= sizeof temp_path)
        throw io_error(path, "cannot create", ENAMETOOLONG);
    const signals_blocked guard;
    std::memcpy(temp_path, temp.c_str(), temp.size() + 1);
    fd_ = mkostemp(temp_path, O_CLOEXEC);
    if (fd_ < 0)
        throw io_error(path, "cannot create", errno);
    temp_live = 1;
    temp_ = temp_path;
}

output_file::~output_file() {
    if (fd_ >= 0)
        close(fd_);
    if (!temp_.empty() && !committed_) {
        const signals_blocked guard;
        unlink(temp_.c_str());
        temp_live = 0;
    }
}

void output_file::commit(const struct stat *like, bool replace) {
    if (temp_.empty()) {
        const int fd = fd_;
        fd_ = -1;
        if (close(fd) != 0)
            throw io_error(path_, "cannot write", errno);
        committed_ = true;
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
    const mode_t mode = like != nullptr ? (like->st_mode & 07777) : new_file_mode();
    if (fchmod(fd_, mode) != 0)
        throw io_error(path_, "cannot set mode", errno);
    if (fsync(fd_) != 0)
        throw io_error(path_, "cannot write", errno);
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0)
        throw io_error(path_, "cannot write", errno);
    {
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
        temp_live = 0;
    }
    // The rename itself must reach the disk too; failing to sync the
    // directory leaves a complete file, so it is not an error.
    const int dir = open(dir_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
}

}  // namespace vrk::cli
