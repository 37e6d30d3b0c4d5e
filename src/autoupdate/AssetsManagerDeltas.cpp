// The deltas of AssetsManager: the delta list asked for after the patch list, the deltas planned
// into the batch instead of packed files, applied at the batch's end, and the packed files of
// those that failed downloaded in a batch of their own. A delta never fails an update: whatever
// goes wrong with one hands its file back to the packed file.

#include "autoupdate/AssetsManager.h"

#include "autoupdate/DeltaUpdate.h"
#include "autoupdate/DigestConsumer.h"
#include "util/FileUtils.h"
#include "util/UpdateLog.h"

namespace AutoUpdate {

namespace {

// The delta list has a line per large changed file: far below an update list's cap.
constexpr int64_t kMaxDeltaListBytes = int64_t(16) << 20;

} // namespace

void AssetsManager::requestDeltaList()
{
    _deltas->clear();
    // The Downloader never replaces a final file: an earlier run's list must not stand in.
    removeFile(_deltaListPath);
    removeFile(_deltaListSigPath);
    bool anyToDownload = false;
    for (const Downloader::DownloadUnit& unit : listedUnits())
        anyToDownload = anyToDownload || !unit.skip;
    // Deltas are made per installed version, beside its patch list: a full list has none.
    if (_updateType != UPDATE_PATCH || !anyToDownload) {
        startBatchDownload();
        return;
    }
    _deltaListUrl = DeltaUpdate::listUrl(hostAt(_hostIndex), _serverVersion, _curVersion);
    _downloader->startDownload(_deltaListUrl, _deltaListPath, DELTA_LIST_ID, kMaxDeltaListBytes);
}

void AssetsManager::acceptDeltaList()
{
    if (signingOn() && !verifyDeltaListSignature()) {
        startBatchDownload();
        return;
    }
    std::vector<DeltaUpdate::Planned> planned;
    // Planning reads every installed copy a delta applies to, a second or more for a large file:
    // off this thread while the event loop turns.
    const std::string host = hostAt(_hostIndex);
    std::shared_ptr<const Downloader::DownloadBatch> units;
    runIdling([&] { units = _deltas->plan(_deltaListPath, _listedUnits, host, planned); });
    _downloadUnits = std::move(units);
    // What is transferred is the delta: the sums count it in place of the packed file.
    for (const DeltaUpdate::Planned& plan : planned) {
        _totalSize += static_cast<double>(plan.deltaSize - plan.packedSize);
        if (plan.deltaCached) {
            _downloadedSizes[plan.unit] = static_cast<double>(plan.deltaSize);
            _downloadedSum += static_cast<double>(plan.deltaSize);
        }
    }
    startBatchDownload();
}

bool AssetsManager::applyDeltasAtBatchEnd()
{
    if (!_deltas->pending() || !_listedUnits)
        return false;
    const std::vector<std::size_t> failed(_failedDownloadUnits.begin(), _failedDownloadUnits.end());
    // Each delta writes and digests a whole file: off this thread while the event loop turns.
    std::vector<DeltaUpdate::Planned> back;
    runIdling([&] { back = _deltas->applyDownloaded(failed, _diskReserve); });
    if (back.empty())
        return false;
    // The packed files of the deltas that failed, in a batch of their own before the batch's end
    // is reported: to the launcher the update is one download, with or without deltas.
    auto batch = std::make_shared<Downloader::DownloadBatch>();
    batch->reserve(back.size());
    for (const DeltaUpdate::Planned& plan : back) {
        batch->push_back((*_listedUnits)[plan.unit]);
        batch->back().resume = true; // a ".temp" file of an earlier attempt is continued
        _failedDownloadUnits.erase(plan.unit);
        _downloadedSum -= _downloadedSizes[plan.unit];
        _downloadedSizes[plan.unit] = 0;
        _totalSize += static_cast<double>(plan.packedSize - plan.deltaSize);
    }
    UpdateLog::instance().log("packed files instead of deltas:%d\n", static_cast<int>(back.size()));
    _downloadUnits = std::move(batch);
    _batchRunning = true;
    batchDigests()->setBatch(_downloadUnits, _config.installRoot, _diskReserve);
    _downloader->startBatch(_downloadUnits, BATCH_UPDATE_ID, false, batchDigests());
    return true;
}

bool AssetsManager::verifyInstallable(const Downloader::DownloadUnit& unit) const
{
    const Downloader::DownloadBatch& units = listedUnits();
    if (!units.empty() && &unit >= units.data() && &unit < units.data() + units.size()) {
        const std::size_t index = static_cast<std::size_t>(&unit - units.data());
        if (_deltas->isPrepared(index))
            return _deltas->verifyPrepared(index);
    }
    return verifyCachedFile(unit);
}

bool AssetsManager::madeFromDelta(std::size_t index) const
{
    return _deltas->isPrepared(index);
}

} // namespace AutoUpdate
