#pragma once

// Whole files mapped into memory, for work that must see a large file as one range of bytes
// without reading it into the process's own memory: applying a binary delta, which refers back
// to any place of the file it patches. Declares no OS type; FileMapping_posix.cpp and
// FileMapping_win.cpp implement it.

#include <cstdint>
#include <string>

namespace Platform {

// One mapped file. `data` is null for an empty file (nothing to map) and for a mapping not made.
// Owned by one thread at a time; movable by hand only (plain fields), closed by unmapFile.
struct FileMapping
{
    char* data = nullptr;
    int64_t size = 0;
    bool writable = false;
    std::intptr_t file = -1;    // the open file
    std::intptr_t mapping = -1; // a second handle where the system needs one (Windows)
};

// Maps the whole file at `path` for reading. True with `out` set (an empty file maps with `data`
// null and size 0); false when the file cannot be opened or mapped, `out` then empty. The caller
// must not change the file while it is mapped. Any thread.
bool mapFileForReading(const std::string& path, FileMapping& out);

// Creates (or truncates) the file at `path`, makes it exactly `size` bytes with its space taken
// on the disk, and maps it for writing. False, with nothing left mapped, when the file cannot be
// made, the disk has no room for it or the mapping fails. The file's bytes are the mapping's once
// unmapFile has returned true. Any thread.
bool mapNewFileForWriting(const std::string& path, int64_t size, FileMapping& out);

// Lets the system take back the memory of the pages of [offset, offset + length): the bytes stay
// what they are (read back from the file, or written to it first) when they are touched again.
// Keeps a mapping of a large file from growing the process's memory as it is walked. Any range;
// what lies outside the mapping is ignored. The thread that owns the mapping.
void releaseMappedPages(const FileMapping& mapping, int64_t offset, int64_t length);

// Starts writing the changed pages of [offset, offset + length) of a writing mapping to the disk,
// without waiting. Nothing for a reading mapping. The thread that owns the mapping.
void startMappedWriteBack(const FileMapping& mapping, int64_t offset, int64_t length);

// Unmaps and closes. For a writing mapping, hands every written byte to the file (not yet durably:
// a flush of the file does that) and returns false when that failed. True for a reading or an
// empty mapping. `mapping` is empty afterwards. The thread that owns the mapping.
bool unmapFile(FileMapping& mapping);

} // namespace Platform
