// The C++ layer (frame.h): loops that move a source through a library
// context into a sink, a chunk at a time (read ahead on a thread of its
// own), and turn the library's errors into exceptions. Chunks are large (1 MiB of input) so that a call costs
// little beside its blocks, and the output buffer holds the largest block
// whole, so that on one thread the library decodes and compresses straight
// between the layer's buffers. On several threads a source that reads at
// offsets takes no chunks where the workers can read for themselves: the
// payloads of blocks of 32 KiB or more, or the content when its size is
// known.
#include "frame/frame.h"
#include "frame/map_in.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

namespace vrk::frame {

namespace {

constexpr std::size_t CHUNK = std::size_t{1} << 20;

// Reads n bytes at dst, fewer only where the input ends: from where the
// source stands, or, with `at`, at that offset from it (read_at).
std::size_t read_full(source &src, std::uint8_t *dst, std::size_t n, const std::uint64_t *at = nullptr) {
    std::size_t got = 0;
    while (got < n) {
        const std::size_t r = at ? src.read_at(dst + got, n - got, *at + got) : src.read(dst + got, n - got);
        if (r == 0) break;
        got += r;
    }
    return got;
}

// Chunks of the source, read ahead on threads of their own so that the
// reads overlap the library's work on the calling thread, into a ring of
// `slots` chunks. The first chunk is read on the calling thread; only an
// input longer than one chunk starts the readers (small files stay on one
// thread). With `readers` above one, a source that reads at offsets (a
// regular file) is read by that many threads at once, each chunk at its
// own offset, so that the copies out of the page cache, a pass over the
// input as costly as a worker's share of the decoding, make no serial
// stage; the source is then moved past what was read once the input has
// ended. Whatever the source throws is rethrown by next(), in its turn. A
// chunk taken stays the caller's until it releases it, so that a decoder
// may go on reading it after the call it was fed to.
class read_ahead {
public:
    read_ahead(source &src, std::size_t chunk, std::size_t slots, unsigned readers)
        : src_(src), chunk_(chunk), slots_(slots), positional_(readers > 1 && src.positional()),
          readers_(positional_ ? readers : 1) {
        buf_.resize(slots);
        size_.resize(slots);
        ready_.resize(slots);
        for (auto &b : buf_) b.reset(new std::uint8_t[chunk]);
    }
    read_ahead(const read_ahead &) = delete;
    ~read_ahead() {
        {
            std::lock_guard lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto &t : threads_) t.join();
    }

    // Chunks taken so far, and whether every slot is taken and not released
    // (next() would then wait for ever).
    std::size_t taken() const { return taken_; }
    bool all_taken() const { return taken_ - released_ == slots_; }

    // Hands back every chunk before the k-th (counted from 0) for reuse.
    void release(std::size_t k) {
        if (k <= released_) return;
        std::lock_guard lock(m_);
        released_ = k;
        cv_.notify_all();
    }

    // The next chunk; fewer than `chunk` bytes only where the input ends
    // (then 0 bytes at every later call). Not while all_taken().
    std::pair<const std::uint8_t *, std::size_t> next() {
        if (taken_ == 0) {
            // The first chunk, here.
            const std::uint64_t at = 0;
            const std::size_t n = read_full(src_, buf_[0].get(), chunk_, positional_ ? &at : nullptr);
            size_[0] = n;
            taken_ = filled_ = claimed_ = 1;
            if (n == chunk_) {
                try {
                    for (unsigned i = 0; i < readers_; i++) threads_.emplace_back([this] { loop(); });
                } catch (...) {
                    // Fewer readers than asked for; none at all is an error.
                    if (threads_.empty()) throw;
                }
            } else {
                last_ = 0;
                finish();
            }
            return {buf_[0].get(), n};
        }
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return filled_ > taken_ || taken_ > last_ || taken_ == failed_at_; });
        if (filled_ == taken_) {
            if (taken_ == failed_at_) std::rethrow_exception(failure_);
            lock.unlock();
            finish();
            return {buf_[0].get(), 0};
        }
        const std::size_t i = taken_ % slots_;
        taken_++;
        if (taken_ > last_) {
            lock.unlock();
            finish();
        }
        return {buf_[i].get(), size_[i]};
    }

private:
    static constexpr std::size_t NONE = SIZE_MAX;

