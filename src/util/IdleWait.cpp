#include "util/IdleWait.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace Orvane {

void runWhileIdling(const std::function<void()>& work, const std::function<void()>& idle)
{
    if (!idle) {
        work();
        return;
    }
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread worker;
    try {
        worker = std::thread([&] {
            work();
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
            ended.notify_one();
        });
    } catch (const std::system_error&) {
        work();
        idle();
        return;
    }
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            // Short waits: an event loop that does not run for a tenth of a second shows.
            if (ended.wait_for(lock, std::chrono::milliseconds(10), [&] { return done; }))
                break;
        }
        idle();
    }
    worker.join();
    idle();
}

} // namespace Orvane
