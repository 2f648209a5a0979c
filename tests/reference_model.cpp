#include "reference_model.h"

#include <cerrno>
#include <utility>

namespace model {

std::uint32_t slot_index(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2) {
    const std::uint32_t v = (std::uint32_t(b0) << 16) | (std::uint32_t(b1) << 8) | b2;
    return ((v >> 11) - 5u * v) % 8192u;
}

Outcome compress(const std::vector<std::uint8_t> &src, std::uint32_t dst_len,
                 std::uint8_t marker) {
    Outcome o;
    o.dst.assign(dst_len, marker);
    const std::uint64_t n = src.size();
    if (n == 0 || dst_len == 0) return o;

    std::vector<std::uint64_t> table(8192, 0);
    std::uint64_t in_pos = 0, out_pos = 1, run_len = 0;
    std::vector<std::uint8_t> &dst = o.dst;
    auto at = [&](std::uint64_t p) { return src.at(p); };

    auto literal = [&]() {
        dst.at(out_pos) = at(in_pos);
        out_pos += 1;
        in_pos += 1;
        run_len += 1;
        if (run_len == 32) {
            dst.at(out_pos - 33) = 0x1F;
            run_len = 0;
            out_pos += 1;
        }
    };

    while (in_pos + 2 < n) {
        const std::uint32_t s = slot_index(at(in_pos), at(in_pos + 1), at(in_pos + 2));
        const std::uint64_t candidate = table[s];
        table[s] = in_pos;

        bool taken = false;
        if (in_pos - candidate - 1 < 8192 && candidate > 0) {
            if (at(candidate + 2) == at(in_pos + 2) && at(candidate) == at(in_pos) &&
                at(candidate + 1) == at(in_pos + 1))
                taken = true;
        }
        if (!taken) {
            if (out_pos >= dst_len) return o;
            literal();
            continue;
        }

        std::uint64_t limit = n - in_pos - 2;
        if (limit > 264) limit = 264;
        const std::uint64_t start = run_len == 0 ? out_pos - 1 : out_pos;
        if (start + 4 >= dst_len) return o;
        dst.at(out_pos - run_len - 1) = std::uint8_t(run_len - 1);
        if (run_len == 0) out_pos -= 1;

        std::uint64_t L;
        if (limit <= 16) {
            L = 3;
            while (L < limit && at(in_pos + L) == at(candidate + L)) L++;
        } else {
            L = 19;
            for (std::uint64_t off = 3; off <= 18; off++) {
                if (at(in_pos + off) != at(candidate + off)) { L = off; break; }
            }
            if (L == 19) {
                while (L < limit && at(in_pos + L) == at(candidate + L)) L++;
            }
        }

        const std::uint64_t k = L - 2;
        const std::uint64_t d = in_pos - candidate - 1;
        if (k <= 6) {
            dst.at(out_pos++) = std::uint8_t((k << 5) + (d >> 8));
        } else {
            dst.at(out_pos++) = std::uint8_t(0xE0 + (d >> 8));
            dst.at(out_pos++) = std::uint8_t(k - 7);
        }
        dst.at(out_pos++) = std::uint8_t(d & 0xFF);
        out_pos += 1;
        run_len = 0;

        in_pos += L;
        if (in_pos >= n - 2) break;
        table[slot_index(at(in_pos - 2), at(in_pos - 1), at(in_pos))] = in_pos - 2;
        table[slot_index(at(in_pos - 1), at(in_pos), at(in_pos + 1))] = in_pos - 1;
    }

    if (out_pos + 3 > dst_len) return o;
    while (in_pos < n) literal();
    dst.at(out_pos - run_len - 1) = std::uint8_t(run_len - 1);
    if (run_len == 0) out_pos -= 1;
    o.result = std::uint32_t(out_pos);
    return o;
}

Outcome decompress(const std::vector<std::uint8_t> &src, std::uint32_t dst_len,
                   std::uint8_t marker) {
    Outcome o;
    o.dst.assign(dst_len, marker);
    const std::uint64_t src_len = src.size();
    // Hands the outcome over rather than copying it: the sweeps call this
    // millions of times, most of them on streams it rejects.
    auto fail = [&](int e) { o.result = 0; o.error = e; return std::move(o); };
    if (src_len == 0) return fail(EINVAL);

    std::uint64_t in_pos = 0, out_pos = 0;
    for (;;) {
        const std::uint8_t control = src.at(in_pos);
        in_pos += 1;
        if (control < 32) {
            const std::uint64_t count = std::uint64_t(control) + 1;
            if (out_pos + count > dst_len) return fail(E2BIG);
            if (in_pos + count > src_len) return fail(EINVAL);
            for (std::uint64_t i = 0; i < count; i++) o.dst.at(out_pos + i) = src.at(in_pos + i);
            in_pos += count;
            out_pos += count;
        } else {
            std::uint64_t k = control >> 5;
            const std::uint64_t h = control & 0x1F;
            if (in_pos >= src_len) return fail(EINVAL);
            if (k == 7) {
                k = 7 + src.at(in_pos);
                in_pos += 1;
                if (in_pos >= src_len) return fail(EINVAL);
            }
            const std::uint64_t l = src.at(in_pos);
            in_pos += 1;
            const std::uint64_t back = ((h << 8) | l) + 1;
            if (out_pos + k + 2 > dst_len) return fail(E2BIG);
            if (back > out_pos) return fail(EINVAL);
            const std::uint64_t from = out_pos - back;
            for (std::uint64_t i = 0; i < k + 2; i++) o.dst.at(out_pos + i) = o.dst.at(from + i);
            out_pos += k + 2;
        }
        if (in_pos >= src_len) {
            o.result = std::uint32_t(out_pos);
            return o;
        }
    }
}

}  // namespace model