    // The input has ended: a source read at offsets is moved past it.
    void finish() {
        if (!positional_ || finished_) return;
        finished_ = true;
        std::uint64_t total = 0;
        for (std::size_t j = 0; j < taken_; j++) total += j + 1 == taken_ ? size_[j % slots_] : chunk_;
        src_.skip(total);
    }

    void loop() {
        std::unique_lock lock(m_);
        for (;;) {
            cv_.wait(lock, [&] {
                return stop_ || claimed_ > last_ || failed_at_ != NONE || claimed_ - released_ < slots_;
            });
            if (stop_ || claimed_ > last_ || failed_at_ != NONE) return;
            const std::size_t j = claimed_++;
            lock.unlock();
            std::size_t n = 0;
            std::exception_ptr failure;
            try {
                // A slot's first read maps its pages in at once rather than
                // a fault at a time inside the read.
                if (j < slots_) map_in(buf_[j].get(), chunk_);
                const std::uint64_t at = std::uint64_t{j} * chunk_;
                n = read_full(src_, buf_[j % slots_].get(), chunk_, positional_ ? &at : nullptr);
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            if (failure) {
                if (j < failed_at_) {
                    failed_at_ = j;
                    failure_ = failure;
                }
            } else {
                size_[j % slots_] = n;
                ready_[j % slots_] = true;
                if (n < chunk_ && j < last_) last_ = j;
            }
            // Chunks become the caller's in order, the first short one last.
            while (filled_ < claimed_ && filled_ <= last_ && ready_[filled_ % slots_]) {
                ready_[filled_ % slots_] = false;
                filled_++;
            }
            cv_.notify_all();
        }
    }

    source &src_;
    const std::size_t chunk_, slots_;
    const bool positional_;
    const unsigned readers_;
    std::vector<std::unique_ptr<std::uint8_t[]>> buf_;
    std::vector<std::size_t> size_;
    std::vector<bool> ready_;
    // Chunks counted from the first: claimed by a reader, filled (in
    // order), taken by the caller, released by the caller. last_ is the
    // first chunk found short (the input's end), failed_at_ the first
    // whose read threw.
    std::size_t claimed_ = 0, filled_ = 0, taken_ = 0, released_ = 0;
    std::size_t last_ = NONE, failed_at_ = NONE;
    bool stop_ = false, finished_ = false;
    std::exception_ptr failure_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::thread> threads_;
};

// Readers of a positional source for so many decoding threads: one copies
// out of the page cache at about twice the speed one worker decodes, and a
// few keep up with many workers.
unsigned reader_count(unsigned threads) { return threads < 4 ? 1 : threads < 12 ? 2 : 3; }

[[noreturn]] void raise(const vrkf_error &e) {
    switch (e.kind) {
    case VRKF_ERROR_MEMORY: throw std::bad_alloc();
    case VRKF_ERROR_PARAMETER: throw std::invalid_argument(e.message);
    case VRKF_ERROR_READ: throw std::runtime_error(e.message);
    default: throw error(e);
    }
}

struct encoder_deleter {
    void operator()(vrkf_encoder *e) const { vrkf_encoder_free(e); }
};
struct decoder_deleter {
    void operator()(vrkf_decoder *d) const { vrkf_decoder_free(d); }
};
using encoder_ptr = std::unique_ptr<vrkf_encoder, encoder_deleter>;
using decoder_ptr = std::unique_ptr<vrkf_decoder, decoder_deleter>;

error::kind kind_of(vrkf_error_kind k) {
    using K = error::kind;
    switch (k) {
    case VRKF_ERROR_NOT_A_FRAME: return K::not_a_frame;
    case VRKF_ERROR_UNKNOWN_VERSION: return K::unknown_version;
    case VRKF_ERROR_BAD_HEADER: return K::bad_header;
    case VRKF_ERROR_TRUNCATED: return K::truncated;
    case VRKF_ERROR_SIZE_OUT_OF_RANGE: return K::size_out_of_range;
    case VRKF_ERROR_CODEC: return K::codec;
    case VRKF_ERROR_BLOCK_CHECKSUM: return K::block_checksum;
    case VRKF_ERROR_CONTENT_CHECKSUM: return K::content_checksum;
    case VRKF_ERROR_CONTENT_SIZE: return K::content_size;
    case VRKF_ERROR_TRAILING_GARBAGE: return K::trailing_garbage;
    case VRKF_ERROR_BLOCK_SIZE_LIMIT: return K::unsupported_block_size;
    default: return K::output_limit;
    }
}

decoder_ptr make_decoder(const vrkf_decoder_options &o) {
    vrkf_error err;
    decoder_ptr d(vrkf_decoder_create(&o, nullptr, &err));
    if (!d) raise(err);
    return d;
}

// Lends src[0, n) to the decoder until it is consumed and no content is
// pending (n 0: until what is in flight is out), writing the content to
// the sink; `fail` throws the decoder's error.
template <class Fail>
void feed_lent(vrkf_decoder *d, const std::uint8_t *src, std::size_t n, sink &out, decode_result &r, const Fail &fail) {
    std::size_t pos = 0;
    vrkf_status s;
    do {
        std::size_t c = 0, p = 0;
        const void *content = nullptr;
        s = vrkf_decode_lent(d, src ? src + pos : nullptr, n - pos, &c, &content, &p);
        pos += c;
        if (p) out.write(content, p);
        r.content_bytes += p;
        if (s == VRKF_FAILED) fail();
    } while (s == VRKF_OUTPUT_PENDING || pos < n);
}

// The input's end: what is in flight, then the decoder's verdict on where
// the input ended; the totals into r.
template <class Fail>
void end_input(vrkf_decoder *d, sink &out, decode_result &r, const Fail &fail) {
    feed_lent(d, nullptr, 0, out, r, fail);
    std::uint8_t rest[4096];
    vrkf_status s;
    do {
        std::size_t p = 0;
        s = vrkf_decode_end(d, rest, sizeof rest, &p);
        if (p) out.write(rest, p);
        r.content_bytes += p;
    } while (s == VRKF_OUTPUT_PENDING);
    if (s == VRKF_FAILED) fail();
    r.frame_bytes = vrkf_decoder_offset(d);
    r.frames = vrkf_decoder_frames(d);
}

// A context's reader (vrkf_read_fn) over a positional source: what read_at
// throws is kept with the offset of the read, for the caller to rethrow
// when the context reports that read's failure, in input order.
class offset_reader {
public:
    explicit offset_reader(source &src) : src_(src) {}

