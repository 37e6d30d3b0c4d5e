/*
 * Lists the files of a build tree with their sizes and root-relative names, then tests whether
 * that set can be shipped. scan() has to run first: it fills the file list, sorts it and then
 * builds two lookup maps that hold positions in the sorted list. validateForRelease() judges each
 * name by itself and then passes the names to a ClaimMap, which finds paths that collide once
 * letter case is ignored or packed files are cached. Findings are added as messages to the
 * caller's list, so one run can show many of them.
 */
#include "ReleaseTree.h"

#include "NameRules.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

namespace fs = std::filesystem;

namespace ReleaseTool {

namespace {

// Who uses a path in the installation or in the launcher's download cache. The cache holds the
// packed file of name N as N + ".gz" and unpacks it to N, so both count.
struct Claim
{
    // The path as it was claimed, before case folding; messages need this form.
    std::string spelling;
    // The file on whose account the path is taken. For a folder it is the file below it that
    // claimed it first.
    std::string owner;
    bool folder = false;
    bool packed = false;
};

// Maps each case-folded path to the first claim on it. That claim stays in place, so when a name
// occurs in three spellings, the second and the third are both compared with the first.
class ClaimMap
{
public:
    explicit ClaimMap(std::vector<std::string>& problems) : _problems(problems) {}

    // For "data/ui/a.png" this claims the file itself, the packed "data/ui/a.png.gz" and the
    // folders "data" and "data/ui".
    void claimFile(const std::string& name, const std::string& owner)
    {
        claim(name, owner, false, false);
        claim(name + ".gz", owner, false, true);
        for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
            claim(name.substr(0, slash), owner, true, false);
    }

private:
    void claim(const std::string& spelling, const std::string& owner, bool folder, bool packed)
    {
        const auto inserted = _claims.emplace(NameRules::foldCase(spelling), Claim{spelling, owner, folder, packed});
        if (inserted.second)
            return;
        const Claim& earlier = inserted.first->second;
        if (earlier.owner == owner)
            return;
        // Files normally share folders, so equal spellings pass and only a pair such as "Data" and
        // "data" is reported.
        if (earlier.folder && folder) {
            if (earlier.spelling != spelling && reportOnce(earlier.spelling, spelling))
                _problems.push_back("folders " + NameRules::quoted(earlier.spelling) + " and " +
                                    NameRules::quoted(spelling) +
                                    " differ only in letter case (they clash on Windows)");
            return;
        }
        // Two packed names clash only when their installed names do, which is reported there.
        if (earlier.packed && packed)
            return;
        // With files "a" and "a.gz" in the tree, "a" claims "a.gz" for its packed form and the
        // real "a.gz" claims the same path. Either claim can be the earlier one, so the packed
        // side is sorted out before the message is built.
        if (earlier.packed || packed) {
            const std::string& packedOwner = earlier.packed ? earlier.owner : owner;
            const std::string& otherOwner = earlier.packed ? owner : earlier.owner;
            if (reportOnce(packedOwner, otherOwner))
                _problems.push_back(NameRules::quoted(packedOwner) + " and " + NameRules::quoted(otherOwner) +
                                    " clash in the launcher's download cache, which keeps the packed " +
                                    NameRules::quoted(packedOwner) + " as " + NameRules::quoted(packedOwner + ".gz"));
            return;
        }
        // What remains is a file against another file or against a folder, both under their
        // installed names.
        if (reportOnce(earlier.spelling, spelling))
            _problems.push_back(NameRules::quoted(earlier.spelling) + " and " + NameRules::quoted(spelling) +
                                " differ only in letter case (they clash on Windows)");
    }

    // minmax puts the two names in order, so a pair counts as the same whichever comes first.
    // Without the set, the folders "Data" and "data" would be reported again for each further file
    // below "data".
    bool reportOnce(const std::string& a, const std::string& b) { return _reported.insert(std::minmax(a, b)).second; }

    std::vector<std::string>& _problems;
    std::map<std::string, Claim> _claims;
    std::set<std::pair<std::string, std::string>> _reported;
};

// Asking for a file's size needs no read permission on the file itself, so only opening it shows
// whether its content can be had.
bool canOpenForReading(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    std::fclose(file);
    return true;
}

} // namespace

bool ReleaseTree::scan(const std::string& root, std::vector<std::string>& problems)
{
    _root = root;
    _files.clear();
    _byName.clear();
    _byLowerName.clear();

    std::error_code error;
    const fs::path base(root);
    const fs::file_status rootStatus = fs::status(base, error);
    if (!fs::exists(rootStatus)) {
        problems.push_back("the tree " + NameRules::quoted(root) + " does not exist");
        return false;
    }
    if (!fs::is_directory(rootStatus)) {
        problems.push_back("the tree " + NameRules::quoted(root) + " is not a folder");
        return false;
    }

    bool ok = true;
    const std::string prefix = base.generic_string();
    fs::recursive_directory_iterator it(base, fs::directory_options::none, error);
    if (error) {
        problems.push_back("cannot read the tree " + NameRules::quoted(root) + ": " + error.message());
        return false;
    }
    // A failed increment() turns the iterator into the end iterator, so the loop can finish
    // without its body seeing the error. That is why the error is looked at again after the loop.
    for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error)
            break;
        const fs::path& path = it->path();
        // With the root "build" the entry "build/bin/app" leaves "/bin/app", and with the root
        // "build/" it leaves "bin/app". Erasing the leading slashes makes both "bin/app".
        std::string name = path.generic_string().substr(prefix.size());
        name.erase(0, name.find_first_not_of('/'));
        const std::string where = NameRules::quoted(name) + " in " + NameRules::quoted(root);

