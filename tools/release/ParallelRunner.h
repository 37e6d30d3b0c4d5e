#pragma once

#include <cstddef>
#include <functional>

namespace ReleaseTool {

// Runs independent jobs on a fixed number of threads. Jobs are handed out in index order, so
// callers put the longest first to finish together.
class ParallelRunner
{
public:
    // `threads` below 1 means one per processor core.
    explicit ParallelRunner(int threads);

    // Calls job(i) for every i in [0, count) and returns when all have returned. Jobs run on
    // worker threads (or the caller's, with one thread) and must not throw.
    void run(std::size_t count, const std::function<void(std::size_t)>& job) const;

    int threads() const { return _threads; }

private:
    int _threads;
};

} // namespace ReleaseTool
