// The update lists and the download planning of AssetsManager.

#include "autoupdate/AssetsManager.h"

#include "autoupdate/DigestConsumer.h"
#include "autoupdate/FolderMaker.h"
#include "autoupdate/ListLinePlanner.h"
#include "autoupdate/ListLineWorkers.h"
#include "util/FileUtils.h"
#include "util/MD5.h"
#include "util/NameCollisions.h"
#include "util/ThreadTeam.h"
#include "util/UpdateLog.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace AutoUpdate {

namespace {

// The size field of a file URL: the leading decimal digits, as a 64-bit count.
int64_t leadingInteger(const std::string& text)
{
    return std::strtoll(text.c_str(), nullptr, 10);
}

// The list is read through a buffer of this size; its lines are planned block by block.
constexpr std::size_t kListBlockSize = std::size_t(1) << 20;
// A line with a one-letter name, an MD5 and a one-digit size: "a,<32 hex digits>,1" and its end.
constexpr int64_t kShortestLine = 37;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// From this many bytes on, a list's lines are planned on worker threads, in pieces of about
// kPieceBytes; a short list takes less time than the threads' start.
constexpr std::size_t kParallelFrom = std::size_t(256) << 10;
constexpr std::size_t kPieceBytes = std::size_t(64) << 10;
// The most pieces that wait for the owner before it stops reading: enough to keep the workers
// busy while it reads the next block, few enough that what waits costs little memory.
constexpr std::size_t kMaxWaitingPieces = 24;
// Workers that plan lines while the owner takes their results: up to 4, one core left to the
// owner. Threads that make folders, which mostly wait for the file system.
unsigned lineThreads()
{
    return std::clamp(std::thread::hardware_concurrency(), 2u, 5u) - 1;
}
constexpr unsigned kFolderThreads = 4;
// Threads that look for the units' files in folders that were there, and how many units one
// takes at a time.
constexpr unsigned kCacheThreads = 4;
constexpr std::size_t kCacheLooks = 256;
// How many entries ahead of the one looked up its index slot is asked for.
constexpr std::size_t kPrefetchAhead = 8;

// An index entry: the unit's index + 1 in the high half (0: a free slot), 32 bits of the tag's
// hash in the low half, so that a lookup compares tags only when those bits agree and growing
// the index never reads a unit.
uint64_t hashBits(std::string_view tag)
{
    return ListLinePlanner::tagHash(tag);
}

// Open addressing over a power-of-two number of slots, at most three quarters of them used.
// `bits`: hashBits(tag), which planning takes once for its lookup and its own entry.
std::size_t findInIndex(const std::vector<uint64_t>& table, const Downloader::DownloadBatch& units,
                        std::string_view tag, uint64_t bits)
{
    if (table.empty())
        return std::string::npos;
    const std::size_t mask = table.size() - 1;
    for (std::size_t s = bits & mask;; s = (s + 1) & mask) {
        const uint64_t entry = table[s];
        if (entry == 0)
            return std::string::npos;
        if ((entry & 0xffffffffu) == bits && units[(entry >> 32) - 1].tag == tag)
            return (entry >> 32) - 1;
    }
}

std::size_t findInIndex(const std::vector<uint64_t>& table, const Downloader::DownloadBatch& units,
                        std::string_view tag)
{
    return table.empty() ? std::string::npos : findInIndex(table, units, tag, hashBits(tag));
}

void placeInIndex(std::vector<uint64_t>& table, uint64_t entry)
{
    const std::size_t mask = table.size() - 1;
    std::size_t s = (entry & 0xffffffffu) & mask;
    while (table[s] != 0)
        s = (s + 1) & mask;
    table[s] = entry;
}

// Adds the last unit of `units`, whose tag's hashBits are `bits`, to the index, growing it first
// when it would be too full.
void indexLastUnit(std::vector<uint64_t>& table, const Downloader::DownloadBatch& units, uint64_t bits)
{
    if (units.size() * 4 > table.size() * 3) {
        std::vector<uint64_t> grown(std::max<std::size_t>(64, table.size() * 2), 0);
        for (const uint64_t entry : table) {
            if (entry != 0)
                placeInIndex(grown, entry);
        }
        table.swap(grown);
    }
    placeInIndex(table, (static_cast<uint64_t>(units.size()) << 32) | bits);
}

// The length of a path's folder part: everything before its last separator.
std::size_t folderLength(const std::string& path)
{
    const std::size_t separator = ListLinePlanner::lastSeparatorOf(path);
    return separator == std::string::npos ? 0 : separator;
}

bool inSameFolder(const std::string& a, const std::string& b)
{
    const std::size_t length = folderLength(a);
    return folderLength(b) == length && a.compare(0, length, b, 0, length) == 0;
}

// Where the runs of units with one folder begin.
std::vector<std::size_t> runsOf(const Downloader::DownloadBatch& units)
{
    std::vector<std::size_t> runs;
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (i == 0 || !inSameFolder(units[i - 1].savePath, units[i].savePath))
            runs.push_back(i);
    }
    return runs;
}

