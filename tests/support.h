// Shared fixtures of the unit tests: byte builders, generated inputs, the
// optional external corpus, and wrappers that run the library's functions the
// way the reference model reports its own outcomes.
#ifndef VRK_TEBU_TESTS_SUPPORT_H
#define VRK_TEBU_TESTS_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "reference_model.h"

namespace support {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::initializer_list<int> values);
Bytes repeat(std::uint8_t value, std::size_t count);
Bytes concat(std::initializer_list<Bytes> parts);

// VRK_COMPRESS_BOUND(n) as a capacity: the dst_len with which compressing n
// bytes always succeeds, for n up to 4164816768 (beyond, it aborts).
std::uint32_t bound(std::size_t n);

// Stream builders: `data` as literal runs (full runs of 32, then the rest),
// and one back-reference of `length` bytes (3 to 264) at `distance` (1 to
// 8192) in the only encoding the format allows for that pair.
Bytes literal_runs(const Bytes &data);
Bytes reference(std::uint32_t length, std::uint32_t distance);

// Streams written item by item, with the items the decoder's group loops
// treat differently: references at small distances (closer than their
// length or than a piece), long references (past one piece), literal runs
// of every length in turn, all of them mixed, or short references alone
// with a rare literal run (groups of one kind, which past the first window
// hand over to the wide loop). `prefix` literal bytes
// come first (past MAX_DISTANCE the group loops need no distance test),
// then items until the output reaches prefix + output bytes. Every
// distance reaches into the output before it, so the stream decodes.
enum class Shape { small_distances, long_references, literal_lengths, mixed, short_references };
inline constexpr Shape SHAPES[] = {Shape::small_distances, Shape::long_references, Shape::literal_lengths,
                                   Shape::mixed, Shape::short_references};
const char *shape_name(Shape shape);

struct ItemStream {
    Bytes stream;
    std::size_t size = 0;                   // decoded bytes
    std::vector<std::size_t> item_at;       // stream offset of each item after the prefix
    std::vector<std::size_t> item_out_at;   // output offset where each of them starts
};
ItemStream item_stream(Shape shape, std::size_t prefix, std::size_t output, std::uint32_t seed);

// Deterministic pseudo-random bytes drawn from the first `alphabet` values.
Bytes random_bytes(std::size_t count, std::uint32_t seed, unsigned alphabet = 256);

struct Sample {
    std::string name;
    Bytes data;
};

// Inputs that reach every path of the encoder: random bytes, small
// alphabets, long runs, repeats at the edge of the window, text-like data.
std::vector<Sample> generated_samples();

// The files of the external benchmark corpus when it is present, each cut
// to at most max_bytes; empty otherwise.
std::vector<Sample> corpus_samples(std::size_t max_bytes);

// How much of an exhaustive sweep runs. The suite's stages that run the
// tests many times slower than natively (memcheck, ThreadSanitizer, wine,
// qemu) set VRK_TEBU_SWEEP_STEP=k: a sweep then runs case i of its inner loop
// only where (i + phase) is a multiple of k, the phase being the index of an
// outer loop where there is one, so that every value of the inner loop still
// runs beside some values of the outer one. Unset or 1, every case runs, as
// in the native Release and AddressSanitizer stages. The first call that
// finds a step above 1 prints it.
std::uint32_t sweep_step();
inline bool in_sweep(std::size_t i, std::size_t phase = 0) { return (i + phase) % sweep_step() == 0; }

using CodecCall = std::uint32_t (*)(const void *, std::uint32_t, void *, std::uint32_t);

// The decoders the decoding wrappers below run: vrk_decompress as the
// library exports it, then every variant of the decoder (vrk::decoder) that
// this CPU can run; likewise the encoders the encoding wrappers run
// (vrk_compress, then the variants of vrk::encoder). The first call of a
// wrapper prints which variants run and which this CPU cannot.
struct Decoder {
    std::string name;
    CodecCall call;
};
using Encoder = Decoder;
const std::vector<Decoder> &decoders();
const std::vector<Encoder> &encoders();

// The library's calls, with dst pre-filled with `marker` and errno reported
// as 0 when the call left it alone. run_compress runs every encoder and
// run_decompress every decoder; when one's outcome differs from that of
// the exported function, it says so on stderr and returns DISAGREEMENT,
// which no call can give, so that the caller's comparison with any
// expected outcome fails.
model::Outcome run_compress(const Bytes &src, std::uint32_t dst_len,
                            std::uint8_t marker = 0xA5);
