#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace ReleaseTool {

// One file of a build tree.
struct TreeFile
{
    std::string name; // installed relative path, "/" separated
    std::string path; // where it is read from
    int64_t size = 0;
};

// The files of one version's build tree, sorted by name. Owned by the thread that scans it;
// read-only (and so shareable) afterwards.
class ReleaseTree
{
public:
    // Reads the folder `root` and everything below it. Links to files are read as the files they
    // point to; empty folders carry nothing. Appends a message to `problems` and returns false
    // when `root` is not a readable folder or an entry below it cannot be published as a file
    // (a link to a folder, a broken link, a device, an unreadable file or folder).
    bool scan(const std::string& root, std::vector<std::string>& problems);

    // Appends a message for every reason this tree cannot be released: names the launcher cannot
    // carry, names that clash on Windows or in the launcher's cache, and the files the launcher
    // and this tool own ("version.txt", "deletefile.list", NameRules::launcherFileProblem).
    void validateForRelease(std::vector<std::string>& problems) const;

    const std::string& root() const { return _root; }
    const std::vector<TreeFile>& files() const { return _files; }

    // The file of exactly that name, or nullptr.
    const TreeFile* find(const std::string& name) const;

    // True when a file of this name, compared case-insensitively, is in the tree.
    bool containsIgnoringCase(const std::string& name) const;

private:
    std::string _root;
    std::vector<TreeFile> _files;
    std::unordered_map<std::string, std::size_t> _byName;
    std::unordered_map<std::string, std::size_t> _byLowerName;
};

} // namespace ReleaseTool
