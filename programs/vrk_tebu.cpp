// vrk-tebu: the command-line tool. Compresses files and pipes into the frame
// format and back, with the habits of gzip, lz4 and zstd: FILE becomes
// FILE.vrk and FILE stays; -d (or the name unvrk-tebu) reverses it; -c, -o,
// -t, -l and the rest mean what they mean there.
//
// This file holds the policy: option parsing (getopt_long), the choice of
// names, the refusals (terminals, existing files, names without the
// suffix, hard links) and the messages. Bytes move through the frame module
// between an fd_source and an fd_sink; files appear through output_file,
// which keeps a failed or interrupted job from leaving anything behind, and
// sources go (--rm) through removal_queue, which removes only the file that
// was read and only once its output is on disk. Every file is handled on
// its own: a failure is reported on one line and the next file is still
// tried, and the exit status is 1 when any failed.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <malloc.h>
#include <optional>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "file_io.h"
#include "frame/frame.h"
#include "output_file.h"
#include "progress.h"
#include "source_removal.h"

namespace vrk::cli {
namespace {

constexpr const char *PROGRAM = "vrk-tebu";
constexpr const char *SUFFIX = ".vrk";
constexpr unsigned MAX_THREADS = 256;

enum class mode { compress, decompress, test, list };

struct options {
    mode job = mode::compress;
    bool to_stdout = false;
    std::optional<std::string> output;
    bool remove_source = false;
    bool force = false;
    bool recursive = false;
    bool sparse = true;
    durability sync = durability::before_removal;
    int verbosity = 1;  // 0 with -q, -1 with -qq (errors too are silent)
    unsigned threads = 1;
    std::uint32_t block_size = frame::DEFAULT_BLOCK_SIZE;
    bool checksums = true;
};

int verbosity = 1;

void error(const std::string &message) {
    if (verbosity >= 0)
        std::fprintf(stderr, "%s: %s\n", PROGRAM, message.c_str());
}

// Something passed over that is no failure: shown unless -q.
void warning(const std::string &message) {
    if (verbosity >= 1)
        std::fprintf(stderr, "%s: %s\n", PROGRAM, message.c_str());
}

void usage_error(const std::string &message) {
    error(message);
    std::fprintf(stderr, "Try '%s --help' for more information.\n", PROGRAM);
    std::exit(1);
}

void print_help() {
    std::printf(
        "Usage: %s [OPTION]... [FILE]...\n"
        "Compress FILEs to FILE.vrk (keeping them), or decompress FILE.vrk to FILE.\n"
        "With no FILE, or when FILE is -, read standard input and write standard output.\n"
        "\n"
        "  -z, --compress         compress (the default)\n"
        "  -d, --decompress       decompress (the default when run as unvrk-tebu);\n"
        "                         also --uncompress\n"
        "  -t, --test             check compressed FILEs, write nothing\n"
        "  -l, --list             list frames: sizes, ratio, block size, checksums\n"
        "  -c, --stdout           write to standard output, keep FILEs; also --to-stdout\n"
        "  -o, --output=FILE      write to FILE (a single input only)\n"
        "  -k, --keep             keep input FILEs (the default)\n"
        "      --rm               remove input FILEs after success\n"
        "  -f, --force            overwrite existing files; take a FILE that is a\n"
        "                         symbolic link or has other hard links; write\n"
        "                         compressed data to (or read it from) a terminal;\n"
        "                         with -dc, copy input that is not compressed as it is\n"
        "  -r, --recursive        handle the files in the directories given, and in\n"
        "                         their subdirectories\n"
        "      --sync             flush every output to disk before it gets its name\n"
        "      --no-sync          flush nothing, even before --rm removes a source\n"
        "                         (default: flush outputs before removing sources)\n"
        "      --no-sparse        write runs of zeros when decompressing to a file,\n"
        "                         rather than leaving holes\n"
        "  -T, --threads=N        code blocks on N worker threads, beside the one that\n"
        "                         reads and writes; 0 for one per core (one fewer when\n"
        "                         compressing; default 1)\n"
        "  -B, --block-size=SIZE  block size, a power of two from 4K to 4M (default\n"
        "                         64K); suffixes K, KiB, M, MiB\n"
        "      --no-check         compress without checksums; decompress without\n"
        "                         checking them\n"
        "  -q, --quiet            no progress; refuse to overwrite instead of asking;\n"
        "                         twice, no error messages either\n"
        "  -v, --verbose          a summary line per file; with -l, a line per frame\n"
        "  -h, --help             show this help and exit\n"
        "  -V, --version          show the version and exit\n"
        "\n"
        "Exit status is 0 on success and 1 when any FILE failed.\n",
        PROGRAM);
}

unsigned all_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

unsigned parse_threads(const char *arg) {
    char *end;
    errno = 0;
    const unsigned long n = std::strtoul(arg, &end, 10);
    if (*arg < '0' || *arg > '9' || *end != '\0' || errno != 0 || n > MAX_THREADS)
        usage_error(std::string("invalid thread count '") + arg + "' (0 to " + std::to_string(MAX_THREADS) + ")");
    return static_cast<unsigned>(n);  // 0: resolved per job (workers_for)
}

// -T0: a worker per core, but for compression one core fewer. Compressing
// keeps the calling thread busy writing frame bytes out beside the
// workers, and frame bytes go out in job order, so that a worker preempted
// by it holds back every job after its own: on eight cores, seven workers
// compressed 1.14x as fast as eight when a thread also read ahead and the
// calling thread copied the input in (9 alternating rounds), and still
// 1.05x as fast (15) with the workers reading a regular file themselves.
// Decoding leaves the calling thread less to do, and seven workers were no
// faster than eight.
unsigned workers_for(unsigned threads, bool compress) {
    if (threads != 0) return threads;
    const unsigned cores = std::min(all_cores(), MAX_THREADS);
    return compress && cores > 1 ? cores - 1 : cores;
}

std::uint32_t parse_block_size(const char *arg) {
    char *end;
    errno = 0;
    unsigned long long n = std::strtoull(arg, &end, 10);
    const std::string suffix = end;
    bool ok = *arg >= '0' && *arg <= '9' && errno == 0;
    if (suffix == "K" || suffix == "KiB")
        n <<= 10;
    else if (suffix == "M" || suffix == "MiB")
        n <<= 20;
    else if (!suffix.empty())
        ok = false;
    if (!ok || n < frame::MIN_BLOCK_SIZE || n > frame::MAX_BLOCK_SIZE || (n & (n - 1)) != 0)
        usage_error(std::string("invalid block size '") + arg + "' (a power of two from 4K to 4M)");
    return static_cast<std::uint32_t>(n);
}

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string base_name(const std::string &path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An input opened for a job: stdin or a file, with what its stat said.
struct input {
    std::string name;  // as messages show it
    int fd = -1;
    bool is_stdin = false;
    struct stat st {};
    ~input() {
        if (fd >= 0 && !is_stdin)
            close(fd);
    }
};

// Opens `arg` ("-" for stdin); false after reporting why it cannot be used.
bool open_input(const std::string &arg, input &in, bool need_regular) {
    if (arg == "-") {
        in.name = "stdin";
        in.fd = STDIN_FILENO;
        in.is_stdin = true;
        fstat(in.fd, &in.st);
        return true;
    }
    in.name = arg;
    in.fd = open(arg.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (in.fd < 0) {
        error(io_error(arg, "cannot open", errno).what());
        return false;
    }
    if (fstat(in.fd, &in.st) != 0) {
        error(io_error(arg, "cannot stat", errno).what());
        return false;
    }
    if (S_ISDIR(in.st.st_mode)) {
        error(arg + ": is a directory -- ignored");
        return false;
    }
    if (need_regular && !S_ISREG(in.st.st_mode)) {
        error(arg + ": is not a regular file -- ignored (use -c or -o)");
        return false;
    }
    return true;
}

// The name the output of `in` gets, or nullopt after saying why there is none.
std::optional<std::string> derived_name(const std::string &name, mode job) {
    if (job == mode::compress) {
        if (ends_with(name, SUFFIX)) {
            error(name + ": already has " + SUFFIX + " suffix -- ignored");
            return std::nullopt;
        }
        return name + SUFFIX;
    }
    if (!ends_with(name, SUFFIX)) {
        error(name + ": unknown suffix (" + SUFFIX + " expected) -- ignored (use -c or -o)");
        return std::nullopt;
    }
    if (base_name(name).size() == std::strlen(SUFFIX)) {
        error(name + ": no name left without the " + SUFFIX + " suffix -- ignored (use -c or -o)");
        return std::nullopt;
    }
    return name.substr(0, name.size() - std::strlen(SUFFIX));
}

// May `path` be written? Asks on a terminal, refuses otherwise.
enum class destination { refused, new_file, replace };

destination check_destination(const std::string &path, const input &in, const options &opt) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return opt.force ? destination::replace : destination::new_file;
    if (!in.is_stdin && stat(path.c_str(), &st) == 0 && st.st_dev == in.st.st_dev && st.st_ino == in.st.st_ino) {
        error(path + ": is the input file itself -- ignored");
        return destination::refused;
    }
    if (S_ISDIR(st.st_mode)) {
        error(path + ": is a directory -- not overwritten");
        return destination::refused;
    }
    // A special file named with -o (/dev/null, a pipe) is written into; one
    // that merely has the output's name is not, as no one asked for it
    // (a FIFO would block until someone reads it).
    if (opt.force || (!S_ISREG(st.st_mode) && opt.output))
        return destination::replace;
    if (in.is_stdin || !isatty(STDIN_FILENO) || !isatty(STDERR_FILENO) || opt.verbosity < 1) {
        error(path + ": already exists; not overwritten (use -f)");
        return destination::refused;
    }
    std::fprintf(stderr, "%s: %s already exists; overwrite (y/n) ? ", PROGRAM, path.c_str());
    std::fflush(stderr);
    int c = std::getchar();
    const bool yes = c == 'y' || c == 'Y';
    while (c != '\n' && c != EOF)
        c = std::getchar();
    if (!yes)
        error(path + ": not overwritten");
    return yes ? destination::replace : destination::refused;
}

// Writing to standard output means a pipeline (tar -I, | less) whose
// terminal is not ours to draw on, so progress then needs -v, as in the
// peers.
bool show_progress(const options &opt, bool write_stdout) {
    return opt.verbosity >= (write_stdout ? 2 : 1) && isatty(STDERR_FILENO);
}

void summary(const options &opt, const std::string &from, const std::string &to, std::uint64_t in_bytes,
             std::uint64_t out_bytes, const progress &shown) {
    if (opt.verbosity < 2)
        return;
    const double secs = shown.seconds();
    const double pct = in_bytes == 0 ? 0.0 : 100.0 * static_cast<double>(out_bytes) / static_cast<double>(in_bytes);
    std::fprintf(stderr, "%s: %s => %s (%.2f%%), %s, %.3f s, %.0f MiB/s\n", from.c_str(), human_size(in_bytes).c_str(),
                 human_size(out_bytes).c_str(), pct, to.c_str(), secs,
                 secs > 0 ? static_cast<double>(opt.job == mode::compress ? in_bytes : out_bytes) / secs / (1 << 20)
                          : 0.0);
}

// -dcf: input that does not start with a frame is copied as it is, as the
// peers do, so that a mix of compressed and plain files reads back whole.
// Returns the bytes copied, or nullopt when the input starts with a frame.
std::optional<std::uint64_t> copy_if_plain(fd_source &src, fd_sink &out) {
    const std::size_t have = src.peek(sizeof frame::MAGIC);
    if (have >= sizeof frame::MAGIC && std::memcmp(src.peeked(), frame::MAGIC, sizeof frame::MAGIC) == 0)
        return std::nullopt;
    std::vector<unsigned char> buf(fd_source::buffer_size());
    std::uint64_t copied = 0;
    while (const std::size_t got = src.read(buf.data(), buf.size())) {
        out.write(buf.data(), got);
        copied += got;
    }
    return copied;
}

// The content size to record for a regular input: what stat says is left
// from the offset, if reading ahead agrees. Files that say 0 (/proc) or a
// page's size for a few bytes (sysfs) are read as streams, without a size.
std::optional<std::uint64_t> content_size_of(const input &in, fd_source &src) {
    if (!S_ISREG(in.st.st_mode))
        return std::nullopt;
    const off_t at = lseek(in.fd, 0, SEEK_CUR);
    if (at < 0 || at >= in.st.st_size)
        return std::nullopt;
    const auto said = static_cast<std::uint64_t>(in.st.st_size - at);
    const std::size_t have = src.peek(fd_source::buffer_size());
    if (src.at_end() ? have != said : have > said)
        return std::nullopt;
    return said;
}

// Compresses, decompresses or tests one input. Returns false on failure
// (already reported).
bool run_one(const std::string &arg, const options &opt, removal_queue &removals) {
    const bool to_file = opt.job != mode::test && !opt.to_stdout;
    // Output beside a link would not be beside its target, and --rm would
    // remove the link alone: as with gzip and zstd, that takes -f.
    struct stat link;
    if (to_file && !opt.output && !opt.force && arg != "-" && lstat(arg.c_str(), &link) == 0 &&
        S_ISLNK(link.st_mode)) {
        error(arg + ": is a symbolic link -- ignored (use -f, -c or -o)");
        return false;
    }
    input in;
    if (!open_input(arg, in, to_file && !opt.output && arg != "-"))
        return false;
    // A file with other names would live on under them, uncompressed, and
    // --rm would remove one name only: as with gzip, that takes -f.
    if (to_file && (!opt.output || opt.remove_source) && !opt.force && !in.is_stdin && S_ISREG(in.st.st_mode) &&
        in.st.st_nlink > 1) {
        const auto others = static_cast<unsigned long>(in.st.st_nlink - 1);
        error(arg + ": has " + std::to_string(others) + (others == 1 ? " other link" : " other links") +
              " -- ignored (use -f" + (opt.output ? ")" : ", -c or -o)"));
        return false;
    }
    if (opt.job != mode::compress && isatty(in.fd) && !opt.force) {
        error((in.is_stdin ? std::string() : in.name + ": ") +
              "will not read compressed data from a terminal (use -f to force)");
        return false;
    }

    std::string out_name = "stdout";
    if (to_file) {
        if (opt.output) {
            out_name = *opt.output;
        } else if (!in.is_stdin) {
            const auto name = derived_name(arg, opt.job);
            if (!name)
                return false;
            // Said before the work rather than after it. POSIX promises
            // names of 14 bytes; only longer ones need asking.
            const std::size_t length = base_name(*name).size();
            const long name_max = length <= 14 ? 14 : pathconf(dir_of(*name).c_str(), _PC_NAME_MAX);
            if (name_max > 0 && length > static_cast<std::size_t>(name_max)) {
                error(io_error(*name, "cannot create", ENAMETOOLONG).what());
                return false;
            }
            out_name = *name;
        }
    }
    const bool write_stdout = opt.job != mode::test && out_name == "stdout" && !opt.output;
    if (write_stdout && opt.job == mode::compress && isatty(STDOUT_FILENO) && !opt.force) {
        error("will not write compressed data to a terminal (use -f to force)");
        return false;
    }
    destination dest = destination::new_file;
    if (!write_stdout && opt.job != mode::test) {
        dest = check_destination(out_name, in, opt);
        if (dest == destination::refused)
            return false;
    }

    std::optional<std::uint64_t> total;
    if (S_ISREG(in.st.st_mode)) {
        const off_t at = lseek(in.fd, 0, SEEK_CUR);
        if (at >= 0 && at < in.st.st_size)
            total = static_cast<std::uint64_t>(in.st.st_size - at);
    }
    progress shown(show_progress(opt, write_stdout), in.name, total);
    const auto on_progress = [&](std::uint64_t content, std::uint64_t frame_bytes) {
        if (opt.job == mode::compress)
            shown.update(content, frame_bytes);
        else
            shown.update(frame_bytes, content);
    };
    std::uint64_t in_bytes = 0, out_bytes = 0;
    try {
        fd_source src(in.fd, in.name);
        std::optional<output_file> file;
        std::optional<fd_sink> out;
        null_sink nothing;
        if (!write_stdout && opt.job != mode::test) {
            file.emplace(out_name, dest == destination::replace);
            if (opt.job == mode::compress && !opt.force && isatty(file->fd())) {
                shown.clear();
                error(out_name + ": will not write compressed data to a terminal (use -f to force)");
                return false;
            }
            out.emplace(file->fd(), out_name, opt.sparse && opt.job == mode::decompress && file->fresh_regular());
        } else if (write_stdout) {
            out.emplace(STDOUT_FILENO, out_name);
        }
        frame::sink &dst = out ? static_cast<frame::sink &>(*out) : nothing;

        std::optional<std::uint64_t> copied;
        if (opt.job == mode::decompress && opt.force && write_stdout)
            copied = copy_if_plain(src, *out);
        if (copied) {
            in_bytes = out_bytes = *copied;
        } else if (opt.job == mode::compress) {
            frame::encode_options eo;
            eo.block_size = opt.block_size;
            eo.block_checksums = opt.checksums;
            eo.content_checksum = opt.checksums;
            // A regular file's size is known; stdin may be one too, read
            // from wherever its offset was left.
            eo.content_size = content_size_of(in, src);
            eo.threads = workers_for(opt.threads, true);
            eo.one_worker = true;  // -T1 codes beside the reading and writing
            eo.progress = on_progress;
            frame::encode_result r;
            try {
                r = frame::encode(src, dst, eo);
            } catch (const std::invalid_argument &) {
                // The header already holds the size that stat gave, so a
                // file that grows or shrinks meanwhile cannot be framed.
                if (!eo.content_size)
                    throw;
                throw std::runtime_error("size changed while it was read (" + std::to_string(*eo.content_size) +
                                         " bytes when opened) -- not compressed");
            }
            in_bytes = r.content_bytes;
            out_bytes = r.frame_bytes;
        } else {
            frame::decode_options dopt;
            dopt.threads = workers_for(opt.threads, false);
            dopt.one_worker = true;
            dopt.verify_checksums = opt.checksums;
            dopt.progress = on_progress;
            const auto r = frame::decode(src, dst, dopt);
            in_bytes = r.frame_bytes;
            out_bytes = r.content_bytes;
        }
        if (out)
            out->finish();
        if (file)
            file->commit(in.is_stdin ? nullptr : &in.st, dest == destination::replace,
                         opt.sync == durability::per_file);
        shown.clear();
        if (opt.job == mode::test) {
            if (opt.verbosity >= 2)
                std::fprintf(stderr, "%s: OK, %s in %s\n", in.name.c_str(), human_size(out_bytes).c_str(),
                             human_size(in_bytes).c_str());
        } else if (!copied) {
            summary(opt, in.name, out_name, in_bytes, out_bytes, shown);
        }
    } catch (const broken_pipe &) {
        // The reader of our output has gone, as with `| head`: nothing to say.
        shown.clear();
        std::exit(1);
    } catch (const io_error &e) {
        shown.clear();
        error(e.what());
        return false;
    } catch (const frame::error &e) {
        shown.clear();
        error(in.name + ": " + e.what());
        return false;
    } catch (const std::bad_alloc &) {
        shown.clear();
        error(in.name + ": out of memory");
        return false;
    } catch (const std::exception &e) {
        shown.clear();
        error(in.name + ": " + e.what());
        return false;
    }

    if (opt.remove_source && to_file && !in.is_stdin) {
        // What the file was when reading ended, which must also be what
        // was read: one written to meanwhile is kept.
        struct stat end;
        if (fstat(in.fd, &end) != 0) {
            error(io_error(arg, "cannot stat", errno).what() + std::string(" -- not removed"));
            return false;
        }
        if (end.st_size < 0 || static_cast<std::uint64_t>(end.st_size) != in_bytes ||
            end.st_mtim.tv_sec != in.st.st_mtim.tv_sec || end.st_mtim.tv_nsec != in.st.st_mtim.tv_nsec) {
            error(arg + ": changed while it was read -- not removed");
            return false;
        }
        source_identity seen;
        seen.dev = end.st_dev;
        seen.ino = end.st_ino;
        seen.size = end.st_size;
        seen.mtime = end.st_mtim;
        return removals.add(arg, seen, out_name);
    }
    return true;
}

// -l: one line per file (and per frame with -v), totals for several files.
struct listing_totals {
    std::uint64_t files = 0, frames = 0, blocks = 0, frame_bytes = 0, content_bytes = 0;
};

constexpr const char *LIST_ROW = "%6s  %8s  %11s  %12s  %6s  %8s  %-13s  %s\n";

// The column titles, before the first file listed: a listing that fails
// leaves standard output empty, as for the other jobs.
void list_titles(const listing_totals &totals) {
    if (totals.files == 0)
        std::printf(LIST_ROW, "Frames", "Blocks", "Compressed", "Uncompressed", "Ratio", "Block", "Checksums",
                    "Filename");
}

std::string ratio_text(std::uint64_t content, std::uint64_t frame_bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f",
                  frame_bytes == 0 ? 0.0 : static_cast<double>(content) / static_cast<double>(frame_bytes));
    return buf;
}

std::string checks_text(bool block, bool content) {
    if (block && content)
        return "block+content";
    if (block)
        return "block";
    return content ? "content" : "none";
}

bool list_one(const std::string &arg, const options &opt, listing_totals &totals) {
    input in;
    if (!open_input(arg, in, false))
        return false;
    if (isatty(in.fd) && !opt.force) {
        error((in.is_stdin ? std::string() : in.name + ": ") +
              "will not read compressed data from a terminal (use -f to force)");
        return false;
    }
    std::vector<frame::frame_info> frames;
    try {
        fd_source src(in.fd, in.name);
        frames = frame::list(src);
    } catch (const io_error &e) {
        error(e.what());
        return false;
    } catch (const frame::error &e) {
        error(in.name + ": " + e.what());
        return false;
    } catch (const std::exception &e) {
        error(in.name + ": " + e.what());
        return false;
    }
    std::uint64_t blocks = 0, frame_bytes = 0, content = 0;
    bool same_block_size = true, same_checks = true;
    for (const auto &f : frames) {
        blocks += f.blocks;
        frame_bytes += f.frame_bytes;
        content += f.content_bytes;
        same_block_size = same_block_size && f.block_size == frames.front().block_size;
        same_checks = same_checks && f.block_checksums == frames.front().block_checksums &&
                      f.content_checksum == frames.front().content_checksum;
    }
    if (frames.empty()) {
        error(in.name + ": no frame");
        return false;
    }
    const auto &first = frames.front();
    list_titles(totals);
    std::printf(LIST_ROW, std::to_string(frames.size()).c_str(), std::to_string(blocks).c_str(),
                human_size(frame_bytes).c_str(), human_size(content).c_str(), ratio_text(content, frame_bytes).c_str(),
                same_block_size ? human_size(first.block_size).c_str() : "mixed",
                same_checks ? checks_text(first.block_checksums, first.content_checksum).c_str() : "mixed",
                in.name.c_str());
    if (opt.verbosity >= 2) {
        // Exact figures, one row per frame, for people and scripts alike.
        std::printf("    %5s  %12s  %8s  %8s  %12s  %12s  %10s  %12s  %s\n", "frame", "offset", "blocks", "stored",
                    "compressed", "uncompressed", "block size", "content size", "checksums");
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const auto &f = frames[i];
            std::printf("    %5zu  %12" PRIu64 "  %8" PRIu64 "  %8" PRIu64 "  %12" PRIu64 "  %12" PRIu64
                        "  %10" PRIu32 "  %12s  %s\n",
                        i + 1, f.offset, f.blocks, f.raw_blocks, f.frame_bytes, f.content_bytes, f.block_size,
                        f.content_size ? std::to_string(*f.content_size).c_str() : "-",
                        checks_text(f.block_checksums, f.content_checksum).c_str());
        }
    }
    ++totals.files;
    totals.frames += frames.size();
    totals.blocks += blocks;
    totals.frame_bytes += frame_bytes;
    totals.content_bytes += content;
    return true;
}

// -r: the files under `dir` that the job takes, in name order, depth
// first: when compressing, those not ending in .vrk; otherwise those that
// do, or, with -dcf (which copies plain input through), every one. Files
// left out, links and special files are named in a warning, as gzip does,
// but leave the exit status alone: nobody named them. A directory that
// cannot be read is an error.
bool walk(const std::string &dir, const options &opt, std::vector<std::string> &found) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        error(io_error(dir, "cannot open directory", errno).what());
        return false;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const struct dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    const int err = errno;
    closedir(d);
    if (err != 0) {
        error(io_error(dir, "cannot read directory", err).what());
        return false;
    }
    std::sort(names.begin(), names.end());
    const bool compressing = opt.job == mode::compress;
    const bool every_file = opt.job == mode::decompress && opt.to_stdout && opt.force;
    bool ok = true;
    for (const auto &name : names) {
        const std::string path = (ends_with(dir, "/") ? dir : dir + "/") + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            error(io_error(path, "cannot stat", errno).what());
            ok = false;
        } else if (S_ISDIR(st.st_mode)) {
            ok = walk(path, opt, found) && ok;
        } else if (S_ISLNK(st.st_mode)) {
            warning(path + ": is a symbolic link -- skipped");
        } else if (!S_ISREG(st.st_mode)) {
            warning(path + ": is not a regular file -- skipped");
        } else if (every_file || ends_with(name, SUFFIX) != compressing) {
            found.push_back(path);
        } else if (compressing) {
            warning(path + ": already has " + SUFFIX + " suffix -- skipped");
        } else {
            warning(path + ": unknown suffix (" + SUFFIX + " expected) -- skipped");
        }
    }
    return ok;
}

}  // namespace
}  // namespace vrk::cli

