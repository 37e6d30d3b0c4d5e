#pragma once

#include "ReleaseOptions.h"
#include "ReleaseSigner.h"
#include "ReleaseTree.h"

#include <atomic>
#include <string>
#include <vector>

namespace ReleaseTool {

class RepositoryWriter;

// Builds one release into a repository: checks every input first, packs the new tree's files
// on all cores, writes the full list, one patch list per previous version, the release notes
// and the version document (each with its ".sig" when signing keys are given), and keeps the other versions
// already in the repository. Runs on the calling thread
// (plus its own worker threads); one run per object.
class ReleaseBuilder
{
public:
    // `interrupted`, when given, is polled: once it is true the run stops and removes what it wrote.
    ReleaseBuilder(ReleaseOptions options, const std::atomic<bool>* interrupted);

    // 0 on success (a summary on stdout); 1 on bad input or a failure, with every message on
    // stderr and nothing of this run left in the output.
    int run();

private:
    struct Entry // one line of an update list
    {
        std::string listName; // installed name + ".gz"
        std::string md5;
        int64_t size = 0;
        std::string line() const;
        std::string packedName() const; // its file under coredownload/update/
    };

    struct Delta // one line of a delta list
    {
        std::size_t file = 0; // in _tree
        std::string md5;      // of the delta
        int64_t size = 0;
        std::string sourceMd5; // of the previous version's copy
        int64_t sourceSize = 0;
        std::string resultMd5; // of the new copy
        int64_t resultSize = 0;
        std::string line(const std::string& listName) const;
        std::string fileName() const; // its file under coredownload/delta/
    };

    bool validate(std::vector<std::string>& problems);
    // Makes a delta for each file changed since a previous version and large enough, on all
    // cores, keeping those small enough against the packed file.
    bool makeDeltas(RepositoryWriter& writer, std::string& error);
    // The release against what the output already holds: a forgotten --channel, a version older
    // than the current one, no patch list for the current version's installations.
    void validateAgainstRepository(std::vector<std::string>& problems) const;
    void collectRemovedNames();
    bool packAll(RepositoryWriter& writer, std::string& error);
    bool findChanges(std::string& error);
    bool writeLists(RepositoryWriter& writer, std::string& error);
    // Stages `text` as `leaf` and, when signing, its ".sig" as `leaf` + ".sig" for `path`;
    // `signatureLeaf` receives that name or "".
    bool stageDocument(RepositoryWriter& writer, const std::string& leaf, const std::string& path,
                       const std::string& text, std::string& signatureLeaf, std::string& error);
    // A message when the document at `path` below the channel folder carries a ".sig" of the
    // release time but other bytes than `text`; "" otherwise.
    std::string sameTimeProblem(const std::string& path, const std::string& text) const;
    // After a run without notes: removes the notes (and their ".sig") of an earlier build of the version.
    void removeEarlierNotes();
    std::string versionDocument() const;
    std::string channelDir() const;

    ReleaseOptions _options;
    const std::atomic<bool>* _interrupted;
    ReleaseSigner _signer;
    ReleaseTree _tree;
    std::vector<ReleaseTree> _previousTrees;
    std::vector<std::string> _removedNames; // sorted; the content of "deletefile.list"
    std::vector<Entry> _entries;            // one per file of _tree, same order
    Entry _deleteListEntry;
    std::vector<std::vector<bool>> _changed; // per previous version, per file of _tree
    std::vector<std::vector<Delta>> _deltas; // per previous version, in file order
    std::size_t _deltasTooLarge = 0;         // changed files too large for any delta
    std::vector<std::string> _warnings;
    std::string _notes; // the release notes' bytes; "" without --notes
    int64_t _packedBytes = 0;
};

} // namespace ReleaseTool
