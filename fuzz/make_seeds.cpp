// Writes the seed corpora of the fuzz targets: for the decoder, the
// worked examples of the format, the encoder's streams for the generated
// samples, their truncations, and streams with long, overlapping and
// window-edge references, streams built item by item for the group loops
// (with failures planted inside a group), each at its exact capacity and
// one byte short; for the encoder, the generated samples at several
// capacities; for the frame decoder, valid frames of several block sizes
// and options, alone, concatenated and cut short.
//
// Usage: vrk-tebu-fuzz-seeds DIR  (writes DIR/decompress, DIR/compress,
// DIR/frame and DIR/frame-push)
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "frame_fixture.h"
#include "harness.h"
#include "support.h"

namespace {

using support::Bytes;
using support::bytes;

// Streams are kept to this size, the default maximum input length of
// libFuzzer, except those that need the whole window behind them.
constexpr std::size_t SMALL = 4096;

class Writer {
public:
    explicit Writer(std::filesystem::path dir) : dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_);
    }
    void add(Bytes body, std::uint32_t header) {
        harness::write_header(body, header);
        char name[32];
        std::snprintf(name, sizeof name, "seed-%05u", count_++);
        std::ofstream(dir_ / name, std::ios::binary)
            .write(reinterpret_cast<const char *>(body.data()), static_cast<std::streamsize>(body.size()));
    }
    unsigned count() const { return count_; }

private:
    std::filesystem::path dir_;
    unsigned count_ = 0;
};

// A stream at the capacity it needs, one byte less, and a roomy one.
void add_stream(Writer &w, const Bytes &stream) {
    const model::Outcome roomy = model::decompress(stream, 0xFFFF);
    const std::uint32_t needed = roomy.result;
    w.add(stream, needed ? needed : 64);
    if (needed > 0) w.add(stream, needed - 1);
}

