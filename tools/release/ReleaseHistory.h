#pragma once

#include <string>
#include <vector>

namespace ReleaseTool {

// What a web root already holds, as the builder and the checker judge a new release against it:
// its channels, and how launchers at one version treat another. Pure functions over the file
// system and texts, any thread.
class ReleaseHistory
{
public:
    // The channel folders below `webRoot`: folders, not beginning with ".", that hold a version
    // document. Sorted; empty when there are none or `webRoot` cannot be read.
    static std::vector<std::string> channelsIn(const std::string& webRoot);

    // For a message about the missing channel folder `channel`: "" when `webRoot` holds no
    // channel, otherwise "; WWW holds the channel(s) "a", "b"" and what to give.
    static std::string otherChannelsNote(const std::string& webRoot, const std::string& channel);

    // The order of two versions that pass the version rule, component by component: numbers
    // (digits only) by value, other components as text, a number before a text; with one a
    // leading part of the other, the longer is newer. Negative, 0 or positive as `a` is older
    // than, equal to or newer than `b`.
    static int compareVersions(const std::string& a, const std::string& b);

    // True when a launcher at `installed` that sees `released` asks for the patch list
    // "patch_<installed>.p" rather than the full list.
    static bool asksForPatchList(const std::string& installed, const std::string& released);
};

} // namespace ReleaseTool