int main(int argc, char **argv) {
    using namespace vrk::cli;
#ifdef M_TRIM_THRESHOLD
    // Each file's job allocates and frees the same few buffers: kept in the
    // heap rather than handed back to the kernel at every free, they are
    // not faulted in again for the next of many small files. The peak, and
    // so the resident size, stays what one job needs.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
#endif
    options opt;
    const std::string invoked = base_name(argv[0]);
    if (invoked.rfind("unvrk", 0) == 0)
        opt.job = mode::decompress;
    // getopt_long names argv[0] in its messages; ours name the program.
    argv[0] = const_cast<char *>(PROGRAM);

    enum { OPT_RM = 256, OPT_NO_CHECK, OPT_SYNC, OPT_NO_SYNC, OPT_NO_SPARSE };
    static const struct option long_options[] = {
        {"compress", no_argument, nullptr, 'z'},     {"decompress", no_argument, nullptr, 'd'},
        {"uncompress", no_argument, nullptr, 'd'},   {"test", no_argument, nullptr, 't'},
        {"list", no_argument, nullptr, 'l'},         {"stdout", no_argument, nullptr, 'c'},
        {"to-stdout", no_argument, nullptr, 'c'},    {"output", required_argument, nullptr, 'o'},
        {"keep", no_argument, nullptr, 'k'},         {"rm", no_argument, nullptr, OPT_RM},
        {"force", no_argument, nullptr, 'f'},        {"threads", required_argument, nullptr, 'T'},
        {"block-size", required_argument, nullptr, 'B'}, {"no-check", no_argument, nullptr, OPT_NO_CHECK},
        {"quiet", no_argument, nullptr, 'q'},        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},         {"version", no_argument, nullptr, 'V'},
        {"recursive", no_argument, nullptr, 'r'},    {"sync", no_argument, nullptr, OPT_SYNC},
        {"no-sync", no_argument, nullptr, OPT_NO_SYNC}, {"no-sparse", no_argument, nullptr, OPT_NO_SPARSE},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 1;
    int c;
    while ((c = getopt_long(argc, argv, "zdtlco:kfrT:B:qvhV", long_options, nullptr)) != -1) {
        switch (c) {
        case 'z': opt.job = mode::compress; break;
        case 'd': opt.job = mode::decompress; break;
        case 't': opt.job = mode::test; break;
        case 'l': opt.job = mode::list; break;
        case 'c': opt.to_stdout = true; break;
        case 'o': opt.output = optarg; break;
        case 'k': opt.remove_source = false; break;
        case OPT_RM: opt.remove_source = true; break;
        case 'f': opt.force = true; break;
        case 'r': opt.recursive = true; break;
        case OPT_SYNC: opt.sync = durability::per_file; break;
        case OPT_NO_SYNC: opt.sync = durability::none; break;
        case OPT_NO_SPARSE: opt.sparse = false; break;
        case 'T': opt.threads = parse_threads(optarg); break;
        case 'B': opt.block_size = parse_block_size(optarg); break;
        case OPT_NO_CHECK: opt.checksums = false; break;
        case 'q': opt.verbosity = opt.verbosity > 0 ? 0 : -1; break;
        case 'v': opt.verbosity = opt.verbosity < 2 ? 2 : opt.verbosity + 1; break;
        case 'h': print_help(); return 0;
        case 'V':
            std::printf("%s %s (frame format version %u)\n", PROGRAM, VRK_TEBU_VERSION, unsigned{vrk::frame::VERSION});
            return 0;
        default: std::fprintf(stderr, "Try '%s --help' for more information.\n", PROGRAM); return 1;
        }
    }
    verbosity = opt.verbosity;
    std::vector<std::string> inputs(argv + optind, argv + argc);
    if (inputs.empty())
        inputs.emplace_back("-");
    if (opt.output && opt.output->empty())
        usage_error("-o needs a file name, not an empty one");
    if (opt.output && opt.to_stdout)
        usage_error("-o and -c exclude each other");
    if (opt.output && (inputs.size() > 1 || opt.recursive))
        usage_error("-o takes a single input file");
    bool ok = true;
    if (opt.recursive) {
        std::vector<std::string> files;
        for (const auto &arg : inputs) {
            struct stat st;
            if (arg != "-" && stat(arg.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                ok = walk(arg, opt, files) && ok;
            else
                files.push_back(arg);
        }
        inputs = std::move(files);
    }
    if (opt.output && *opt.output == "-") {
        opt.output.reset();
        opt.to_stdout = true;
    }
    if (std::count(inputs.begin(), inputs.end(), "-") > 1)
        usage_error("standard input given more than once");

    install_signal_cleanup();
    removal_queue removals(opt.sync);
    removals.report = error;
    if (opt.job == mode::list) {
        listing_totals totals;
        for (const auto &arg : inputs)
            ok = list_one(arg, opt, totals) && ok;
        if (totals.files > 1)
            std::printf(LIST_ROW, std::to_string(totals.frames).c_str(), std::to_string(totals.blocks).c_str(),
                        human_size(totals.frame_bytes).c_str(), human_size(totals.content_bytes).c_str(),
                        ratio_text(totals.content_bytes, totals.frame_bytes).c_str(), "", "",
                        (std::to_string(totals.files) + " files, total").c_str());
    } else {
        // Output that is standard output stays so for every input.
        if (inputs.size() == 1 && inputs.front() == "-" && !opt.output)
            opt.to_stdout = true;
        for (const auto &arg : inputs) {
            options one = opt;
            if (arg == "-" && !opt.output)
                one.to_stdout = true;
            ok = run_one(arg, one, removals) && ok;
        }
        ok = removals.flush() && ok;
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        if (errno != EPIPE)
            error(io_error("stdout", "cannot write", errno).what());
        return 1;
    }
    return ok ? 0 : 1;
}
