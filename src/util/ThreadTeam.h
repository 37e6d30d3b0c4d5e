#pragma once

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace Orvane {

// Runs `work()` on the calling thread and on helper threads, as many as make up `maxThreads`
// together, but never more than the processor has or than `items` (the number of pieces the
// work holds), and returns once every call has returned. The calls share the pieces themselves,
// typically through an atomic index. Where no helper can be started, the calling thread does all
// there is. `work` must not throw. Any thread.
template <typename Work> void runOnThreadTeam(unsigned maxThreads, std::size_t items, const Work& work)
{
    const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t team = std::min<std::size_t>({std::size_t(std::max(1u, maxThreads)), hardware, items});
    std::vector<std::thread> helpers;
    try {
        for (std::size_t i = 1; i < team; ++i)
            helpers.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer helpers than hoped: those there are share the work.
    }
    work();
    for (std::thread& helper : helpers)
        helper.join();
}

} // namespace Orvane
