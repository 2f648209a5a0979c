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
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include <vrk-tebu.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " FILE\n";
        return 2;
    }
    const char *const name = argv[1];
    std::ifstream in(name, std::ios::binary);
    if (!in) {
        std::cerr << name << ": cannot open\n";
        return 1;
    }
    const std::vector<unsigned char> original{std::istreambuf_iterator<char>(in),
                                              std::istreambuf_iterator<char>()};
    if (in.bad()) {
        std::cerr << name << ": read error\n";
        return 1;
    }
    if (original.size() > UINT32_MAX) {
        std::cerr << name << ": over 4 GiB; lengths are 32-bit, compress it in blocks\n";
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
