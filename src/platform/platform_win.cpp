// The operating-system seam on Windows, written against the Win32 API with its wide ("W") calls:
// the launcher's paths are UTF-8 and become UTF-16 here, so a name beyond ASCII opens the same
// file as through Qt, whatever the system's ANSI code page.

#include "platform/platform.h"
#include "util/ThreadTeam.h"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <io.h>
#include <objbase.h>
#include <psapi.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace Platform {

namespace {

// The user's language is the primary language of the default locale, its low byte.
constexpr DWORD kChineseLanguage = 0x04;
// At most this many bytes of the executable path are requested.
constexpr DWORD kPathBufferSize = 2048;

// The UTF-16 form of a UTF-8 text, up to its first zero byte. False for invalid UTF-8, which
// names no file: the caller fails as for a missing one.
bool widen(const std::string& text, std::wstring& wide)
{
    wide.clear();
    if (text.c_str()[0] == '\0')
        return true;
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.c_str(), -1, nullptr, 0);
    if (length <= 0)
        return false;
    wide.assign(static_cast<std::size_t>(length), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.c_str(), -1, &wide[0], length) != length)
        return false;
    wide.resize(static_cast<std::size_t>(length) - 1); // without the terminator counted above
    return true;
}

// The path in UTF-16 for a wide call; an invalid path becomes "", which no call accepts.
std::wstring widePath(const std::string& path)
{
    std::wstring wide;
    if (!widen(path, wide))
        wide.clear();
    return wide;
}

// The UTF-8 form of `length` UTF-16 units; "" when they cannot be converted.
std::string narrow(const wchar_t* wide, int length)
{
    if (length <= 0)
        return std::string();
    const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return std::string();
    std::string text(static_cast<std::size_t>(size), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, length, &text[0], size, nullptr, nullptr) != size)
        return std::string();
    return text;
}

bool isDirectory(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The folder itself first: when its parent exists, as it mostly does, one call is all. A drive or
// a share as the parent is not created, only found.
bool makeWideDirectories(std::wstring dir, std::vector<std::string>* created)
{
    while (dir.size() > 1 && (dir.back() == L'\\' || dir.back() == L'/'))
        dir.pop_back();
    if (dir.empty())
        return false;
    const auto made = [&] {
        if (created)
            created->push_back(narrow(dir.c_str(), static_cast<int>(dir.size())));
        return true;
    };
    if (CreateDirectoryW(dir.c_str(), nullptr))
        return made();
    if (GetLastError() == ERROR_PATH_NOT_FOUND) {
        const std::size_t separator = dir.find_last_of(L"\\/");
        if (separator != std::wstring::npos && separator > 0 &&
            makeWideDirectories(dir.substr(0, separator), created) && CreateDirectoryW(dir.c_str(), nullptr))
            return made();
    }
    return isDirectory(dir);
}

// Helper threads of a flush: the disk, not the processor, sets the pace.
constexpr unsigned kFlushThreads = 4;

// FlushFileBuffers of every path from up to kFlushThreads threads (this one included). A folder
// is opened with backup semantics, which gives a handle to the folder itself; a flush needs
// write access. False when one could not be opened or flushed.
bool flushConcurrently(const std::vector<std::string>& paths, DWORD openFlags)
{
    std::atomic<std::size_t> next{0};
    std::atomic<bool> ok{true};
    const auto run = [&] {
        for (std::size_t i = next++; i < paths.size(); i = next++) {
            const std::wstring wide = widePath(paths[i].empty() ? std::string(".") : paths[i]);
            const HANDLE file =
                CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, openFlags, nullptr);
            if (file == INVALID_HANDLE_VALUE) {
                ok = false;
                continue;
            }
            // A file system without a barrier for folders (ERROR_INVALID_FUNCTION) keeps its
            // renames in order itself or not at all: failing for it would leave an installation
            // there never updated.
            if (!FlushFileBuffers(file) &&
                !((openFlags & FILE_FLAG_BACKUP_SEMANTICS) && GetLastError() == ERROR_INVALID_FUNCTION))
                ok = false;
            CloseHandle(file);
        }
    };
    Orvane::runOnThreadTeam(kFlushThreads, paths.size(), run);
    return ok;
}

} // namespace

bool userLanguageIsChinese()
{
    return (GetUserDefaultLCID() & 0xFF) == kChineseLanguage;
}

std::string executablePath()
{
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, GetCurrentProcessId());
    if (!process)
        return std::string();
    wchar_t buffer[kPathBufferSize];
    const DWORD length = GetModuleFileNameExW(process, nullptr, buffer, kPathBufferSize);
    CloseHandle(process);
    // A path that filled the whole buffer may have been cut: no path is better than a wrong one.
    if (length == 0 || length >= kPathBufferSize - 1)
        return std::string();
    return narrow(buffer, static_cast<int>(length));
}

