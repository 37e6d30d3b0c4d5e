// The update lists and the download planning of AssetsManager.

#include "autoupdate/AssetsManager.h"

#include "autoupdate/DigestConsumer.h"
#include "util/FileUtils.h"
#include "util/MD5.h"
#include "util/NameCollisions.h"
#include "util/PathRules.h"
#include "util/StringUtils.h"
#include "util/UpdateLog.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace AutoUpdate {

namespace {

// The size field of a list line or a file URL: the leading decimal digits, as a 64-bit count.
int64_t leadingInteger(const std::string& text)
{
    return std::strtoll(text.c_str(), nullptr, 10);
}

// The position of the last "/" or "\"; npos when there is none.
std::size_t lastSeparatorOf(const std::string& path)
{
    for (std::size_t i = path.size(); i > 0; --i) {
        if (path[i - 1] == '/' || path[i - 1] == '\\')
            return i - 1;
    }
    return std::string::npos;
}

// PathRules' verdict on a name, the folder's part remembered from the line before: a list is
// sorted by name, so its lines come folder by folder. The rule judges a name's start, each of
// its components and its characters, and a skip outweighs a refusal; so the verdict is the
// worse of the folder's and the last component's, except where the last component's second
// character is ":" (which the rule reads as a drive letter at the start of a name only).
class NameJudge
{
public:
    NameJudge(std::string& folder, int& folderVerdict, std::string& component)
        : _folder(folder), _folderVerdict(folderVerdict), _component(component)
    {
    }

    PathRules::Verdict checkName(const std::string& name)
    {
        const std::size_t separator = lastSeparatorOf(name);
        if (separator == std::string::npos || separator == 0 || name.find(':', separator) != std::string::npos)
            return PathRules::checkName(name);
        if (_folderVerdict < 0 || _folder.size() != separator || name.compare(0, separator, _folder) != 0) {
            _folder.assign(name, 0, separator);
            _folderVerdict = static_cast<int>(PathRules::checkName(_folder));
        }
        const auto folderVerdict = static_cast<PathRules::Verdict>(_folderVerdict);
        if (folderVerdict == PathRules::Verdict::Skipped)
            return folderVerdict;
        _component.assign(name, separator + 1, std::string::npos);
        const PathRules::Verdict last = PathRules::checkName(_component);
        if (last != PathRules::Verdict::Safe)
            return last;
        return folderVerdict;
    }

private:
    std::string& _folder;
    int& _folderVerdict;     // -1: no folder judged yet
    std::string& _component; // the last component, in a string reused from name to name
};

// A list name becomes a path under the cache and, without its last suffix, under the
// installation: the worse verdict of the two.
PathRules::Verdict listNameVerdict(const std::string& name, NameJudge& judge)
{
    const PathRules::Verdict whole = judge.checkName(name);
    const std::size_t dot = name.rfind('.');
    if (whole == PathRules::Verdict::Skipped || dot == std::string::npos)
        return whole;
    // A safe name cut at a dot of its last component keeps safe folders, characters and device
    // stem; what the cut can break is only the end of that component (empty, dots or blanks at
    // its end). A stem that ends in another character needs no second look, and a list of
    // hundreds of thousands of lines spends a good part of its planning in that look.
    const std::size_t lastSeparator = lastSeparatorOf(name);
    const bool dotInLastComponent = lastSeparator == std::string::npos || dot > lastSeparator;
    const std::size_t stemStart = lastSeparator == std::string::npos ? 0 : lastSeparator + 1;
    if (whole == PathRules::Verdict::Safe && dotInLastComponent && dot > stemStart && name[dot - 1] != '.' &&
        name[dot - 1] != ' ')
        return whole;
    const PathRules::Verdict installed = PathRules::checkName(name.substr(0, dot));
    return installed == PathRules::Verdict::Safe ? whole : installed;
}

// Makes `folder` unless `made` knows it, and records whether this planning made it (true) or
// found it or could not make it (false); so for its missing parents. A folder below one this
// planning made cannot have existed: it is made without a look. Walks up and then down rather
// than recursing, since a name may have very many components.
const std::pair<const std::string, bool>& makeFolder(const std::string& folder,
                                                     std::unordered_map<std::string, bool>& made)
{
    std::vector<std::string> missing; // the folder, then its parents not yet known
    std::string current = folder;
    bool parentMade = false;
    for (;;) {
        const auto known = made.find(current);
        if (known != made.end()) {
            parentMade = known->second;
            break;
        }
        const std::size_t sep = lastSeparatorOf(current);
        missing.push_back(std::move(current));
        if (sep == std::string::npos || sep == 0)
            break;
        current = missing.back().substr(0, sep);
    }
    const std::pair<const std::string, bool>* entry = nullptr;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const bool madeNow = (parentMade || !fileExists(*it)) && makeDirs(*it);
        entry = &*made.emplace(std::move(*it), madeNow).first;
        parentMade = madeNow;
    }
    return entry ? *entry : *made.find(folder);
}

