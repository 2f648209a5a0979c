// How each export of the codec is bound to one of its half's variants, once
// per process: the one mechanism both halves use (VRK_BIND_EXPORT), over the
// one reader of the CPU (cpu.h).
//
// A half that has variants defines a chooser, `choose()`, which reads the
// CPU and returns the entry of the variant to run; it must be inlined and
// never instrumented (VRK_EARLY_CODE), since it may run before anything
// else. VRK_BIND_EXPORT(name, choose) then defines the exported C function
// `name`:
//   - ELF (Linux): a GNU indirect function. The dynamic linker calls the
//     resolver, which calls choose(), once while it relocates the library
//     (-z now: before the library's first use) and writes the result into
//     the library's own GOT entry for `name`, before any thread of the
//     process can call it; calls then go straight to the variant. Nothing
//     of the library's own is written, and there is no test per call.
//   - elsewhere: a direct call of the portable variant (choose() returns
//     it, a constant).
// Where the variants are built at all: VRK_X86_VARIANTS.
#ifndef VRK_TEBU_CODEC_DISPATCH_H
#define VRK_TEBU_CODEC_DISPATCH_H

#include <cstdint>

#include "cpu.h"

#if VRK_CPU_X86_64 && defined(__ELF__)
#define VRK_X86_VARIANTS 1
#else
#define VRK_X86_VARIANTS 0
#endif

namespace vrk::dispatch {

// The signature both exports share.
using codec_fn = std::uint32_t(const void *, std::uint32_t, void *, std::uint32_t);

}  // namespace vrk::dispatch

#if VRK_X86_VARIANTS

// The resolver is hidden, and kept out of the export list by the version
// script.
#define VRK_BIND_EXPORT(name, choose)                                                                   \
    extern "C" VRK_EARLY_CODE __attribute__((visibility("hidden"), used)) ::vrk::dispatch::codec_fn *   \
        name##_resolver() {                                                                             \
        return choose();                                                                                \
    }                                                                                                   \
    extern "C" std::uint32_t name(const void *, std::uint32_t, void *, std::uint32_t)                 \
        __attribute__((ifunc(#name "_resolver")));

#else

#define VRK_BIND_EXPORT(name, choose)                                                                   \
    extern "C" std::uint32_t name(const void *src, const std::uint32_t src_len, void *dst,              \
                                  const std::uint32_t dst_len) {                                        \
        return choose()(src, src_len, dst, dst_len);                                                    \
    }

#endif

#endif  // VRK_TEBU_CODEC_DISPATCH_H
