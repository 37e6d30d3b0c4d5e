#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ReleaseTool {

// Who uses which path in an installation and in the launcher's download cache, compared as
// Windows compares names (Unicode case folding). Each file of a release claims its installed
// path, the folders above it, and its packed name: the cache keeps the packed file under the
// listed name beside the files it unpacks, so a packed name that is another file's installed
// path (a file N beside N.gz), two files installed at one path, or two spellings of one folder
// make the launcher unpack one file onto another. Owned by one thread.
class NameClaims
{
public:
    // Clashes are appended to `problems`, each once, as whole sentences.
    explicit NameClaims(std::vector<std::string>& problems) : _problems(problems) {}

    // Claims for the file `owner` (its name as the tree or the list spells it) the installed path
    // `installed` with its folders and the packed name `packed`.
    void claimFile(const std::string& installed, const std::string& packed, const std::string& owner);

private:
    struct Claim
    {
        std::string spelling;
        std::string owner;
        bool folder = false;
        bool packed = false;
    };

    void claim(const std::string& spelling, const std::string& owner, bool folder, bool packed);
    bool reportOnce(const std::string& a, const std::string& b);

    std::vector<std::string>& _problems;
    std::map<std::string, Claim> _claims; // by folded spelling
    std::set<std::pair<std::string, std::string>> _reported;
};

} // namespace ReleaseTool
