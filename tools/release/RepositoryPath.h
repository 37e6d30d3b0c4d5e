#pragma once

#include <string>

namespace ReleaseTool {

class PathStatusCache;

// Paths below a repository's channel folder. The tool writes, removes and reads there only
// through real folders: a link inside the repository (left by a sync tool, or planted) would
// otherwise steer writes, the removal of stale lists and --check's reads to any place it points
// to. Links at or above the channel folder are the publisher's own choice and are followed.
// Pure functions over the file system, any thread.
class RepositoryPath
{
public:
    // The first path, `base` joined with a leading part of `relative` ("/" separated), that is a
    // link; "" when there is none. Parts that do not exist yet end the walk: nothing below them
    // can be a link. With `statuses`, each part is looked up there (and so only once).
    static std::string firstLink(const std::string& base, const std::string& relative,
                                 PathStatusCache* statuses = nullptr);
};

} // namespace ReleaseTool