// The results of a piece's lines, in order, joined to those of the lines before: a name planned
// already keeps its first unit (and that unit may rely on the cached file: a repeated line must
// not judge, and remove, that file by its own digest), but its size still counts.
void takePiece(ListLinePiece& piece, const AssetsManager::ListPlanInputs& inputs, AssetsManager::ListPlan& plan)
{
    plan.hasContent = plan.hasContent || piece.hasContent;
    for (auto& refused : piece.refused)
        plan.refused.push_back(std::move(refused));
    if (piece.entries.empty())
        return;
    // The host once for the whole list: a long one (a "FullUpdatePackUrl" may name 2,000
    // characters) would otherwise cost that much per unit.
    if (!plan.urlBase)
        plan.urlBase = std::make_shared<const std::string>(inputs.host + "coredownload/update/");
    bool previousTaken = false;
    const std::size_t count = piece.entries.size();
    for (std::size_t k = 0; k < count; ++k) {
        // A large list's index is far larger than the processor's caches: the slot of a later
        // entry is asked for now.
        if (k + kPrefetchAhead < count && !plan.tagIndex.empty())
            __builtin_prefetch(&plan.tagIndex[piece.entries[k + kPrefetchAhead].tagHash & (plan.tagIndex.size() - 1)]);
        ListLinePiece::Entry& entry = piece.entries[k];
        plan.totalSize += static_cast<double>(entry.listedSize);
        if (findInIndex(plan.tagIndex, plan.units, entry.unit.tag, entry.tagHash) != std::string::npos) {
            previousTaken = false;
            continue;
        }
        entry.unit.urlBase = plan.urlBase;
        if (entry.versionFile)
            plan.hasVersionFile = true;
        if (!(previousTaken && entry.sameFolder) &&
            (plan.units.empty() || !inSameFolder(plan.units.back().savePath, entry.unit.savePath)))
            plan.runs.push_back(plan.units.size());
        for (int p = 0; p < entry.pathCount; ++p)
            plan.paths.push_back(NameCollisions::path(entry.pathHashes[p], plan.units.size(), p == 1));
        plan.units.push_back(std::move(entry.unit));
        indexLastUnit(plan.tagIndex, plan.units, entry.tagHash);
        previousTaken = true;
    }
}

// Takes the pieces the workers have planned, in order: every one with `all`, otherwise those
// ready now and, while too many wait, the oldest ones as they become ready.
void takePlannedPieces(const AssetsManager::ListPlanInputs& inputs, AssetsManager::ListPlan& plan, bool all)
{
    for (;;) {
        const bool wait = all || plan.workers->queued() > kMaxWaitingPieces;
        ListLinePiece* piece = plan.workers->oldest(wait);
        if (!piece)
            return;
        takePiece(*piece, inputs, plan);
        plan.workers->dropOldest();
    }
}

// The index of `units` made anew, after units were taken out.
std::vector<uint64_t> indexOf(const Downloader::DownloadBatch& units)
{
    std::size_t slots = 64;
    while (units.size() * 4 > slots * 3)
        slots *= 2;
    std::vector<uint64_t> table(slots, 0);
    for (std::size_t i = 0; i < units.size(); ++i)
        placeInIndex(table, (static_cast<uint64_t>(i + 1) << 32) | hashBits(units[i].tag));
    return table;
}

// Names that would share a path in the installation or the cache on Windows ("N" and "N.gz",
// or two that differ in letter case only) are refused, every one of them: one unit would unpack
// onto another's packed file, or two would install at one place, and which one the list meant
// cannot be told. They are recorded like the names the name rule refuses, so the update fails
// before anything is installed.
void refuseCollidingNames(const AssetsManager::ListPlanInputs& inputs, AssetsManager::ListPlan& plan)
{
    const std::vector<std::size_t> colliding = NameCollisions::find(
        plan.paths, [&plan](std::size_t position) { return std::string_view(plan.units[position].tag); });
    std::vector<uint64_t>().swap(plan.paths);
    if (colliding.empty())
        return;
    Downloader::DownloadBatch kept;
    kept.reserve(plan.units.size() - colliding.size());
    std::size_t next = 0; // in `colliding`
    for (std::size_t i = 0; i < plan.units.size(); ++i) {
        Downloader::DownloadUnit& unit = plan.units[i];
        if (next < colliding.size() && colliding[next] == i) {
            ++next;
            plan.refused.emplace_back(unit.tag, inputs.installRoot + unit.tag.substr(0, unit.tag.rfind('.')));
        } else {
            kept.push_back(std::move(unit));
        }
    }
    plan.units.swap(kept);
    plan.tagIndex = indexOf(plan.units);
    plan.runs = runsOf(plan.units);
    plan.hasVersionFile = std::any_of(plan.units.begin(), plan.units.end(), [](const Downloader::DownloadUnit& unit) {
        return ListLinePlanner::installsAsVersionFile(unit.tag);
    });
    plan.collided += colliding.size();
}

