/* Test-only preload: every open with O_TMPFILE fails with EOPNOTSUPP, as
 * on a file system that has no unnamed files (or an old kernel). Loaded
 * with LD_PRELOAD into the tool, it makes the tool take its fallback, the
 * named temporary file, on any machine, so that path is tested where the
 * suite runs (ext4 and tmpfs both have O_TMPFILE). Opens without the flag
 * go to the next definition unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>

typedef int (*open_fn)(const char *, int, ...);
typedef int (*openat_fn)(int, const char *, int, ...);

static int wants_tmpfile(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }

/* The mode argument is there only with O_CREAT or O_TMPFILE. */
static mode_t mode_of(int flags, va_list ap) {
    return (flags & O_CREAT) || wants_tmpfile(flags) ? (mode_t)va_arg(ap, int) : 0;
}

/* One wrapper: `params` and `args` as the function declares and forwards them. */
#define WRAP(name, type, params, args)                           \
    int name params {                                            \
        static type next;                                        \
        va_list ap;                                              \
        va_start(ap, flags);                                     \
        const mode_t mode = mode_of(flags, ap);                  \
        va_end(ap);                                              \
        if (wants_tmpfile(flags)) {                              \
            errno = EOPNOTSUPP;                                  \
            return -1;                                           \
        }                                                        \
        if (!next) next = (type)dlsym(RTLD_NEXT, #name);         \
        return next args;                                        \
    }

WRAP(open, open_fn, (const char *path, int flags, ...), (path, flags, mode))
WRAP(open64, open_fn, (const char *path, int flags, ...), (path, flags, mode))
WRAP(openat, openat_fn, (int dir, const char *path, int flags, ...), (dir, path, flags, mode))
WRAP(openat64, openat_fn, (int dir, const char *path, int flags, ...), (dir, path, flags, mode))
