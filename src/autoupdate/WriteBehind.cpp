#include "autoupdate/WriteBehind.h"

#include "platform/platform.h"
#include "util/WorkerPool.h"

#include <condition_variable>
#include <limits>
#include <mutex>

namespace AutoUpdate {

namespace {

constexpr int64_t kWriteBackStep = int64_t(4) << 20;
constexpr int64_t kFlushStep = int64_t(64) << 20;

// One thread for every file's flushes: they all go to the same disks, and two at once would
// only wait for each other there. It lives until the process ends, and finishes the flushes
// still asked for then.
Orvane::WorkerPool& flushThread()
{
    static Orvane::WorkerPool thread(1);
    return thread;
}

} // namespace

struct WriteBehind::Flush
{
    Platform::FileFlushHandle handle;
    std::mutex mutex;
    std::condition_variable ended;
    bool running = false; // guarded by mutex

    // Ends the flush running, if one is, and closes the handle: no more flushes for this file.
    void close()
    {
        std::unique_lock<std::mutex> lock(mutex);
        ended.wait(lock, [this] { return !running; });
        Platform::closeFlushHandle(handle);
    }
};

WriteBehind::WriteBehind() = default;

WriteBehind::~WriteBehind()
{
    end();
}

void WriteBehind::wrote(std::FILE* file, int64_t written)
{
    if (written - _writtenBack >= kWriteBackStep) {
        Platform::startWriteBack(file, _writtenBack, written - _writtenBack);
        _writtenBack = written;
    }
    if (written - _flushAsked < kFlushStep)
        return;
    try {
        if (!_flush) {
            _flush = std::make_shared<Flush>();
            if (!Platform::duplicateForFlush(file, _flush->handle)) {
                _flushAsked = std::numeric_limits<int64_t>::max() / 2; // no more tries for this file
                return;
            }
        }
        {
            // A flush still running is asked again at the next write.
            const std::lock_guard<std::mutex> lock(_flush->mutex);
            if (_flush->running || _flush->handle.handle == -1)
                return;
            _flush->running = true;
        }
        _flushAsked = written;
        std::shared_ptr<Flush> flush = _flush;
        const auto run = [flush] {
            Platform::flushFileData(flush->handle);
            const std::lock_guard<std::mutex> lock(flush->mutex);
            flush->running = false;
            flush->ended.notify_all();
        };
        if (!flushThread().post(run)) {
            const std::lock_guard<std::mutex> lock(_flush->mutex);
            _flush->running = false;
        }
    } catch (...) {
        // Without memory for the request the barrier simply does all the flushing.
    }
}

void WriteBehind::finish(std::FILE* file, int64_t written)
{
    if (written > _writtenBack) {
        Platform::startWriteBack(file, _writtenBack, written - _writtenBack);
        _writtenBack = written;
    }
    end();
}

void WriteBehind::end()
{
    if (_flush)
        _flush->close();
}

} // namespace AutoUpdate