bool equalsIgnoringCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

} // namespace

std::string AssetsManager::updateListUrl(bool full, int hostIndex) const
{
    const std::string& host = hostAt(hostIndex);
    if (!full)
        return host + "coredownload/" + _serverVersion + "/list/patch_" + _curVersion + ".p";
    if (_serverVersion.empty())
        return host + "coredownload/list/full" + ".p";
    return host + "coredownload/" + _serverVersion + "/list/full" + ".p";
}

void AssetsManager::parseUpdateList()
{
    _listRejected = false;
    const ListPlanInputs inputs{hostAt(_hostIndex), _versionCacheDir, _config.installRoot};
    ListPlan plan;
    // Room for as many units as the list can hold lines of a name, an MD5 and a size: reserved,
    // not touched, so a list of fewer lines costs no memory for it, and a long list never has
    // its units moved (with the old and the new array both in memory) while it grows.
    const int64_t listSize = fileSize(_listPath);
    if (listSize > 0) {
        plan.units.reserve(static_cast<std::size_t>(listSize / kShortestLine + 1));
        plan.paths.reserve(plan.units.capacity() * 2);
    }
    bool logged = false;
    // The folders are made while later lines are still being planned: both take about as long.
    FolderMaker folders(kFolderThreads);
    std::size_t runsAdded = 0; // runs whose folder has been handed to `folders`
    const auto addFolders = [&]() {
        for (; runsAdded < plan.runs.size(); ++runsAdded) {
            const std::string& path = plan.units[plan.runs[runsAdded]].savePath;
            const std::size_t length = folderLength(path);
            if (length > 0)
                folders.add(path.substr(0, length));
        }
        folders.flush();
    };
    // Read through one block at a time, never whole: the records are what must stay, the text
    // is gone as soon as its lines are planned.
    readFileBlocks(_listPath, kListBlockSize, [&](const char* data, std::size_t size) {
        if (!logged) {
            logged = true;
            UpdateLog::instance().log("valid host server:%s\n", inputs.host.c_str());
        }
        feedUpdateList(data, size, inputs, plan);
        addFolders();
        return true;
    });
    if (!logged)
        return;
    finishUpdateList(inputs, plan);
    // Units taken out make new runs; their folders are known already.
    if (plan.collided > 0)
        runsAdded = 0;
    addFolders();
    for (const auto& refused : plan.refused) {
        // Skipping it would record the installation as complete without this file.
        UpdateLog::instance().log("unsafe name refused:%s\n", refused.first.c_str());
        _failedFiles.emplace(refused.second, FAIL_MOVE);
    }
    _totalSize += plan.totalSize;
    if (plan.hasVersionFile)
        _listHasVersionFile = true;
    _downloadedSizes.assign(plan.units.size(), 0.0);
    checkCache(plan, plan.runs, folders.finish());
    _listedIndex = std::move(plan.tagIndex);
    _listedUnits = std::make_shared<const Downloader::DownloadBatch>(std::move(plan.units));
    _downloadUnits = _listedUnits;
    // Lines, but not one entry among them (nor a name refused for the installation): what came
    // is not a list, and an HTML page or a soft 404 must not count as "nothing to install". A
    // list of blank lines only does mean that, for a version that changed no file.
    if (_listedUnits->empty() && _failedFiles.empty() && plan.hasContent)
        _listRejected = true;
}

