// The lines of a delta list: every entry taken has a name, three lower-case 32-digit digests and
// sizes that a line of the text spelt out, and no name twice.

#include "FuzzCheck.h"

#include "autoupdate/DeltaList.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

using AutoUpdate::DeltaEntry;
using AutoUpdate::DeltaList;

namespace {

bool isLowerDigest(const std::string& text)
{
    if (text.size() != 32)
        return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto entries = DeltaList::parse(text);
    std::set<std::string> names;
    std::size_t lines = 1;
    for (const char c : text)
        lines += c == '\n';
    fuzzCheck(entries.size() <= lines, "at most one entry per line", text);
    for (const DeltaEntry& entry : entries) {
        fuzzCheck(!entry.name.empty(), "an entry has a name", text);
        fuzzCheck(names.insert(entry.name).second, "no name twice", entry.name);
        fuzzCheck(isLowerDigest(entry.md5) && isLowerDigest(entry.sourceMd5) && isLowerDigest(entry.resultMd5),
                  "digests are 32 lower-case hexadecimal digits", text);
        fuzzCheck(entry.size >= 0 && entry.sourceSize >= 0 && entry.resultSize >= 0, "sizes are not negative", text);
        fuzzCheck(entry.fileName() == "delta/" + entry.md5 + "," + std::to_string(entry.size) + ".zst",
                  "the delta file is named by its digest and size", entry.fileName());
    }
    return 0;
}
