/*
 * Detects clashing paths by entering every claim in a map under its case-folded spelling. The
 * first claim on a key stays, and later ones are compared with that one alone. The flags of the
 * two claims decide which kind of clash is reported.
 */
#include "NameClaims.h"

#include "NameRules.h"

#include <algorithm>

namespace ReleaseTool {

void NameClaims::claimFile(const std::string& installed, const std::string& packed, const std::string& owner)
{
    claim(installed, owner, false, false);
    claim(packed, owner, false, true);
    // Claims each parent: "a/b/c.txt" claims "a", then "a/b".
    for (std::size_t slash = installed.find('/'); slash != std::string::npos; slash = installed.find('/', slash + 1))
        claim(installed.substr(0, slash), owner, true, false);
}

void NameClaims::claim(const std::string& spelling, const std::string& owner, bool folder, bool packed)
{
    const auto inserted = _claims.emplace(NameRules::foldCase(spelling), Claim{spelling, owner, folder, packed});
    if (inserted.second)
        return;
    const Claim& earlier = inserted.first->second;
    // A file cannot clash with itself.
    if (earlier.owner == owner)
        return;
    // Files normally share folders, so only a different spelling counts.
    if (earlier.folder && folder) {
        if (earlier.spelling != spelling && reportOnce(earlier.spelling, spelling))
            _problems.push_back("folders " + NameRules::quoted(earlier.spelling) + " and " +
                                NameRules::quoted(spelling) + " differ only in letter case (they clash on Windows)");
        return;
    }
    // Two packed names clash only when their installed names do, which is reported there.
    if (earlier.packed && packed)
        return;
    if (earlier.packed || packed) {
        // Either claim may have come first; the message needs the packed one in front.
        const std::string& packedOwner = earlier.packed ? earlier.owner : owner;
        const std::string& otherOwner = earlier.packed ? owner : earlier.owner;
        const std::string& packedSpelling = earlier.packed ? earlier.spelling : spelling;
        if (reportOnce(packedOwner, otherOwner))
            _problems.push_back(NameRules::quoted(packedOwner) + " and " + NameRules::quoted(otherOwner) +
                                " clash in the launcher's download cache: " + NameRules::quoted(packedSpelling) +
                                " is both the packed file of the first and a path of the second");
        return;
    }
    if (!reportOnce(earlier.owner, owner))
        return;
    // Also reached when one file's path is another's folder, such as "data" and "data/x".
    if (earlier.spelling == spelling)
        _problems.push_back(NameRules::quoted(earlier.owner) + " and " + NameRules::quoted(owner) +
                            " install at the same path " + NameRules::quoted(spelling));
    else
        _problems.push_back(NameRules::quoted(earlier.spelling) + " and " + NameRules::quoted(spelling) +
                            " differ only in letter case (they clash on Windows)");
}

bool NameClaims::reportOnce(const std::string& a, const std::string& b)
{
    // Sorting the pair makes (a, b) and (b, a) one entry; insert says whether it is new.
    return _reported.insert(std::minmax(a, b)).second;
}

} // namespace ReleaseTool