void AssetsManager::checkCache(ListPlan& plan, const std::vector<std::size_t>& runs,
                               std::unordered_map<std::string, bool>& madeFolders)
{
    // A folder this planning has just made is empty, so its units need no look into the cache,
    // and none has a ".temp" file to continue: the Downloader need not look for one either.
    std::vector<std::pair<std::size_t, std::size_t>> looks; // ranges of units, at most kCacheLooks long
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const std::size_t end = r + 1 < runs.size() ? runs[r + 1] : plan.units.size();
        const std::string& first = plan.units[runs[r]].savePath;
        const std::size_t sep = ListLinePlanner::lastSeparatorOf(first);
        if (sep != std::string::npos) {
            const std::string folder = first.substr(0, sep);
            const auto made = madeFolders.find(folder);
            if ((made != madeFolders.end() ? *made : FolderMaker::makeFolder(folder, madeFolders)).second) {
                for (std::size_t i = runs[r]; i < end; ++i)
                    plan.units[i].resume = false;
                continue;
            }
        }
        for (std::size_t begin = runs[r]; begin < end; begin += kCacheLooks)
            looks.emplace_back(begin, std::min(end, begin + kCacheLooks));
    }
    // A list whose folders are all there from an earlier attempt needs a look per entry, a stat
    // at least: they are shared by several threads, each unit's by one.
    std::atomic<std::size_t> next{0};
    Orvane::runOnThreadTeam(kCacheThreads, looks.size(), [&] {
        for (std::size_t k = next++; k < looks.size(); k = next++) {
            for (std::size_t i = looks[k].first; i < looks[k].second; ++i)
                checkCachedFile(plan.units[i], _downloadedSizes[i]);
        }
    });
    // Added up in list order, as the units were looked at before.
    for (const auto& range : looks) {
        for (std::size_t i = range.first; i < range.second; ++i) {
            if (plan.units[i].skip)
                _downloadedSum += _downloadedSizes[i];
        }
    }
}

void AssetsManager::checkCachedFile(Downloader::DownloadUnit& unit, double& cachedBytes) const
{
    const int64_t cachedSize = fileSize(unit.savePath);
    if (cachedSize < 0)
        return;
    if (verifyCachedFile(unit)) {
        unit.skip = true;
        cachedBytes = static_cast<double>(cachedSize);
    } else {
        // The Downloader never replaces a final file, so a damaged one must go now or the fresh
        // download would stay in its ".temp" file.
        removeFile(unit.savePath);
    }
}

AssetsManager::ListPlan AssetsManager::planUpdateList(const std::string& listBytes, const ListPlanInputs& inputs)
{
    ListPlan plan;
    feedUpdateList(listBytes.data(), listBytes.size(), inputs, plan);
    finishUpdateList(inputs, plan);
    return plan;
}

void AssetsManager::feedUpdateList(const char* data, std::size_t size, const ListPlanInputs& inputs, ListPlan& plan)
{
    if (size == 0)
        return;
    if (!plan.started) {
        // The first bytes wait until they show whether they begin with a byte-order mark, however
        // the list is cut into pieces.
        plan.pending.append(data, size);
        if (plan.pending.size() < kByteOrderMark.size() &&
            kByteOrderMark.compare(0, plan.pending.size(), plan.pending) == 0)
            return;
        plan.started = true;
        std::string first;
        first.swap(plan.pending);
        const std::size_t skip = std::string_view(first).substr(0, 3) == kByteOrderMark ? 3 : 0;
        feedUpdateList(first.data() + skip, first.size() - skip, inputs, plan);
        return;
    }
    const std::string_view bytes(data, size);
    const std::size_t lastEnd = bytes.rfind('\n');
    if (lastEnd == std::string_view::npos) {
        plan.pending.append(bytes.data(), bytes.size());
        return;
    }
    plan.bytesSeen += size;
    if (!plan.planner) {
        plan.planner = std::make_shared<ListLinePlanner>(inputs.versionCacheDir, inputs.installRoot);
        plan.piece = std::make_shared<ListLinePiece>();
    }
    if (!plan.workers && inputs.parallel && plan.bytesSeen >= kParallelFrom) {
        auto workers = std::make_shared<ListLineWorkers>(inputs.versionCacheDir, inputs.installRoot, lineThreads());
        if (workers->running())
            plan.workers = std::move(workers);
    }
    // Whole lines, each with its LF; the first one begins with what the bytes before left.
    const std::string_view lines = bytes.substr(0, lastEnd + 1);
    if (plan.workers) {
        std::string_view head = plan.pending;
        for (std::size_t start = 0; start < lines.size();) {
            const std::size_t end =
                start + kPieceBytes >= lines.size() ? lines.size() : lines.find('\n', start + kPieceBytes - 1) + 1;
            plan.workers->add(head, lines.substr(start, end - start));
            head = std::string_view();
            start = end;
        }
        takePlannedPieces(inputs, plan, false);
    } else {
        std::size_t start = 0;
        if (!plan.pending.empty()) {
            start = lines.find('\n') + 1;
            plan.pending.append(lines.data(), start - 1);
            plan.planner->planLine(plan.pending, *plan.piece);
        }
        plan.planner->planLines(lines.substr(start), *plan.piece);
        takePiece(*plan.piece, inputs, plan);
        plan.piece->clear();
    }
    plan.pending.assign(bytes.data() + lastEnd + 1, bytes.size() - lastEnd - 1);
}

