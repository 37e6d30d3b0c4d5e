// The name rule on any byte string: a safe name has only safe components (and the other way
// round), stays safe in its local form, and its URL form decodes back to it.

#include "FuzzCheck.h"

#include "util/PathRules.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

std::vector<std::string> components(const std::string& name)
{
    std::vector<std::string> parts(1);
    for (const char c : name) {
        if (c == '/' || c == '\\')
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1; // lower-case hex is not what urlPath writes
}

void checkUrlPath(const std::string& name)
{
    const std::string url = PathRules::urlPath(name);
    std::string decoded;
    for (std::size_t i = 0; i < url.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(url[i]);
        fuzzCheck(byte > 0x20 && byte < 0x7f && std::string("\"#<>?").find(url[i]) == std::string::npos,
                  "urlPath leaves no byte it must encode", url);
        if (url[i] != '%') {
            decoded += url[i];
            continue;
        }
        fuzzCheck(i + 2 < url.size() && hexValue(url[i + 1]) >= 0 && hexValue(url[i + 2]) >= 0,
                  "urlPath writes \"%\" only before two upper-case hex digits", url);
        decoded += static_cast<char>(hexValue(url[i + 1]) * 16 + hexValue(url[i + 2]));
        i += 2;
    }
    fuzzCheck(decoded == name, "urlPath decodes back to the name", url);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string name(reinterpret_cast<const char*>(data), size);
    std::string reason;
    const PathRules::Verdict verdict = PathRules::checkName(name, &reason);
    const bool safe = verdict == PathRules::Verdict::Safe;
    fuzzCheck(safe == reason.empty(), "a reason is given exactly when the name is not safe", name);

    // The rule is one of components: a name is safe exactly when it is not empty and each of
    // its components is a safe folder name.
    bool everyComponentSafe = !name.empty();
    for (const std::string& component : components(name)) {
        if (PathRules::checkComponent(component) != PathRules::Verdict::Safe)
            everyComponentSafe = false;
    }
    fuzzCheck(safe == everyComponentSafe, "a name is safe exactly when its components are", name);

    if (safe) {
        // What the Windows file system would trim, read as a parent or as a stream must be gone.
        for (const std::string& component : components(name)) {
            fuzzCheck(!component.empty() && component.back() != '.' && component.back() != ' ',
                      "a safe name has no empty component nor one ending in \".\" or a blank", name);
            fuzzCheck(component.find_first_not_of(". ") != std::string::npos,
                      "a safe name has no component of dots and blanks only", name);
        }
        for (const char c : name) {
            const unsigned char byte = static_cast<unsigned char>(c);
            fuzzCheck(byte >= 0x20 && byte != 0x7f && std::string(":?*<>\"|").find(c) == std::string::npos,
                      "a safe name has no control character nor one Windows forbids", name);
        }
        const std::string local = PathRules::localPath(name);
        fuzzCheck(local.find('\\') == std::string::npos && local.size() == name.size(),
                  "the local form has every separator as \"/\"", local);
        fuzzCheck(PathRules::checkName(local) == PathRules::Verdict::Safe, "the local form of a safe name is safe",
                  local);
    }

    const PathRules::Verdict asComponent = PathRules::checkComponent(name);
    if (asComponent == PathRules::Verdict::Safe)
        fuzzCheck(safe && name.find_first_of("/\\") == std::string::npos,
                  "a safe folder name is a safe name without separators", name);
    checkUrlPath(name);
    return 0;
}
