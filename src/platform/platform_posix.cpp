// The operating-system seam on Linux and other POSIX systems. Each function gives the behaviour
// the launcher relies on from the Windows call it stands for (see platform.h).

#include "platform/platform.h"
#include "util/ThreadTeam.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

namespace Platform {

namespace {

constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr mode_t kPermissionBits = 07777;

// The ShellExecute results the callers may see: above 32 is success.
constexpr int kShellStarted = 42;
constexpr int kShellNoResources = 0;
constexpr int kShellFileNotFound = 2;
constexpr int kShellAccessDenied = 5;
constexpr int kShellBadFormat = 11;

int closeKeepingErrno(int fd)
{
    const int saved = errno;
    const int rc = ::close(fd);
    errno = saved;
    return rc;
}

bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Directory part of a path for fsync: everything before the last '/', "/" for a file in the
// root, "." for a bare name.
std::string directoryOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

bool fsyncPath(const std::string& path, int flags)
{
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A file system without a barrier for folders answers EINVAL: it keeps its renames in order
    // itself or not at all, and nothing more can be done there. Failing for it would leave an
    // installation on such a file system never updated.
    const bool ok = ::fsync(fd) == 0 || ((flags & O_DIRECTORY) && errno == EINVAL);
    ::close(fd);
    return ok;
}

// A list this short is flushed file by file: flushing a whole file system for one or two files
// may write far more than they hold.
constexpr std::size_t kShortFlushList = 4;
// Helper threads of a flush: the disk, not the processor, sets the pace.
constexpr unsigned kFlushThreads = 4;

// Calls `work(i)` for every i below `count` on up to kFlushThreads threads (this one included),
// each taking the next index not yet taken. Where no thread can be started, this one does all.
template <typename Work> void forEachConcurrently(std::size_t count, const Work& work)
{
    std::atomic<std::size_t> next{0};
    const auto run = [&] {
        for (std::size_t i = next++; i < count; i = next++)
            work(i);
    };
    Orvane::runOnThreadTeam(kFlushThreads, count, run);
}

// fsync of every path, opened with `flags`, from a few threads. False when one failed.
bool fsyncConcurrently(const std::vector<std::string>& paths, int flags)
{
    std::atomic<bool> ok{true};
    forEachConcurrently(paths.size(), [&](std::size_t i) {
        if (!fsyncPath(paths[i].empty() ? "." : paths[i], flags))
            ok = false;
    });
    return ok;
}

// One syncfs per file system that holds a path of `paths` (files, or folders when `folders`).
// False when a path cannot be examined, its folder cannot be opened, or a syncfs fails (which
// it reports since Linux 5.8).
bool syncFileSystemsOf(const std::vector<std::string>& paths, bool folders)
{
    std::vector<dev_t> done;
    for (const std::string& path : paths) {
        const std::string name = path.empty() ? "." : path;
        struct stat st;
        if (::stat(name.c_str(), &st) != 0)
            return false;
        if (std::find(done.begin(), done.end(), st.st_dev) != done.end())
            continue;
        // A folder rather than the file itself: nothing else opens an unpacked file meanwhile.
        const std::string folder = folders ? name : directoryOf(name);
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool synced = ::syncfs(fd) == 0;
        ::close(fd);
        if (!synced)
            return false;
        done.push_back(st.st_dev);
    }
    return true;
}

int shellErrorFor(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return kShellFileNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
        return kShellAccessDenied;
    case ENOEXEC:
        return kShellBadFormat;
    default:
        return kShellNoResources;
    }
}

// Starts `program` with `argv` as a process of its own session whose parent is init, so the
// launcher leaves no zombie and the program outlives it. Standard input comes from /dev/null.
// Returns 0 once the program runs, otherwise the errno of the step that failed (exec included,
// reported back through a pipe that the successful exec closes).
int spawnDetached(const std::string& program, const std::vector<std::string>& arguments)
{
    // Everything the children need is prepared here: between fork and exec only
    // async-signal-safe calls are allowed, since other threads may hold the allocator's lock.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const char* path = program.c_str();

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return errno;

    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return error;
    }
    if (child == 0) {
        ::close(report[0]);
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild != 0) {
            if (grandchild < 0) {
                const int error = errno;
                (void)!::write(report[1], &error, sizeof error);
            }
            ::_exit(0);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        const int devNull = ::open("/dev/null", O_RDONLY);
        if (devNull >= 0 && devNull != STDIN_FILENO) {
            ::dup2(devNull, STDIN_FILENO);
            ::close(devNull);
        }
        // Like a program started by the Windows shell, it inherits none of the launcher's open
        // files or sockets (the update log, transfers of download threads); the report pipe is
        // close-on-exec already.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execv(path, argv.data());
        const int error = errno;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }

    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    return got == static_cast<ssize_t>(sizeof error) ? error : 0;
}

