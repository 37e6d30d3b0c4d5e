/*
 * Decides whether versions, channels, file names and addresses are fit for a release, given how
 * the launcher and Windows treat them. The checks return an empty string for a value that passes,
 * and otherwise a phrase that needs the value's name in front of it, such as "is empty". They stop
 * at the first broken rule, so the order of the tests decides which message appears. Case folding,
 * UTF-8 validation and quoting support these checks and the other release tools.
 */
#include "NameRules.h"

#include "util/PathRules.h"

#include <QString>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace ReleaseTool {

namespace {

// Compares ranges instead of calling isalnum, so the locale has no say and the bytes of non-ASCII
// letters are refused.
bool isLetterOrDigit(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Keeps empty pieces, which versionProblem relies on: "1.0." gives "1", "0" and "". Text without
// the delimiter comes back as one piece.
std::vector<std::string> splitAt(const std::string& text, char delimiter)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(delimiter, start);
        if (end == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

} // namespace

std::string NameRules::versionProblem(const std::string& version)
{
    if (version.empty())
        return "is empty";
    const std::vector<std::string> components = splitAt(version, '.');
    // The launcher classifies "1.2" against "1.3" as no update at all: it needs a third component.
    if (components.size() < 3)
        return "needs at least three \".\" separated components (like 1.0.4)";
    // The count is tested first, so "1." is told that it needs three components, while ".." has
    // three and fails here for being empty.
    for (const std::string& component : components) {
        if (component.empty())
            return "has an empty component";
        for (char c : component) {
            // Versions go into paths and URLs unescaped.
            if (!isLetterOrDigit(c) && c != '-' && c != '_')
                return "may hold only letters, digits, \"-\" and \"_\" between its dots";
        }
    }
    return std::string();
}

std::string NameRules::launcherFileProblem(const std::string& name)
{
    static const struct
    {
        const char* name; // folded
        const char* what;
    } kOwnFiles[] = {
        {"qconfig.ini", "its settings (shipping it resets every user's settings and the signing time accepted)"},
        {"update.lock", "the lock an update holds"},
        {"mosslark.mem.exe", "the working copy it runs"},
        {"auto_update_log.txt", "its update log"},
        {"log.txt", "its start-up log"},
        {"version.txt.new", "the new version record while it writes it"},
    };
    const std::string folded = foldCase(name);
    // Only the first path component matters: "Log.txt" is refused, "data/log.txt" is not. The
    // names in the table must be written folded, because they are compared with folded text.
    const std::string first = folded.substr(0, folded.find('/'));
    for (const auto& own : kOwnFiles) {
        if (first == own.name)
            return std::string("is where the launcher keeps ") + own.what + " (\"" + own.name +
                   "\" at the root): leave it out of the tree";
    }
    // Matches a plain file called "caches" as well as anything below such a folder, in any letter
    // case.
    if (first == "caches")
        return "is in the launcher's place: it keeps its download cache in the folder \"caches\" at the root and "
               "removes that folder after every update, so no file of the release may be in it";
    return std::string();
}

std::string NameRules::channelProblem(const std::string& channel)
{
    if (channel.empty())
        return "is empty";
    // This also rules out "." and "..", which the character test below would let through; "beta.1"
    // passes.
    if (channel[0] == '.')
        return "may not begin with \".\"";
    for (char c : channel) {
        if (!isLetterOrDigit(c) && c != '-' && c != '_' && c != '.')
            return "may hold only letters, digits, \".\", \"-\" and \"_\"";
    }
    return std::string();
}

std::string NameRules::fileNameProblem(const std::string& name)
{
    // Has to come first, as front() and back() further down need at least one character.
    if (name.empty())
        return "is empty";
    // The launcher reads a name as bytes, but Windows stores it in UTF-16 and the case checks
    // here need letters.
    if (!isValidUtf8(name))
        return "is not valid UTF-8";
    for (char c : name) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '\r' || c == '\n')
            return "contains a line break (update lists are one entry per line)";
        if (byte < 0x20 || byte == 0x7f)
            return "contains a control character";
    }
    // Trimmed away by the launcher when it reads a list or "deletefile.list".
    if (name.front() == ' ' || name.back() == ' ')
        return "begins or ends with a blank";
    // The "/" is absent on purpose: names are paths and may contain folders. Searching for single
    // bytes is sound in UTF-8, where an ASCII byte never occurs inside a longer character.
    const struct
    {
        char c;
        const char* why;
    } forbidden[] = {
        {',', "contains \",\" (it separates the fields of an update list and the names of \"deletefile.list\")"},
        {'\\', "contains \"\\\" (the launcher reads it as a folder separator)"},
        {':', "contains \":\" (the launcher takes it for a drive letter, and Windows forbids it)"},
        // Windows cannot create such a file: every update that carries it would fail.
        {'?', "contains \"?\" (Windows forbids it in file names)"},
        {'<', "contains \"<\" (Windows forbids it in file names)"},
        {'>', "contains \">\" (Windows forbids it in file names)"},
        {'"', "contains '\"' (Windows forbids it in file names)"},
        {'|', "contains \"|\" (Windows forbids it in file names)"},
        {'*', "contains \"*\" (Windows forbids it in file names)"},
    };
    for (const auto& rule : forbidden) {
        if (name.find(rule.c) != std::string::npos)
            return rule.why;
    }
    // Launchers before this release told their own downloads from the list's files by these tags
    // alone: a file listed (or installed) under one of them would break their updates.
    for (const char* own : {"@version", "@manifest", "@batch_update", "@version.sig", "@manifest.sig"}) {
        // Compares the whole name with exact case, so "sub/@version" is not caught by this test.
        if (name == own)
            return "is the name of one of the launcher's own downloads (\"@version\", \"@manifest\", "
                   "\"@batch_update\" and their \".sig\"), which earlier launchers would take the file for";
    }
    // The launcher's own rule, so that it installs every name this tool accepts.
    std::string reason;
    if (PathRules::checkName(name, &reason) != PathRules::Verdict::Safe)
        return reason;
    return std::string();
}

