/*
 * Lists the channels of a web root by walking its folders, and orders version strings by splitting
 * them at the dots and comparing the parts pairwise from the left. The file system part treats
 * whatever it cannot read as absent instead of reporting it, so callers get a shorter or empty
 * list. The choice between patch list and full list is not made here but passed to the launcher's
 * own classification, so that the release tools and the launcher agree.
 */
#include "ReleaseHistory.h"

#include "NameRules.h"
#include "Utf8Path.h"
#include "autoupdate/AssetsManager.h"

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace ReleaseTool {

namespace {

// Keeps empty parts, so the result has at least one element: "1.2." gives "1", "2" and "".
std::vector<std::string> components(const std::string& version)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = version.find('.', start);
        parts.push_back(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos)
            return parts;
        start = dot + 1;
    }
}

bool isNumber(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

int compareComponents(const std::string& a, const std::string& b)
{
    const bool numberA = isNumber(a);
    const bool numberB = isNumber(b);
    // For example "007" and "12" become "7" and "12", and the shorter is the smaller. A text of
    // zeros only becomes empty, which sorts before every other number. No conversion takes place,
    // so long digit runs cannot overflow.
    if (numberA && numberB) {
        // By value whatever the length: leading zeros dropped, then the longer is the larger.
        const std::string x = a.substr(std::min(a.find_first_not_of('0'), a.size()));
        const std::string y = b.substr(std::min(b.find_first_not_of('0'), b.size()));
        if (x.size() != y.size())
            return x.size() < y.size() ? -1 : 1;
        const int order = x.compare(y);
        // "01" and "1" are the same number but two versions: their text decides.
        return order != 0 ? order : a.compare(b);
    }
    if (numberA != numberB)
        return numberA ? -1 : 1;
    return a.compare(b);
}

} // namespace

std::vector<std::string> ReleaseHistory::channelsIn(const std::string& webRoot)
{
    std::vector<std::string> channels;
    std::error_code error;
    for (fs::directory_iterator it(toPath(webRoot), error), end; !error && it != end; it.increment(error)) {
        const std::string name = fromPath(it->path().filename());
        // Separate from `error`, so that one entry that cannot be examined is passed over without
        // ending the walk.
        std::error_code entryError;
        if (name.empty() || name[0] == '.' || !it->is_directory(entryError))
            continue;
        if (fs::is_regular_file(it->path() / "version", entryError))
            channels.push_back(name);
    }
    std::sort(channels.begin(), channels.end());
    return channels;
}

std::string ReleaseHistory::otherChannelsNote(const std::string& webRoot, const std::string& channel)
{
    std::vector<std::string> channels = channelsIn(webRoot);
    channels.erase(std::remove(channels.begin(), channels.end(), channel), channels.end());
    if (channels.empty())
        return std::string();
    std::string note = "; " + NameRules::quoted(webRoot) + " holds the channel" + (channels.size() > 1 ? "s " : " ");
    for (std::size_t i = 0; i < channels.size(); ++i)
        note += (i > 0 ? ", " : "") + NameRules::quoted(channels[i]);
    return note + ", but not " + NameRules::quoted(channel) + ": give --channel NAME";
}

int ReleaseHistory::compareVersions(const std::string& a, const std::string& b)
{
    const std::vector<std::string> x = components(a);
    const std::vector<std::string> y = components(b);
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
        const int order = compareComponents(x[i], y[i]);
        if (order != 0)
            return order < 0 ? -1 : 1;
    }
    // All shared components are equal here, so "1.2" is older than "1.2.0".
    if (x.size() != y.size())
        return x.size() < y.size() ? -1 : 1;
    return 0;
}

bool ReleaseHistory::asksForPatchList(const std::string& installed, const std::string& released)
{
    return AutoUpdate::AssetsManager::classifyVersions(installed, released) == AutoUpdate::AssetsManager::UPDATE_PATCH;
}

} // namespace ReleaseTool