    static std::size_t read(void *opaque, void *dst, std::size_t n, std::uint64_t offset) noexcept {
        auto &self = *static_cast<offset_reader *>(opaque);
        try {
            return self.src_.read_at(dst, n, offset);
        } catch (...) {
            const std::lock_guard lock(self.m_);
            // Only bad_alloc can throw here, and then the read's own
            // exception gives way to it.
            try {
                self.failures_.emplace_back(offset, std::current_exception());
            } catch (...) {
            }
            return VRKF_READ_FAILED;
        }
    }

    // The context failed with VRKF_ERROR_READ at `offset`: what the source
    // threw there, if it threw (a read may also have come short).
    void rethrow_at(std::uint64_t offset) {
        const std::lock_guard lock(m_);
        for (const auto &[at, failure] : failures_)
            if (at == offset) std::rethrow_exception(failure);
    }

private:
    source &src_;
    std::mutex m_;
    std::vector<std::pair<std::uint64_t, std::exception_ptr>> failures_;
};

// Whether the first frame of a source that reads at offsets has blocks
// large enough for its workers to read the payloads themselves: the calling
// thread then reads each block's header on its own, a system call per
// block, which costs more than it saves on small blocks. Measured on eight
// threads against read-ahead chunks (the 386 MB input of bench/cli.sh):
// 4 KiB blocks 0.51x, 16 KiB 0.95x, 32 KiB 1.06x, 64 KiB 1.09x to 1.18x,
// 128 KiB 1.25x. A header that does not read goes the other way, which
// reports it.
bool payloads_worth_reading(source &in) {
    constexpr std::uint32_t LEAST = std::uint32_t{32} << 10;
    std::uint8_t head[VRKF_MAX_HEADER_SIZE];
    const std::uint64_t start = 0;
    const std::size_t n = read_full(in, head, sizeof head, &start);
    vrkf_frame_header h;
    return vrkf_read_header(head, n, &h, nullptr) == VRKF_OK && h.block_size >= LEAST;
}

// Several workers over a source that reads at offsets: each worker reads
// the payloads it decodes (vrkf_decoder_read_payloads), so that the copy
// out of the source is shared among them and lands in the cache of the
// core that decodes it, and the calling thread reads only the few bytes of
// each header. The source is moved past the input once it has ended.
decode_result decode_at_offsets(source &in, sink &out, const decode_options &options, const vrkf_decoder_options &o) {
    offset_reader reader(in);
    // Made after the reader, so gone before it: the workers have stopped.
    const decoder_ptr d = make_decoder(o);
    if (vrkf_decoder_read_payloads(d.get(), &offset_reader::read, &reader) != VRKF_OK)
        throw std::logic_error("the decoder takes no payload reader");
    const auto fail = [&] {
        const vrkf_error &e = *vrkf_decoder_error(d.get());
        if (e.kind == VRKF_ERROR_READ) reader.rethrow_at(e.offset);
        raise(e);
    };
    decode_result r;
    // Enough for a frame's end and the next frame's header, or a block
    // header and the start of its payload (passed over by the decoder).
    std::uint8_t head[64];
    std::uint64_t next_progress = CHUNK;
    for (;;) {
        if (const std::uint64_t k = vrkf_decoder_skippable(d.get())) {
            // Skipped whole even past the input's end, which the worker
            // that reads the payload then finds.
            vrkf_decoder_skip(d.get(), k);
            continue;
        }
        std::size_t n;
        try {
            n = in.read_at(head, sizeof head, vrkf_decoder_offset(d.get()));
        } catch (...) {
            // In its turn: damage in the blocks before it comes first.
            feed_lent(d.get(), nullptr, 0, out, r, fail);
            throw;
        }
        if (n == 0) break;
        feed_lent(d.get(), head, n, out, r, fail);
        if (options.progress && vrkf_decoder_offset(d.get()) >= next_progress) {
            options.progress(r.content_bytes, vrkf_decoder_offset(d.get()));
            next_progress = vrkf_decoder_offset(d.get()) + CHUNK;
        }
    }
    end_input(d.get(), out, r, fail);
    in.skip(r.frame_bytes);
    if (options.progress) options.progress(r.content_bytes, r.frame_bytes);
    return r;
}

}  // namespace

