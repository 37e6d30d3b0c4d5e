#pragma once

// Shared pieces of the update engine's tests: an installation folder that is the current
// directory for one test, an engine configured as the launcher configures it, the record of what
// the engine reported, packed files and hand-written repositories.

#include "autoupdate/AssetsManager.h"

#include "TestSupport.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace EngineTest {

using AutoUpdate::AssetsManager;

// True when a file or folder of that name exists.
bool exists(const std::string& path);
// Whether another engine could take the installation's lock at `path` now.
bool lockIsFree(const std::string& path);
// gzip of `bytes`, as the release builder packs a file.
std::string gzipBytes(const std::string& bytes);
// Lower-case MD5 of `bytes`.
std::string md5Of(const std::string& bytes);
// "name,md5,size" for a list, from the packed bytes.
std::string listLine(const std::string& name, const std::string& packed);
// Rewrites a file in place once the file system's clock has moved past the file's last change:
// within the same tick of that clock a write leaves the file's times as they were, and so its
// identity (which is why a digest kept with an identity is only as fresh as that clock).
void rewriteLater(const std::string& path, const std::string& bytes);

// The update log of this test program, from the point `mark()` was last called. The log file is
// opened once per process, in the folder that was current at its first line; the fixture makes
// that a folder of its own.
void markLog();
std::string logSinceMark();

// Everything the engine reported, in order.
struct Record
{
    std::vector<AssetsManager::State> states;
    struct FileProgress
    {
        std::string path;
        int index;
        int count;
    };
    std::vector<FileProgress> files;
    struct Progress
    {
        std::string url;
        double fraction;
        double doneBytes;
        double totalBytes;
    };
    std::vector<Progress> progress;

    bool saw(AssetsManager::State s) const;
    int countOf(AssetsManager::State s) const;
    AssetsManager::State last() const { return states.empty() ? AssetsManager::UNCHECKED : states.back(); }
};

// One installation folder, made the current directory for the test's life, with an engine in it.
class Installation
{
public:
    // `base` is the server's base URL ("http://127.0.0.1:PORT"); empty for tests without a server.
    explicit Installation(const std::string& base = std::string());
    ~Installation();

    const std::string& dir() const { return _dir.path(); }
    std::string file(const std::string& relative) const { return _dir.file(relative); }
    UpdateConfig& config() { return _config; }

    // Creates the engine from config() (call once, after adjusting the configuration). On
    // ASSETS_DOWNLOADED it calls applyUpdate from inside the state callback, as the window does.
    AssetsManager& engine();
    Record& record() { return _record; }

    // Drains the queue until the engine reports one of the final states of a check
    // (VERSION_CHECKED, VERSION_CHECK_FAILED) or of an update run.
    bool waitForCheck(int timeoutMs = 20000);
    bool waitForUpdateEnd(int timeoutMs = 60000);

    // Writes the cached version document and runs the engine's success path for it, without a
    // server: what a finished version download does.
    void evaluateVersionDocument(const std::string& document);
    // Writes the cached update list and plans it, without a server.
    void planList(const std::string& list);

    bool applyOnDownloaded = true;

private:
    TestSupport::TempDir _dir;
    std::string _previousDir;
    UpdateConfig _config;
    std::unique_ptr<AssetsManager> _engine;
    Record _record;
};

// Builds a repository with the release tool: `trees` maps versions to folders, the last one is
// released with every earlier one as --previous. Returns the tool's exit code.
int releaseRepository(const std::string& www, const std::vector<std::pair<std::string, std::string>>& trees,
                      std::string* output = nullptr);

// A repository written by hand: the version document, a list and packed files, for malformed or
// special content the release tool would refuse.
struct HandRepository
{
    explicit HandRepository(const std::string& www) : root(www + "/mosslark_beta/") {}
    void version(const std::string& document) const;
    // Adds a packed file and returns its list line.
    std::string packed(const std::string& name, const std::string& content, bool gzip = true) const;
    void list(const std::string& serverVersion, const std::string& listName, const std::string& text) const;
    std::string root;
};

// Two releases built by the release tool into `www`: 1.0.4 changes two files, adds one and
// drops one; "data/big.bin" is the largest.
struct TwoReleases
{
    TwoReleases();
    // A path below the repository's channel folder.
    std::string repo(const std::string& relative) const;
    // The packed file of `name` ("data/big.bin") in the repository; empty when there is none.
    std::string packedFile(const std::string& name) const;

    TestSupport::TempDir tree3;
    TestSupport::TempDir tree4;
    TestSupport::TempDir www;
    bool built = false;
};

// The files below `dir` with their bytes, by relative path, without "caches" and the engine's and
// the launcher's own files.
std::map<std::string, std::string> productFiles(const std::string& dir);

// An engine driven as the launcher drives it without asking the user: the update begins when
// the check finds one, and is installed when the batch has ended without failures.
struct UpdateDriver
{
    explicit UpdateDriver(const UpdateConfig& config);
    AssetsManager::State last() const;
    // An end state: nothing more happens without a new request.
    bool ended() const;
    // Waits for an end state; false when none came within 90 s.
    bool wait();
    // Starts a version check and waits for its end state.
    bool runCheck();

    AssetsManager engine;
    std::vector<AssetsManager::State> states;
};

} // namespace EngineTest
