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

    // An installed relative path of valid UTF-8 with "/" separators that fits into an update list
    // line and a "deletefile.list" entry, that the launcher's name rule (PathRules) accepts, that
    // Windows can create, and that is none of the launcher's own download names. Spaces inside
    // it, "#", "%" and letters beyond ASCII are fine: the launcher percent-encodes them in its URLs.
    static std::string fileNameProblem(const std::string& name);

    // Why the installed name `name` (a release tree's file, an update list's name without its
    // last suffix) cannot be shipped because the launcher keeps a file of its own there: its
    // settings, lock, working copy, logs, the version record's temporary file and the download
    // cache, at the installation's root, in any letter case, as a file or as a folder. "" when
    // it can.
    static std::string launcherFileProblem(const std::string& name);

    // An http(s) address with "/coredownload/" followed by at least one character: the launcher
    // takes what comes before "coredownload/" as an extra update host.
    static std::string fullPackUrlProblem(const std::string& url);

    // The text with Unicode case folding ("Données" and "DONNÉES" fold alike, as Windows
    // compares them); text that is not valid UTF-8 has only its ASCII letters lowered.
    static std::string foldCase(const std::string& text);

    // True when the text is well-formed UTF-8 (no overlong forms, surrogates or code points
    // beyond U+10FFFF).
    static bool isValidUtf8(const std::string& text);

    // The text in double quotes with bytes outside printable ASCII shown as \xNN, for messages.
    static std::string quoted(const std::string& text);
};

} // namespace ReleaseTool
