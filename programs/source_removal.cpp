// Removing sources for --rm (see source_removal.h). The check and the
// unlink are two calls, so a file swapped in between them would still be
// removed; the window is microseconds against the whole job's length
// before, which is where the check matters.
#include "source_removal.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "file_io.h"
#include "output_file.h"

namespace vrk::cli {

namespace {
constexpr std::size_t BATCH_FILES = 4096;
constexpr std::uint64_t BATCH_BYTES = std::uint64_t{1} << 30;

bool same_time(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
}  // namespace

removal_queue::~removal_queue() {
    for (const auto &fs : file_systems_)
        close(fs.second);
}

bool removal_queue::remove(const std::string &path, const source_identity &seen) {
    struct stat now;
    if (lstat(path.c_str(), &now) != 0) {
        if (errno == ENOENT)
            return true;  // gone already: nothing of ours to remove
        report(io_error(path, "cannot remove", errno).what());
        return false;
    }
    if (now.st_dev != seen.dev || now.st_ino != seen.ino) {
        report(path + ": is another file than the one read (replaced meanwhile) -- not removed");
        return false;
    }
    if (now.st_size != seen.size || !same_time(now.st_mtim, seen.mtime)) {
        report(path + ": changed after it was read -- not removed");
        return false;
    }
    if (unlink(path.c_str()) != 0) {
        report(io_error(path, "cannot remove", errno).what());
        return false;
    }
    return true;
}

bool removal_queue::add(const std::string &path, const source_identity &seen, const std::string &output) {
    if (policy_ != durability::before_removal)
        return remove(path, seen);
    // The output's directory stands for its file system: syncfs() needs a
    // descriptor on it, and the output itself may be a device (-o).
    const std::string dir = dir_of(output);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        report(io_error(dir, "cannot stat", errno).what() + std::string(" -- ") + path + " not removed");
        return false;
    }
    std::size_t fs = 0;
    while (fs < file_systems_.size() && file_systems_[fs].first != st.st_dev)
        ++fs;
    if (fs == file_systems_.size()) {
        const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            report(io_error(dir, "cannot open", errno).what() + std::string(" -- ") + path + " not removed");
            return false;
        }
        file_systems_.emplace_back(st.st_dev, fd);
    }
    queue_.push_back({path, seen, fs});
    queued_bytes_ += static_cast<std::uint64_t>(seen.size);
    if (queue_.size() >= BATCH_FILES || queued_bytes_ >= BATCH_BYTES)
        return flush();
    return true;
}

bool removal_queue::flush() {
    bool ok = true;
    std::vector<int> sync_error(file_systems_.size(), 0);
    for (std::size_t i = 0; i < file_systems_.size(); ++i)
        if (syncfs(file_systems_[i].second) != 0)
            sync_error[i] = errno;
    for (const auto &p : queue_) {
        if (sync_error[p.file_system] != 0) {
            report(io_error(p.path, "cannot sync its output", sync_error[p.file_system]).what() +
                   std::string(" -- not removed"));
            ok = false;
            continue;
        }
        ok = remove(p.path, p.seen) && ok;
    }
    queue_.clear();
    queued_bytes_ = 0;
    for (const auto &fs : file_systems_)
        close(fs.second);
    file_systems_.clear();
    return ok;
}

}  // namespace vrk::cli
