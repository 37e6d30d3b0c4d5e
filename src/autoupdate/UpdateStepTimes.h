#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

namespace AutoUpdate {

// How long each step of the last update took, in seconds of the clock on the wall, for a caller
// that wants to know where an update's time goes (the update benchmark). The engine adds to it
// as it goes and never reads it; a step that runs more than once (once per installation window)
// adds up. Also what ran during the download: the files unpacked while their bytes arrived, and
// the time the threads that did it were busy, which overlaps the download's own time. The steps
// are added on the main thread; the unpacking during the download on the batch's threads, so
// every figure is atomic. Any thread; a reader sees each figure whole, not all of them at one
// instant.
class UpdateStepTimes
{
public:
    enum Step
    {
        Download,       // the batch, from its start to the report of its end
        DownloadUnpack, // threads' time unpacking during the download (overlaps Download)
        Digest,         // the digest pass over every file before the first change
        Unpack,         // unpacking what was not unpacked during the download
        RemovePacked,   // removing the packed files (and taking the replaced files' modes)
        DataBarrier,    // the flushes of the unpacked files' data before their moves
        Moves,          // the moves into the installation, with their log lines and callbacks
        RemoveOld,      // the files of "deletefile.list"
        FolderBarrier,  // the flush of the moves and the removals
        VersionRecord,  // "version.txt" written and flushed
        CacheRemoval,   // the cache folder removed
        StepCount
    };

    // The step's name in summary(): lower case, words joined by "_".
    static const char* name(Step step);

    // Every figure back to 0, as a new update begins.
    void clear();
    void add(Step step, std::chrono::steady_clock::duration time);
    // A file unpacked during the download.
    void countDownloadUnpacked() { ++_downloadUnpacked; }
    double seconds(Step step) const;
    std::size_t downloadUnpacked() const { return _downloadUnpacked.load(); }
    // "name=seconds" for every step, in the order above, and "download_unpacked=N", separated by
    // ",": one word of a line.
    std::string summary() const;

    // Adds the time from its construction to its end to one step.
    class Timer
    {
    public:
        Timer(UpdateStepTimes& times, Step step) : _times(times), _step(step) {}
        ~Timer() { _times.add(_step, std::chrono::steady_clock::now() - _start); }
        Timer(const Timer&) = delete;
        Timer& operator=(const Timer&) = delete;

    private:
        UpdateStepTimes& _times;
        Step _step;
        std::chrono::steady_clock::time_point _start = std::chrono::steady_clock::now();
    };

private:
    std::array<std::atomic<long long>, StepCount> _nanoseconds{};
    std::atomic<std::size_t> _downloadUnpacked{0};
};

} // namespace AutoUpdate
