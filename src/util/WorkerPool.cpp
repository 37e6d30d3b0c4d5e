#include "util/WorkerPool.h"

#include <algorithm>
#include <system_error>

namespace Orvane {

WorkerPool::WorkerPool(unsigned threads) : _maxThreads(std::max(1u, threads)) {}

WorkerPool::~WorkerPool()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
    }
    _changed.notify_all();
    for (std::thread& thread : _threads)
        thread.join();
}

bool WorkerPool::post(std::function<void()> job)
{
    std::lock_guard<std::mutex> lock(_mutex);
    // One more thread while the queue outgrows those there are, up to the most allowed.
    if (_threads.size() < _maxThreads && _jobs.size() + _running >= _threads.size()) {
        try {
            _threads.emplace_back(&WorkerPool::run, this);
        } catch (const std::system_error&) {
            // The threads there are take the job; without any, the caller does.
        }
    }
    if (_threads.empty())
        return false;
    _jobs.push_back(std::move(job));
    _changed.notify_all();
    return true;
}

void WorkerPool::wait()
{
    std::unique_lock<std::mutex> lock(_mutex);
    _changed.wait(lock, [this] { return _jobs.empty() && _running == 0; });
}

void WorkerPool::run()
{
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        // Stopping takes effect once the queue is empty: every posted job runs.
        _changed.wait(lock, [this] { return !_jobs.empty() || _stopping; });
        if (_jobs.empty())
            return;
        std::function<void()> job = std::move(_jobs.front());
        _jobs.pop_front();
        ++_running;
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
        --_running;
        _changed.notify_all();
    }
}

} // namespace Orvane
