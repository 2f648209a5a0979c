// The benchmark's own corpus: deterministic files of the kinds a fast block
// codec meets, generated in memory so that every machine measures the same
// bytes without shipping them.
#ifndef VRK_TEBU_BENCH_CORPUS_H
#define VRK_TEBU_BENCH_CORPUS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct File {
    std::string name;
    std::vector<std::uint8_t> data;
};

// Prose, C source, a web server log, JSON records, fixed-size binary
// records and high-entropy bytes (standing for data already compressed),
// each `size` bytes long.
std::vector<File> generated_corpus(std::size_t size);

// The files given, and those found below the folders given, sorted by path;
// empty files are left out, and with skip_markdown so are *.md files found
// in folders. Exits with status 2 on a file it cannot read or one too large
// for a 32-bit block.
std::vector<File> read_paths(const std::vector<std::string> &paths, bool skip_markdown);

}  // namespace bench

#endif
