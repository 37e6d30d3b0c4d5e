#pragma once

#include "Packer.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ReleaseTool {

// One file to pack: read from `source`, written to `target` (created or truncated); `size` is
// its length when the tree was read, which decides whether it is packed in blocks.
struct PackTask
{
    std::string source;
    std::string target;
    int64_t size = 0;
};

// Packs the files of a release on a fixed number of threads from one queue of work, so that no
// thread waits while anything is left to pack: the blocks of the files packed in blocks come
// first, in the order of the tasks, and the files packed whole fill every gap (while a slow
// block holds up the writing of its file) and the end. Each thread deflates what it takes; the
// thread that finishes the block a file's output waits for writes it, with the blocks after it
// that are ready, and hashes them, so the writing takes no thread of its own. The bytes are
// Packer's, whatever the number of threads or the order things finish in.
class PackQueue
{
public:
    // `threads` below 1 means one per processor core.
    PackQueue(const Packer& packer, int threads);

    // Packs every task; `results[i]` is tasks[i]'s. `onProgress(files, bytes)`, when set, is
    // called from the packing threads, possibly several at once, with the bytes read and the
    // files finished. Stops at the first failure, and once `interrupted` (when given) is true.
    // Returns the index of the task that failed first, its result carrying the error, or
    // tasks.size() when nothing failed: every task was packed unless `interrupted` is true.
    // Targets of unfinished tasks may hold partial output: the caller removes them. Called from
    // one thread; returns when every packing thread has ended.
    std::size_t run(const std::vector<PackTask>& tasks, std::vector<PackResult>& results,
                    const std::function<void(std::size_t files, int64_t bytes)>& onProgress,
                    const std::atomic<bool>* interrupted) const;

    int threads() const { return _threads; }

private:
    const Packer& _packer;
    int _threads;
};

} // namespace ReleaseTool