error::error(const vrkf_error &e)
    : std::runtime_error(e.message),
      kind_(kind_of(e.kind)),
      offset_(e.offset),
      frame_index_(e.kind == VRKF_ERROR_TRAILING_GARBAGE ? e.frame : e.frame == 0 ? 0 : e.frame - 1),
      codec_errno_(e.codec_errno) {
    if (e.block != 0) block_index_ = e.block - 1;
}

std::uint64_t source::skip(std::uint64_t n) {
    unsigned char scratch[16384];
    std::uint64_t done = 0;
    while (done < n) {
        const std::size_t want = n - done < sizeof scratch ? static_cast<std::size_t>(n - done) : sizeof scratch;
        const std::size_t got = read(scratch, want);
        if (got == 0) break;
        done += got;
    }
    return done;
}

std::size_t source::read_at(void *, std::size_t, std::uint64_t) {
    throw std::logic_error("this source reads only in turn");
}

encode_result encode(source &in, sink &out, const encode_options &options) {
    const std::uint32_t bs = options.block_size;
    if (bs < MIN_BLOCK_SIZE || bs > MAX_BLOCK_SIZE || (bs & (bs - 1)) != 0)
        throw std::invalid_argument("block size must be a power of two from 4 KiB to 4 MiB");
    if (options.threads < 1) throw std::invalid_argument("at least one thread is needed");
    vrkf_encoder_options o;
    vrkf_encoder_options_init(&o);
    o.block_size = bs;
    o.block_checksums = options.block_checksums;
    o.content_checksum = options.content_checksum;
    o.threads = options.threads;
    o.one_worker = options.one_worker;
    vrkf_error err;
    const encoder_ptr e(vrkf_encoder_create(&o, nullptr, &err));
    if (!e) raise(err);
    if (options.content_size) vrkf_encoder_set_content_size(e.get(), *options.content_size);

    // Room for a whole chunk's frame bytes, and for the largest block's
    // worst case, so that one thread packs straight into it.
    const std::size_t chunk = std::max<std::size_t>(CHUNK, bs);
    const std::size_t room = vrkf_compress_bound(chunk, bs) + chunk / 32 + 64;
    const std::unique_ptr<std::uint8_t[]> obuf(new std::uint8_t[room]);
    encode_result r;
    offset_reader reader(in);
    const auto fail = [&] {
        const vrkf_error &fault = *vrkf_encoder_error(e.get());
        if (fault.kind == VRKF_ERROR_READ) reader.rethrow_at(fault.offset);
        if (fault.kind == VRKF_ERROR_CONTENT_SIZE || fault.kind == VRKF_ERROR_READ)
            throw std::invalid_argument("the input does not hold the content size given");
        raise(fault);
    };
    // Feeds src[0, n) (with the reader, n bytes the workers read), writing
    // the frame bytes out.
    const auto feed = [&](const std::uint8_t *src, std::size_t n, vrkf_end_op op) {
        std::size_t pos = 0;
        vrkf_status s;
        do {
            std::size_t c = 0, p = 0;
            s = vrkf_encode(e.get(), src ? src + pos : nullptr, n - pos, obuf.get(), room, op, &c, &p);
            pos += c;
            if (p) out.write(obuf.get(), p);
            r.frame_bytes += p;
            if (s == VRKF_FAILED) fail();
        } while (s == VRKF_OUTPUT_PENDING || pos < n);
        r.content_bytes += n;
        if (options.progress) options.progress(r.content_bytes, r.frame_bytes);
    };
    if (options.threads > 1 && options.content_size && in.positional() &&
        vrkf_encoder_read_content(e.get(), &offset_reader::read, &reader) == VRKF_OK) {
        // The size is known and the source reads at offsets: the workers
        // read the content themselves, each block into its job and the
        // cache of the core that compresses it, and nothing is read ahead.
        const std::uint64_t size = *options.content_size;
        do {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, size - r.content_bytes));
            feed(nullptr, n, r.content_bytes + n == size ? VRKF_END_FRAME : VRKF_CONTINUE);
        } while (r.content_bytes < size);
        // A source that has grown does not hold the size either.
        std::uint8_t more;
        if (in.read_at(&more, 1, size) != 0)
            throw std::invalid_argument("the input does not hold the content size given");
        in.skip(size);
        return r;
    }
    // The encoder copies what it consumes: a chunk is free once fed.
    // One reader: the workers are the slower stage, and a second reader
    // only takes their processors (measured 5% slower on eight cores).
    read_ahead chunks(in, chunk, 3, 1);
    for (;;) {
        chunks.release(chunks.taken());
        const auto [ibuf, n] = chunks.next();
        const vrkf_end_op op = n < chunk ? VRKF_END_FRAME : VRKF_CONTINUE;
        feed(ibuf, n, op);
        if (op == VRKF_END_FRAME) return r;
    }
}

