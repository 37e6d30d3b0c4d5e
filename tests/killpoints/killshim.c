// A preloaded library (LD_PRELOAD) that counts the file-system operations of the process it is
// loaded into and kills that process with SIGKILL just before operation number KILLSHIM_AT.
//
// Nothing is counted until the program calls killshim_arm() (found with dlsym), so that the
// program's own set-up does not shift the count. Environment, read when armed:
//   KILLSHIM_AT     the operation to die before, counted from 1; unset or 0: never
//   KILLSHIM_TRACE  a file that gets one line per counted operation, "N op flags path [path2]",
//                   the markers of killshim_mark ("# text") and, at a kill, "KILL N op ...".
//                   Written with write(2) through a descriptor of its own, so the lines reach the
//                   file even though the process dies by SIGKILL.
//   KILLSHIM_FAIL_BARRIER  "B": the B-th barrier (fsync, fdatasync or syncfs, counted from 1)
//                   fails with EIO without reaching the disk; "B+": that one and every later one,
//                   as a disk that has begun to fail. A failed barrier is traced with flags 1.
//
// Counted entry points (the glibc names that the engine, Qt's QFile and QDir, stdio and zlib's
// gzopen reach through the dynamic linker): the open family (open, open64, openat, openat64,
// creat, the _FORTIFY_SOURCE variants, fopen, fopen64, freopen, freopen64, gzopen, gzopen64),
// rename, renameat, renameat2, link, linkat, unlink, unlinkat, rmdir, mkdir, mkdirat, chmod,
// fchmod, fchmodat, truncate, truncate64, stat, stat64 (the engine's own looks at a file, such
// as its identity check of a packed file; Qt's reach glibc as statx and are not counted), and
// the barriers fsync, fdatasync, syncfs and sync_file_range, traced with the path their
// descriptor names. A gzopen is one operation: the open it makes inside
// zlib is not counted again. Calls that glibc makes internally (opendir's openat, fopen's open)
// do not go through these symbols and are not seen; measured against strace over a whole
// update, the only file calls of the engine missed are the openat of the folder listings
// before the cache is removed, which change nothing. Qt's QFile::rename arrives as renameat2
// (link and unlink where that is refused), QFile::remove as unlink, QDir::mkpath as mkdir,
// QFile::open as open64; the engine's own calls as fopen, open, rename, chmod and fchmod, and
// zlib's gzopen as open.
//
// Under AddressSanitizer the sanitizer's runtime must come first in LD_PRELOAD; its own
// interceptors (fopen, for one) then hand the call on to these ones.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

typedef void* gzFile;

static atomic_int g_armed;
static atomic_long g_count;
static long g_killAt;
static atomic_long g_barriers;
static long g_failBarrier;     // 0: none
static int g_failLaterBarriers; // every barrier from g_failBarrier on
static int g_traceFd = -1;
// Depth of counted calls on this thread: the opens inside a gzopen are part of it.
static __thread int t_depth;