std::string NameRules::fullPackUrlProblem(const std::string& url)
{
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
        return "must begin with http:// or https://";
    for (char c : url) {
        const unsigned char byte = static_cast<unsigned char>(c);
        // The launcher collapses white space in the document's texts.
        if (byte <= 0x20 || byte >= 0x7f)
            return "may hold only printable ASCII without spaces";
    }
    // The launcher's host is what comes before the last "coredownload/" that has more text
    // after it; it appends "coredownload/..." to that host, which must end with "/".
    const std::string marker = "coredownload/";
    std::size_t last = std::string::npos;
    for (std::size_t at = url.find(marker); at != std::string::npos; at = url.find(marker, at + 1)) {
        if (at + marker.size() < url.size())
            last = at;
    }
    // Looking at the character before the marker stays within the string, since the scheme tested
    // above takes up the first characters.
    if (last == std::string::npos || url[last - 1] != '/')
        return "must contain \"/coredownload/\" followed by the rest of the address, and its last "
               "\"coredownload/\" must follow a \"/\" (the launcher takes what comes before it as its host)";
    if (last <= url.find("://") + 3)
        return "must name a server before \"/coredownload/\"";
    return std::string();
}

std::string NameRules::foldCase(const std::string& text)
{
    // Text that is not valid UTF-8 skips Qt, whose decoder would put the same replacement
    // character for different bad bytes and so make different names equal. The fallback below
    // lowers A to Z and leaves other bytes alone.
    if (isValidUtf8(text))
        return QString::fromUtf8(text.data(), static_cast<int>(text.size())).toCaseFolded().toUtf8().toStdString();
    std::string lowered = text;
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

bool NameRules::isValidUtf8(const std::string& text)
{
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        int length = 0;
        uint32_t code = 0;
        uint32_t least = 0;
        // 0xc0 and 0xc1 are left out because they could only begin overlong forms of ASCII, and
        // leads above 0xf4 because they exceed 0x10ffff.
        if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
            code = lead & 0x1f;
            least = 0x80;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            code = lead & 0x0f;
            least = 0x800;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            code = lead & 0x07;
            least = 0x10000;
        } else {
            return false;
        }
        // Must precede the inner loop, which would otherwise read past the end of a truncated
        // character.
        if (size - i < static_cast<std::size_t>(length))
            return false;
        for (int k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((next & 0xc0) != 0x80)
                return false;
            // Each following byte adds six bits: e2 82 ac goes from 0x2 to 0x82 to 0x20ac.
            code = (code << 6) | (next & 0x3f);
        }
        // Catches what the lead byte cannot show: e0 80 80 gives 0, below the least of 0x800; ed
        // a0 80 gives the surrogate 0xd800; f4 90 80 80 gives 0x110000.
        if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return false;
        i += static_cast<std::size_t>(length);
    }
    return true;
}

std::string NameRules::quoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        // Quotes and backslashes are escaped too, so the end of the quoted text is unmistakable
        // and an escape cannot be confused with literal text. The result is printable ASCII: a
        // line feed becomes \x0a.
        if (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\') {
            char escaped[8];
            // An escape takes four characters and the terminator, which fits the eight bytes.
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

} // namespace ReleaseTool
