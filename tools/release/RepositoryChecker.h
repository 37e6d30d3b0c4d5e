#pragma once

#include "DeltaChecker.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ReleaseTool {

// Verifies one channel of a repository the way a launcher would use it: the version document
// names a version whose full list exists; every line of every list parses and names a
// packed file that exists with that size and MD5 and unpacks to its end. With public keys, the
// version document and every list of the version it names must carry a ".sig" that verifies
// under one of them; without, the ".sig" files present are checked for form. Either way the lists
// of that version must be signed at the version document's time. Every delta is applied to the
// old version's file and must give the listed one. Runs on the calling
// thread plus its own workers; one run per object.
class RepositoryChecker
{
public:
    // `publicKeys`: raw Ed25519 public keys; empty checks signatures for form only.
    RepositoryChecker(std::string webRoot, std::string channel, int threads, std::vector<std::string> publicKeys = {});

    // Prints each problem and warning on stdout and a summary; returns 0 when there is no
    // problem (warnings allowed), 1 otherwise.
    int run();

    // The version a version document's text names, read as the launcher reads it. False when the
    // text is not well-formed or names no version that passes the version rule.
    static bool documentVersion(const std::string& content, std::string& version);

private:
    struct PackedFile
    {
        std::string path;
        std::string relative; // below the channel folder
        std::string md5;      // lower case
        int64_t size = 0;
        std::string firstList; // a list that names it, for messages
    };

    void checkVersionDocument();
    void checkList(const std::string& path, const std::string& shownName);
    // Reports every other released version (one with a full list among `lists`, "VERSION/list/
    // NAME" names) whose launchers ask the current version for a patch list it does not have.
    void checkPatchLists(const std::vector<std::pair<std::string, std::string>>& lists);
    // The current version's release notes, when there are any: their size and text, and their
    // ".sig" like a list's.
    void checkNotes();
    std::string checkPackedFile(const PackedFile& file) const;
    // Checks the ".sig" beside the document `relative` (below the channel folder) whose bytes are
    // `content`. `required`: a missing or failing one is a problem, otherwise a warning.
    void checkSignature(const std::string& relative, const std::string& content, bool required);
    // A problem when `relative` (below the channel folder) is reached through a link; "" otherwise.
    std::string linkProblem(const std::string& relative) const;

    std::string _webRoot;
    std::string _channel;
    std::string _channelDir;
    int _threads;
    std::string _version;
    std::string _versionSignatureTime; // the version document's ".sig" time; "" when it has none
    std::size_t _signatures = 0;       // well-formed ".sig" files seen
    std::vector<std::string> _publicKeys;
    std::vector<std::string> _problems;
    std::vector<std::string> _warnings;
    std::vector<PackedFile> _packed;
    std::size_t _lists = 0;
    DeltaChecker _deltas;
    bool _hasNotes = false;
};

} // namespace ReleaseTool
