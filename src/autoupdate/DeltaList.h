#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace AutoUpdate {

// One line of a delta list: the file (named as in the patch list), the delta that makes its new
// copy from the installed old one, and the digests and sizes of the delta and of both copies.
struct DeltaEntry
{
    std::string name; // as the patch list names it, "\" turned into the local separator
    std::string md5;  // of the delta file, lower case
    int64_t size = 0;
    std::string sourceMd5; // of the installed copy it applies to
    int64_t sourceSize = 0;
    std::string resultMd5; // of the copy it makes
    int64_t resultSize = 0;

    // The delta's file below the update host's "coredownload/", named by its content.
    std::string fileName() const;
};

// The optional list beside a patch list, "coredownload/<server>/list/delta_<installed>.p": one
// line per file, "name,md5,size,source md5,source size,result md5,result size". Pure functions
// over text; any thread.
class DeltaList
{
public:
    // Every well-formed line, in order; a line with another number of fields, a digest that is
    // not 32 hexadecimal digits or a size that is not a decimal number is left out. A name given
    // twice keeps its first line.
    static std::vector<DeltaEntry> parse(const std::string& text);
};

} // namespace AutoUpdate