// The desktop's handler for folders and web addresses, looked up in the system's program
// folders rather than through PATH: the launcher reads no environment variables.
std::string desktopOpener()
{
    for (const char* candidate : {"/usr/local/bin/xdg-open", "/usr/bin/xdg-open", "/bin/xdg-open"}) {
        if (::access(candidate, X_OK) == 0)
            return candidate;
    }
    return std::string();
}

int openWithDesktop(const std::string& parameters)
{
    const std::string opener = desktopOpener();
    if (opener.empty())
        return kShellFileNotFound;

    std::string target = parameters;
    if (target.empty()) {
        // The file explorer without a folder shows the user's home.
        const passwd* user = ::getpwuid(::getuid());
        target = user && user->pw_dir ? user->pw_dir : "/";
    } else if (target.find("://") == std::string::npos) {
        // A folder written the Windows way by the window's "Folder" button.
        for (char& c : target) {
            if (c == '\\')
                c = '/';
        }
    }
    const int error = spawnDetached(opener, {opener, target});
    return error == 0 ? kShellStarted : shellErrorFor(error);
}

// True when the file starts with an ELF header or "#!": one open and one read for both.
bool startsAsProgram(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char head[4] = {};
    ssize_t got;
    do {
        got = ::read(fd, head, sizeof head);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    static const char elf[4] = {'\x7f', 'E', 'L', 'F'};
    return (got == 4 && std::memcmp(head, elf, 4) == 0) || (got >= 2 && std::memcmp(head, "#!", 2) == 0);
}

} // namespace

// The POSIX notion of the user's interface language is the locale category LC_MESSAGES, chosen
// the way setlocale(LC_MESSAGES, "") chooses it: LC_ALL, else LC_MESSAGES, else LANG. The name
// is read rather than set, so a Chinese locale counts even where it is not installed, and the
// process-wide locale stays untouched. "zh" with any region, code set or modifier is Chinese.
bool userLanguageIsChinese()
{
    const char* name = nullptr;
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value && *value) {
            name = value;
            break;
        }
    }
    if (!name)
        return false;
    const std::string locale(name);
    return locale.substr(0, locale.find_first_of("_.@")) == "zh";
}

std::string executablePath()
{
    std::string path(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", &path[0], path.size());
        if (length < 0)
            return std::string();
        if (static_cast<std::size_t>(length) < path.size()) {
            path.resize(static_cast<std::size_t>(length));
            return path;
        }
        path.resize(path.size() * 2);
    }
}

bool setCurrentDirectory(const std::string& dir)
{
    return ::chdir(dir.c_str()) == 0;
}

// The read-only attribute is "nobody may write": no write bit for owner, group or others.
int readOnlyState(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return -1;
    return (st.st_mode & kWriteBits) == 0 ? 1 : 0;
}

bool clearReadOnly(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & kWriteBits) != 0)
        return false;
    return ::chmod(path.c_str(), (st.st_mode & kPermissionBits) | S_IWUSR) == 0;
}