decode_result decode(source &in, sink &out, const decode_options &options) {
    vrkf_decoder_options o;
    vrkf_decoder_options_init(&o);
    o.threads = options.threads < 1 ? 1 : options.threads;
    o.one_worker = options.one_worker;
    o.verify_checksums = options.verify_checksums;
    if (o.threads > 1 && in.positional() && payloads_worth_reading(in)) return decode_at_offsets(in, out, options, o);

    // Content goes to the sink from where the decoder holds it, and the
    // chunks are lent to the decoder: its workers decode payloads where the
    // reader put them, so a chunk goes back to the reader only once the
    // decoder's floor has passed its end. The ring holds more than the
    // decoder's jobs in flight hold with blocks of up to 256 KiB (two
    // threads' jobs to a chunk), so that the reader stays ahead; with larger
    // blocks a full ring is drained, as a call with no input waits for
    // every job.
    const unsigned readers = reader_count(o.threads);
    const std::size_t slots = 4 + readers + o.threads / 2;
    read_ahead chunks(in, CHUNK, slots, readers);
    // Made after the chunks, so gone before them: whatever ends the call,
    // the decoder's workers have stopped reading the chunks when they go.
    const decoder_ptr d = make_decoder(o);
    std::vector<std::uint64_t> chunk_end(slots);
    std::uint64_t fed = 0;
    std::size_t released = 0;
    decode_result r;
    const auto fail = [&] { raise(*vrkf_decoder_error(d.get())); };
    const auto give_back = [&] {
        const std::uint64_t floor = vrkf_decoder_lent_floor(d.get());
        while (released < chunks.taken() && chunk_end[released % slots] <= floor) released++;
        chunks.release(released);
    };
    for (;;) {
        give_back();
        if (chunks.all_taken()) {
            feed_lent(d.get(), nullptr, 0, out, r, fail);
            give_back();
        }
        const auto [ibuf, n] = chunks.next();
        fed += n;
        chunk_end[(chunks.taken() - 1) % slots] = fed;
        if (n == 0) break;
        feed_lent(d.get(), ibuf, n, out, r, fail);
        if (options.progress) options.progress(r.content_bytes, vrkf_decoder_offset(d.get()));
    }
    end_input(d.get(), out, r, fail);
    return r;
}

