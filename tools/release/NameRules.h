#pragma once

#include <string>

namespace ReleaseTool {

// What the launcher can carry: the rules for version strings, channel names, installed file
// names and the full-pack address. Each check returns "" when the text is acceptable and
// otherwise a short reason in words. Pure functions, any thread.
class NameRules
{
public:
    // Three or more "." separated, non-empty components of letters, digits, "-" and "_".
    static std::string versionProblem(const std::string& version);

    // One folder name of letters, digits, ".", "-" and "_" that does not begin with ".".
    static std::string channelProblem(const std::string& channel);

    // An installed relative path with "/" separators that fits into an update list line, a URL
    // (unescaped) and a "deletefile.list" entry, and that the launcher installs where it says.
    static std::string fileNameProblem(const std::string& name);

    // An http(s) address with "/coredownload/" followed by at least one character: the launcher
    // takes what comes before "coredownload/" as an extra update host.
    static std::string fullPackUrlProblem(const std::string& url);

    // ASCII letters lowered; every other byte unchanged (Windows folds only these for our names).
    static std::string lowerCase(const std::string& text);

    // The text in double quotes with bytes outside printable ASCII shown as \xNN, for messages.
    static std::string quoted(const std::string& text);
};

} // namespace ReleaseTool