bool setReadOnly(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return false;
    return ::chmod(path.c_str(), st.st_mode & kPermissionBits & ~kWriteBits) == 0;
}

bool pathExists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

unsigned long copyFileReplacing(const std::string& source, const std::string& target)
{
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return static_cast<unsigned long>(errno);
    struct stat sourceStat;
    int error = ::fstat(in, &sourceStat) != 0 ? errno : 0;
    if (error == 0 && !S_ISREG(sourceStat.st_mode))
        error = S_ISDIR(sourceStat.st_mode) ? EISDIR : EINVAL;
    // Copying a file onto itself would only make a second copy of it; it is refused as an error.
    struct stat targetStat;
    if (error == 0 && ::stat(target.c_str(), &targetStat) == 0 && targetStat.st_dev == sourceStat.st_dev &&
        targetStat.st_ino == sourceStat.st_ino)
        error = EINVAL;
    if (error != 0) {
        ::close(in);
        return static_cast<unsigned long>(error);
    }
    const mode_t mode = sourceStat.st_mode & kPermissionBits;

    // The copy is made under a temporary name beside the target and renamed over it in one step,
    // never written into the target itself: a program running from the target keeps its image
    // (the replaced file lives on until it ends, whatever the kernel allows writers of a running
    // executable), whoever starts the target finds the old file or the whole new one, and a copy
    // that fails part-way (a full disk) is removed instead of being left under the target's name.
    // No flush: a copy lost to a crash is made again by the next start.
    std::string partial = target + ".copy-XXXXXX";
    const int out = ::mkostemp(&partial[0], O_CLOEXEC);
    if (out < 0) {
        error = errno;
        ::close(in);
        return static_cast<unsigned long>(error);
    }
    char buffer[64 * 1024];
    while (error == 0) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0) {
            if (errno != EINTR)
                error = errno;
            continue;
        }
        if (got == 0)
            break;
        if (!writeAll(out, buffer, static_cast<std::size_t>(got)))
            error = errno;
    }
    ::close(in);
    // The working copy of the launcher must stay executable: the copy takes the source's bits.
    if (error == 0 && ::fchmod(out, mode) != 0)
        error = errno;
    if (::close(out) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(partial.c_str(), target.c_str()) != 0)
        error = errno;
    if (error != 0)
        ::unlink(partial.c_str());
    return static_cast<unsigned long>(error);
}

bool moveFileReplacing(const std::string& source, const std::string& target)
{
    // Write-through: the data reaches the disk before the new name does, and the directory entry
    // right after, so a crash leaves either the old file or the complete new one.
    if (!fsyncPath(source, O_RDONLY))
        return false;
    if (::rename(source.c_str(), target.c_str()) != 0)
        return false;
    // The file is in place, but its name may not reach the disk: not a durable move, so a failure,
    // and the caller records nothing as done that a power loss could undo.
    return fsyncPath(directoryOf(target), O_RDONLY | O_DIRECTORY);
}

bool flushFilesDurably(const std::vector<std::string>& paths)
{
    if (paths.size() >= kShortFlushList && syncFileSystemsOf(paths, false))
        return true;
    return fsyncConcurrently(paths, O_RDONLY);
}

bool flushesFileByFile(std::size_t count)
{
    return count < kShortFlushList;
}

bool moveFileUnflushed(const std::string& source, const std::string& target)
{
    return ::rename(source.c_str(), target.c_str()) == 0;
}

bool flushFolders(const std::vector<std::string>& folders)
{
    if (folders.size() >= kShortFlushList && syncFileSystemsOf(folders, true))
        return true;
    return fsyncConcurrently(folders, O_RDONLY | O_DIRECTORY);
}

void startWriteBack(std::FILE* file, int64_t offset, int64_t length)
{
    if (file && length > 0)
        ::sync_file_range(::fileno(file), offset, length, SYNC_FILE_RANGE_WRITE);
}

