/*
 * Walks the relative path one part at a time from the base folder and looks at each prefix without
 * following it, so a link is found before anything below it is looked up.
 */
#include "RepositoryPath.h"
#include "PathStatusCache.h"
#include "Utf8Path.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace ReleaseTool {

std::string RepositoryPath::firstLink(const std::string& base, const std::string& relative, PathStatusCache* statuses)
{
    fs::path path = toPath(base);
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string::npos)
            end = relative.size();
        // Empty parts, from a leading, doubled or trailing "/", are skipped.
        if (end > start) {
            path /= toPath(relative.substr(start, end - start));
            std::error_code error;
            const fs::file_status status =
                statuses ? statuses->symlinkStatus(path, error) : fs::symlink_status(path, error);
            if (fs::is_symlink(status))
                return fromPath(path);
            if (error || !fs::exists(status))
                return std::string();
        }
        // For "a/b" `end` is 1, then 3; `start` becomes 2, then 4, which is past the size and ends
        // the loop.
        start = end + 1;
    }
    return std::string();
}

} // namespace ReleaseTool