void AssetsManager::finishUpdateList(const ListPlanInputs& inputs, ListPlan& plan)
{
    if (plan.workers) {
        takePlannedPieces(inputs, plan, true);
        plan.workers.reset();
    }
    // The text after the last line end is a line too.
    ListLinePlanner planner(inputs.versionCacheDir, inputs.installRoot);
    ListLinePiece last;
    planner.planLine(plan.pending, last);
    takePiece(last, inputs, plan);
    plan.pending.clear();
    plan.planner.reset();
    plan.piece.reset();
    refuseCollidingNames(inputs, plan);
}

std::size_t AssetsManager::ListPlan::find(const std::string& tag) const
{
    return findInIndex(tagIndex, units, tag);
}

const Downloader::DownloadBatch& AssetsManager::listedUnits() const
{
    static const Downloader::DownloadBatch none;
    return _listedUnits ? *_listedUnits : none;
}

std::size_t AssetsManager::listedUnitIndex(const std::string& tag) const
{
    return _listedUnits ? findInIndex(_listedIndex, *_listedUnits, tag) : std::string::npos;
}

bool AssetsManager::isVersionFileEntry(const std::string& name)
{
    return ListLinePlanner::installsAsVersionFile(name);
}

bool AssetsManager::verifyCachedFile(const Downloader::DownloadUnit& unit) const
{
    std::string expectedMd5;
    std::string sizeText;
    if (!unit.listedDigest(expectedMd5, sizeText))
        return false;
    const int64_t expectedSize = leadingInteger(sizeText);
    std::string digest;
    int64_t size = -1;
    // A file a batch wrote and nothing has touched since: its bytes went through the digest as
    // they arrived, and reading them again would only give the same digest.
    if (_streamDigests && _streamDigests->digestOf(unit.savePath, digest, size))
        return size == expectedSize && equalsIgnoringCase(digest, expectedMd5);
    // A file of the wrong size fails without being read.
    if (fileSize(unit.savePath) != expectedSize)
        return false;
    if (!md5HexOfFile(unit.savePath, digest, size) || size != expectedSize)
        return false;
    return equalsIgnoringCase(digest, expectedMd5);
}

std::size_t AssetsManager::streamDigestsTaken() const
{
    return _streamDigests ? _streamDigests->digestsGiven() : 0;
}

std::shared_ptr<DigestConsumer> AssetsManager::batchDigests()
{
    if (!_streamDigests)
        _streamDigests = std::make_shared<DigestConsumer>(_stepTimes, _config.downloadConnections);
    return _streamDigests;
}

void AssetsManager::forgetStreamDigests()
{
    if (_streamDigests)
        _streamDigests->clear();
}

void AssetsManager::startBatchDownload()
{
    notifyState(READY_TO_DOWNLOAD_ASSETS);
    _batchRunning = true;
    if (!_downloadUnits)
        _downloadUnits = std::make_shared<const Downloader::DownloadBatch>();
    batchDigests()->setBatch(_downloadUnits, _config.installRoot, _diskReserve);
    _downloader->startBatch(_downloadUnits, BATCH_UPDATE_ID, true, batchDigests());
}

void AssetsManager::retryFailed()
{
    if (refusedWhileBatchRuns("retryFailed"))
        return;
    if (_failedDownloadUnits.empty() || !_listedUnits)
        return;
    notifyState(READY_TO_DOWNLOAD_ASSETS);
    // The failed units only: copies of their records, for as long as this batch runs.
    auto retry = std::make_shared<Downloader::DownloadBatch>();
    retry->reserve(_failedDownloadUnits.size());
    for (const std::size_t index : _failedDownloadUnits) {
        // The first attempt may have left a ".temp" file to continue, also in a folder that
        // planning made.
        retry->push_back((*_listedUnits)[index]);
        retry->back().resume = true;
    }
    _downloadUnits = std::move(retry);
    _failedDownloadUnits.clear();
    _batchRunning = true;
    // The consumer keys its digests by file, not by position: this batch's positions are not
    // those of the list.
    batchDigests()->setBatch(_downloadUnits, _config.installRoot, _diskReserve);
    _downloader->startBatch(_downloadUnits, BATCH_UPDATE_ID, false, batchDigests());
}

} // namespace AutoUpdate
