#include "autoupdate/MainThreadQueue.h"

#include <utility>

MainThreadQueue& MainThreadQueue::instance()
{
    // Never destroyed: detached download workers may still post while the process exits, and
    // must not find a destroyed mutex. Tasks left in it simply never run.
    static MainThreadQueue* queue = new MainThreadQueue;
    return *queue;
}

void MainThreadQueue::post(Task task)
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _tasks.push_back(std::move(task));
    }
    _posted.fetch_add(1, std::memory_order_relaxed);
}

void MainThreadQueue::drain()
{
    std::vector<Task> pending;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        pending.swap(_tasks);
    }
    // Run with the lock released: a task may post, and what it posts waits for the next drain.
    for (Task& task : pending) {
        if (task)
            task();
    }
    // `pending` goes out of scope here, destroying the tasks and what they hold.
}