model::Outcome run_decompress(const Bytes &src, std::uint32_t dst_len,
                              std::uint8_t marker = 0xA5);

inline constexpr int DISAGREEMENT = -1;

// The outcome of every decoder (every encoder), reduced as run_decompress
// (run_compress) does.
template <class Run>
model::Outcome agreed(const std::vector<Decoder> &all, const Bytes &src, std::uint32_t dst_len, Run run_one);
template <class Run>
model::Outcome agreed_decode(const Bytes &src, std::uint32_t dst_len, Run run_one) {
    return agreed(decoders(), src, dst_len, run_one);
}
template <class Run>
model::Outcome agreed_encode(const Bytes &src, std::uint32_t dst_len, Run run_one) {
    return agreed(encoders(), src, dst_len, run_one);
}
void report_disagreement(const std::string &name, const std::string &exported, const Bytes &src,
                         std::uint32_t dst_len);

// One call of either function with src at `in` (holding src's bytes) and
// dst at `out`, which it fills with `marker` first; the outcome keeps a copy
// of all dst_len bytes.
model::Outcome run_at(CodecCall fn, const Bytes &src, const void *in, std::uint32_t dst_len,
                      std::uint8_t *out, std::uint8_t marker);

// Guarded buffers (tests/guarded_region.cpp, POSIX systems and Windows).

// Memory with an inaccessible page on either side, so that any access
// outside a buffer placed in it faults at once, in any build. A buffer
// placed at Edge::end ends exactly at the upper guard page (an over-read or
// over-write by one byte faults); at Edge::start it begins exactly after the
// lower guard page (an access one byte before it faults).
enum class Edge { end, start };

class GuardedRegion {
public:
    explicit GuardedRegion(std::size_t capacity);
    ~GuardedRegion();
    GuardedRegion(const GuardedRegion &) = delete;
    GuardedRegion &operator=(const GuardedRegion &) = delete;

    // A writable buffer of len bytes (len <= capacity) at the given edge.
    std::uint8_t *place(std::size_t len, Edge edge);
    // `data` copied to the given edge of the region and handed out
    // read-only, so that a write into an input faults too: through a
    // read-only view of the same pages, or where there is none with the
    // whole region made read-only until the next place() or load().
    const std::uint8_t *load(const Bytes &data, Edge edge);

private:
    std::uint8_t *mapping_ = nullptr;    // writable view, guard page first
    std::uint8_t *read_only_ = nullptr;  // the same pages read-only, or none
    std::size_t inner_ = 0;  // bytes between the two guard pages
    std::size_t page_ = 0;
    bool sealed_ = false;
};

// Names the buffers of the call about to be made on this thread, so that if
// it touches a guard page the report says which buffer, on which side, and
// the first bytes of src. The guarded wrappers below do this themselves;
// pass a null name once the call has returned.
void note_guarded_call(const char *name, const std::uint8_t *src, std::size_t src_len,
                       const std::uint8_t *dst, std::size_t dst_len);

// run_compress/run_decompress with src loaded read-only into `in` and dst
// placed in `out`, both at `edge`, dst pre-filled with `marker`.
model::Outcome run_compress_guarded(GuardedRegion &in, GuardedRegion &out, Edge edge,
                                    const Bytes &src, std::uint32_t dst_len,
                                    std::uint8_t marker = 0xA5);
model::Outcome run_decompress_guarded(GuardedRegion &in, GuardedRegion &out, Edge edge,
                                      const Bytes &src, std::uint32_t dst_len,
                                      std::uint8_t marker = 0xA5);

template <class Run>
model::Outcome agreed(const std::vector<Decoder> &all, const Bytes &src, std::uint32_t dst_len, Run run_one) {
    model::Outcome first = run_one(all[0]);
    for (std::size_t i = 1; i < all.size(); i++) {
        model::Outcome o = run_one(all[i]);
        if (!(o == first)) {
            report_disagreement(all[i].name, all[0].name, src, dst_len);
            o.result = 0xFFFFFFFFu;
            o.error = DISAGREEMENT;
            return o;
        }
    }
    return first;
}

}  // namespace support

#endif
