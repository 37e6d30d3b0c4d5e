#include "autoupdate/UnpackLimits.h"

#include "platform/platform.h"

#include <algorithm>

namespace AutoUpdate {

int64_t UnpackLimits::diskBudget(const std::string& folder, int64_t reserve)
{
    const int64_t free = Platform::freeDiskSpace(folder);
    if (free < 0)
        return -1;
    return std::max<int64_t>(free - std::max<int64_t>(reserve, 0), 0);
}

int64_t UnpackLimits::earlyLimit(int64_t packedSize, const std::string& folder, int64_t reserve)
{
    if (packedSize <= 0)
        return 0;
    const int64_t ratioLimit = packedSize > INT64_MAX / kEarlyRatio ? INT64_MAX : packedSize * kEarlyRatio;
    const int64_t budget = diskBudget(folder, reserve);
    return budget < 0 ? ratioLimit : std::min(ratioLimit, budget);
}

} // namespace AutoUpdate
