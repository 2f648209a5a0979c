// Example: compresses the file named on the command line in one call and
// restores it, checking that the bytes come back unchanged.
//
//     vrk-example-cpp FILE
//
// Sizing dst: VRK_COMPRESS_BOUND(n) is the capacity with which vrk_compress
// always succeeds on n bytes. It exceeds 32 bits for n above 4164816768;
// dst_len is then capped at UINT32_MAX and a 0 result means the stream did
// not fit. (compress_blocks.c shows the other way: fixed-size blocks.)
//
// The stream records neither its own size nor the original size; whoever
// stores it keeps both, because vrk_decompress needs them.
//
// Exits with 0 when the bytes came back identical, 1 with a message when the
// file cannot be used (missing, unreadable, a directory, over 4 GiB, more
// than memory holds) or the round trip fails, 2 on a wrong command line.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include <vrk-tebu.h>

namespace {

// The file's bytes, or a message in `why` and false: a file that is not a
// regular one (a directory, a device), cannot be opened or read, or is too
// large for one call is refused before any of it is read.
bool read_file(const char *name, std::vector<unsigned char> &bytes, std::string &why) {
    std::error_code ec;
    const auto status = std::filesystem::status(name, ec);
    if (ec) {
        why = ec.message();
        return false;
    }
    if (std::filesystem::is_directory(status)) {
        why = "is a directory";
        return false;
    }
    if (!std::filesystem::is_regular_file(status)) {
        why = "not a regular file";
        return false;
    }
    const std::uintmax_t size = std::filesystem::file_size(name, ec);
    if (ec) {
        why = ec.message();
        return false;
    }
    if (size > UINT32_MAX) {
        why = "over 4 GiB; lengths are 32-bit, compress it in blocks";
        return false;
    }
    std::ifstream in(name, std::ios::binary);
    if (!in) {
        why = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    bytes.resize(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Fewer bytes than the size said means the file changed under us.
    if (static_cast<std::uintmax_t>(in.gcount()) != size || in.peek() != std::ifstream::traits_type::eof()) {
        why = "read error or the file changed while it was read";
        return false;
    }
    return true;
}

int round_trip(const char *const name) {
    std::vector<unsigned char> original;
    if (std::string why; !read_file(name, original, why)) {
        std::cerr << name << ": " << why << '\n';
        return 1;
    }
    const auto n = static_cast<std::uint32_t>(original.size());
    if (n == 0) {
        // vrk_compress returns 0 for empty input: there is no stream to store.
        std::cout << name << ": empty, nothing to compress\n";
        return 0;
    }

    const std::uint64_t bound = VRK_COMPRESS_BOUND(n);
    std::vector<unsigned char> packed(bound < UINT32_MAX ? bound : UINT32_MAX);
    const std::uint32_t stream_size =
        vrk_compress(original.data(), n, packed.data(), static_cast<std::uint32_t>(packed.size()));
    if (stream_size == 0) {
        std::cerr << name << ": the stream does not fit in " << packed.size() << " bytes\n";
        return 1;
    }

    std::vector<unsigned char> restored(n);
    const std::uint32_t restored_size = vrk_decompress(packed.data(), stream_size, restored.data(), n);
    if (restored_size == 0) {
        const int error = errno;  // E2BIG: dst too small; EINVAL: damaged stream
        std::cerr << name << ": vrk_decompress: " << std::strerror(error) << '\n';
        return 1;
    }
    if (restored_size != n || restored != original) {
        std::cerr << name << ": round trip: restored bytes differ\n";
        return 1;
    }
    std::cout << name << ": " << n << " bytes -> " << stream_size << " bytes, restored identical\n";
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " FILE\n";
        return 2;
    }
    try {
        return round_trip(argv[1]);
    } catch (const std::bad_alloc &) {
        std::cerr << argv[1] << ": not enough memory for the file, its stream and its copy\n";
        return 1;
    }
}
