#pragma once

#include "autoupdate/DeltaList.h"
#include "autoupdate/Downloader.h"
#include "platform/platform.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace AutoUpdate {

// The deltas of one update: which listed files are downloaded as a delta against their installed
// copy instead of as their packed file, and the applying of those deltas into the cache once the
// batch has them. A file's delta is only ever a shortcut: every failure (a delta missing or
// damaged, an installed copy that is not the one the delta was made from or changed meanwhile, a
// result that is not the listed file) hands the file back to its packed file. An applied delta
// leaves the file unpacked in the cache where the installation expects it, checked against the
// listed digest and size of the new copy. Main thread only (it may use helper threads inside a
// call).
class DeltaUpdate
{
public:
    // What plan() changed in the batch, for the engine's progress sums.
    struct Planned
    {
        std::size_t unit = 0;     // index in the listed units
        int64_t packedSize = 0;   // the listed size of its packed file
        int64_t deltaSize = 0;    // the size of its delta
        bool deltaCached = false; // the delta is in the cache already and intact
    };

    // `deltaCacheDir` holds the downloaded deltas ("caches/deltas/").
    DeltaUpdate(std::string installRoot, std::string deltaCacheDir);

    // The address of the delta list for an update from `current` to `server` on `host`.
    static std::string listUrl(const std::string& host, const std::string& server, const std::string& current);

    // Reads the delta list at `listPath` and picks, among `listed` (the planned units, in list
    // order), the files to download as deltas from `host`: a unit still to be downloaded, a line of
    // the list for its name, and an installed copy with the line's source size and MD5 (each such
    // copy is read once, here). Returns the batch to download: `listed` with each picked unit
    // replaced by its delta's unit (same tag, so that every report finds the listed unit), and
    // fills `planned`. Returns `listed` itself when nothing is picked.
    std::shared_ptr<const Downloader::DownloadBatch>
    plan(const std::string& listPath, const std::shared_ptr<const Downloader::DownloadBatch>& listed,
         const std::string& host, std::vector<Planned>& planned);

    // True while deltas are planned that the batch's end has not applied yet.
    bool pending() const { return _pending; }

    // After the batch has ended: applies every planned delta whose unit did not fail (`failed`
    // holds the indices of the failed listed units), one after another, and returns, in list
    // order, the plans of the units that must now be downloaded as their packed file instead:
    // the failed ones among the planned and those whose delta did not give the listed file. Their
    // delta and any partial result are removed. The deltas applied are removed too: the cache
    // then holds their results only. A result that would leave less than `diskReserve` bytes free
    // on the cache's disk is not made (its file takes the packed file's way, under the same rule).
    std::vector<Planned> applyDownloaded(const std::vector<std::size_t>& failed, int64_t diskReserve);

    // True when the listed unit at `index` was made from its delta and waits, unpacked, for its
    // installation.
    bool isPrepared(std::size_t index) const;
    // For a prepared unit: true when its result still has the listed size and MD5 (not read again
    // while the file is unchanged since it was made).
    bool verifyPrepared(std::size_t index) const;

    // Forgets every plan (a new list is being planned).
    void clear();

private:
    struct Delta
    {
        DeltaEntry entry;
        Downloader::DownloadUnit unit; // the delta's download
        std::string sourcePath;        // the installed copy
        Platform::FileIdentity sourceIdentity;
        std::string resultPath; // where the installation expects the unpacked file
        Platform::FileIdentity resultIdentity;
        Planned planned;
        bool prepared = false;
    };

    std::string _installRoot;
    std::string _deltaCacheDir;
    std::unordered_map<std::size_t, Delta> _deltas; // by listed index
    bool _pending = false;
};

} // namespace AutoUpdate
