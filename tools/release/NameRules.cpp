#include "NameRules.h"

#include <cstdio>
#include <vector>

namespace ReleaseTool {

namespace {

bool isLetterOrDigit(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// "CON", "NUL.txt", "com1.dat": Windows opens the device, whatever the suffix, instead of a file.
bool isWindowsDeviceName(const std::string& component)
{
    std::string stem = component.substr(0, component.find('.'));
    for (char& c : stem) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL")
        return true;
    return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) && stem[3] >= '1' &&
           stem[3] <= '9';
}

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

std::string NameRules::channelProblem(const std::string& channel)
{
    if (channel.empty())
        return "is empty";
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
    if (name.empty())
        return "is empty";
    if (name[0] == '/')
        return "begins with \"/\"";
    for (char c : name) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x80)
            return "contains a non-ASCII byte (names go into URLs unescaped)";
        if (c == '\r' || c == '\n')
            return "contains a line break (update lists are one entry per line)";
        if (byte < 0x20 || byte == 0x7f)
            return "contains a control character";
    }
    // Trimmed away by the launcher when it reads a list or "deletefile.list".
    if (name.front() == ' ' || name.back() == ' ')
        return "begins or ends with a blank";
    const struct
    {
        char c;
        const char* why;
    } forbidden[] = {
        {',', "contains \",\" (it separates the fields of an update list and the names of \"deletefile.list\")"},
        {'\\', "contains \"\\\" (the launcher reads it as a folder separator)"},
        {':', "contains \":\" (the launcher takes it for a drive letter, and Windows forbids it)"},
        {' ', "contains a space (names go into URLs unescaped)"},
        {'#', "contains \"#\" (names go into URLs unescaped)"},
        {'?', "contains \"?\" (names go into URLs unescaped)"},
        {'%', "contains \"%\" (names go into URLs unescaped)"},
        // Windows cannot create such a file: every update that carries it would fail.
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
    for (const std::string& component : splitAt(name, '/')) {
        if (component.empty())
            return "has an empty path component";
        if (component == "..")
            return "has a \"..\" component";
        if (component == ".")
            return "has a \".\" component";
        if (isWindowsDeviceName(component))
            return "has the component " + quoted(component) + ", a name that Windows keeps for a device";
    }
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
    if (last == std::string::npos || url[last - 1] != '/')
        return "must contain \"/coredownload/\" followed by the rest of the address, and its last "
               "\"coredownload/\" must follow a \"/\" (the launcher takes what comes before it as its host)";
    if (last <= url.find("://") + 3)
        return "must name a server before \"/coredownload/\"";
    return std::string();
}

std::string NameRules::lowerCase(const std::string& text)
{
    std::string lowered = text;
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

std::string NameRules::quoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

} // namespace ReleaseTool