// The next definition of `name` after this library: glibc's, zlib's, or a sanitizer's interceptor.
#define REAL(name, result, parameters)                                                                                 \
    static result(*real_##name) parameters;                                                                            \
    if (!real_##name)                                                                                                  \
    real_##name = (result(*) parameters)dlsym(RTLD_NEXT, #name)

static void appendText(char* line, size_t size, size_t* used, const char* text)
{
    while (*text && *used + 1 < size)
        line[(*used)++] = *text++;
    line[*used] = '\0';
}

static void appendNumber(char* line, size_t size, size_t* used, long value)
{
    char digits[32];
    int n = 0;
    unsigned long v = value < 0 ? (unsigned long)-value : (unsigned long)value;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v && n < 30);
    if (value < 0)
        digits[n++] = '-';
    char text[32];
    for (int i = 0; i < n; ++i)
        text[i] = digits[n - 1 - i];
    text[n] = '\0';
    appendText(line, size, used, text);
}

// The path a descriptor names, for operations relative to a folder descriptor.
static void describeAt(int dirfd, const char* path, char* out, size_t size)
{
    out[0] = '\0';
    if (!path)
        path = "";
    if (dirfd == AT_FDCWD || path[0] == '/') {
        size_t used = 0;
        appendText(out, size, &used, path);
        return;
    }
    char link[64];
    size_t used = 0;
    appendText(link, sizeof link, &used, "/proc/self/fd/");
    appendNumber(link, sizeof link, &used, dirfd);
    const ssize_t n = readlink(link, out, size - 2);
    if (n < 0) {
        out[0] = '\0';
        return;
    }
    out[n] = '\0';
    used = (size_t)n;
    if (path[0]) {
        appendText(out, size, &used, "/");
        appendText(out, size, &used, path);
    }
}

static void traceLine(const char* line)
{
    if (g_traceFd < 0)
        return;
    const size_t length = strlen(line);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = write(g_traceFd, line + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += (size_t)n;
    }
}

// One counted operation: dies before it when it is the chosen one, and traces it. `flags` is the
// open flags (or -1 when the operation has none); paths may be null.
static void event(const char* op, int flags, const char* path, const char* path2)
{
    if (!atomic_load(&g_armed) || t_depth > 0)
        return;
    const int saved = errno;
    const long n = atomic_fetch_add(&g_count, 1) + 1;
    const int die = g_killAt > 0 && n == g_killAt;
    if (g_traceFd >= 0 || die) {
        char line[8192];
        size_t used = 0;
        if (die)
            appendText(line, sizeof line, &used, "KILL ");
        appendNumber(line, sizeof line, &used, n);
        appendText(line, sizeof line, &used, " ");
        appendText(line, sizeof line, &used, op);
        appendText(line, sizeof line, &used, " ");
        appendNumber(line, sizeof line, &used, flags);
        appendText(line, sizeof line, &used, " ");
        appendText(line, sizeof line, &used, path ? path : "");
        if (path2) {
            appendText(line, sizeof line, &used, " ");
            appendText(line, sizeof line, &used, path2);
        }
        appendText(line, sizeof line, &used, "\n");
        traceLine(line);
    }
    if (die) {
        // The whole process, every thread, at once: what a power cut or the task manager does.
        kill(getpid(), SIGKILL);
        for (;;)
            pause();
    }
    errno = saved;
}

// Descriptor-based operations are traced with the path the descriptor names.
static void eventFd(const char* op, int fd)
{
    if (!atomic_load(&g_armed) || t_depth > 0)
        return;
    char path[4096];
    describeAt(fd, "", path, sizeof path);
    event(op, -1, path, NULL);
}

static void eventAt(const char* op, int flags, int dirfd, const char* path)
{
    if (!atomic_load(&g_armed) || t_depth > 0)
        return;
    char full[4096];
    describeAt(dirfd, path, full, sizeof full);
    event(op, flags, full, NULL);
}

static int fopenFlags(const char* mode)
{
    int flags = O_RDONLY;
    if (strchr(mode, 'w'))
        flags = O_WRONLY | O_CREAT | O_TRUNC;
    else if (strchr(mode, 'a'))
        flags = O_WRONLY | O_CREAT | O_APPEND;
    if (strchr(mode, '+'))
        flags = (flags & ~(O_WRONLY | O_RDONLY)) | O_RDWR;
    return flags;
}

static mode_t modeArgument(int flags, va_list args)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

// --- control, called by the program through dlsym -------------------------------------------------

void killshim_arm(void)
{
    const char* at = getenv("KILLSHIM_AT");
    g_killAt = at ? atol(at) : 0;
    const char* fail = getenv("KILLSHIM_FAIL_BARRIER");
    g_failBarrier = fail ? atol(fail) : 0;
    g_failLaterBarriers = fail && strchr(fail, '+') != NULL;
    const char* trace = getenv("KILLSHIM_TRACE");
    if (trace && *trace && g_traceFd < 0) {
        REAL(open, int, (const char*, int, ...));
        g_traceFd = real_open(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    atomic_store(&g_armed, 1);
}

void killshim_mark(const char* text)
{
    if (!atomic_load(&g_armed))
        return;
    char line[1024];
    size_t used = 0;
    appendText(line, sizeof line, &used, "# ");
    appendText(line, sizeof line, &used, text);
    appendText(line, sizeof line, &used, "\n");
    traceLine(line);
}

// --- the open family ---------------------------------------------------------------------------

int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    REAL(open, int, (const char*, int, ...));
    event("open", flags, path, NULL);
    return real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    REAL(open64, int, (const char*, int, ...));
    event("open", flags, path, NULL);
    return real_open64(path, flags, mode);
}

int __open_2(const char* path, int flags)
{
    REAL(__open_2, int, (const char*, int));
    event("open", flags, path, NULL);
    return real___open_2(path, flags);
}

int __open64_2(const char* path, int flags)
{
    REAL(__open64_2, int, (const char*, int));
    event("open", flags, path, NULL);
    return real___open64_2(path, flags);
}

int openat(int dirfd, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    REAL(openat, int, (int, const char*, int, ...));
    eventAt("open", flags, dirfd, path);
    return real_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    REAL(openat64, int, (int, const char*, int, ...));
    eventAt("open", flags, dirfd, path);
    return real_openat64(dirfd, path, flags, mode);
}

int __openat_2(int dirfd, const char* path, int flags)
{
    REAL(__openat_2, int, (int, const char*, int));
    eventAt("open", flags, dirfd, path);
    return real___openat_2(dirfd, path, flags);
}

int __openat64_2(int dirfd, const char* path, int flags)
{
    REAL(__openat64_2, int, (int, const char*, int));
    eventAt("open", flags, dirfd, path);
    return real___openat64_2(dirfd, path, flags);
}

int creat(const char* path, mode_t mode)
{
    REAL(creat, int, (const char*, mode_t));
    event("open", O_WRONLY | O_CREAT | O_TRUNC, path, NULL);
    return real_creat(path, mode);
}

int creat64(const char* path, mode_t mode)
{
    REAL(creat64, int, (const char*, mode_t));
    event("open", O_WRONLY | O_CREAT | O_TRUNC, path, NULL);
    return real_creat64(path, mode);
}

FILE* fopen(const char* path, const char* mode)
{
    REAL(fopen, FILE*, (const char*, const char*));
    event("fopen", fopenFlags(mode), path, NULL);
    return real_fopen(path, mode);
}

FILE* fopen64(const char* path, const char* mode)
{
    REAL(fopen64, FILE*, (const char*, const char*));
    event("fopen", fopenFlags(mode), path, NULL);
    return real_fopen64(path, mode);
}

FILE* freopen(const char* path, const char* mode, FILE* stream)
{
    REAL(freopen, FILE*, (const char*, const char*, FILE*));
    event("fopen", fopenFlags(mode), path, NULL);
    return real_freopen(path, mode, stream);
}

FILE* freopen64(const char* path, const char* mode, FILE* stream)
{
    REAL(freopen64, FILE*, (const char*, const char*, FILE*));
    event("fopen", fopenFlags(mode), path, NULL);
    return real_freopen64(path, mode, stream);
}

gzFile gzopen(const char* path, const char* mode)
{
    REAL(gzopen, gzFile, (const char*, const char*));
    event("gzopen", fopenFlags(mode), path, NULL);
    ++t_depth;
    gzFile file = real_gzopen(path, mode);
    --t_depth;
    return file;
}

gzFile gzopen64(const char* path, const char* mode)
{
    REAL(gzopen64, gzFile, (const char*, const char*));
    event("gzopen", fopenFlags(mode), path, NULL);
    ++t_depth;
    gzFile file = real_gzopen64(path, mode);
    --t_depth;
    return file;
}

// --- names -------------------------------------------------------------------------------------

int rename(const char* from, const char* to)
{
    REAL(rename, int, (const char*, const char*));
    event("rename", -1, from, to);
    return real_rename(from, to);
}

int renameat(int fromfd, const char* from, int tofd, const char* to)
{
    REAL(renameat, int, (int, const char*, int, const char*));
    if (atomic_load(&g_armed) && t_depth == 0) {
        char a[4096], b[4096];
        describeAt(fromfd, from, a, sizeof a);
        describeAt(tofd, to, b, sizeof b);
        event("rename", -1, a, b);
    }
    return real_renameat(fromfd, from, tofd, to);
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned int flags)
{
    REAL(renameat2, int, (int, const char*, int, const char*, unsigned int));
    if (atomic_load(&g_armed) && t_depth == 0) {
        char a[4096], b[4096];
        describeAt(fromfd, from, a, sizeof a);
        describeAt(tofd, to, b, sizeof b);
        event("rename", (int)flags, a, b);
    }
    return real_renameat2(fromfd, from, tofd, to, flags);
}

int link(const char* from, const char* to)
{
    REAL(link, int, (const char*, const char*));
    event("link", -1, from, to);
    return real_link(from, to);
}

int linkat(int fromfd, const char* from, int tofd, const char* to, int flags)
{
    REAL(linkat, int, (int, const char*, int, const char*, int));
    if (atomic_load(&g_armed) && t_depth == 0) {
        char a[4096], b[4096];
        describeAt(fromfd, from, a, sizeof a);
        describeAt(tofd, to, b, sizeof b);
        event("link", flags, a, b);
    }
    return real_linkat(fromfd, from, tofd, to, flags);
}

int unlink(const char* path)
{
    REAL(unlink, int, (const char*));
    event("unlink", -1, path, NULL);
    return real_unlink(path);
}

int unlinkat(int dirfd, const char* path, int flags)
{
    REAL(unlinkat, int, (int, const char*, int));
    eventAt((flags & AT_REMOVEDIR) ? "rmdir" : "unlink", -1, dirfd, path);
    return real_unlinkat(dirfd, path, flags);
}

int rmdir(const char* path)
{
    REAL(rmdir, int, (const char*));
    event("rmdir", -1, path, NULL);
    return real_rmdir(path);
}

int mkdir(const char* path, mode_t mode)
{
    REAL(mkdir, int, (const char*, mode_t));
    event("mkdir", -1, path, NULL);
    return real_mkdir(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode)
{
    REAL(mkdirat, int, (int, const char*, mode_t));
    eventAt("mkdir", -1, dirfd, path);
    return real_mkdirat(dirfd, path, mode);
}

// --- attributes and sizes -----------------------------------------------------------------------

int chmod(const char* path, mode_t mode)
{
    REAL(chmod, int, (const char*, mode_t));
    event("chmod", (int)mode, path, NULL);
    return real_chmod(path, mode);
}

int fchmod(int fd, mode_t mode)
{
    REAL(fchmod, int, (int, mode_t));
    eventFd("chmod", fd);
    return real_fchmod(fd, mode);
}

int fchmodat(int dirfd, const char* path, mode_t mode, int flags)
{
    REAL(fchmodat, int, (int, const char*, mode_t, int));
    eventAt("chmod", (int)mode, dirfd, path);
    return real_fchmodat(dirfd, path, mode, flags);
}

int truncate(const char* path, off_t length)
{
    REAL(truncate, int, (const char*, off_t));
    event("truncate", -1, path, NULL);
    return real_truncate(path, length);
}

int truncate64(const char* path, off64_t length)
{
    REAL(truncate64, int, (const char*, off64_t));
    event("truncate", -1, path, NULL);
    return real_truncate64(path, length);
}

// --- looks ------------------------------------------------------------------------------------

int stat(const char* path, struct stat* buffer)
{
    REAL(stat, int, (const char*, struct stat*));
    event("stat", -1, path, NULL);
    return real_stat(path, buffer);
}

int stat64(const char* path, struct stat64* buffer)
{
    REAL(stat64, int, (const char*, struct stat64*));
    event("stat", -1, path, NULL);
    return real_stat64(path, buffer);
}

// --- barriers ----------------------------------------------------------------------------------

// True when this barrier is one KILLSHIM_FAIL_BARRIER names; it is traced (flags 1 when it
// fails) either way.
static int barrierFails(const char* op, int fd)
{
    if (!atomic_load(&g_armed) || t_depth > 0)
        return 0;
    const long n = atomic_fetch_add(&g_barriers, 1) + 1;
    const int fails = g_failBarrier > 0 && (n == g_failBarrier || (g_failLaterBarriers && n > g_failBarrier));
    char path[4096];
    describeAt(fd, "", path, sizeof path);
    event(op, fails ? 1 : -1, path, NULL);
    return fails;
}

int fsync(int fd)
{
    REAL(fsync, int, (int));
    if (barrierFails("fsync", fd)) {
        errno = EIO;
        return -1;
    }
    return real_fsync(fd);
}

int fdatasync(int fd)
{
    REAL(fdatasync, int, (int));
    if (barrierFails("fdatasync", fd)) {
        errno = EIO;
        return -1;
    }
    return real_fdatasync(fd);
}

int syncfs(int fd)
{
    REAL(syncfs, int, (int));
    if (barrierFails("syncfs", fd)) {
        errno = EIO;
        return -1;
    }
    return real_syncfs(fd);
}

int sync_file_range(int fd, off64_t offset, off64_t length, unsigned int flags)
{
    REAL(sync_file_range, int, (int, off64_t, off64_t, unsigned int));
    eventFd("syncrange", fd);
    return real_sync_file_range(fd, offset, length, flags);
}
