#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

// The one road from worker threads to the main thread: workers post tasks, the launcher's 200 ms
// timer drains them. Tasks own everything they need.
class MainThreadQueue
{
public:
    using Task = std::function<void()>;

    // The process-wide queue.
    static MainThreadQueue& instance();

    // Appends a task. Any thread; holds the lock only for the append.
    void post(Task task);

    // Runs every task pending now, in posting order, with the lock released, so a task may post
    // (its task runs at the next drain). Main thread only.
    void drain();

    // Number of tasks posted since start (for benchmarks). Any thread.
    uint64_t postedCount() const { return _posted.load(std::memory_order_relaxed); }

private:
    std::mutex _mutex;
    std::vector<Task> _tasks;
    std::atomic<uint64_t> _posted{0};
};
