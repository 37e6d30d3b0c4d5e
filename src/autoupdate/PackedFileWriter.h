#pragma once

#include "autoupdate/Downloader.h"

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace Orvane {
class WorkerPool;
}

namespace AutoUpdate {

// Closes the ".temp" files of batch units whose bytes have all arrived, and renames them to their
// final names, on a few helper threads: a small file's bytes wait in its stream buffer until the
// close, so that the write, the close and the rename of thousands of small files leave the
// transfer thread, which goes on with the other transfers. The transfer thread posts the ended
// units and takes them back, stored, to finish judging them there. One thread posts and takes;
// nothing here reports anything.
class PackedFileWriter
{
public:
    struct Unit
    {
        std::unique_ptr<Downloader::FileDescriptor> file; // its `file` open, its handle gone
        std::unique_ptr<Downloader::ProgressData> progress;
        long status = 0;      // the answer's HTTP status
        bool stored = false;  // the close stored every byte
        bool renamed = false; // the stored file now has its final name
        int createErrno = 0;  // a held unit's ".temp" file could not be made (errno)
    };

    // Stores what the unit's record still holds: closes its file (its last buffered bytes go to
    // the system), or makes the ".temp" file of a held unit and writes its bytes. True when
    // every byte was stored; `createErrno` is set when the ".temp" file could not be made. The
    // record's buffer goes. Any thread, one at a time for a record.
    static bool storeBytes(Downloader::FileDescriptor& fd, const Downloader::ProgressData& pd, int& createErrno);

    explicit PackedFileWriter(unsigned threads);
    // Waits for the helpers; a unit never taken back has its file closed all the same.
    ~PackedFileWriter();
    PackedFileWriter(const PackedFileWriter&) = delete;
    PackedFileWriter& operator=(const PackedFileWriter&) = delete;

    // Hands the unit to a helper and true; false, with `unit` as it was, when no helper can take
    // it (no memory): the caller then closes and judges it itself.
    bool post(Unit& unit);
    // The units stored since the last call, in any order; with `wait`, at least one while any
    // is still out.
    std::vector<Unit> take(bool wait);
    // Units posted and not yet taken back.
    std::size_t outstanding() const { return _outstanding; }

private:
    static void store(Unit& unit);
    void finish(Unit& unit);

    std::size_t _outstanding = 0; // touched by the posting thread only
    std::mutex _mutex;
    std::condition_variable _stored;
    std::vector<Unit> _done; // guarded by _mutex
    // Last, so that it goes first: its jobs finish into the members above.
    std::unique_ptr<Orvane::WorkerPool> _helpers;
};

} // namespace AutoUpdate
