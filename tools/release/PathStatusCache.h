#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace ReleaseTool {

// What std::filesystem::symlink_status says of each path, looked up once: checking the targets
// of thousands of files in a few folders looks at every folder once instead of once per file.
// Holds only while nothing changes the paths it has seen; used by one thread.
class PathStatusCache
{
public:
    // symlink_status(path, error), from the first lookup of `path` on.
    std::filesystem::file_status symlinkStatus(const std::filesystem::path& path, std::error_code& error);

private:
    std::unordered_map<std::filesystem::path::string_type, std::pair<std::filesystem::file_status, std::error_code>>
        _seen;
};

} // namespace ReleaseTool
