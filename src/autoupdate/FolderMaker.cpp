#include "autoupdate/FolderMaker.h"

#include "autoupdate/ListLinePlanner.h"
#include "util/FileUtils.h"

#include <functional>
#include <string_view>
#include <system_error>

namespace AutoUpdate {

FolderMaker::FolderMaker(unsigned threads)
{
    for (unsigned i = 0; i < std::max(1u, threads); ++i) {
        try {
            auto lane = std::make_unique<Lane>();
            Lane& ref = *lane;
            lane->thread = std::thread([&ref] { run(ref); });
            _lanes.push_back(std::move(lane));
        } catch (const std::system_error&) {
            break; // fewer lanes: those there are take every folder
        }
    }
    _unflushed.resize(_lanes.size());
}

FolderMaker::~FolderMaker()
{
    stopLanes();
}

void FolderMaker::stopLanes()
{
    // Each lane makes what it holds, then ends.
    for (const auto& lane : _lanes) {
        {
            const std::lock_guard<std::mutex> lock(lane->mutex);
            lane->done = true;
        }
        lane->wake.notify_one();
    }
    for (const auto& lane : _lanes) {
        if (lane->thread.joinable())
            lane->thread.join();
    }
}

void FolderMaker::add(std::string folder)
{
    if (_lanes.empty() || _finished) {
        makeFolder(folder, _made);
        return;
    }
    // A list that is not sorted by name may name its few folders in turn, line after line.
    if (!_added.insert(folder).second)
        return;
    // By the parent: siblings are made one after another on one thread, which is what the file
    // system does fastest (a folder is locked while an entry is added to it), and a lane learns
    // of each parent once.
    const std::size_t separator = ListLinePlanner::lastSeparatorOf(folder);
    const std::string_view parent(folder.data(), separator == std::string::npos ? 0 : separator);
    _unflushed[std::hash<std::string_view>{}(parent) % _lanes.size()].push_back(std::move(folder));
}

void FolderMaker::flush()
{
    for (std::size_t i = 0; i < _unflushed.size(); ++i) {
        if (_unflushed[i].empty())
            continue;
        Lane& lane = *_lanes[i];
        {
            const std::lock_guard<std::mutex> lock(lane.mutex);
            if (lane.queue.empty()) {
                lane.queue.swap(_unflushed[i]);
            } else {
                for (std::string& folder : _unflushed[i])
                    lane.queue.push_back(std::move(folder));
                _unflushed[i].clear();
            }
        }
        lane.wake.notify_one();
    }
}

FolderMaker::Made& FolderMaker::finish()
{
    if (_finished)
        return _made;
    _finished = true;
    flush();
    stopLanes();
    for (const auto& lane : _lanes) {
        // Two lanes may both have met a common parent: it was made by this planning if either
        // made it, since each looked only after the planning began.
        for (auto& record : lane->made) {
            const auto placed = _made.emplace(record.first, record.second);
            if (!placed.second)
                placed.first->second = placed.first->second || record.second;
        }
        lane->made.clear();
    }
    return _made;
}

void FolderMaker::run(Lane& lane)
{
    std::unique_lock<std::mutex> lock(lane.mutex);
    for (;;) {
        lane.wake.wait(lock, [&lane] { return lane.done || !lane.queue.empty(); });
        if (lane.queue.empty())
            return;
        std::deque<std::string> folders;
        folders.swap(lane.queue);
        lock.unlock();
        try {
            for (const std::string& folder : folders)
                makeFolder(folder, lane.made);
        } catch (...) {
            // Out of memory: a folder left out is made by the cache check instead.
        }
        lock.lock();
    }
}

const std::pair<const std::string, bool>& FolderMaker::makeFolder(const std::string& folder, Made& made)
{
    // Walks up and then down rather than recursing, since a name may have very many components.
    std::vector<std::string> missing; // the folder, then its parents not yet known
    std::string current = folder;
    bool parentMade = false;
    for (;;) {
        const auto known = made.find(current);
        if (known != made.end()) {
            parentMade = known->second;
            break;
        }
        const std::size_t sep = ListLinePlanner::lastSeparatorOf(current);
        missing.push_back(std::move(current));
        if (sep == std::string::npos || sep == 0)
            break;
        current = missing.back().substr(0, sep);
    }
    const std::pair<const std::string, bool>* entry = nullptr;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const bool madeNow = (parentMade || !fileExists(*it)) && makeDirs(*it);
        entry = &*made.emplace(std::move(*it), madeNow).first;
        parentMade = madeNow;
    }
    return entry ? *entry : *made.find(folder);
}

} // namespace AutoUpdate
