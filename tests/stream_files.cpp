// Streams carried from one machine to another: `write DIR` stores each
// generated sample's input and the stream this machine's encoder makes of
// it; `check DIR`, run on a machine of another byte order or word size,
// requires for every sample it knows that its own encoder makes the stored
// stream byte for byte and that its decoder turns the stored stream back into
// the stored input. The inputs travel with the streams, so the check does not
// depend on both machines generating the same samples, only on every name
// being there. Exit status 0 when all agree, 1 on any difference or missing
// file, 2 on bad arguments.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support.h"
#include "vrk-tebu.h"

namespace {

using support::Bytes;
namespace fs = std::filesystem;

// Sample names hold '/', which file names cannot.
std::string file_stem(const std::string &name) {
    std::string stem = name;
    for (char &c : stem)
        if (c == '/') c = '_';
    return stem;
}

bool read_file(const fs::path &path, Bytes &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool write_file(const fs::path &path, const Bytes &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out.flush());
}

Bytes encode(const Bytes &input) {
    const auto n = static_cast<std::uint32_t>(input.size());
    Bytes stream(support::bound(n));
    const std::uint32_t size =
        vrk_compress(input.data(), n, stream.data(), static_cast<std::uint32_t>(stream.size()));
    stream.resize(size);
    return stream;
}

int write_all(const fs::path &dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    unsigned written = 0;
    for (const support::Sample &sample : support::generated_samples()) {
        const std::string stem = file_stem(sample.name);
        const Bytes stream = encode(sample.data);
        if (stream.empty() || !write_file(dir / (stem + ".in"), sample.data) ||
            !write_file(dir / (stem + ".vrk"), stream)) {
            std::fprintf(stderr, "cannot write %s into %s\n", sample.name.c_str(), dir.c_str());
            return 1;
        }
        written++;
    }
    std::printf("wrote %u inputs and their streams into %s\n", written, dir.c_str());
    return 0;
}

int check_all(const fs::path &dir) {
    unsigned agreed = 0, differing = 0;
    for (const support::Sample &sample : support::generated_samples()) {
        const std::string stem = file_stem(sample.name);
        Bytes input, stored;
        if (!read_file(dir / (stem + ".in"), input) || !read_file(dir / (stem + ".vrk"), stored)) {
            std::printf("missing: %s\n", sample.name.c_str());
            differing++;
            continue;
        }
        const Bytes stream = encode(input);
        const bool same_stream = stream == stored;

        Bytes decoded(input.size() + 1);
        errno = 0;
        const std::uint32_t size = vrk_decompress(stored.data(), static_cast<std::uint32_t>(stored.size()),
                                                  decoded.data(), static_cast<std::uint32_t>(decoded.size()));
        const int error = errno;
        decoded.resize(size);
        const bool same_input = size != 0 && decoded == input;

        if (same_stream && same_input) {
            agreed++;
            continue;
        }
        differing++;
        if (!same_stream) {
            std::size_t at = 0;
            while (at < stream.size() && at < stored.size() && stream[at] == stored[at]) at++;
            std::printf("%s: stream of %zu bytes differs from the stored %zu bytes at offset %zu\n",
                        sample.name.c_str(), stream.size(), stored.size(), at);
        }
        if (!same_input && size == 0) {
            std::printf("%s: stored stream fails to decode, errno %d\n", sample.name.c_str(), error);
        } else if (!same_input) {
            std::printf("%s: stored stream decodes to %u bytes other than the %zu of the stored input\n",
                        sample.name.c_str(), size, input.size());
        }
    }
    std::printf("%s: %u samples agree byte for byte, %u differ or are missing\n", dir.c_str(), agreed,
                differing);
    return differing == 0 && agreed > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "write") == 0) return write_all(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "check") == 0) return check_all(argv[2]);
    std::fprintf(stderr, "usage: %s write DIR | check DIR\n", argv[0]);
    return 2;
}
