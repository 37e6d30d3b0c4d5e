#pragma once

// The product, its repository and its server for the kill tests: two versions built with the
// release builder (a few hundred small files in folders, some changed, added and removed, one
// read-only, one file of some MB, and one of 2 MiB changed in places, which updates through a
// delta), served by nginx with a rate limit so that the download lasts seconds; fresh installations of the old version
// with canary files around them; and the comparisons that say what a kill or an update changed.

#include "TestSupport.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace KillPoints {

// Every file and folder below a folder: relative path ("/"-separated, folders end with "/") to
// the file's bytes and mode.
using Snapshot = std::map<std::string, std::string>;

class KillFixture
{
public:
    static constexpr const char* kOldVersion = "1.0.3";
    static constexpr const char* kNewVersion = "1.0.4";
    // Read-only in the old version's installation, changed by the update.
    static constexpr const char* kReadOnlyFile = "docs/license.txt";

    // Writes the product's two trees into the two (empty) folders given.
    using TreeMaker = std::function<void(const std::string& oldTree, const std::string& newTree)>;

    // Builds the trees (with `makeTrees`; the product described above when empty) and the
    // repository and starts the server; error() says what failed.
    explicit KillFixture(const TreeMaker& makeTrees = nullptr);
    ~KillFixture();

    // Lists one more file in the new version's lists, as a repository written by hand would: a
    // name the release builder refuses ("version.txt.gz", say), with `bytes` served as its packed
    // file (raw, which installation passes through unchanged). With `only`, the lists name
    // nothing else afterwards. Before the first trial; false when the repository cannot be
    // changed.
    bool addListedFile(const std::string& name, const std::string& bytes, bool only = false);

    const std::string& error() const { return _error; }
    std::string baseUrl() const;
    const std::string& root() const { return _dir.path(); }
    std::string newTree() const { return _dir.file(std::string("product/") + kNewVersion); }

    // A new folder `root()/trials/NAME` holding "install" (the old version with its version
    // file) and canaries beside and above it. Returns the folder.
    std::string makeTrial(const std::string& name) const;

    // The differences between the installation and the new release, apart from the launcher's own
    // files and "caches"; empty when they are equal.
    std::vector<std::string> installDifferences(const std::string& install) const;

    // What changed in the trial folder outside its installation since makeTrial.
    std::vector<std::string> outsideDifferences(const std::string& trial) const;
    // What changed in the repository and the product trees since they were made.
    std::vector<std::string> sharedDifferences() const;

    // The launcher's own files (paths relative to the installation), as the shared product
    // helpers of scripts/lib/product.sh list them.
    const std::vector<std::string>& ownFiles() const { return _ownFiles; }

private:
    TestSupport::TempDir _dir;
    std::unique_ptr<TestSupport::NginxServer> _server;
    std::vector<std::string> _ownFiles;
    Snapshot _shared; // the repository and the trees
    std::string _error;
};

// The snapshot of `dir`, leaving out the top-level entries named in `skip`.
Snapshot snapshot(const std::string& dir, const std::vector<std::string>& skip = {});

// One line per entry added, removed or changed from `before` to `after`.
std::vector<std::string> snapshotDifferences(const Snapshot& before, const Snapshot& after);

} // namespace KillPoints
