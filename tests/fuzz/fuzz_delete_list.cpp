// The names of a "deletefile.list": every name acted on is trimmed, not empty, and gets the
// name rule's verdict; nothing the rule skips is acted on.

#include "FuzzCheck.h"

#include "autoupdate/AssetsManager.h"
#include "util/PathRules.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

using AutoUpdate::AssetsManager;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto entries = AssetsManager::readDeleteList(text);
    fuzzCheck(entries.size() <= static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1,
              "at most one name per \",\"-piece", text);
    for (const AssetsManager::DeleteListEntry& entry : entries) {
        const std::string& name = entry.name;
        fuzzCheck(!name.empty() && name.find(',') == std::string::npos, "a name is one non-empty piece", name);
        fuzzCheck(std::string(" \t\r\n").find(name.front()) == std::string::npos &&
                      std::string(" \t\r\n").find(name.back()) == std::string::npos,
                  "a name is trimmed", name);
        const PathRules::Verdict verdict = PathRules::checkName(name);
        fuzzCheck(verdict != PathRules::Verdict::Skipped, "a skipped name is not acted on", name);
        fuzzCheck(entry.refused == (verdict == PathRules::Verdict::Refused), "a refused name is marked so", name);
    }
    return 0;
}