bool duplicateForFlush(std::FILE* file, FileFlushHandle& handle)
{
    const int fd = file ? ::fcntl(::fileno(file), F_DUPFD_CLOEXEC, 0) : -1;
    handle.handle = fd;
    return fd >= 0;
}

bool flushFileData(const FileFlushHandle& handle)
{
    return handle.handle >= 0 && ::fdatasync(static_cast<int>(handle.handle)) == 0;
}

void closeFlushHandle(FileFlushHandle& handle)
{
    if (handle.handle >= 0)
        ::close(static_cast<int>(handle.handle));
    handle.handle = -1;
}

int shellOpen(const std::string& file, const std::string& parameters)
{
    if (::strcasecmp(file.c_str(), "explorer.exe") == 0)
        return openWithDesktop(parameters);
    if (file.empty())
        return kShellFileNotFound;

    // The shell finds a bare name in the current directory.
    const std::string program = file.find('/') == std::string::npos ? "./" + file : file;
    struct stat st;
    if (::stat(program.c_str(), &st) != 0)
        return shellErrorFor(errno);
    if (!S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0)
        return kShellAccessDenied;

    std::vector<std::string> arguments = splitCommandLine(parameters);
    arguments.insert(arguments.begin(), file);
    const int error = spawnDetached(program, arguments);
    return error == 0 ? kShellStarted : shellErrorFor(error);
}

GuardResult acquireSingleInstanceGuard(const std::string& name)
{
    // The system's temporary folder itself, not $TMPDIR: every launcher of this user must find
    // the same file, and the launcher reads no environment variables.
    std::string safeName = name;
    for (char& c : safeName) {
        if (c == '/')
            c = '_';
    }
    const std::string path = std::string(P_tmpdir) + "/" + safeName + "-" + std::to_string(::getuid()) + ".lock";

    // Close-on-exec, so the client the launcher starts does not hold the guard after it quits.
    // The temporary folder is shared by every user: a link placed there is never followed, and
    // non-blocking so that a pipe or device placed under the name cannot hold the open.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0)
        return GuardResult::Failed;
    // A file another user made under this name (or anything but a regular file) is not this
    // user's guard. Locking it would let that user keep the launcher from ever starting, so it
    // counts as a guard that cannot be created and the launcher goes on.
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        closeKeepingErrno(fd);
        return GuardResult::Failed;
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const bool held = errno == EWOULDBLOCK;
        closeKeepingErrno(fd);
        return held ? GuardResult::AlreadyExists : GuardResult::Failed;
    }
    // The descriptor stays open for the rest of the process: the kernel drops the lock when the
    // process ends, however it ends.
    return GuardResult::Acquired;
}

bool localTime(std::time_t t, std::tm& out)
{
    return ::localtime_r(&t, &out) != nullptr;
}

void adoptInstalledFileMode(const std::string& replaced, const std::string& incoming)
{
    struct stat st;
    if (::stat(replaced.c_str(), &st) == 0) {
        // Installing clears the read-only attribute of the file it replaces, so the new file is
        // never read-only; otherwise it keeps exactly the old file's bits (execute included).
        mode_t mode = st.st_mode & kPermissionBits;
        if ((mode & kWriteBits) == 0)
            mode |= S_IWUSR;
        ::chmod(incoming.c_str(), mode);
        return;
    }
    if (::stat(incoming.c_str(), &st) != 0)
        return;
    if (startsAsProgram(incoming)) {
        const mode_t mode = st.st_mode & kPermissionBits;
        ::chmod(incoming.c_str(), mode | ((mode & (S_IRUSR | S_IRGRP | S_IROTH)) >> 2));
    }
}