// Makes the folders of the planned units on a thread of its own while the list is still being
// read, in list order; finish() hands back, per folder, whether this planning made it. Without
// a thread to be had, each folder is made as it is added.
class FolderMaker
{
public:
    FolderMaker()
    {
        try {
            _thread = std::thread([this] { run(); });
        } catch (const std::system_error&) {
        }
    }
    ~FolderMaker() { finish(); }
    FolderMaker(const FolderMaker&) = delete;
    FolderMaker& operator=(const FolderMaker&) = delete;

    void add(std::string folder)
    {
        if (!_thread.joinable()) {
            makeFolder(folder, _made);
            return;
        }
        {
            const std::lock_guard<std::mutex> lock(_mutex);
            _queue.push_back(std::move(folder));
        }
        _wake.notify_one();
    }

    // Waits until every folder added is made; the map is the caller's from then on.
    std::unordered_map<std::string, bool>& finish()
    {
        if (_thread.joinable()) {
            {
                const std::lock_guard<std::mutex> lock(_mutex);
                _done = true;
            }
            _wake.notify_one();
            _thread.join();
        }
        return _made;
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        for (;;) {
            _wake.wait(lock, [this] { return _done || !_queue.empty(); });
            if (_queue.empty())
                return;
            std::deque<std::string> folders;
            folders.swap(_queue);
            lock.unlock();
            try {
                for (const std::string& folder : folders)
                    makeFolder(folder, _made);
            } catch (...) {
                // Out of memory: a folder left out is made by the cache check instead.
            }
            lock.lock();
        }
    }

    std::unordered_map<std::string, bool> _made; // the thread's until finish()
    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<std::string> _queue;
    bool _done = false;
    std::thread _thread;
};

// Letters, digits and "/._-": the bytes that stay as they are in a URL.
bool isPlainUrlName(std::string_view name)
{
    // One look-up a byte: a list of hundreds of thousands of names asks this of every byte.
    static const auto plain = [] {
        std::array<bool, 256> table{};
        for (int c = 0; c < 256; ++c)
            table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '.' || c == '_' || c == '-';
        return table;
    }();
    bool all = true;
    for (const char c : name)
        all &= plain[static_cast<unsigned char>(c)];
    return all;
}

// The list is read through a buffer of this size; its lines are planned block by block.
constexpr std::size_t kListBlockSize = std::size_t(1) << 20;
// A line with a one-letter name, an MD5 and a one-digit size: "a,<32 hex digits>,1" and its end.
constexpr int64_t kShortestLine = 37;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kBlanks = " \t\r\n";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD

bool isContinuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence at `at` (no overlong forms, no surrogates,
// nothing past U+10FFFF); 0 when there is none.
std::size_t sequenceLength(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text.size() - at < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (!isContinuation(byte(k)))
            return 0;
    }
    return length;
}

// The text with every byte that starts no well-formed sequence replaced by U+FFFD, in one pass.
std::string withValidUtf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            out += text[i++];
            continue;
        }
        const std::size_t length = sequenceLength(text, i);
        if (length == 0) {
            out.append(kReplacement.data(), kReplacement.size());
            ++i;
        } else {
            out.append(text.data() + i, length);
            i += length;
        }
    }
    return out;
}

bool isAscii(std::string_view text)
{
    // Without an early way out, so that the compiler can take many bytes at a time: lines are
    // short, and nearly all of them are ASCII.
    unsigned char any = 0;
    for (const char c : text)
        any |= static_cast<unsigned char>(c);
    return any < 0x80;
}

