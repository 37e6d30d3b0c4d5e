/*
 * Reads a build tree into a sorted list of files with two name indexes, and checks whether that
 * list can be released. scan() works in three steps: it collects the entries on the calling
 * thread, looks up their details in parallel, then judges them in the order of the walk. The
 * indexes hold positions in the sorted list, so they are built last and fit only until the next
 * scan(). validateForRelease() and the lookups work on the result of scan() and do not touch the
 * disk.
 */
#include "ReleaseTree.h"

#include "NameClaims.h"
#include "NameRules.h"
#include "ParallelRunner.h"
#include "Utf8Path.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

namespace fs = std::filesystem;

namespace ReleaseTool {

namespace {

// Tries a real open instead of judging permission bits; no content is read.
bool canOpenForReading(const std::string& path)
{
    std::FILE* file = Platform::openFile(path.c_str(), "rb");
    if (!file)
        return false;
    std::fclose(file);
    return true;
}

} // namespace

bool ReleaseTree::scan(const std::string& root, std::vector<std::string>& problems)
{
    _root = root;
    // Cleared before the first check, so a scan that returns early leaves an empty tree and not
    // the files of an earlier one.
    _files.clear();
    _byName.clear();
    _byLowerName.clear();

    std::error_code error;
    const fs::path base = toPath(root);
    const fs::file_status rootStatus = fs::status(base, error);
    if (!fs::exists(rootStatus)) {
        problems.push_back("the tree " + NameRules::quoted(root) + " does not exist");
        return false;
    }
    if (!fs::is_directory(rootStatus)) {
        problems.push_back("the tree " + NameRules::quoted(root) + " is not a folder");
        return false;
    }

    // The folders are walked on this thread; what each entry is, its size and whether it can be
    // read are looked up on all cores (thousands of small files each cost a few system calls),
    // and the outcome is taken in the walk's order, so the messages come in that order too.
    struct Entry
    {
        fs::path path;
        std::string name;
        bool link = false;
        fs::file_status status;
        std::uintmax_t size = 0;
        bool readable = false;
    };
    std::vector<Entry> entries;
    // Names are made by cutting this prefix off. With the root "build" the entry
    // "build/data/a.txt" leaves "/data/a.txt", with "build/" it leaves "data/a.txt"; dropping
    // leading slashes makes both the same.
    const std::string prefix = fromGenericPath(base);
    fs::recursive_directory_iterator it(base, fs::directory_options::none, error);
    if (error) {
        problems.push_back("cannot read the tree " + NameRules::quoted(root) + ": " + error.message());
        return false;
    }
    // An error ends the walk but is reported only after the loop over the entries, so problems
    // with the entries found so far are still listed.
    for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error)
            break;
        Entry entry;
        entry.path = it->path();
        entry.name = fromGenericPath(entry.path).substr(prefix.size());
        entry.name.erase(0, entry.name.find_first_not_of('/'));
        std::error_code entryError;
        entry.link = it->is_symlink(entryError);
        entries.push_back(std::move(entry));
    }
    // Each call writes only to its own element and the vector no longer grows, so no lock is
    // needed.
    ParallelRunner(0).run(entries.size(), [&](std::size_t i) {
        Entry& entry = entries[i];
        std::error_code entryError;
        // The iterator does not descend into linked folders; say so rather than drop their files.
        entry.status = fs::status(entry.path, entryError);
        // The status is that of a link's target, so a link to a file passes here and gets the
        // target's size. Everything else keeps `readable` false and is sorted out below by its
        // status.
        if (!fs::is_regular_file(entry.status))
            return;
        entry.size = fs::file_size(entry.path, entryError);
        entry.readable = !entryError && canOpenForReading(fromPath(entry.path));
    });

    bool ok = true;
    for (Entry& entry : entries) {
        // Built before the last branch moves the name out of the entry.
        const std::string where = NameRules::quoted(entry.name) + " in " + NameRules::quoted(root);
        // Has to come first: a broken link has no target status, so it would otherwise be reported
        // as neither a file nor a folder.
        if (entry.link && !fs::exists(entry.status)) {
            problems.push_back(where + " is a broken link");
            ok = false;
        } else if (fs::is_directory(entry.status)) {
            if (entry.link) {
                problems.push_back(where + " is a link to a folder, which is not followed: copy the folder in instead");
                ok = false;
            }
        } else if (!fs::is_regular_file(entry.status)) {
            problems.push_back(where + " is neither a file nor a folder");
            ok = false;
        } else if (!entry.readable) {
            problems.push_back(where + " cannot be read");
            ok = false;
        } else {
            _files.push_back(TreeFile{std::move(entry.name), fromPath(entry.path), static_cast<int64_t>(entry.size)});
        }
    }
    if (error) {
        problems.push_back("cannot read all of the tree " + NameRules::quoted(root) + ": " + error.message());
        ok = false;
    }

    // Sorting must come before indexing, since the maps store positions in this vector.
    std::sort(_files.begin(), _files.end(), [](const TreeFile& a, const TreeFile& b) { return a.name < b.name; });
    for (std::size_t i = 0; i < _files.size(); ++i) {
        _byName.emplace(_files[i].name, i);
        // Of names that differ only in case the first keeps the slot; that is enough, as this map
        // is only asked whether a name is present.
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
        // The whole relative path is compared, so "VERSION.TXT" at the root is refused while
        // "data/version.txt" is not.
        const std::string lowered = NameRules::foldCase(file.name);
        const std::string launcherFile = NameRules::launcherFileProblem(file.name);
        if (!launcherFile.empty()) {
            problems.push_back(NameRules::quoted(file.name) + in + " " + launcherFile);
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

    // Collected apart from `problems`, so that each clash can be given the name of the tree in
    // front.
    std::vector<std::string> clashes;
    NameClaims claims(clashes);
    // The release lists each file under its name plus ".gz".
    for (const TreeFile& file : _files)
        claims.claimFile(file.name, file.name + ".gz", file.name);
    // The generated list is published like a file of the tree, so its names must be free too. When
    // the tree brings its own, that is already reported and a second claim would only add a clash.
    if (!treeHasDeleteList)
        claims.claimFile("deletefile.list", "deletefile.list.gz", "deletefile.list");
    for (const std::string& clash : clashes)
        problems.push_back("in " + NameRules::quoted(_root) + ": " + clash);
}

// The pointer leads into the tree's own vector: it is valid until the next scan() or the end of
// the tree.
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
