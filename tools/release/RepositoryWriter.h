#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

namespace ReleaseTool {

class PathStatusCache;

// Puts files into one channel folder of a repository so that a reader (a CDN sync, a launcher)
// never sees a half-written state: everything is written into a private staging folder inside
// the channel folder first and renamed into place by commit(), in the order packed files, lists,
// version document. A document's ".sig" file, when it has one, is renamed just before it. Used by one thread;
// stagedPath() may be shared with worker threads, which then write only the files they were given.
class RepositoryWriter
{
public:
    explicit RepositoryWriter(std::string channelDir);
    ~RepositoryWriter(); // abort() unless committed

    // Creates the channel folder (and missing parents) and the staging folder. False with
    // `error` when the output cannot be written; nothing is left behind then.
    bool begin(std::string& error);

    // Path of a staged file named `leaf` (a plain file name).
    std::string stagedPath(const std::string& leaf) const;

    // Writes `text` into the staged file `leaf`. False with `error` on failure.
    bool stageText(const std::string& leaf, const std::string& text, std::string& error);

    // Registers a staged file for its place in the repository (`target`, relative to the
    // channel folder, "/" separated). A packed file is content-addressed: when one of that
    // name is already in place and its bytes have the packed file's `md5` (lower case) and
    // `size`, it is kept and the staged copy dropped; a damaged one is replaced by the staged
    // copy and named in repaired().
    void addPacked(const std::string& leaf, const std::string& target, const std::string& md5, int64_t size);
    // `signatureLeaf`, when not empty, is the staged ".sig" file that goes to `target` + ".sig".
    void addList(const std::string& leaf, const std::string& target, const std::string& signatureLeaf = "");
    void setVersionDocument(const std::string& leaf, const std::string& target, const std::string& signatureLeaf = "");

    // Renames everything into place (packed files, lists, version document) and removes the
    // staging folder. First makes sure that no target is reached through a link inside the
    // channel folder or blocked by a folder or other non-file: then nothing is renamed. False
    // with `error` when that check or a rename fails: what was renamed by then is consistent for
    // readers (files before the lists naming them), the rest is removed.
    bool commit(std::string& error);

    // Removes the staging folder and the folders begin() created, if they are still empty.
    void abort();

    // After commit(): removes the files in `folder` (relative to the channel folder) that this
    // commit did not put there as lists, so that a rebuilt version keeps no list of an earlier
    // build of it (their ".sig" files included). Returns the names of the files it removed.
    std::vector<std::string> pruneFolder(const std::string& folder);

    // After commit(): counts of packed files put in place and of those already present.
    std::size_t packedWritten() const { return _packedWritten; }
    std::size_t packedKept() const { return _packedKept; }
    // After commit(): the targets of packed files that were present under their name with other
    // bytes and were written again (counted in packedWritten()), in the order written.
    const std::vector<std::string>& repaired() const { return _repaired; }

private:
    struct Staged
    {
        std::string leaf;
        std::string target;
        std::string md5;           // packed files only
        int64_t size = -1;         // packed files only; -1 for lists and the version document
        std::string signatureLeaf; // the staged ".sig" of a list or the version document, or ""
    };

    // With `statuses` (the packed files' renames, checked just before), the target's folder and
    // the target itself are taken from there unless this commit changed them.
    bool place(const Staged& staged, bool durable, std::string& error, PathStatusCache* statuses = nullptr);
    // Places the document's ".sig" file, if any, then the document.
    bool placeDocument(const Staged& staged, std::string& error);
    // Why `staged` cannot be put in place (a link or a non-folder on its way, a non-file at its
    // place); "" when nothing is in the way. Every path it looks at is looked up in `statuses`.
    std::string obstacle(const Staged& staged, PathStatusCache& statuses) const;

    std::string _channelDir;
    std::string _stagingDir;
    std::vector<std::string> _createdDirs;
    std::vector<Staged> _packed;
    std::vector<Staged> _lists;
    Staged _versionDocument;
    bool _committed = false;
    std::size_t _packedWritten = 0;
    std::size_t _packedKept = 0;
    std::vector<std::string> _repaired;
    // Native paths: the folders this commit's renames made or found, and the targets it placed.
    std::unordered_set<std::filesystem::path::string_type> _readyFolders;
    std::unordered_set<std::filesystem::path::string_type> _placed;
};

} // namespace ReleaseTool
