// Mapped files on POSIX: mmap of the whole file, madvise to give pages back.

#include "platform/FileMapping.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

int64_t pageSize()
{
    static const int64_t size = [] {
        const long page = ::sysconf(_SC_PAGESIZE);
        return page > 0 ? static_cast<int64_t>(page) : int64_t(4096);
    }();
    return size;
}

// [offset, offset + length) clipped to the mapping and widened to whole pages; false when
// nothing is left.
bool pageRange(const FileMapping& mapping, int64_t offset, int64_t length, char*& start, std::size_t& bytes)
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
    bytes = static_cast<std::size_t>(end - first);
    return true;
}

void closeFile(FileMapping& mapping)
{
    if (mapping.file >= 0)
        ::close(static_cast<int>(mapping.file));
    mapping = FileMapping();
}

} // namespace

bool mapFileForReading(const std::string& path, FileMapping& out)
{
    out = FileMapping();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    out.file = fd;
    out.size = static_cast<int64_t>(st.st_size);
    if (out.size == 0)
        return true;
    void* data = ::mmap(nullptr, static_cast<std::size_t>(out.size), PROT_READ, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        closeFile(out);
        return false;
    }
    out.data = static_cast<char*>(data);
    return true;
}

bool mapNewFileForWriting(const std::string& path, int64_t size, FileMapping& out)
{
    out = FileMapping();
    if (size < 0)
        return false;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    out.file = fd;
    out.writable = true;
    out.size = size;
    if (size == 0)
        return true;
    // The space is taken now: a page of a mapping that the disk has no room for would end the
    // process with a bus error when it is written, rather than fail this call.
    if (::posix_fallocate(fd, 0, static_cast<off_t>(size)) != 0) {
        closeFile(out);
        ::unlink(path.c_str());
        return false;
    }
    void* data = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        closeFile(out);
        ::unlink(path.c_str());
        return false;
    }
    out.data = static_cast<char*>(data);
    return true;
}

void releaseMappedPages(const FileMapping& mapping, int64_t offset, int64_t length)
{
    char* start = nullptr;
    std::size_t bytes = 0;
    // A shared mapping keeps its bytes in the file's page cache: dropping the process's pages
    // loses nothing, written ones included.
    if (pageRange(mapping, offset, length, start, bytes))
        ::madvise(start, bytes, MADV_DONTNEED);
}

void startMappedWriteBack(const FileMapping& mapping, int64_t offset, int64_t length)
{
    // The written pages are the file's page cache: the write-back is started on the file, as for
    // any other write (msync's MS_ASYNC starts nothing on Linux).
    if (mapping.writable && mapping.file >= 0 && length > 0 && offset >= 0)
        ::sync_file_range(static_cast<int>(mapping.file), offset, length, SYNC_FILE_RANGE_WRITE);
}

bool unmapFile(FileMapping& mapping)
{
    bool ok = true;
    if (mapping.data)
        ok = ::munmap(mapping.data, static_cast<std::size_t>(mapping.size)) == 0;
    if (mapping.file >= 0 && ::close(static_cast<int>(mapping.file)) != 0 && mapping.writable)
        ok = false;
    mapping = FileMapping();
    return ok;
}

} // namespace Platform
