#pragma once

#include <functional>

namespace Orvane {

// Runs `work` on a thread of its own while the calling thread calls `idle` about every 10 ms
// (and once more when the work has ended), and returns once `work` has returned: the caller's
// event loop keeps turning while a long step runs. Without `idle`, or where no thread can be
// started, `work` runs on the calling thread alone. `work` must not throw, and `idle` must not
// touch what `work` uses. Called on the thread whose event loop `idle` runs.
void runWhileIdling(const std::function<void()>& work, const std::function<void()>& idle);

} // namespace Orvane