LockResult lockFileExclusive(const std::string& path, FileLock& lock, unsigned long* error)
{
    if (error)
        *error = 0;
    const auto failed = [error](int code) {
        if (error)
            *error = static_cast<unsigned long>(code);
        return LockResult::Failed;
    };
    // Close-on-exec, so a program this process starts never holds the lock. A link is not
    // followed (the lock file is never anything but a plain file of the folder), and the open
    // does not block on a pipe placed under the name.
    const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | flags, 0644);
    if (fd >= 0) {
        // Readable by every user whatever the umask: another user's launcher must be able to
        // open this same file to lock it, or the two would not exclude each other.
        ::fchmod(fd, 0644);
    } else if (errno == EEXIST) {
        fd = ::open(path.c_str(), O_RDWR | flags);
        // Another user's launcher may have made the file, or it lies on a read-only mount: a
        // read-only open is enough for flock.
        if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
            fd = ::open(path.c_str(), O_RDONLY | flags);
    }
    if (fd < 0)
        return failed(errno);
    struct stat st;
    const int examined = ::fstat(fd, &st) == 0 ? 0 : errno;
    if (examined != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return failed(examined != 0 ? examined : EINVAL);
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int code = errno;
        ::close(fd);
        // Anything but another holder (a file system without locks answers ENOLCK or
        // EOPNOTSUPP) means no lock can be made here at all.
        return code == EWOULDBLOCK ? LockResult::Busy : failed(code);
    }
    lock.handle = fd;
    return LockResult::Acquired;
}

void unlockFile(FileLock& lock)
{
    if (lock.handle < 0)
        return;
    // The lock belongs to this one open of the file: closing it releases the lock.
    ::close(static_cast<int>(lock.handle));
    lock.handle = -1;
}

std::string systemErrorText(unsigned long code)
{
    const std::string text = std::generic_category().message(static_cast<int>(code));
    return text.empty() ? "error " + std::to_string(code) : text;
}

std::FILE* openFile(const std::string& path, const char* mode)
{
    return std::fopen(path.c_str(), mode);
}

int64_t openFileSize(std::FILE* file)
{
    struct stat st;
    if (!file || ::fstat(::fileno(file), &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

int64_t freeDiskSpace(const std::string& folder)
{
    struct statvfs info;
    if (::statvfs(folder.empty() ? "." : folder.c_str(), &info) != 0)
        return -1;
    const unsigned long long bytes =
        static_cast<unsigned long long>(info.f_bavail) * static_cast<unsigned long long>(info.f_frsize);
    return bytes > static_cast<unsigned long long>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(bytes);
}

bool fileIdentity(const std::string& path, FileIdentity& out)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return false;
    constexpr int64_t kNsPerSecond = 1000000000;
    out.device = static_cast<uint64_t>(st.st_dev);
    out.file = static_cast<uint64_t>(st.st_ino);
    out.size = static_cast<int64_t>(st.st_size);
    out.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * kNsPerSecond + st.st_mtim.tv_nsec;
    out.changedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * kNsPerSecond + st.st_ctim.tv_nsec;
    return true;
}

bool deleteFile(const std::string& path)
{
    return ::unlink(path.c_str()) == 0;
}

bool renameNoReplace(const std::string& source, const std::string& target)
{
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // A file system without the flag: a look first, then a plain rename (which would replace).
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return false;
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0 || errno != ENOENT)
        return false;
    return ::rename(source.c_str(), target.c_str()) == 0;
}

bool makeDirectories(const std::string& path, std::vector<std::string>* created)
{
    std::string dir = path;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    if (dir.empty())
        return false;
    const auto made = [&] {
        if (created)
            created->push_back(dir);
        return true;
    };
    // The folder itself first: when its parent exists, as it mostly does, one call is all.
    if (::mkdir(dir.c_str(), 0777) == 0)
        return made();
    struct stat st;
    if (errno == EEXIST)
        return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (errno != ENOENT)
        return false;
    const std::size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos || slash == 0 || !makeDirectories(dir.substr(0, slash), created))
        return false;
    if (::mkdir(dir.c_str(), 0777) == 0)
        return made();
    return errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool removeDirectory(const std::string& path)
{
    return ::rmdir(path.c_str()) == 0;
}

} // namespace Platform
