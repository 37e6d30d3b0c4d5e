#include "autoupdate/DeltaUpdate.h"

#include "autoupdate/DeltaApplier.h"
#include "autoupdate/UnpackLimits.h"
#include "util/FileUtils.h"
#include "util/MD5.h"
#include "util/ThreadTeam.h"
#include "util/UpdateLog.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <unordered_set>

namespace AutoUpdate {

namespace {

// Installed copies are digested on this many threads: a few large files, each read once.
constexpr unsigned kDigestThreads = 2;
// No delta is made for a copy this large (zstd's largest window): a line that names one is not
// from the release builder, and its result must not be given room on the disk.
constexpr int64_t kLargestCopy = int64_t(1) << 31;

// A candidate for a delta while its installed copy is being read.
struct Candidate
{
    std::size_t unit;
    const DeltaEntry* entry;
    std::string sourcePath;
    std::string resultPath;
    Platform::FileIdentity identity;
    bool matches = false;
};

// The folder part of a path ("." for a file of the working directory).
std::string folderOf(const std::string& path)
{
    const std::size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? std::string(".") : path.substr(0, separator);
}

} // namespace

DeltaUpdate::DeltaUpdate(std::string installRoot, std::string deltaCacheDir)
    : _installRoot(std::move(installRoot)), _deltaCacheDir(std::move(deltaCacheDir))
{
}

std::string DeltaUpdate::listUrl(const std::string& host, const std::string& server, const std::string& current)
{
    return host + "coredownload/" + server + "/list/delta_" + current + ".p";
}

void DeltaUpdate::clear()
{
    _deltas.clear();
    _pending = false;
}

std::shared_ptr<const Downloader::DownloadBatch>
DeltaUpdate::plan(const std::string& listPath, const std::shared_ptr<const Downloader::DownloadBatch>& listed,
                  const std::string& host, std::vector<Planned>& planned)
{
    clear();
    planned.clear();
    std::string text;
    if (!listed || !readFileString(listPath, text))
        return listed;
    const std::vector<DeltaEntry> entries = DeltaList::parse(text);
    std::unordered_map<std::string, const DeltaEntry*> byName;
    for (const DeltaEntry& entry : entries)
        byName.emplace(entry.name, &entry);

    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < listed->size(); ++i) {
        const Downloader::DownloadUnit& unit = (*listed)[i];
        const auto found = byName.find(unit.tag);
        const std::size_t dot = unit.tag.rfind('.');
        if (unit.skip || found == byName.end() || dot == std::string::npos)
            continue;
        const DeltaEntry& entry = *found->second;
        const std::string relative = unit.tag.substr(0, dot);
        // The version record is installed last by a path of its own, and is never worth a delta;
        // a delta no smaller than the packed file saves nothing.
        if (relative == "version.txt" || entry.size >= unit.maxBytes || entry.sourceSize >= kLargestCopy ||
            entry.resultSize >= kLargestCopy)
            continue;
        Candidate candidate{i,
                            &entry,
                            _installRoot + relative,
                            unit.savePath.substr(0, unit.savePath.size() - (unit.tag.size() - dot)),
                            Platform::FileIdentity(),
                            false};
        if (!Platform::fileIdentity(candidate.sourcePath, candidate.identity) ||
            candidate.identity.size != entry.sourceSize)
            continue;
        candidates.push_back(std::move(candidate));
    }
    // Each installed copy of the right size is read once, and must still be the same file after:
    // a copy that changes while it is read is left to its packed file.
    std::atomic<std::size_t> next{0};
    Orvane::runOnThreadTeam(kDigestThreads, candidates.size(), [&] {
        for (std::size_t c = next++; c < candidates.size(); c = next++) {
            Candidate& candidate = candidates[c];
            std::string hex;
            int64_t size = -1;
            Platform::FileIdentity after;
            candidate.matches = md5HexOfFile(candidate.sourcePath, hex, size) && size == candidate.entry->sourceSize &&
                                hex == candidate.entry->sourceMd5 &&
                                Platform::fileIdentity(candidate.sourcePath, after) && after == candidate.identity;
        }
    });

