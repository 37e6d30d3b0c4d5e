/*
 * Judges relative file names by Windows' naming rules and converts them to local paths or URL
 * paths. checkName splits a name into components and runs its tests in a fixed order, so the first
 * rule broken decides both the verdict and the reason; checkComponent adds a ban on separators
 * before handing over to it. The two conversions check nothing themselves, and no function here
 * touches the file system.
 */
#include "util/PathRules.h"

#include <vector>

namespace {

bool isSeparator(char c)
{
    return c == '/' || c == '\\';
}

// Splits at both kinds of separator and keeps empty parts, so that checkName can reject them:
// "a//b" gives "a", "", "b", and "a/" gives "a", "". The result has at least one element, even for
// an empty name.
std::vector<std::string> componentsOf(const std::string& name)
{
    std::vector<std::string> components;
    std::size_t start = 0;
    for (;;) {
        const std::size_t next = name.find_first_of("/\\", start);
        if (next == std::string::npos) {
            components.push_back(name.substr(start));
            return components;
        }
        components.push_back(name.substr(start, next - start));
        start = next + 1;
    }
}

// A component that names the parent folder. Windows drops trailing dots and blanks of a
// component, so ".. " and "..." lead there as well.
bool isParentComponent(const std::string& component)
{
    int dots = 0;
    for (const char c : component) {
        if (c == '.')
            ++dots;
        else if (c != ' ')
            return false;
    }
    // A single "." is not counted here, nor is a component of blanks alone; checkName refuses both
    // later for their ending.
    return dots >= 2;
}

// "CON", "nul.txt", "Com1.tar.gz", "LPT¹": Windows opens the device instead of a file, whatever
// the suffix and with blanks before it. "COM10" and "console" are ordinary names.
bool isWindowsDeviceName(const std::string& component)
{
    // Cut at the first dot, so "Com1.tar.gz" leaves "Com1"; the blanks trimmed next are those
    // between the stem and the dot, as in "nul .txt".
    std::string stem = component.substr(0, component.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.pop_back();
    // Only ASCII letters are raised, independent of the locale, which leaves the bytes of UTF-8
    // sequences intact.
    for (char& c : stem) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL")
        return true;
    if (stem.compare(0, 3, "COM") != 0 && stem.compare(0, 3, "LPT") != 0)
        return false;
    // The prefix matched, so the stem has at least three characters. "COM10" leaves "10" and a
    // bare "COM" leaves "", and neither counts as a device.
    const std::string number = stem.substr(3);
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
    // Only a colon in second place counts as a drive, so "c:x" is skipped here while "ab:c" is
    // refused further down.
    if (name.size() > 1 && name[1] == ':')
        return verdict(Verdict::Skipped, reason, "begins with a drive letter");
    const std::vector<std::string> components = componentsOf(name);
    for (const std::string& component : components) {
        if (isParentComponent(component))
            return verdict(Verdict::Skipped, reason,
                           "has a \"..\" component (or one of dots and blanks, which "
                           "Windows reads as \"..\")");
    }

    if (name.empty())
        return verdict(Verdict::Refused, reason, "is empty");
    for (const char c : name) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass for control
        // characters without this cast.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            return verdict(Verdict::Refused, reason, "contains a control character");
    }
    // A std::string rather than the bare literal, whose closing zero byte the loop would visit
    // too.
    for (const char c : std::string(":?*<>\"|")) {
        if (name.find(c) != std::string::npos)
            return verdict(Verdict::Refused, reason,
                           std::string("contains \"") + c + "\", which Windows forbids in file names");
    }
    for (const std::string& component : components) {
        // Must precede the next test, because back() on an empty string is undefined.
        if (component.empty())
            return verdict(Verdict::Refused, reason, "has an empty path component");
        if (component.back() == '.' || component.back() == ' ')
            return verdict(Verdict::Refused, reason,
                           "has the component \"" + component +
                               "\", which ends in \".\" or a blank (Windows drops it and opens another file)");
        if (isWindowsDeviceName(component))
            return verdict(Verdict::Refused, reason,
                           "has the component \"" + component + "\", a name that Windows keeps for a device");
    }
    // `reason` is left as the caller passed it.
    return Verdict::Safe;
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
