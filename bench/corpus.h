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

}  // namespace bench

#endif
