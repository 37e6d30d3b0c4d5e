#include "autoupdate/ListLineWorkers.h"

#include <system_error>

namespace AutoUpdate {

ListLineWorkers::ListLineWorkers(const std::string& versionCacheDir, const std::string& installRoot, unsigned threads)
    : _ownerPlanner(versionCacheDir, installRoot)
{
    for (unsigned i = 0; i < threads; ++i) {
        try {
            _threads.emplace_back([this, versionCacheDir, installRoot] {
                ListLinePlanner planner(versionCacheDir, installRoot);
                work(planner);
            });
        } catch (const std::system_error&) {
            break; // fewer workers: those there are take every piece
        }
    }
}

ListLineWorkers::~ListLineWorkers()
{
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        _stop = true;
    }
    _work.notify_all();
    for (std::thread& thread : _threads)
        thread.join();
}

void ListLineWorkers::add(std::string_view head, std::string_view text)
{
    std::unique_ptr<Job> job;
    if (_spare.empty()) {
        job = std::make_unique<Job>();
    } else {
        job = std::move(_spare.back());
        _spare.pop_back();
    }
    job->text.assign(head.data(), head.size());
    job->text.append(text.data(), text.size());
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        _queue.push_back(std::move(job));
    }
    _work.notify_one();
}

ListLinePiece* ListLineWorkers::oldest(bool wait)
{
    std::unique_lock<std::mutex> lock(_mutex);
    if (_queue.empty())
        return nullptr;
    Job& job = *_queue.front();
    if (!job.done) {
        if (!wait)
            return nullptr;
        if (_taken == 0) {
            _taken = 1;
            lock.unlock();
            plan(_ownerPlanner, job);
            lock.lock();
            job.done = true;
        } else {
            _ready.wait(lock, [&job] { return job.done; });
        }
    }
    if (job.failure)
        std::rethrow_exception(job.failure);
    return &job.piece;
}

void ListLineWorkers::dropOldest()
{
    std::unique_ptr<Job> job;
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        if (_queue.empty() || !_queue.front()->done)
            return;
        job = std::move(_queue.front());
        _queue.pop_front();
        --_taken;
    }
    job->piece.clear();
    job->done = false;
    job->failure = nullptr;
    _spare.push_back(std::move(job));
}

void ListLineWorkers::work(ListLinePlanner& planner)
{
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        _work.wait(lock, [this] { return _stop || _taken < _queue.size(); });
        if (_stop)
            return;
        Job& job = *_queue[_taken++];
        lock.unlock();
        plan(planner, job);
        lock.lock();
        job.done = true;
        _ready.notify_one();
    }
}

void ListLineWorkers::plan(ListLinePlanner& planner, Job& job)
{
    // Nothing may leave a thread as an exception: the owner rethrows it where it takes the piece.
    try {
        planner.planLines(job.text, job.piece);
    } catch (...) {
        job.failure = std::current_exception();
    }
}

} // namespace AutoUpdate
