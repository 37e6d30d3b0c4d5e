#include "autoupdate/UpdateStepTimes.h"

#include <cstdio>

namespace AutoUpdate {

const char* UpdateStepTimes::name(Step step)
{
    static const char* const names[StepCount] = {"download",       "download_unpack", "digest",       "unpack",
                                                 "remove_packed",  "data_barrier",    "moves",        "remove_old",
                                                 "folder_barrier", "version_record",  "cache_removal"};
    return step >= 0 && step < StepCount ? names[step] : "";
}

void UpdateStepTimes::clear()
{
    for (auto& figure : _nanoseconds)
        figure = 0;
    _downloadUnpacked = 0;
}

void UpdateStepTimes::add(Step step, std::chrono::steady_clock::duration time)
{
    if (step >= 0 && step < StepCount)
        _nanoseconds[step] += std::chrono::duration_cast<std::chrono::nanoseconds>(time).count();
}

double UpdateStepTimes::seconds(Step step) const
{
    return step >= 0 && step < StepCount ? static_cast<double>(_nanoseconds[step].load()) / 1e9 : 0;
}

std::string UpdateStepTimes::summary() const
{
    std::string text;
    char figure[64];
    for (int step = 0; step < StepCount; ++step) {
        std::snprintf(figure, sizeof figure, "%s=%.3f,", name(static_cast<Step>(step)),
                      seconds(static_cast<Step>(step)));
        text += figure;
    }
    std::snprintf(figure, sizeof figure, "download_unpacked=%zu", downloadUnpacked());
    return text + figure;
}

} // namespace AutoUpdate
