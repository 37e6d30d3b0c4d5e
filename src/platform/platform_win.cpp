// The operating-system seam on Windows, written against the Win32 API with its ANSI ("A")
// calls: the launcher's paths are byte strings in the system code page and are passed unchanged.

#include "platform/platform.h"

#include <windows.h>

#include <psapi.h>
#include <shellapi.h>

namespace Platform {

namespace {

// The user's language is the primary language of the default locale, its low byte.
constexpr DWORD kChineseLanguage = 0x04;
// At most this many bytes of the executable path are requested.
constexpr DWORD kPathBufferSize = 2048;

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
    char buffer[kPathBufferSize];
    const DWORD length = GetModuleFileNameExA(process, nullptr, buffer, kPathBufferSize);
    CloseHandle(process);
    // A path that filled the whole buffer may have been cut: no path is better than a wrong one.
    if (length == 0 || length >= kPathBufferSize - 1)
        return std::string();
    return std::string(buffer, length);
}

bool setCurrentDirectory(const std::string& dir)
{
    return SetCurrentDirectoryA(dir.c_str()) != 0;
}

int readOnlyState(const std::string& path)
{
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return -1;
    return (attributes & FILE_ATTRIBUTE_READONLY) ? 1 : 0;
}

bool clearReadOnly(const std::string& path)
{
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY))
        return false;
    DWORD cleared = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    // "Normal" is the name of the empty set of attributes.
    if (cleared == 0)
        cleared = FILE_ATTRIBUTE_NORMAL;
    return SetFileAttributesA(path.c_str(), cleared) != 0;
}

bool setReadOnly(const std::string& path)
{
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    // "Normal" is only valid alone, so it goes when another attribute is added.
    const DWORD marked = (attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL)) | FILE_ATTRIBUTE_READONLY;
    return SetFileAttributesA(path.c_str(), marked) != 0;
}

bool pathExists(const std::string& path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

unsigned long copyFileReplacing(const std::string& source, const std::string& target)
{
    // CopyFileA copies the attributes with the data and refuses a target that is a running
    // program (a sharing violation).
    if (CopyFileA(source.c_str(), target.c_str(), FALSE))
        return 0;
    return GetLastError();
}

bool moveFileReplacing(const std::string& source, const std::string& target)
{
    // No MOVEFILE_COPY_ALLOWED: a move to another volume fails instead of turning into a copy.
    return MoveFileExA(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

int shellOpen(const std::string& file, const std::string& parameters)
{
    const HINSTANCE result = ShellExecuteA(nullptr, "open", file.c_str(),
                                           parameters.empty() ? nullptr : parameters.c_str(), nullptr, SW_SHOWNORMAL);
    return static_cast<int>(reinterpret_cast<INT_PTR>(result));
}

GuardResult acquireSingleInstanceGuard(const std::string& name)
{
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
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

LockResult lockFileExclusive(const std::string& path, FileLock& lock)
{
    // Every kind of sharing: the lock is the byte range below, not the open, so another
    // launcher can open the file to find it locked. The handle is not inheritable.
    constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    // Another user's launcher may have made the file: read access is enough for LockFileEx.
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        file = CreateFileA(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return LockResult::Failed;
    // One byte at the start, past the end of the empty file, which Windows allows.
    OVERLAPPED at{};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD error = GetLastError();
        CloseHandle(file);
        return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? LockResult::Busy : LockResult::Failed;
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

} // namespace Platform
