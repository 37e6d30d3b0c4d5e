#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace AutoUpdate {

// Makes the folders of planned units on threads of their own while the list is still being
// read; finish() hands back, per folder, whether this planning made it (true) or found it or
// could not make it (false). The folders of one parent are made on one thread, those of other
// parents at the same time on others. Without a thread to be had, each folder is made as it is
// added.
class FolderMaker
{
public:
    using Made = std::unordered_map<std::string, bool>;

    // Up to `threads` threads (at least one is tried).
    explicit FolderMaker(unsigned threads);
    ~FolderMaker();
    FolderMaker(const FolderMaker&) = delete;
    FolderMaker& operator=(const FolderMaker&) = delete;

    // Queues a folder to be made with its missing parents, unless it was queued before; the
    // lanes see it at the next flush(). The owner's thread, before finish().
    void add(std::string folder);
    // Hands the folders queued since the last flush to their lanes: once for many folders, since
    // waking a lane costs about as much as making a folder. The owner's thread.
    void flush();
    // Waits until every folder added is made; the map is the caller's from then on. The owner's
    // thread.
    Made& finish();

    // Makes `folder` unless `made` knows it, and records whether it was made now; so for its
    // missing parents. A folder below one made now cannot have existed: it is made without a
    // look. Returns the folder's record. Any thread, one map per thread.
    static const std::pair<const std::string, bool>& makeFolder(const std::string& folder, Made& made);

private:
    struct Lane
    {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::string> queue;
        bool done = false;
        Made made; // the lane's thread's until it is joined
        std::thread thread;
    };
    static void run(Lane& lane);
    // Lets every lane make what it holds and joins it. Throws nothing.
    void stopLanes();

    std::vector<std::unique_ptr<Lane>> _lanes;
    std::vector<std::deque<std::string>> _unflushed; // per lane, the owner's
    std::unordered_set<std::string> _added;          // every folder queued
    Made _made; // every lane's records once finished; the folders made by add() without a lane
    bool _finished = false;
};

} // namespace AutoUpdate