std::vector<frame_info> list(source &in) {
    vrkf_decoder_options o;
    vrkf_decoder_options_init(&o);
    o.list_only = 1;
    const decoder_ptr d = make_decoder(o);
    std::vector<frame_info> frames;
    const auto fail = [&] { raise(*vrkf_decoder_error(d.get())); };
    const auto note = [&] {
        vrkf_frame_info f;
        vrkf_decoder_frame_info(d.get(), &f);
        frame_info i;
        i.offset = f.offset;
        i.block_size = f.header.block_size;
        i.block_checksums = f.header.block_checksums;
        i.content_checksum = f.header.content_checksum;
        if (f.header.has_content_size) i.content_size = f.header.content_size;
        i.content_bytes = f.content_bytes;
        i.frame_bytes = f.frame_bytes;
        i.blocks = f.blocks;
        i.raw_blocks = f.raw_blocks;
        frames.push_back(i);
    };
    std::uint8_t buf[4096];
    for (;;) {
        // Payloads are skipped, which a seekable source does without
        // reading them.
        if (const std::uint64_t k = vrkf_decoder_skippable(d.get())) {
            const std::uint64_t skipped = in.skip(k);
            vrkf_decoder_skip(d.get(), skipped);
            if (skipped == k) continue;
        }
        // Small reads: the fields between payloads are a few bytes each.
        const std::size_t n = in.read(buf, sizeof buf);
        vrkf_status s;
        if (n == 0) {
            std::size_t p = 0;
            s = vrkf_decode_end(d.get(), nullptr, 0, &p);
            if (s == VRKF_FAILED) fail();
            return frames;
        }
        std::size_t pos = 0;
        while (pos < n) {
            std::size_t c = 0, p = 0;
            s = vrkf_decode(d.get(), buf + pos, n - pos, nullptr, 0, &c, &p);
            pos += c;
            if (s == VRKF_FAILED) fail();
            if (s == VRKF_FRAME_END && c > 0) note();
        }
    }
}

}  // namespace vrk::frame
