#include "util/PathRules.h"

#include <string_view>

namespace {

bool isSeparator(char c)
{
    return c == '/' || c == '\\';
}

// Calls `visit` on each "/"- or "\\"-separated component of `name` in order, without a copy of
// any: a list of hundreds of thousands of names is judged name by name. False as soon as
// `visit` returns false.
template <typename Visit> bool everyComponent(std::string_view name, Visit visit)
{
    // A loop of its own: find_first_of looks each byte up in the set of separators with a call.
    std::size_t start = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (isSeparator(name[i])) {
            if (!visit(name.substr(start, i - start)))
                return false;
            start = i + 1;
        }
    }
    return visit(name.substr(start));
}

// A component that names the parent folder. Windows drops trailing dots and blanks of a
// component, so ".. " and "..." lead there as well.
bool isParentComponent(std::string_view component)
{
    int dots = 0;
    for (const char c : component) {
        if (c == '.')
            ++dots;
        else if (c != ' ')
            return false;
    }
    return dots >= 2;
}

char upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// "CON", "nul.txt", "Com1.tar.gz", "LPT¹": Windows opens the device instead of a file, whatever
// the suffix and with blanks before it. "COM10" and "console" are ordinary names.
bool isWindowsDeviceName(std::string_view component)
{
    std::string_view stem = component.substr(0, component.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.remove_suffix(1);
    // Every device name has 3 letters, then nothing, one digit or one 2-byte superscript digit.
    if (stem.size() < 3 || stem.size() > 5)
        return false;
    const char prefix[] = {upper(stem[0]), upper(stem[1]), upper(stem[2]), '\0'};
    const std::string_view letters(prefix, 3);
    const std::string_view number = stem.substr(3);
    if (number.empty())
        return letters == "CON" || letters == "PRN" || letters == "AUX" || letters == "NUL";
    if (letters != "COM" && letters != "LPT")
        return false;
    if (number.size() == 1)
        return number[0] >= '1' && number[0] <= '9';
    // Windows counts the superscript digits one to three as digits here.
    return number == "\xc2\xb9" || number == "\xc2\xb2" || number == "\xc2\xb3";
}

// Lets checkName record the reason and return in one statement; `reason` may be null.
PathRules::Verdict verdict(PathRules::Verdict v, std::string* reason, const std::string& why)
{
    if (reason)
        *reason = why;
    return v;
}

} // namespace

PathRules::Verdict PathRules::checkName(const std::string& name, std::string* reason)
{
    // The long-standing rules first: a name they reject is skipped without a word, whatever
    // else is wrong with it.
    if (!name.empty() && isSeparator(name[0]))
        return verdict(Verdict::Skipped, reason, "begins with \"/\" or \"\\\"");
    if (name.size() > 1 && name[1] == ':')
        return verdict(Verdict::Skipped, reason, "begins with a drive letter");
    if (!everyComponent(name, [](std::string_view component) { return !isParentComponent(component); }))
        return verdict(Verdict::Skipped, reason,
                       "has a \"..\" component (or one of dots and blanks, which "
                       "Windows reads as \"..\")");

    if (name.empty())
        return verdict(Verdict::Refused, reason, "is empty");
    bool forbidden = false;
    for (const char c : name) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            return verdict(Verdict::Refused, reason, "contains a control character");
        forbidden = forbidden || c == ':' || c == '?' || c == '*' || c == '<' || c == '>' || c == '"' || c == '|';
    }
    if (forbidden) {
        // The reason names the first of these that the name holds, in this order.
        for (const char c : std::string_view(":?*<>\"|")) {
            if (name.find(c) != std::string::npos)
                return verdict(Verdict::Refused, reason,
                               std::string("contains \"") + c + "\", which Windows forbids in file names");
        }
    }
    PathRules::Verdict result = Verdict::Safe;
    everyComponent(name, [&](std::string_view component) {
        if (component.empty()) {
            result = verdict(Verdict::Refused, reason, "has an empty path component");
        } else if (component.back() == '.' || component.back() == ' ') {
            result = verdict(Verdict::Refused, reason,
                             "has the component \"" + std::string(component) +
                                 "\", which ends in \".\" or a blank (Windows drops it and opens another file)");
        } else if (isWindowsDeviceName(component)) {
            result =
                verdict(Verdict::Refused, reason,
                        "has the component \"" + std::string(component) + "\", a name that Windows keeps for a device");
        }
        return result == Verdict::Safe;
    });
    return result;
}

PathRules::Verdict PathRules::checkComponent(const std::string& component, std::string* reason)
{
    // checkName accepts "a/b" as a path, so a name meant to be a single component needs this test
    // first.
    if (component.find_first_of("/\\") != std::string::npos)
        return verdict(Verdict::Skipped, reason, "contains a folder separator");
    return checkName(component, reason);
}

std::string PathRules::localPath(const std::string& name)
{
    std::string path = name;
    for (char& c : path) {
        if (c == '\\')
            c = '/';
    }
    return path;
}

std::string PathRules::urlPath(const std::string& name)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string url;
    url.reserve(name.size());
    for (const char c : name) {
        const unsigned char byte = static_cast<unsigned char>(c);
        // Encoding "%" itself keeps a literal percent sign distinct from an escape, so the
        // function must run only once per name: "a b" becomes "a%20b", and a second pass would
        // make it "a%2520b". Non-ASCII text is escaped byte by byte, and "/" stays as the path
        // separator.
        const bool encode =
            byte <= 0x20 || byte >= 0x7f || c == '"' || c == '#' || c == '%' || c == '<' || c == '>' || c == '?';
        if (encode) {
            url += '%';
            url += hex[byte >> 4];
            url += hex[byte & 0x0f];
        } else {
            url += c;
        }
    }
    return url;
}
