#pragma once

// The operating-system seam. Everything the launcher needs from Windows goes through these
// functions; platform_win.cpp implements them with the Win32 API, platform_posix.cpp with POSIX.
// No OS header is included here and no OS type leaks out. Paths are UTF-8 byte strings: POSIX
// gets the bytes as they are, Windows gets them converted to UTF-16 for its wide ("W") calls, so
// a name beyond ASCII means the same file to these functions and to Qt.

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

// zlib's gzip stream; its gzFile is a pointer to one.
struct gzFile_s;

namespace Platform {

// True when the user's interface language is Chinese, any region. Any thread.
bool userLanguageIsChinese();

// Full path of the running executable; empty when it cannot be read. Any thread.
std::string executablePath();

// Makes `dir` the process's current directory. False on failure. Main thread.
bool setCurrentDirectory(const std::string& dir);

// Read-only attribute of a file: -1 when the file does not exist (or cannot be examined),
// 1 when it is read-only, 0 otherwise. Any thread.
int readOnlyState(const std::string& path);

// Clears the read-only attribute and keeps all others. False when the file does not exist,
// is not read-only, or the change fails. Any thread.
bool clearReadOnly(const std::string& path);

// Sets the read-only attribute (used by tests and tools). False on failure. Any thread.
bool setReadOnly(const std::string& path);

// Does a file or directory of that name exist. Any thread.
bool pathExists(const std::string& path);

// Copies `source` over `target`, replacing it and keeping the source's permission bits. POSIX:
// the copy is written under a temporary name in the target's folder and renamed over it, so a
// program running from `target` keeps its old image, and a copy that fails, part-way included,
// leaves `target` as it was and no temporary file. Windows: fails when the target is a running
// executable. Returns 0 on success, otherwise the system's error code (GetLastError on Windows,
// errno on POSIX). Any thread.
unsigned long copyFileReplacing(const std::string& source, const std::string& target);

// Moves a file, replacing an existing target, and returns only once the move has reached the
// disk. Fails across file systems. False on failure, also when the file was moved but the move
// could not be made durable (the target then holds the source's bytes). Any thread.
bool moveFileReplacing(const std::string& source, const std::string& target);

// The durability barrier for many files at once, instead of a flush per move: once it returns
// true, the data of every listed file has reached the disk, so each may be renamed over an
// installed file with moveFileUnflushed. POSIX: one syncfs per file system that holds them, or
// fsyncs of the files from a few threads where syncfs is missing or fails (and for a short list,
// where one fsync is cheaper than flushing a whole file system); Windows: FlushFileBuffers of
// each file from a few threads. False when any file could not be flushed. Any thread; starts and
// joins helper threads of its own.
bool flushFilesDurably(const std::vector<std::string>& paths);
// True when flushFilesDurably flushes a list of `count` files one file at a time, writing no
// other file's data: what else waits to be written (a packed file being removed meanwhile) then
// adds nothing to it. Any thread.
bool flushesFileByFile(std::size_t count);

// Moves a file, replacing an existing target, without waiting for the disk: for a source whose
// data flushFilesDurably has made durable. The new name becomes durable with flushFolders. Fails
// across file systems. False on failure. Any thread.
bool moveFileUnflushed(const std::string& source, const std::string& target);

// The barrier for the renames and removals made in the listed folders ("" is the current
// directory): once it returns true, they have reached the disk. POSIX: one syncfs per file
// system, or an fsync of each folder (for a short list, or where syncfs fails); Windows:
// FlushFileBuffers of each folder. False when one could not be flushed; a file system that has
// no such barrier for folders at all counts as flushed. Any thread; may start and join helper
// threads of its own.
bool flushFolders(const std::vector<std::string>& folders);

// Starts writing the `length` bytes at `offset` of a file opened by openFile to the disk without
// waiting for them, so that a later barrier finds less to write. Write the bytes through the
// stream first (unbuffered, or flushed). A hint: it does nothing where the system has no such
// call (Windows). Any thread.
void startWriteBack(std::FILE* file, int64_t offset, int64_t length);

// A second handle on a file opened by openFile, with which another thread flushes what has been
// written through the stream so far (flushFileData) while the stream goes on writing.
struct FileFlushHandle
{
    std::intptr_t handle = -1;
};

// Makes `handle` (which must hold none) a duplicate of the stream's file handle. False when the
// system gives none. Any thread.
bool duplicateForFlush(std::FILE* file, FileFlushHandle& handle);

// Writes the file's data that has reached the system so far to the disk and empties the disk's
// own write cache of it (fdatasync on POSIX, FlushFileBuffers on Windows). False on failure or
// when `handle` holds none. Any thread, while no other thread closes the handle.
bool flushFileData(const FileFlushHandle& handle);

// Closes a handle made by duplicateForFlush; nothing when it holds none. Any thread.
void closeFlushHandle(FileFlushHandle& handle);

// "Shell open" of a program or document with a parameter string (Windows command-line rules).
// "explorer.exe" with a folder or a web address opens it with the desktop's handler. On Windows
// a thread without COM is made a single-threaded COM apartment first, as the shell asks.
// Returns a value above 32 on success, a small error code otherwise. Main thread.
int shellOpen(const std::string& file, const std::string& parameters);

enum class GuardResult
{
    Acquired,      // this process now holds the guard until it ends
    AlreadyExists, // another process holds it
    Failed         // it could not be created; callers go on as if acquired
};

// Creates the named single-instance guard. It is held until the process ends, however it ends.
// On POSIX a lock file that another user owns, or that is not a regular file, counts as Failed.
// Main thread.
GuardResult acquireSingleInstanceGuard(const std::string& name);

// Local time of `t` into `out`; false on failure. Thread-safe.
bool localTime(std::time_t t, std::tm& out);

// Before `incoming` replaces `replaced` in the installation: on POSIX `incoming` takes the
// permission bits of `replaced` when that exists, and gets execute bits when it is new and
// starts with an ELF header or "#!". Does nothing on Windows. Any thread.
void adoptInstalledFileMode(const std::string& replaced, const std::string& incoming);

// An exclusive lock on a file, owned by this process. `handle` is the system's own and only
// meaningful to these functions; -1 when no lock is held.
struct FileLock
{
    std::intptr_t handle = -1;
};

enum class LockResult
{
    Acquired, // `lock` now holds the file until unlockFile, or until the process ends
    Busy,     // another open of the file holds it, in this process or another
    Failed    // no lock can be made on it: the file cannot be created or opened at all (a missing
              // or unwritable folder, a link, no access), or its file system has no locks
};

// Opens `path`, creating an empty file that every user may read when there is none, and takes an
// exclusive lock on it without waiting (flock on POSIX, LockFileEx on Windows). An existing file
// that may not be written is opened for reading, which suffices to lock it: a lock file another
// user's process made still serves, so the two exclude each other. The system releases the lock
// when the process dies, however it dies, so nothing stale is left; the file itself stays. The
// handle is not inherited by programs this process starts. `lock` must hold none. On Failed,
// `error` (when given) receives the system's code for why (errno on POSIX, GetLastError on
// Windows; see systemErrorText); it is 0 after Acquired and Busy. Any thread.
LockResult lockFileExclusive(const std::string& path, FileLock& lock, unsigned long* error = nullptr);

// Releases and closes a lock taken by lockFileExclusive; nothing when `lock` holds none. Any thread.
void unlockFile(FileLock& lock);

// The system's one-line description of an error code these functions report (errno on POSIX,
// GetLastError on Windows), for log lines; "error <code>" when the system has none. Any thread.
std::string systemErrorText(unsigned long code);

// Opens a file as std::fopen does, with the same modes ("b" keeps Windows from translating line
// ends). nullptr on failure, with errno set. Any thread.
std::FILE* openFile(const std::string& path, const char* mode);

// Size in bytes of a file opened by openFile; -1 when it cannot be examined. Any thread.
int64_t openFileSize(std::FILE* file);

// Bytes this process may still write to the file system that holds `folder` ("" is the current
// directory): statvfs's blocks available to unprivileged users on POSIX, GetDiskFreeSpaceExW's
// free bytes available to the caller on Windows. -1 when it cannot be told. Any thread.
int64_t freeDiskSpace(const std::string& folder);

// What tells one state of a file from another without reading it: the file itself (device and
// inode on POSIX; volume serial number and file ID on Windows), its size, and the times of its
// last data change and last change of any kind (nanoseconds since 1970, as fine as the file
// system keeps them). Any write, truncation, rename onto the name or attribute
// change alters at least one field, but only once the file system's clock has moved on.
struct FileIdentity
{
    uint64_t device = 0;
    uint64_t file = 0;
    int64_t size = -1;
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;

