#pragma once

#include <string>

// The one rule for the names a server hands the launcher: the names of an update list and their
// installed form, the entries of "deletefile.list", and the server's version, which becomes a
// single folder of the cache. "/" and "\" both separate folders, on every platform. A name that
// passes opens the same file below its root on Windows and on POSIX. The release builder refuses
// every name this rule refuses. Qt-free pure functions; any thread.
class PathRules
{
public:
    enum class Verdict
    {
        Safe,
        // Absolute ("/x", "\\server\share"), with a drive letter ("C:x"), or with a component
        // that leads to the parent folder (".." and other runs of dots and blanks): the line or
        // entry is skipped, as it always has been.
        Skipped,
        // Means another file on Windows than it names, or none: ":" or another character Windows
        // forbids, a device name, a component ending in "." or a blank, a control character, an
        // empty component or an empty name. The caller must not drop such a name silently.
        Refused
    };

    // The verdict on a relative name; when `reason` is given and the name is not safe, it gets
    // a short reason in words ("has an empty path component").
    static Verdict checkName(const std::string& name, std::string* reason = nullptr);

    // The verdict on one folder name: checkName's, and a separator is Skipped as well.
    static Verdict checkComponent(const std::string& component, std::string* reason = nullptr);

    // The name as a local path: every "\" becomes "/", which every platform reads as a separator.
    static std::string localPath(const std::string& name);

    // The name as the path of a URL: control bytes, space, '"', "#", "%", "<", ">", "?" and every
    // byte from 0x7F up percent-encoded in upper-case hex; every other byte as it is.
    static std::string urlPath(const std::string& name);
};
