// --rm: removing sources only once their outputs are safe, and only the
// files that were read.
//
// A source is removed only if its path still names the file that was read:
// the same device and inode, and the size and modification time that the
// file had when reading ended. A file renamed over it, or one written to
// since, is kept, and the caller is told so.
//
// When the outputs reach the disk is the durability policy:
//   per_file        (--sync) each output is flushed to disk, with its
//                   directory, before it takes its name, and its source is
//                   removed right after;
//   before_removal  (the default) outputs are not flushed one by one; the
//                   sources are removed in batches (at most 4096 files or
//                   1 GiB of sources, and at the end), after one syncfs()
//                   per file system holding outputs of the batch: a source
//                   is never removed before its output is on disk, and many
//                   small files cost one sync rather than two each;
//   none            (--no-sync) nothing is flushed, sources are removed at
//                   once: what a crash does to the outputs is up to the
//                   file system, and a source may then be gone with them.
#pragma once

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace vrk::cli {

enum class durability { per_file, before_removal, none };

// What the source looked like when reading ended.
struct source_identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
};

class removal_queue {
public:
    explicit removal_queue(durability policy) : policy_(policy) {}
    ~removal_queue();
    removal_queue(const removal_queue &) = delete;
    removal_queue &operator=(const removal_queue &) = delete;

    // The output `output` of the source `path` is complete and has its
    // name: removes the source now or with its batch. Returns false after
    // reporting why a source was kept (through `report`, one line each).
    bool add(const std::string &path, const source_identity &seen, const std::string &output);
    // Syncs and removes whatever is queued. Returns false if any was kept.
    bool flush();

    // Where messages go: the tool's error().
    void (*report)(const std::string &message) = nullptr;

private:
    struct pending {
        std::string path;
        source_identity seen;
        std::size_t file_system;  // index into file_systems_
    };
    bool remove(const std::string &path, const source_identity &seen);
    durability policy_;
    std::vector<pending> queue_;
    std::vector<std::pair<dev_t, int>> file_systems_;  // a directory open on each
    std::uint64_t queued_bytes_ = 0;
};

}  // namespace vrk::cli
