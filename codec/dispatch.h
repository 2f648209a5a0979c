// How each export of the codec is bound to one of its half's variants, once
// per process: the one mechanism both halves use (VRK_BIND_EXPORT), over the
// one reader of the CPU (cpu.h).
//
// A half that has variants defines a chooser, `choose()`, which reads the
// CPU and returns the entry of the variant to run; it must be inlined and
// never instrumented (VRK_EARLY_CODE), since it may run before anything
// else. Every call of choose() in a process returns the same entry: it
// depends on the CPU and the OS alone. VRK_BIND_EXPORT(name, choose) then
// defines the exported C function `name`:
//   - ELF (Linux): a GNU indirect function. The dynamic linker calls the
//     resolver, which calls choose(), once while it relocates the library
//     (-z now: before the library's first use) and writes the result into
//     the library's GOT entry for `name` before any thread of the process
//     can call it; calls then go straight to the variant, with no test per
//     call and nothing of the library's own written.
//   - PE (the Windows DLL): a pointer, `name_bound`, initialised to a stub
//     that on the first call runs choose(), stores the entry it returns in
//     the pointer and tail-calls it; the export loads the pointer and jumps
//     through it. Not resolved at load: the DLL does no work of its own
//     there (its entry only turns thread notifications off), and a choice
//     made under the loader lock would be made for processes that never
//     call the codec. Thread-safe without a lock: the pointer is one
//     aligned, pointer-sized word, read and written atomically (relaxed:
//     the code it points to is the DLL's own, ready before any call), and
//     holds either the stub or the entry choose() returns, which is the
//     same in every thread; threads that race on the first calls each run
//     choose() and store the same value, which only repeats the work.
//     After that, one load and an indirect jump per call, and no cpuid.
//   - elsewhere: a direct call of the portable variant (choose() returns
//     it, a constant).
// Where the variants are built at all: VRK_X86_VARIANTS.
#ifndef VRK_TEBU_CODEC_DISPATCH_H
#define VRK_TEBU_CODEC_DISPATCH_H

#include <cstdint>

#include "cpu.h"

#if VRK_CPU_X86_64 && (defined(__ELF__) || defined(_WIN32))
#define VRK_X86_VARIANTS 1
#else
#define VRK_X86_VARIANTS 0
#endif

namespace vrk::dispatch {

// The signature both exports share.
using codec_fn = std::uint32_t(const void *, std::uint32_t, void *, std::uint32_t);

}  // namespace vrk::dispatch

#if VRK_X86_VARIANTS && defined(__ELF__)

// The resolver is hidden, and kept out of the export list by the version
// script.
#define VRK_BIND_EXPORT(name, choose)                                                                   \
    extern "C" VRK_EARLY_CODE __attribute__((visibility("hidden"), used)) ::vrk::dispatch::codec_fn *   \
        name##_resolver() {                                                                             \
        return choose();                                                                                \
    }                                                                                                   \
    extern "C" std::uint32_t name(const void *, std::uint32_t, void *, std::uint32_t)                 \
        __attribute__((ifunc(#name "_resolver")));

#elif VRK_X86_VARIANTS

#define VRK_BIND_EXPORT(name, choose)                                                                   \
    namespace {                                                                                         \
    std::uint32_t name##_first_call(const void *, std::uint32_t, void *, std::uint32_t);               \
    ::vrk::dispatch::codec_fn *name##_bound = name##_first_call;                                        \
    std::uint32_t name##_first_call(const void *src, const std::uint32_t src_len, void *dst,            \
                                    const std::uint32_t dst_len) {                                      \
        ::vrk::dispatch::codec_fn *const chosen = choose();                                             \
        __atomic_store_n(&name##_bound, chosen, __ATOMIC_RELAXED);                                      \
        return chosen(src, src_len, dst, dst_len);                                                      \
    }                                                                                                   \
    }                                                                                                   \
    extern "C" std::uint32_t name(const void *src, const std::uint32_t src_len, void *dst,              \
                                  const std::uint32_t dst_len) {                                        \
        return __atomic_load_n(&name##_bound, __ATOMIC_RELAXED)(src, src_len, dst, dst_len);            \
    }

#else

#define VRK_BIND_EXPORT(name, choose)                                                                   \
    extern "C" std::uint32_t name(const void *src, const std::uint32_t src_len, void *dst,              \
                                  const std::uint32_t dst_len) {                                        \
        return choose()(src, src_len, dst, dst_len);                                                    \
    }

#endif

#endif  // VRK_TEBU_CODEC_DISPATCH_H
