// The classification of the current against the server's version. The input is the two
// versions, separated by the first line break.

#include "FuzzCheck.h"

#include "autoupdate/AssetsManager.h"

#include <cstddef>
#include <cstdint>
#include <string>

using AutoUpdate::AssetsManager;

namespace {

// The text before the first "." of a version, and the text between its first and second ".".
bool pieces(const std::string& version, std::string& major, std::string& minor)
{
    const std::size_t dot = version.find('.');
    if (dot == std::string::npos)
        return false;
    const std::size_t dot2 = version.find('.', dot + 1);
    if (dot2 == std::string::npos)
        return false;
    major = version.substr(0, dot);
    minor = version.substr(dot + 1, dot2 - dot - 1);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t brk = input.find('\n');
    const std::string current = input.substr(0, brk);
    const std::string server = brk == std::string::npos ? std::string() : input.substr(brk + 1);

    const int type = AssetsManager::classifyVersions(current, server);
    fuzzCheck(type >= AssetsManager::UPDATE_NONE && type <= AssetsManager::UPDATE_UNCLASSIFIED,
              "the classification is an UpdateType", input);
    if (current == "0") {
        fuzzCheck(type == AssetsManager::UPDATE_MAJOR, "no local version asks for the full release", input);
        return 0;
    }
    fuzzCheck((type == AssetsManager::UPDATE_NONE) == (current == server), "only equal versions need nothing", input);
    // Pieces are compared as text, never as numbers, and both ways alike.
    if (server != "0")
        fuzzCheck(AssetsManager::classifyVersions(server, current) == type, "the classification is symmetric", input);
    std::string curMajor, curMinor, serverMajor, serverMinor;
    if (type == AssetsManager::UPDATE_PATCH) {
        fuzzCheck(pieces(current, curMajor, curMinor) && pieces(server, serverMajor, serverMinor) &&
                      curMajor == serverMajor && curMinor == serverMinor,
                  "a patch keeps the first two pieces", input);
    }
    if (type == AssetsManager::UPDATE_MINOR) {
        fuzzCheck(pieces(current, curMajor, curMinor) && pieces(server, serverMajor, serverMinor) &&
                      curMajor == serverMajor && curMinor != serverMinor,
                  "a minor update keeps the first piece only", input);
    }
    return 0;
}
