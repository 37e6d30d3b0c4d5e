#pragma once

#include "autoupdate/ListLinePlanner.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace AutoUpdate {

// Plans pieces of an update list on worker threads while their owner reads on, and hands the
// results back in the order the pieces were added: the lines of a large list are judged and
// their units made several at a time, and only what depends on the lines before stays with the
// owner. One owner thread calls every member.
class ListLineWorkers
{
public:
    // Starts up to `threads` workers, each with a ListLinePlanner of these arguments; running()
    // is false when none could be started.
    ListLineWorkers(const std::string& versionCacheDir, const std::string& installRoot, unsigned threads);
    // Stops the workers once they have planned the piece each is at; pieces not taken are dropped.
    ~ListLineWorkers();
    ListLineWorkers(const ListLineWorkers&) = delete;
    ListLineWorkers& operator=(const ListLineWorkers&) = delete;

    bool running() const { return !_threads.empty(); }
    // Queues a piece made of `head` and `text`, whole lines each ended by an LF (copied).
    void add(std::string_view head, std::string_view text);
    // The oldest piece queued, once planned; nullptr when none is queued or, without `wait`,
    // when the oldest is not planned yet. Waiting for an oldest piece that no worker has taken,
    // the owner plans it. An exception a worker met planning it (out of memory) is thrown here.
    ListLinePiece* oldest(bool wait);
    // Drops the oldest piece, whose results the owner has taken; its room serves a later piece.
    void dropOldest();
    std::size_t queued() const { return _queue.size(); }

private:
    struct Job
    {
        std::string text;
        ListLinePiece piece;
        bool done = false;
        std::exception_ptr failure;
    };
    void work(ListLinePlanner& planner);
    static void plan(ListLinePlanner& planner, Job& job);

    ListLinePlanner _ownerPlanner;
    std::mutex _mutex;
    std::condition_variable _work;           // a piece to take, or the end
    std::condition_variable _ready;          // a piece planned
    std::deque<std::unique_ptr<Job>> _queue; // the owner's only; the workers read its jobs under the lock
    std::size_t _taken = 0;                  // the first `_taken` jobs of the queue are being or have been planned
    bool _stop = false;
    std::vector<std::unique_ptr<Job>> _spare; // dropped jobs, kept for their room
    std::vector<std::thread> _threads;
};

} // namespace AutoUpdate
