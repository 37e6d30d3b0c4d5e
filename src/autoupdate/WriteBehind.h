#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

namespace AutoUpdate {

// What the writer of a file to be installed does behind its writes, so that the durability
// barrier before the move finds little left to do. Every 4 MiB it has the system start writing
// the new bytes to the disk, without waiting for them. Every 64 MiB it also has the data written
// so far flushed on a helper thread, the disk's own write cache included: on a disk with a large
// cache of its own (a virtual disk above its host's memory, say) the barrier's flush otherwise
// waits as long as the whole file takes to reach the medium, after the bytes have long left the
// system. Only hints: the barrier still flushes every file, and a failure here changes nothing.
// The writer never waits for a flush while it writes (one runs per file at a time); finish() and
// the destructor wait for the one running, so that no second handle on the file is left open
// once the writer is done: on Windows an open handle would stop the file's move. One writing
// thread per object.
class WriteBehind
{
public:
    WriteBehind();
    // Waits for a flush still running.
    ~WriteBehind();
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // After bytes were written through `file` (unbuffered, or flushed), `written` in all.
    void wrote(std::FILE* file, int64_t written);
    // After the last write and before the close: the rest, however small, starts on its way,
    // and a flush still running is waited for.
    void finish(std::FILE* file, int64_t written);
    // For a file given up: a flush still running is waited for, and no more are made. (The file
    // can then be removed at once: on Windows the flushes' handle would stop that.)
    void end();

private:
    struct Flush;

    int64_t _writtenBack = 0;      // the write-back has been started up to here
    int64_t _flushAsked = 0;       // the last flush was asked for with this much written
    std::shared_ptr<Flush> _flush; // made at the first flush; shared with the flush running
};

} // namespace AutoUpdate
