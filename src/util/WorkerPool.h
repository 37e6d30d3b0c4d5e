#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Orvane {

// A few helper threads that run posted jobs in the order they were posted, for work that can
// leave the thread that found it (a transfer thread that must go back to its transfers). The
// threads start with the first job. Jobs must not throw. Any thread may post and wait.
class WorkerPool
{
public:
    explicit WorkerPool(unsigned threads);
    // Runs the jobs still queued, then ends the threads.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `job`; false when no thread could be started (nor runs), and the caller then does
    // the work itself.
    bool post(std::function<void()> job);
    // Returns once every job posted before has returned.
    void wait();

private:
    void run();

    const unsigned _maxThreads;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::deque<std::function<void()>> _jobs;
    std::size_t _running = 0; // jobs taken and not yet returned
    bool _stopping = false;
    std::vector<std::thread> _threads;
};

} // namespace Orvane