// Blanks removed from both ends; a text made only of blanks stays as it is (trimString's rule).
std::string_view trimmed(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return text;
    const std::size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// An index entry: the unit's index + 1 in the high half (0: a free slot), 32 bits of the tag's
// hash in the low half, so that a lookup compares tags only when those bits agree and growing
// the index never reads a unit.
uint64_t hashBits(std::string_view tag)
{
    return static_cast<uint32_t>(std::hash<std::string_view>{}(tag));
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

// The entry that installs as "version.txt" at the installation root: that name plus the one
// suffix that installation drops.
bool installsAsVersionFile(const std::string& name)
{
    const std::size_t dot = name.rfind('.');
    return dot == 11 && name.compare(0, dot, "version.txt") == 0;
}

// One line of the list, without its line end.
void planLine(std::string_view raw, const AssetsManager::ListPlanInputs& inputs, AssetsManager::ListPlan& plan)
{
    if (raw.find_first_not_of(kBlanks) == std::string_view::npos)
        return;
    plan.hasContent = true;
    std::string repaired;
    std::string_view line = raw;
    if (!isAscii(raw)) {
        repaired = withValidUtf8(raw);
        line = repaired;
    }
    line = trimmed(line);
    const std::size_t comma1 = line.find(',');
    if (comma1 == std::string_view::npos)
        return;
    const std::size_t comma2 = line.find(',', comma1 + 1);
    if (comma2 == std::string_view::npos)
        return;
    const std::size_t comma3 = line.find(',', comma2 + 1);
    // In a string reused from line to line: a line allocates only what its unit keeps.
    std::string& name = plan.lineName;
    const std::string_view nameField = trimmed(line.substr(0, comma1));
    name.assign(nameField.data(), nameField.size());
    const std::string_view md5 = trimmed(line.substr(comma1 + 1, comma2 - comma1 - 1));
    const std::string size(trimmed(
        line.substr(comma2 + 1, comma3 == std::string_view::npos ? std::string_view::npos : comma3 - comma2 - 1)));

    // "\" separates folders on every platform: the local form is the unit's tag and path, so
    // "a\b.gz" and "a/b.gz" are one file.
    std::string converted;
    const bool hasBackslash = name.find('\\') != std::string::npos;
    if (hasBackslash)
        converted = PathRules::localPath(name);
    const std::string& local = hasBackslash ? converted : name;
    // The index slot the tag looks at is asked for now and used after the name rule: a large
    // list's index is far larger than the processor's caches.
    const uint64_t tagBits = hashBits(local);
    if (!plan.tagIndex.empty())
        __builtin_prefetch(&plan.tagIndex[tagBits & (plan.tagIndex.size() - 1)]);

    NameJudge judge(plan.judgedFolder, plan.judgedFolderVerdict, plan.lastComponent);
    const PathRules::Verdict verdict = listNameVerdict(name, judge);
    if (verdict == PathRules::Verdict::Skipped)
        return;
    if (verdict == PathRules::Verdict::Refused) {
        plan.refused.emplace_back(name, inputs.installRoot + local.substr(0, local.rfind('.')));
        return;
    }

    const int64_t listedSize = leadingInteger(size);
    plan.totalSize += static_cast<double>(listedSize);
    // A name that is planned already keeps its first unit, and that unit may rely on the
    // cached file: a repeated line must not judge (and remove) that file by its own digest.
    if (findInIndex(plan.tagIndex, plan.units, local, tagBits) != std::string::npos)
        return;

    Downloader::DownloadUnit unit;
    // Letters, digits and "/._-" stay as they are in a URL: most names need no encoded copy.
    const bool plain = isPlainUrlName(name);
    const std::string encoded = plain ? std::string() : PathRules::urlPath(name);
    const std::string& urlName = plain ? name : encoded;
    // The host once for the whole list: a long one (a "FullUpdatePackUrl" may name 2,000
    // characters) would otherwise cost that much per unit.
    if (!plan.urlBase)
        plan.urlBase = std::make_shared<const std::string>(inputs.host + "coredownload/update/");
    unit.urlBase = plan.urlBase;
    // Each string exactly as long as it needs to be: there is one of each per unit.
    unit.url.reserve(urlName.size() + md5.size() + size.size() + 4);
    unit.url.append(urlName).append(",").append(md5).append(",").append(size).append(".p");
    unit.savePath.reserve(inputs.versionCacheDir.size() + local.size());
    unit.savePath.append(inputs.versionCacheDir).append(local);
    unit.resume = true;
    unit.skip = false;
    // The listed size caps the download, so an answer without end cannot fill the disk. A size
    // of 0 or none still gets a cap (0 would mean none): such a unit never completes.
    unit.maxBytes = std::max<int64_t>(listedSize, 1);
    if (installsAsVersionFile(local))
        plan.hasVersionFile = true;
    unit.tag = local;
    plan.units.push_back(std::move(unit));
    indexLastUnit(plan.tagIndex, plan.units, tagBits);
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
    std::vector<std::size_t> colliding;
    {
        std::vector<std::string_view> tags;
        tags.reserve(plan.units.size());
        for (const Downloader::DownloadUnit& unit : plan.units)
            tags.emplace_back(unit.tag);
        colliding = NameCollisions::find(tags);
    }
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
    plan.hasVersionFile = std::any_of(plan.units.begin(), plan.units.end(), [](const Downloader::DownloadUnit& unit) {
        return installsAsVersionFile(unit.tag);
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
    if (listSize > 0)
        plan.units.reserve(static_cast<std::size_t>(listSize / kShortestLine + 1));
    bool logged = false;
    // The folders are made while later lines are still being planned: both take about as long.
    FolderMaker folders;
    std::size_t foldersAdded = 0; // units whose folder has been handed to `folders`
    std::string lastFolder;
    std::vector<std::size_t> runs; // where a run of units in one folder begins
    const auto addFolders = [&]() {
        for (; foldersAdded < plan.units.size(); ++foldersAdded) {
            const std::string& path = plan.units[foldersAdded].savePath;
            const std::size_t sep = lastSeparatorOf(path);
            const std::size_t length = sep == std::string::npos ? 0 : sep;
            if (!runs.empty() && lastFolder.size() == length && path.compare(0, length, lastFolder) == 0)
                continue;
            runs.push_back(foldersAdded);
            lastFolder.assign(path, 0, length);
            if (!lastFolder.empty())
                folders.add(lastFolder);
        }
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
    if (plan.collided > 0) {
        // Units were taken out: the runs are found again, their folders are known already.
        runs.clear();
        lastFolder.clear();
        foldersAdded = 0;
    }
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
    checkCache(plan, runs, folders.finish());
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
    // A folder this planning has just made is empty, so its units need no look into the cache.
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const std::size_t end = r + 1 < runs.size() ? runs[r + 1] : plan.units.size();
        const std::string& first = plan.units[runs[r]].savePath;
        const std::size_t sep = lastSeparatorOf(first);
        if (sep != std::string::npos) {
            const std::string folder = first.substr(0, sep);
            const auto made = madeFolders.find(folder);
            if ((made != madeFolders.end() ? *made : makeFolder(folder, madeFolders)).second)
                continue;
        }
        for (std::size_t i = runs[r]; i < end; ++i)
            checkCachedFile(plan.units[i], _downloadedSizes[i]);
    }
}

void AssetsManager::checkCachedFile(Downloader::DownloadUnit& unit, double& cachedBytes)
{
    const int64_t cachedSize = fileSize(unit.savePath);
    if (cachedSize < 0)
        return;
    if (verifyCachedFile(unit)) {
        unit.skip = true;
        cachedBytes = static_cast<double>(cachedSize);
        _downloadedSum += cachedBytes;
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
    std::size_t lineStart = 0;
    if (!plan.pending.empty()) {
        const std::size_t firstEnd = bytes.find('\n');
        plan.pending.append(bytes.data(), firstEnd);
        planLine(plan.pending, inputs, plan);
        plan.pending.clear();
        lineStart = firstEnd + 1;
    }
    while (lineStart <= lastEnd) {
        const std::size_t lineEnd = bytes.find('\n', lineStart);
        planLine(bytes.substr(lineStart, lineEnd - lineStart), inputs, plan);
        lineStart = lineEnd + 1;
    }
    plan.pending.assign(bytes.data() + lineStart, bytes.size() - lineStart);
}

void AssetsManager::finishUpdateList(const ListPlanInputs& inputs, ListPlan& plan)
{
    // The text after the last line end is a line too.
    std::string last;
    last.swap(plan.pending);
    planLine(last, inputs, plan);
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
    return installsAsVersionFile(name);
}

bool AssetsManager::verifyCachedFile(const Downloader::DownloadUnit& unit) const
{
    // The MD5 and the size are the last two ","-pieces: a host may hold "," itself (one named by
    // the version document), the name, the MD5 and the size never do.
    const std::size_t sizeComma = unit.url.rfind(',');
    if (sizeComma == std::string::npos || sizeComma == 0)
        return false;
    const std::size_t md5Comma = unit.url.rfind(',', sizeComma - 1);
    if (md5Comma == std::string::npos)
        return false;
    const std::string expectedMd5 = unit.url.substr(md5Comma + 1, sizeComma - md5Comma - 1);
    const int64_t expectedSize = leadingInteger(unit.url.substr(sizeComma + 1));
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
    for (const std::size_t index : _failedDownloadUnits)
        retry->push_back((*_listedUnits)[index]);
    _downloadUnits = std::move(retry);
    _failedDownloadUnits.clear();
    _batchRunning = true;
    // The consumer keys its digests by file, not by position: this batch's positions are not
    // those of the list.
    batchDigests()->setBatch(_downloadUnits, _config.installRoot, _diskReserve);
    _downloader->startBatch(_downloadUnits, BATCH_UPDATE_ID, false, batchDigests());
}

} // namespace AutoUpdate
