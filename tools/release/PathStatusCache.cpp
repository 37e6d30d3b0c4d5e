/*
 * Keeps the first answer for each path, error code included, so a path that was missing or
 * unreadable at first is reported that way from then on.
 */
#include "PathStatusCache.h"

namespace fs = std::filesystem;

namespace ReleaseTool {

fs::file_status PathStatusCache::symlinkStatus(const fs::path& path, std::error_code& error)
{
    const auto seen = _seen.find(path.native());
    if (seen != _seen.end()) {
        error = seen->second.second;
        return seen->second.first;
    }
    const fs::file_status status = fs::symlink_status(path, error);
    _seen.emplace(path.native(), std::make_pair(status, error));
    return status;
}

} // namespace ReleaseTool
