/*
 * Hands job indexes out through one shared atomic counter, so a thread that finishes early takes
 * the next index instead of idling.
 */
#include "ParallelRunner.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace ReleaseTool {

ParallelRunner::ParallelRunner(int threads) : _threads(threads)
{
    // hardware_concurrency() may return 0 when the count is unknown, hence the lower limit of 1.
    if (_threads < 1)
        _threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void ParallelRunner::run(std::size_t count, const std::function<void(std::size_t)>& job) const
{
    std::atomic<std::size_t> next{0};
    const auto work = [&]() {
        for (std::size_t i = next++; i < count; i = next++)
            job(i);
    };
    // Three jobs on eight threads start three.
    const std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(_threads), count);
    if (workers <= 1) {
        work();
        return;
    }
    std::vector<std::thread> pool;
    pool.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i)
        pool.emplace_back(work);
    for (std::thread& thread : pool)
        thread.join();
}

} // namespace ReleaseTool
