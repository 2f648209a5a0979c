// A deterministic byte stream of any length, for tests that must not store
// their input: `vrk-gen-stream SIZE` writes it to stdout, and
// `vrk-gen-stream --verify SIZE` reads stdin and exits 0 only when stdin is
// exactly that stream, naming the first differing offset otherwise.
//
// The stream is a 1 MiB table of text-like data with two kinds of varied
// bytes added: every 4 KiB segment starts with its own offset (so that a
// block written twice, dropped or put out of order cannot go unseen) and a
// run of pseudo-random bytes whose length changes per segment (so that
// blocks do not repeat and some are hard to compress). It is produced at
// memory speed, far faster than the tool consumes it.
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t TABLE_SIZE = std::size_t{1} << 20;
constexpr std::size_t SEGMENT = 4096;

std::uint64_t next(std::uint64_t &state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

std::vector<unsigned char> make_table() {
    static const char *const words[] = {"the ", "frame ", "block ", "of ", "bytes ", "and ", "a ", "checksum ",
                                        "window ", "literal ", "match ", "to ", "in ", "offset ", "\n", "data "};
    std::vector<unsigned char> table;
    table.reserve(TABLE_SIZE + 16);
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    while (table.size() < TABLE_SIZE) {
        const char *w = words[next(state) % 16];
        table.insert(table.end(), w, w + std::strlen(w));
    }
    table.resize(TABLE_SIZE);
    return table;
}

// Fills buf with the stream's bytes [pos, pos + n); pos is a multiple of
// SEGMENT and n of SEGMENT or the stream's tail.
void fill(unsigned char *buf, std::uint64_t pos, std::size_t n, const std::vector<unsigned char> &table) {
    for (std::size_t done = 0; done < n; done += SEGMENT) {
        const std::uint64_t at = pos + done;
        const std::size_t len = n - done < SEGMENT ? n - done : SEGMENT;
        unsigned char *seg = buf + done;
        std::memcpy(seg, table.data() + at % TABLE_SIZE, len);
        std::uint64_t state = at / SEGMENT * 0x2545F4914F6CDD1Du + 1;
        unsigned char stamp[8];
        for (int i = 0; i < 8; ++i)
            stamp[i] = static_cast<unsigned char>(at >> (8 * i));
        std::memcpy(seg, stamp, len < 8 ? len : 8);
        const std::size_t noise = next(state) % 512;
        for (std::size_t i = 8; i < len && i < 8 + noise; i += 8) {
            const std::uint64_t r = next(state);
            std::memcpy(seg + i, &r, len - i < 8 ? len - i : 8);
        }
    }
}

int usage() {
    std::fprintf(stderr, "usage: vrk-gen-stream [--verify] SIZE\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    const bool verify = argc == 3 && std::strcmp(argv[1], "--verify") == 0;
    if (argc != 2 && !verify)
        return usage();
    char *end;
    const std::uint64_t size = std::strtoull(argv[argc - 1], &end, 10);
    if (*end != '\0')
        return usage();

    const auto table = make_table();
    constexpr std::size_t CHUNK = 64 * SEGMENT;
    std::vector<unsigned char> want(CHUNK), got(CHUNK);
    std::uint64_t pos = 0;
    while (pos < size || verify) {
        const std::size_t n = static_cast<std::size_t>(size - pos < CHUNK ? size - pos : CHUNK);
        fill(want.data(), pos, n, table);
        if (!verify) {
            for (std::size_t off = 0; off < n;) {
                const ssize_t put = write(STDOUT_FILENO, want.data() + off, n - off);
                if (put < 0 && errno == EINTR)
                    continue;
                if (put <= 0)
                    return 1;
                off += static_cast<std::size_t>(put);
            }
            pos += n;
            continue;
        }
        // Reads one more byte than is left at the end, to see an overlong input.
        const std::size_t ask = n < CHUNK ? n + 1 : n;
        std::size_t have = 0;
        while (have < ask) {
            const ssize_t r = read(STDIN_FILENO, got.data() + have, ask - have);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0) {
                std::perror("vrk-gen-stream: read");
                return 1;
            }
            if (r == 0)
                break;
            have += static_cast<std::size_t>(r);
        }
        for (std::size_t i = 0; i < have && i < n; ++i) {
            if (got[i] != want[i]) {
                std::fprintf(stderr, "vrk-gen-stream: differs at offset %" PRIu64 "\n", pos + i);
                return 1;
            }
        }
        if (have < n) {
            std::fprintf(stderr, "vrk-gen-stream: input ends at %" PRIu64 " of %" PRIu64 " bytes\n", pos + have, size);
            return 1;
        }
        if (have > n) {
            std::fprintf(stderr, "vrk-gen-stream: input longer than %" PRIu64 " bytes\n", size);
            return 1;
        }
        pos += n;
        if (n < CHUNK)
            break;
    }
    return 0;
}
