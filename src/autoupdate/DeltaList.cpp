/*
 * Turns the text of a delta list into entries, passing over bad lines instead of failing, so one
 * damaged line costs only its own file's delta. Each line is split, trimmed, checked field by
 * field and then added if its name is new.
 */
#include "autoupdate/DeltaList.h"

#include "util/PathRules.h"
#include "util/StringUtils.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>

namespace AutoUpdate {

namespace {

// A digest as the delta file's name carries it: 32 hexadecimal digits, lower case.
bool readDigest(const std::string& field, std::string& out)
{
    if (field.size() != 32)
        return false;
    out.resize(32);
    for (std::size_t i = 0; i < 32; ++i) {
        // The unsigned cast matters: std::isxdigit and std::tolower are undefined for negative
        // char values, which non-ASCII bytes can give.
        const unsigned char c = static_cast<unsigned char>(field[i]);
        if (!std::isxdigit(c))
            return false;
        out[i] = static_cast<char>(std::tolower(c));
    }
    return true;
}

// A size: decimal digits only, at most 18 of them (no overflow).
bool readSize(const std::string& field, int64_t& out)
{
    // Eighteen nines stay below the int64_t limit of about 9.22e18, while nineteen digits could
    // pass it and make std::stoll throw.
    if (field.empty() || field.size() > 18 ||
        !std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    out = std::stoll(field);
    return true;
}

} // namespace

std::string DeltaEntry::fileName() const
{
    return "delta/" + md5 + "," + std::to_string(size) + ".zst";
}

std::vector<DeltaEntry> DeltaList::parse(const std::string& text)
{
    std::vector<DeltaEntry> entries;
    std::unordered_set<std::string> seen;
    std::vector<std::string> lines;
    splitString(text, '\n', lines);
    std::vector<std::string> fields;
    for (const std::string& line : lines) {
        fields.clear();
        splitString(line, ',', fields);
        if (fields.size() != 7)
            continue;
        // Trimming comes first because readDigest and readSize reject surrounding blanks.
        for (std::string& field : fields)
            field = trimText(field.c_str());
        DeltaEntry entry;
        if (fields[0].empty() || !readDigest(fields[1], entry.md5) || !readSize(fields[2], entry.size) ||
            !readDigest(fields[3], entry.sourceMd5) || !readSize(fields[4], entry.sourceSize) ||
            !readDigest(fields[5], entry.resultMd5) || !readSize(fields[6], entry.resultSize))
            continue;
        entry.name = fields[0].find('\\') == std::string::npos ? fields[0] : PathRules::localPath(fields[0]);
        // Only accepted lines claim a name, so a malformed line does not block a later good one.
        // Names are compared after the separator change.
        if (seen.insert(entry.name).second)
            entries.push_back(std::move(entry));
    }
    return entries;
}

} // namespace AutoUpdate