    bool operator==(const FileIdentity& other) const
    {
        return device == other.device && file == other.file && size == other.size && modifiedNs == other.modifiedNs &&
               changedNs == other.changedNs;
    }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// The identity of the file at `path` (a link is followed), without opening it for reading. False
// when it does not exist or cannot be examined, `out` then unchanged. Any thread.
bool fileIdentity(const std::string& path, FileIdentity& out);

// Opens a gzip file as zlib's gzopen does, with the same modes; close it with gzclose. nullptr on
// failure. Defined beside zlib in platform_gzip_posix.cpp / platform_gzip_win.cpp. Any thread.
gzFile_s* openGzipFile(const std::string& path, const char* mode);

// Deletes a file (or a link itself), never a folder. False on failure. Any thread.
bool deleteFile(const std::string& path);

// Renames a file or folder without ever replacing one: false when `target` exists or the rename
// fails. Any thread.
bool renameNoReplace(const std::string& source, const std::string& target);

// Creates the folder and every missing parent. True when it is a folder afterwards. Each folder
// this call created is appended to `created` (when given), parents first. Any thread.
bool makeDirectories(const std::string& path, std::vector<std::string>* created = nullptr);

// Removes an empty folder (a link to a folder is removed as a link, not followed). False on
// failure, also when the folder is not empty. Any thread.
bool removeDirectory(const std::string& path);

// Creates the file `path` holding `content`, readable and writable only by the current user from
// its first moment (a secret such as a private key), and never over an existing file: `exists`
// then tells the caller so. The content is flushed to the disk before it returns true; on failure
// no file is left and `error` says why. Defined in platform_private_file_posix.cpp /
// platform_private_file_win.cpp. Any thread.
bool createPrivateFile(const std::string& path, const std::string& content, bool& exists, std::string& error);

// Splits a parameter string into arguments by the Windows command-line rules (quotes group and
// are removed, backslashes before a quote escape it). Pure function, any thread.
std::vector<std::string> splitCommandLine(const std::string& parameters);

} // namespace Platform
