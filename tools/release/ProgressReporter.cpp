/*
 * Counts work in atomics that any thread may add to, while a background thread wakes on a timer to
 * print them until stop() ends it.
 */
#include "ProgressReporter.h"

#include <chrono>
#include <cstdio>

namespace ReleaseTool {

ProgressReporter::ProgressReporter(std::string what, std::size_t totalFiles, int64_t totalBytes)
    : _what(std::move(what)), _totalFiles(totalFiles), _totalBytes(totalBytes)
{
}

ProgressReporter::~ProgressReporter()
{
    stop();
}

void ProgressReporter::start()
{
    _thread = std::thread([this]() { loop(); });
}

void ProgressReporter::add(std::size_t files, int64_t bytes)
{
    _files += files;
    _bytes += bytes;
}

void ProgressReporter::stop()
{
    // Never started or already stopped: the destructor may follow an explicit stop().
    if (!_thread.joinable())
        return;
    {
        // Without the lock the flag could change between the loop's test and its sleep, and the
        // wake-up would be lost.
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
    }
    _wake.notify_all();
    _thread.join();
    // Read after join(), so the loop can no longer write it.
    if (_printed)
        print();
}

void ProgressReporter::print()
{
    const double mib = 1024.0 * 1024.0;
    std::fprintf(stderr, "%s: %zu of %zu files, %.1f of %.1f MiB\n", _what.c_str(), _files.load(), _totalFiles,
                 static_cast<double>(_bytes.load()) / mib, static_cast<double>(_totalBytes) / mib);
    std::fflush(stderr);
}

void ProgressReporter::loop()
{
    std::unique_lock<std::mutex> lock(_mutex);
    auto wait = std::chrono::milliseconds(1000);
    while (!_wake.wait_for(lock, wait, [this]() { return _stopping; })) {
        print();
        _printed = true;
        wait = std::chrono::milliseconds(500);
    }
}

} // namespace ReleaseTool