// Frame seeds are a selector byte (bit 0: verify checksums; the rest: the
// size of the reads) and the frames. The push decoder's seeds
// (fuzz_frame_push.cpp) are the same frames behind its own prefix: the
// selector's bit 0, 1 or 3 threads, no output limit or 4 KiB, a buffer of
// 64 KiB or 7 bytes or none (vrkf_decode_direct), the input whole or in
// pieces of 1, 200 and 13 bytes or of 100.
unsigned write_frame_seeds(const std::filesystem::path &dir, const std::filesystem::path &push_dir) {
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(push_dir);
    unsigned count = 0;
    const auto add = [&](std::uint8_t selector, const Bytes &frames) {
        char name[32];
        std::snprintf(name, sizeof name, "seed-%05u", count);
        std::ofstream out(dir / name, std::ios::binary);
        out.put(static_cast<char>(selector));
        out.write(reinterpret_cast<const char *>(frames.data()), static_cast<std::streamsize>(frames.size()));
        const Bytes prefix = count % 3 == 1   ? bytes({(selector & 1) | 2, 64, 0, 7, 3, 1, 200, 13})
                             : count % 3 == 2 ? bytes({(selector & 1) | 2, 0xFF, 0xFF, 255, 1, 100})
                                              : bytes({selector & 1, 0xFF, 0xFF, 0, 0});
        std::ofstream push(push_dir / name, std::ios::binary);
        push.write(reinterpret_cast<const char *>(prefix.data()), static_cast<std::streamsize>(prefix.size()));
        push.write(reinterpret_cast<const char *>(frames.data()), static_cast<std::streamsize>(frames.size()));
        count++;
    };
    const Bytes contents[] = {Bytes{}, bytes({'a'}), support::random_bytes(5000, 1, 6),
                              support::random_bytes(3000, 2), support::random_bytes(9000, 3, 4)};
    std::vector<Bytes> frames;
    for (const std::uint32_t bs : {vrk::frame::MIN_BLOCK_SIZE, vrk::frame::DEFAULT_BLOCK_SIZE,
                                   vrk::frame::MAX_BLOCK_SIZE}) {
        for (int flags = 0; flags < 8; flags += 3) {  // none, some, all
            for (const Bytes &content : contents) {
                vrk::frame::encode_options o;
                o.block_size = bs;
                o.block_checksums = flags & 1;
                o.content_checksum = flags & 2;
                if (flags & 4) o.content_size = content.size();
                frames.push_back(frame_fixture::encode(content, o));
            }
        }
    }
    for (const Bytes &f : frames) {
        add(0x01, f);
        add(0x0F, f);  // reads of 7 bytes
        if (f.size() > 12) add(0x01, Bytes(f.begin(), f.end() - 5));
    }
    add(0x01, support::concat({frames[1], frames[2], frames[0]}));
    add(0x00, support::concat({frames[frames.size() - 1], frames[3]}));
    return count;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    Writer dec(dir / "decompress"), enc(dir / "compress");

    for (const Bytes &s : {bytes({0x00, 0x61, 0x20, 0x00}), bytes({0x00, 0x61, 0x20, 0x01}),
                           bytes({0x00, 0x61, 0xE0, 0x00, 0x00}), bytes({0x00, 0x61, 0xE0, 0xFF, 0x00}),
                           bytes({0x00, 0x61, 0x20}), bytes({0x00, 0x61, 0xE0}),
                           bytes({0x00, 0x61, 0xE0, 0x00}), bytes({0x00}), bytes({0x01, 0x61}),
                           bytes({0x20, 0x00}), bytes({0xFF, 0xFF, 0xFF})})
        add_stream(dec, s);
    const Bytes history = support::random_bytes(8192, 1);
    for (const std::uint32_t distance : {1u, 2u, 3u, 7u, 8u, 11u, 12u, 64u, 263u, 264u, 8192u}) {
        for (const std::uint32_t length : {3u, 8u, 9u, 11u, 12u, 19u, 100u, 264u}) {
            const Bytes prefix = support::literal_runs(Bytes(history.begin(), history.begin() + distance));
            add_stream(dec, support::concat({prefix, support::reference(length, distance),
                                             support::reference(length, 1), bytes({0x00, 0x7A})}));
        }
    }
    // Streams that keep the group loops busy, from the first output byte
    // and past a window: whole, with a distance one byte too far inside a
    // group, and cut inside an item. Within the fuzzers' input limit.
    for (const support::Shape shape : support::SHAPES) {
        for (const std::size_t prefix : {std::size_t{0}, std::size_t{9000}}) {
            const support::ItemStream s = support::item_stream(shape, prefix, 2000, 3);
            if (s.stream.size() > 11000) continue;
            add_stream(dec, s.stream);
            const std::size_t k = s.item_at.size() / 2;
            Bytes bad(s.stream.begin(), s.stream.begin() + static_cast<long>(s.item_at[k]));
            const Bytes far = support::reference(5, static_cast<std::uint32_t>(std::min<std::size_t>(s.item_out_at[k] + 1, 8192)));
            bad.insert(bad.end(), far.begin(), far.end());
            bad.insert(bad.end(), s.stream.begin() + static_cast<long>(s.item_at[k]), s.stream.end());
            const auto roomy = static_cast<std::uint32_t>(s.size + 64);
            dec.add(bad, roomy);
            dec.add(Bytes(s.stream.begin(), s.stream.begin() + static_cast<long>(s.item_at[k] + 1)), roomy);
        }
    }
    for (const support::Sample &sample : support::generated_samples()) {
        const Bytes &data = sample.data;
        const model::Outcome m = model::compress(data, support::bound(data.size()));
        const Bytes stream(m.dst.begin(), m.dst.begin() + m.result);
        const bool window = sample.name.rfind("period/81", 0) == 0;
        if (stream.size() <= SMALL || window) {
            add_stream(dec, stream);
            if (stream.size() > 1) add_stream(dec, Bytes(stream.begin(), stream.end() - 1));
        }
        if (data.size() <= SMALL || window) {
            enc.add(data, 0);                     // the bound itself
            enc.add(data, 3);                     // just below it
            enc.add(data, harness::ABSOLUTE + m.result + 3);
        }
    }
    // Literal stretches past the first window, where the encoder's vector
    // lookup takes over, with repeats at every distance from within one
    // vector to just out of reach.
    for (const std::size_t distance : {1u, 5u, 9u, 15u, 16u, 100u, 8192u, 8193u}) {
        Bytes data = support::random_bytes(11900, static_cast<std::uint32_t>(distance));
        for (std::size_t at = 9000; at + 4 < data.size(); at += 211)
            for (std::size_t i = 0; i < 4; i++) data[at + i] = data[at - distance + i];
        enc.add(data, 0);
        enc.add(data, 3);
    }
    const unsigned frame_seeds = write_frame_seeds(dir / "frame", dir / "frame-push");
    std::printf("%u decoder seeds, %u encoder seeds, %u frame seeds in %s\n", dec.count(), enc.count(), frame_seeds,
                dir.c_str());
    return 0;
}