        std::error_code entryError;
        const bool link = it->is_symlink(entryError);
        // The iterator does not descend into linked folders; say so rather than drop their files.
        const fs::file_status status = fs::status(path, entryError);
        if (link && !fs::exists(status)) {
            problems.push_back(where + " is a broken link");
            ok = false;
        } else if (fs::is_directory(status)) {
            if (link) {
                problems.push_back(where + " is a link to a folder, which is not followed: copy the folder in instead");
                ok = false;
            }
        } else if (!fs::is_regular_file(status)) {
            problems.push_back(where + " is neither a file nor a folder");
            ok = false;
        } else {
            const std::uintmax_t size = fs::file_size(path, entryError);
            if (entryError || !canOpenForReading(path.string())) {
                problems.push_back(where + " cannot be read");
                ok = false;
            } else {
                _files.push_back(TreeFile{name, path.string(), static_cast<int64_t>(size)});
            }
        }
    }
    if (error) {
        problems.push_back("cannot read all of the tree " + NameRules::quoted(root) + ": " + error.message());
        ok = false;
    }

    // Directory order is unspecified, so sorting is what makes the result repeatable. The maps
    // below store positions in the list and can be filled only after it.
    std::sort(_files.begin(), _files.end(), [](const TreeFile& a, const TreeFile& b) { return a.name < b.name; });
    for (std::size_t i = 0; i < _files.size(); ++i) {
        _byName.emplace(_files[i].name, i);
        // Of several names that fold to the same key the first one stays. That is enough here,
        // since this map is only asked whether a key is present.
        _byLowerName.emplace(NameRules::foldCase(_files[i].name), i);
    }
    return ok;
}

void ReleaseTree::validateForRelease(std::vector<std::string>& problems) const
{
    const std::string in = " in " + NameRules::quoted(_root);
    bool treeHasDeleteList = false;
    for (const TreeFile& file : _files) {
        const std::string problem = NameRules::fileNameProblem(file.name);
        if (!problem.empty())
            problems.push_back("the name " + NameRules::quoted(file.name) + in + " " + problem);
        const std::string lowered = NameRules::foldCase(file.name);
        // Searching backwards from position 0 tests for a prefix: "Caches/a" matches, while
        // "data/caches/a" does not.
        if (lowered.rfind("caches/", 0) == 0) {
            problems.push_back(NameRules::quoted(file.name) + in +
                               ": the launcher keeps its download cache in the folder \"caches\" at the root and "
                               "removes that folder after every update, so no file of the release may be in it");
        } else if (lowered == "version.txt") {
            problems.push_back(NameRules::quoted(file.name) + in +
                               ": the launcher writes its own \"version.txt\" at the root; leave it out of the tree");
        } else if (lowered == "deletefile.list") {
            treeHasDeleteList = true;
            problems.push_back(NameRules::quoted(file.name) + in +
                               ": this tool writes \"deletefile.list\" itself, from the files that the previous "
                               "versions had and this one has not");
        }
    }

    // Clashes are collected apart so that each can get the tree's root put in front of it.
    std::vector<std::string> clashes;
    ClaimMap claims(clashes);
    for (const TreeFile& file : _files)
        claims.claimFile(file.name, file.name);
    // The list that the tool adds takes part in the clash test like a file of the tree. A tree
    // that brings its own was reported above, and claiming the name again could add a second
    // message about the same file.
    if (!treeHasDeleteList)
        claims.claimFile("deletefile.list", "deletefile.list");
    for (const std::string& clash : clashes)
        problems.push_back("in " + NameRules::quoted(_root) + ": " + clash);
}

// The pointer leads into _files, so it is valid only until the next scan() or the end of this
// object.
const TreeFile* ReleaseTree::find(const std::string& name) const
{
    const auto it = _byName.find(name);
    return it == _byName.end() ? nullptr : &_files[it->second];
}

bool ReleaseTree::containsIgnoringCase(const std::string& name) const
{
    return _byLowerName.count(NameRules::foldCase(name)) != 0;
}

} // namespace ReleaseTool