bool setCurrentDirectory(const std::string& dir)
{
    return SetCurrentDirectoryW(widePath(dir).c_str()) != 0;
}

int readOnlyState(const std::string& path)
{
    const DWORD attributes = GetFileAttributesW(widePath(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return -1;
    return (attributes & FILE_ATTRIBUTE_READONLY) ? 1 : 0;
}

bool clearReadOnly(const std::string& path)
{
    const std::wstring wide = widePath(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY))
        return false;
    DWORD cleared = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    // "Normal" is the name of the empty set of attributes.
    if (cleared == 0)
        cleared = FILE_ATTRIBUTE_NORMAL;
    return SetFileAttributesW(wide.c_str(), cleared) != 0;
}

bool setReadOnly(const std::string& path)
{
    const std::wstring wide = widePath(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    // "Normal" is only valid alone, so it goes when another attribute is added.
    const DWORD marked = (attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL)) | FILE_ATTRIBUTE_READONLY;
    return SetFileAttributesW(wide.c_str(), marked) != 0;
}

bool pathExists(const std::string& path)
{
    return GetFileAttributesW(widePath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

unsigned long copyFileReplacing(const std::string& source, const std::string& target)
{
    // CopyFileW copies the attributes with the data and refuses a target that is a running
    // program (a sharing violation).
    if (CopyFileW(widePath(source).c_str(), widePath(target).c_str(), FALSE))
        return 0;
    return GetLastError();
}

bool moveFileReplacing(const std::string& source, const std::string& target)
{
    // No MOVEFILE_COPY_ALLOWED: a move to another volume fails instead of turning into a copy.
    return MoveFileExW(widePath(source).c_str(), widePath(target).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool flushFilesDurably(const std::vector<std::string>& paths)
{
    return flushConcurrently(paths, FILE_ATTRIBUTE_NORMAL);
}

bool flushesFileByFile(std::size_t)
{
    // FlushFileBuffers writes the one file it is given.
    return true;
}

bool moveFileUnflushed(const std::string& source, const std::string& target)
{
    return MoveFileExW(widePath(source).c_str(), widePath(target).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool flushFolders(const std::vector<std::string>& folders)
{
    // The same folder is often listed many times over by callers that name one per file.
    std::vector<std::string> distinct = folders;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    return flushConcurrently(distinct, FILE_FLAG_BACKUP_SEMANTICS);
}

void startWriteBack(std::FILE*, int64_t, int64_t)
{
    // Windows writes the cache back on its own; FlushFileBuffers at the barrier does the rest.
}

bool duplicateForFlush(std::FILE* file, FileFlushHandle& handle)
{
    handle.handle = -1;
    const intptr_t source = file ? _get_osfhandle(_fileno(file)) : -1;
    HANDLE copy = nullptr;
    if (source == -1 || !DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(source), GetCurrentProcess(),
                                         &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return false;
    handle.handle = reinterpret_cast<std::intptr_t>(copy);
    return true;
}

bool flushFileData(const FileFlushHandle& handle)
{
    return handle.handle != -1 && FlushFileBuffers(reinterpret_cast<HANDLE>(handle.handle)) != 0;
}

void closeFlushHandle(FileFlushHandle& handle)
{
    if (handle.handle != -1)
        CloseHandle(reinterpret_cast<HANDLE>(handle.handle));
    handle.handle = -1;
}

int shellOpen(const std::string& file, const std::string& parameters)
{
    // Windows asks callers of ShellExecute to initialise COM first, since the start may go through
    // a shell extension. The starter calls this before any QApplication (which initialises it for
    // the window) exists. Once per thread; an apartment already set up stays as it is, and the
    // start is tried whatever the answer.
    thread_local bool comInitialized = false;
    if (!comInitialized) {
        comInitialized = true;
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    }
    const std::wstring wideParameters = widePath(parameters);
    const HINSTANCE result =
        ShellExecuteW(nullptr, L"open", widePath(file).c_str(), parameters.empty() ? nullptr : wideParameters.c_str(),
                      nullptr, SW_SHOWNORMAL);
    return static_cast<int>(reinterpret_cast<INT_PTR>(result));
}

GuardResult acquireSingleInstanceGuard(const std::string& name)
{
    HANDLE mutex = CreateMutexW(nullptr, FALSE, widePath(name).c_str());
    if (!mutex)
        return GuardResult::Failed;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return GuardResult::AlreadyExists;
    }
    // The handle stays open for the rest of the process; the system closes it when the process
    // ends, however it ends.
    return GuardResult::Acquired;
}

bool localTime(std::time_t t, std::tm& out)
{
    return localtime_s(&out, &t) == 0;
}

void adoptInstalledFileMode(const std::string&, const std::string&)
{
    // Windows files carry no execute permission to keep.
}

LockResult lockFileExclusive(const std::string& path, FileLock& lock, unsigned long* error)
{
    if (error)
        *error = 0;
    const auto failed = [error](DWORD code) {
        if (error)
            *error = code;
        return LockResult::Failed;
    };
    // Every kind of sharing: the lock is the byte range below, not the open, so another
    // launcher can open the file to find it locked. The handle is not inheritable.
    constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const std::wstring wide = widePath(path);
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    // Another user's launcher may have made the file, or it is read-only: read access is enough
    // for LockFileEx. When there is no file to open either, the first refusal says why.
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
        file = CreateFileW(wide.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND)
            SetLastError(ERROR_ACCESS_DENIED);
    }
    if (file == INVALID_HANDLE_VALUE)
        return failed(GetLastError());
    // One byte at the start, past the end of the empty file, which Windows allows.
    OVERLAPPED at{};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD code = GetLastError();
        CloseHandle(file);
        // Anything but another holder (a share without byte-range locks answers
        // ERROR_NOT_SUPPORTED) means no lock can be made here at all.
        return code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING ? LockResult::Busy : failed(code);
    }
    lock.handle = reinterpret_cast<std::intptr_t>(file);
    return LockResult::Acquired;
}

void unlockFile(FileLock& lock)
{
    if (lock.handle == -1)
        return;
    HANDLE file = reinterpret_cast<HANDLE>(lock.handle);
    OVERLAPPED at{};
    UnlockFileEx(file, 0, 1, 0, &at);
    CloseHandle(file);
    lock.handle = -1;
}

std::string systemErrorText(unsigned long code)
{
    wchar_t* buffer = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = length > 0 ? narrow(buffer, static_cast<int>(length)) : std::string();
    LocalFree(buffer);
    // The system's texts end with ".\r\n"; a log line has its own end.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text.empty() ? "error " + std::to_string(code) : text;
}

std::FILE* openFile(const std::string& path, const char* mode)
{
    std::wstring wide;
    std::wstring wideMode;
    if (!widen(path, wide) || !widen(mode, wideMode)) {
        errno = EINVAL;
        return nullptr;
    }
    return _wfopen(wide.c_str(), wideMode.c_str());
}

int64_t openFileSize(std::FILE* file)
{
    if (!file)
        return -1;
    const __int64 size = _filelengthi64(_fileno(file));
    return size < 0 ? -1 : static_cast<int64_t>(size);
}

int64_t freeDiskSpace(const std::string& folder)
{
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExW(widePath(folder.empty() ? "." : folder).c_str(), &available, nullptr, nullptr))
        return -1;
    return available.QuadPart > static_cast<ULONGLONG>(INT64_MAX) ? INT64_MAX
                                                                  : static_cast<int64_t>(available.QuadPart);
}

namespace {

// A file time (100 ns since 1601) as nanoseconds since 1970; a time that does not fit (before
// 1678 or after 2262) is taken as the nearest that does, which only ever compares equal to
// itself.
int64_t nanosecondsSince1970(const LARGE_INTEGER& time)
{
    constexpr int64_t k1601To1970 = 116444736000000000LL;
    constexpr int64_t kLimit = INT64_MAX / 100;
    const int64_t ticks = time.QuadPart - k1601To1970;
    if (ticks > kLimit)
        return INT64_MAX;
    if (ticks < -kLimit)
        return INT64_MIN;
    return ticks * 100;
}

} // namespace

bool fileIdentity(const std::string& path, FileIdentity& out)
{
    // Opened for its attributes only and shared every way, so that neither a writer nor a
    // deleter of the file is held up by the look.
    const HANDLE file = CreateFileW(widePath(path).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO basic;
    const bool ok = GetFileInformationByHandle(file, &info) &&
                    GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic);
    CloseHandle(file);
    if (!ok)
        return false;
    out.device = info.dwVolumeSerialNumber;
    out.file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    out.size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    out.modifiedNs = nanosecondsSince1970(basic.LastWriteTime);
    out.changedNs = nanosecondsSince1970(basic.ChangeTime);
    return true;
}

bool deleteFile(const std::string& path)
{
    const std::wstring wide = widePath(path);
    if (DeleteFileW(wide.c_str()))
        return true;
    // A link to a folder (a junction or a folder symbolic link) is removed as a folder entry.
    const DWORD error = GetLastError();
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    constexpr DWORD linkToFolder = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & linkToFolder) == linkToFolder)
        return RemoveDirectoryW(wide.c_str()) != 0;
    SetLastError(error);
    return false;
}

bool renameNoReplace(const std::string& source, const std::string& target)
{
    // Without MOVEFILE_REPLACE_EXISTING the move refuses an existing target.
    return MoveFileExW(widePath(source).c_str(), widePath(target).c_str(), 0) != 0;
}

bool makeDirectories(const std::string& path, std::vector<std::string>* created)
{
    std::wstring wide;
    return widen(path, wide) && makeWideDirectories(wide, created);
}

bool removeDirectory(const std::string& path)
{
    return RemoveDirectoryW(widePath(path).c_str()) != 0;
}

} // namespace Platform