    auto batch = std::make_shared<Downloader::DownloadBatch>(*listed);
    std::unordered_set<std::string> deltaFiles;
    int64_t deltaBytes = 0;
    int64_t packedBytes = 0;
    if (!candidates.empty())
        makeDirs(_deltaCacheDir);
    for (Candidate& candidate : candidates) {
        const DeltaEntry& entry = *candidate.entry;
        // Two files made by one and the same delta would share its cached file.
        if (!candidate.matches || !deltaFiles.insert(entry.md5).second)
            continue;
        Delta delta;
        delta.entry = entry;
        delta.unit.url = host + "coredownload/" + entry.fileName();
        delta.unit.savePath = _deltaCacheDir + entry.md5 + "," + std::to_string(entry.size) + ".zst";
        delta.unit.tag = (*listed)[candidate.unit].tag;
        delta.unit.resume = true;
        // The listed size caps the download: an answer without end cannot fill the disk.
        delta.unit.maxBytes = std::max<int64_t>(entry.size, 1);
        const int64_t cachedSize = fileSize(delta.unit.savePath);
        if (cachedSize >= 0) {
            std::string hex;
            int64_t size = -1;
            if (cachedSize == entry.size && md5HexOfFile(delta.unit.savePath, hex, size) && size == entry.size &&
                hex == entry.md5)
                delta.unit.skip = true;
            else
                removeFile(delta.unit.savePath); // the Downloader never replaces a final file
        }
        delta.sourcePath = candidate.sourcePath;
        delta.sourceIdentity = candidate.identity;
        delta.resultPath = candidate.resultPath;
        (*batch)[candidate.unit] = delta.unit;
        delta.planned = Planned{candidate.unit, (*listed)[candidate.unit].maxBytes, entry.size, delta.unit.skip};
        planned.push_back(delta.planned);
        deltaBytes += entry.size;
        packedBytes += (*listed)[candidate.unit].maxBytes;
        _deltas.emplace(candidate.unit, std::move(delta));
    }
    if (_deltas.empty())
        return listed;
    _pending = true;
    UpdateLog::instance().log("deltas planned:%d files, %lld bytes instead of %lld\n", static_cast<int>(_deltas.size()),
                              static_cast<long long>(deltaBytes), static_cast<long long>(packedBytes));
    return batch;
}

std::vector<DeltaUpdate::Planned> DeltaUpdate::applyDownloaded(const std::vector<std::size_t>& failed,
                                                               int64_t diskReserve)
{
    UpdateLog& log = UpdateLog::instance();
    const std::set<std::size_t> failedUnits(failed.begin(), failed.end());
    std::vector<std::size_t> order;
    for (const auto& item : _deltas)
        order.push_back(item.first);
    std::sort(order.begin(), order.end());

    std::vector<Planned> fallBack;
    for (const std::size_t index : order) {
        Delta& delta = _deltas[index];
        std::string problem;
        Platform::FileIdentity now;
        if (failedUnits.count(index)) {
            problem = "download failed";
        } else if (!Platform::fileIdentity(delta.sourcePath, now) || now != delta.sourceIdentity) {
            problem = "installed file changed";
        } else if (const int64_t budget = UnpackLimits::diskBudget(folderOf(delta.resultPath), diskReserve);
                   budget >= 0 && budget < delta.entry.resultSize) {
            problem = "no room on the disk";
        } else {
            const DeltaOutcome outcome =
                DeltaApplier::apply(delta.sourcePath, delta.unit.savePath, delta.resultPath, delta.entry.resultSize);
            if (!outcome.ok)
                problem = outcome.problem;
            else if (outcome.deltaSize != delta.entry.size || outcome.deltaMd5 != delta.entry.md5)
                problem = "wrong delta";
            else if (outcome.resultMd5 != delta.entry.resultMd5)
                problem = "wrong result";
            else if (!Platform::fileIdentity(delta.sourcePath, now) || now != delta.sourceIdentity)
                problem = "installed file changed";
            else if (!Platform::fileIdentity(delta.resultPath, delta.resultIdentity))
                problem = "result unreadable";
        }
        removeFile(delta.unit.savePath);
        if (!problem.empty()) {
            removeFile(delta.resultPath);
            log.log("delta failed, packed file instead:%s %s\n", delta.unit.tag.c_str(), problem.c_str());
            fallBack.push_back(delta.planned);
            _deltas.erase(index);
            continue;
        }
        delta.prepared = true;
        log.log("delta applied:%s\n", delta.resultPath.c_str());
    }
    _pending = false;
    return fallBack;
}

bool DeltaUpdate::isPrepared(std::size_t index) const
{
    const auto found = _deltas.find(index);
    return found != _deltas.end() && found->second.prepared;
}

bool DeltaUpdate::verifyPrepared(std::size_t index) const
{
    const auto found = _deltas.find(index);
    if (found == _deltas.end() || !found->second.prepared)
        return false;
    const Delta& delta = found->second;
    Platform::FileIdentity now;
    if (!Platform::fileIdentity(delta.resultPath, now))
        return false;
    if (now == delta.resultIdentity)
        return true;
    std::string hex;
    int64_t size = -1;
    return md5HexOfFile(delta.resultPath, hex, size) && size == delta.entry.resultSize && hex == delta.entry.resultMd5;
}

} // namespace AutoUpdate
