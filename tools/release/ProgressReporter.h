#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace ReleaseTool {

// Prints "files and bytes done" lines on stderr while a long step runs: the first after one
// second (small trees stay quiet), then at most two a second, and a closing line if any was
// printed. add() may be called from any thread; start() and stop() from the owning thread.
class ProgressReporter
{
public:
    ProgressReporter(std::string what, std::size_t totalFiles, int64_t totalBytes);
    ~ProgressReporter();

    void start();
    void add(std::size_t files, int64_t bytes);
    void stop();

private:
    void print();
    void loop();

    const std::string _what;
    const std::size_t _totalFiles;
    const int64_t _totalBytes;
    std::atomic<std::size_t> _files{0};
    std::atomic<int64_t> _bytes{0};
    std::mutex _mutex;
    std::condition_variable _wake;
    bool _stopping = false;
    bool _printed = false;
    std::thread _thread;
};

} // namespace ReleaseTool
