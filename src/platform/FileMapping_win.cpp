// Mapped files on Windows: a file mapping object and one view of the whole file; VirtualUnlock
// takes pages out of the working set.

#include "platform/FileMapping.h"

#include <windows.h>

#include <algorithm>

namespace Platform {

namespace {

// The UTF-8 path as UTF-16; empty when it is not valid UTF-8.
std::wstring widePath(const std::string& path)
{
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, nullptr, 0);
    if (path.empty() || length <= 0)
        return std::wstring();
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, &wide[0], length) != length)
        return std::wstring();
    wide.resize(static_cast<std::size_t>(length - 1));
    return wide;
}

HANDLE fileHandle(const FileMapping& mapping)
{
    return reinterpret_cast<HANDLE>(mapping.file);
}

HANDLE mappingHandle(const FileMapping& mapping)
{
    return reinterpret_cast<HANDLE>(mapping.mapping);
}

int64_t pageSize()
{
    static const int64_t size = [] {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        return info.dwPageSize > 0 ? static_cast<int64_t>(info.dwPageSize) : int64_t(4096);
    }();
    return size;
}

bool pageRange(const FileMapping& mapping, int64_t offset, int64_t length, char*& start, SIZE_T& bytes)
{
    if (!mapping.data || length <= 0 || offset >= mapping.size)
        return false;
    if (offset < 0) {
        length += offset;
        offset = 0;
    }
    const int64_t end = std::min(mapping.size, offset + length);
    const int64_t first = offset / pageSize() * pageSize();
    if (end <= first)
        return false;
    start = mapping.data + first;
    bytes = static_cast<SIZE_T>(end - first);
    return true;
}

void closeHandles(FileMapping& mapping)
{
    if (mapping.data)
        UnmapViewOfFile(mapping.data);
    if (mapping.mapping != -1)
        CloseHandle(mappingHandle(mapping));
    if (mapping.file != -1)
        CloseHandle(fileHandle(mapping));
    mapping = FileMapping();
}

// The mapping object and the view for an open file of `size` bytes (above 0).
bool mapOpenFile(FileMapping& out, int64_t size, bool writable)
{
    const DWORD protect = writable ? PAGE_READWRITE : PAGE_READONLY;
    const HANDLE mapping =
        CreateFileMappingW(fileHandle(out), nullptr, protect, static_cast<DWORD>(static_cast<uint64_t>(size) >> 32),
                           static_cast<DWORD>(static_cast<uint64_t>(size) & 0xffffffffu), nullptr);
    if (!mapping)
        return false;
    out.mapping = reinterpret_cast<std::intptr_t>(mapping);
    void* view = MapViewOfFile(mapping, writable ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(size));
    if (!view)
        return false;
    out.data = static_cast<char*>(view);
    return true;
}

} // namespace

bool mapFileForReading(const std::string& path, FileMapping& out)
{
    out = FileMapping();
    const std::wstring wide = widePath(path);
    if (wide.empty())
        return false;
    const HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    out.file = reinterpret_cast<std::intptr_t>(file);
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size)) {
        closeHandles(out);
        return false;
    }
    out.size = static_cast<int64_t>(size.QuadPart);
    if (out.size == 0)
        return true;
    if (!mapOpenFile(out, out.size, false)) {
        closeHandles(out);
        return false;
    }
    return true;
}

bool mapNewFileForWriting(const std::string& path, int64_t size, FileMapping& out)
{
    out = FileMapping();
    const std::wstring wide = widePath(path);
    if (wide.empty() || size < 0)
        return false;
    const HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    out.file = reinterpret_cast<std::intptr_t>(file);
    out.writable = true;
    out.size = size;
    if (size == 0)
        return true;
    // Setting the end takes the space on the disk: a full disk fails here, not in a page write.
    LARGE_INTEGER end;
    end.QuadPart = size;
    if (!SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !SetEndOfFile(file) || !mapOpenFile(out, size, true)) {
        closeHandles(out);
        DeleteFileW(wide.c_str());
        return false;
    }
    return true;
}

void releaseMappedPages(const FileMapping& mapping, int64_t offset, int64_t length)
{
    char* start = nullptr;
    SIZE_T bytes = 0;
    // On pages that are not locked, VirtualUnlock takes them out of the working set; their bytes
    // stay in the file's cache (written ones are written out by the memory manager).
    if (pageRange(mapping, offset, length, start, bytes))
        VirtualUnlock(start, bytes);
}

void startMappedWriteBack(const FileMapping& mapping, int64_t offset, int64_t length)
{
    char* start = nullptr;
    SIZE_T bytes = 0;
    if (mapping.writable && pageRange(mapping, offset, length, start, bytes))
        FlushViewOfFile(start, bytes);
}

bool unmapFile(FileMapping& mapping)
{
    bool ok = true;
    // The view's dirty pages go to the file before it closes, so that a flush of the file by its
    // name (the installation's barrier) finds them there.
    if (mapping.writable && mapping.data && !FlushViewOfFile(mapping.data, 0))
        ok = false;
    if (mapping.data && !UnmapViewOfFile(mapping.data))
        ok = false;
    mapping.data = nullptr;
    if (mapping.mapping != -1)
        CloseHandle(mappingHandle(mapping));
    mapping.mapping = -1;
    if (mapping.file != -1 && !CloseHandle(fileHandle(mapping)) && mapping.writable)
        ok = false;
    mapping = FileMapping();
    return ok;
}

} // namespace Platform
