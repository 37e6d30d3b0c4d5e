// Installing the downloaded files and removing obsolete ones: the last steps of AssetsManager.

#include "autoupdate/AssetsManager.h"

#include "autoupdate/DigestConsumer.h"
#include "autoupdate/UnpackLimits.h"
#include "autoupdate/WriteBehind.h"
#include "platform/platform.h"
#include "util/FileUtils.h"
#include "util/IdleWait.h"
#include "util/PathRules.h"
#include "util/StringUtils.h"
#include "util/ThreadTeam.h"
#include "util/UpdateLog.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace AutoUpdate {

namespace {

// Large writes: a 1 GiB file in 4096 of them, not in 131,000 stdio pieces. One such block per
// unpacking thread.
constexpr int kUnpackBlockSize = 256 * 1024;
constexpr unsigned kPackedReadBuffer = 128 * 1024;
// The unpacked size is not listed: before a file is unpacked, its packed size times this stands
// in for it in the window's bound (and its real size once that turns out larger).
constexpr int64_t kUnpackedSizeGuess = 3;
// Unpacking threads of a window, the main thread included: reading, inflating and writing are
// independent per file.
constexpr unsigned kUnpackThreads = 4;
// The local version file, and the name its new content is written under before one move puts
// it in place.
constexpr const char* kVersionFile = "version.txt";
constexpr const char* kNewVersionFile = "version.txt.new";

// The paths installation derives from a listed unit; false for a name without "." (no
// installed form).
struct UnitPaths
{
    std::string unpacked;
    std::string relative;
    std::string destination;
};

bool pathsOf(const Downloader::DownloadUnit& unit, const std::string& installRoot, UnitPaths& paths)
{
    const std::string& name = unit.tag;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return false;
    paths.unpacked = unit.savePath.substr(0, unit.savePath.size() - (name.size() - dot));
    paths.relative = name.substr(0, dot);
    paths.destination = installRoot + paths.relative;
    return true;
}

// The folder part of an installed path ("" for a file of the working directory).
std::string folderOf(const std::string& path)
{
    const std::size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? std::string() : path.substr(0, separator);
}

// One file of an installation window. The thread that takes it writes only `unpacked` (and then
// `packedRemoved`); the main thread reads them after every thread has finished.
struct WindowFile
{
    const Downloader::DownloadUnit* unit = nullptr;
    std::size_t position = 0; // in the list: the index the progress callback gets
    UnitPaths paths;
    int64_t guess = 0;          // the unpacked size assumed before unpacking
    bool unpackedEarly = false; // unpacked already while its bytes arrived, and unchanged since
    bool keepPacked = false;    // the listed version file: its packed file stays until it is installed
    bool unpacked = false;
    bool overBudget = false; // its unpacking stopped at the window's disk budget
    bool packedRemoved = false;
};

// The unpacked bytes of a window: the guesses of the files taken, and what the written bytes
// exceed them by, counted as they are written; and every byte written, against the disk's
// budget (UnpackLimits::diskBudget, -1: none).
struct WindowBytes
{
    std::atomic<int64_t> total{0};
    std::atomic<int64_t> written{0};
    int64_t budget = -1;
};

// The body of unpackFile. With `window`, the bytes written beyond `guess` count into it as
// they are written, and a block that would take the window's written bytes past its budget
// ends the unpacking: the output goes, and `overBudget` is set.
bool unpackStream(const std::string& packedPath, const std::string& unpackedPath, WindowBytes* window, int64_t guess,
                  bool* overBudget = nullptr)
{
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kUnpackBlockSize]);
    if (!buffer)
        return false;
    std::FILE* out = Platform::openFile(unpackedPath, "wb");
    if (!out)
        return false;
    // Unbuffered: every block goes to the system in one write, without a copy through stdio.
    std::setvbuf(out, nullptr, _IONBF, 0);
    gzFile in = Platform::openGzipFile(packedPath, "rb");
    if (!in) {
        std::fclose(out);
        return false;
    }
    // A larger input buffer than zlib's 8 KiB default: fewer reads of the packed file.
    gzbuffer(in, kPackedReadBuffer);
    bool ok = true;
    int64_t written = 0;
    int64_t counted = guess; // of `written`, what the window holds already
    WriteBehind behind;
    for (;;) {
        const int read = gzread(in, buffer.get(), kUnpackBlockSize);
        if (read < 0) {
            ok = false;
            break;
        }
        if (window && window->budget >= 0 && window->written.fetch_add(read) + read > window->budget) {
            ok = false;
            if (overBudget)
                *overBudget = true;
            break;
        }
        if (read > 0 &&
            std::fwrite(buffer.get(), 1, static_cast<std::size_t>(read), out) != static_cast<std::size_t>(read)) {
            ok = false;
            break;
        }
        written += read;
        if (window && written > counted) {
            window->total += written - counted;
            counted = written;
        }
        behind.wrote(out, written);
        if (read < kUnpackBlockSize) {
            // The gzip reader ends a cut-off stream with a short block and no error of its own;
            // only its error state tells that the file was not read to its end.
            int code = Z_OK;
            gzerror(in, &code);
            if (code != Z_OK && code != Z_STREAM_END)
                ok = false;
            break;
        }
    }
    // The rest of every file, however small: the disk then writes while the window is still
    // being unpacked, and the barrier waits only for what is left.
    if (ok)
        behind.finish(out, written);
    else
        behind.end(); // before the removal below
    gzclose(in);
    if (std::fclose(out) != 0)
        ok = false;
    // What stopped at the budget is no file anyone wants, and it holds the disk's last room.
    if (overBudget && *overBudget)
        Platform::deleteFile(unpackedPath);
    return ok;
}

// Unpacks files of `files` from the first one on, on up to kUnpackThreads threads, each taking
// the next file not yet taken while the window is open: a file is taken when it is the first,
// or when the window's bytes with its guess stay within `maxBytes`. Returns how many were taken
// (at least one when there is any); each has its verdict in `unpacked`. Together they write at
// most `diskBudget` bytes (-1: no bound).
std::size_t unpackWindow(std::vector<WindowFile>& files, int64_t maxBytes, int64_t diskBudget)
{
    WindowBytes window;
    window.budget = diskBudget;
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (;;) {
            std::size_t i = next.load();
            do {
                if (i >= files.size() || (i > 0 && window.total.load() + files[i].guess > maxBytes))
                    return;
            } while (!next.compare_exchange_weak(i, i + 1));
            WindowFile& file = files[i];
            window.total += file.guess;
            // Any thread: unpacking touches no engine state.
            file.unpacked = file.unpackedEarly || unpackStream(file.unit->savePath, file.paths.unpacked, &window,
                                                               file.guess, &file.overBudget);
        }
    };
    Orvane::runOnThreadTeam(kUnpackThreads, files.size(), work);
    return std::min(next.load(), files.size());
}

// What the first `taken` files of a window need between their unpacking and the barrier, on up
// to kUnpackThreads threads, after the unpacking: every packed file goes (but the listed version
// file's while it waits to be installed), before the barrier, so that its bytes, most of them
// still only in memory, are never written to the disk; and each unpacked file takes the mode of
// the file it replaces, which leaves the move little more than the rename. Each file's result is
// in `packedRemoved`; a failure is logged at the file's place in the list. A pass of its own
// rather than part of each unpacking: a window's file operations then come in runs of one kind,
// which the kill tests' traces of an update rely on.
void settleWindow(std::vector<WindowFile>& files, std::size_t taken)
{
    std::atomic<std::size_t> next{0};
    Orvane::runOnThreadTeam(kUnpackThreads, taken, [&] {
        for (std::size_t i = next++; i < taken; i = next++) {
            // Any thread: it touches only the window's own files.
            WindowFile& file = files[i];
            // A file made from its delta has no packed file left to remove.
            if (!(file.unpacked && file.keepPacked))
                file.packedRemoved = removeFile(file.unit->savePath) || !fileExists(file.unit->savePath);
            if (file.unpacked && !file.keepPacked)
                Platform::adoptInstalledFileMode(file.paths.destination, file.paths.unpacked);
        }
    });
}

// settleWindow in two parts, for a window whose barrier writes its own files only: the modes
// before the barrier, which makes them durable with the data, and the packed files' removal
// while it runs.
void adoptModes(std::vector<WindowFile>& files, std::size_t taken)
{
    for (std::size_t i = 0; i < taken; ++i) {
        if (files[i].unpacked && !files[i].keepPacked)
            Platform::adoptInstalledFileMode(files[i].paths.destination, files[i].paths.unpacked);
    }
}

void removePackedFiles(std::vector<WindowFile>& files, std::size_t taken)
{
    for (std::size_t i = 0; i < taken; ++i) {
        WindowFile& file = files[i];
        if (!(file.unpacked && file.keepPacked))
            file.packedRemoved = removeFile(file.unit->savePath) || !fileExists(file.unit->savePath);
    }
}

// Runs a long step of the installation: on another thread while the main thread's event loop
// turns (AssetsManager::runIdling), or on this one.
using StepRunner = std::function<void(const std::function<void()>&)>;

// The barrier for the data of `files`, run by `run`; a failure is logged on this thread.
bool flushFileData(const std::vector<std::string>& files, const StepRunner& run)
{
    bool flushed = false;
    run([&] { flushed = Platform::flushFilesDurably(files); });
    if (flushed)
        return true;
    UpdateLog::instance().log("failed to flush %d files to disk\n", static_cast<int>(files.size()));
    return false;
}

// The barrier for the renames and removals in `folders`, run by `run`; a failure is logged on this
// thread. Nothing that relies on them may follow it: after the renames there is nothing left to
// write through.
bool flushFolderEntries(const std::set<std::string>& folders, const StepRunner& run)
{
    if (folders.empty())
        return true;
    bool flushed = false;
    run([&] { flushed = Platform::flushFolders(std::vector<std::string>(folders.begin(), folders.end())); });
    if (flushed)
        return true;
    UpdateLog::instance().log("failed to flush %d folders to disk\n", static_cast<int>(folders.size()));
    return false;
}

// The longest run of moves between two turns of the event loop.
constexpr std::chrono::milliseconds kMovesBetweenTurns(20);
// An installed file at least this large is replaced or removed off the main thread.
constexpr int64_t kLargeFileToDrop = int64_t(64) << 20;

} // namespace

void AssetsManager::idle()
{
    if (!_idleCallback)
        return;
    // A request that comes from inside the callback is refused (refusedWhileBatchRuns): the
    // installation's other threads may be reading the list and the cache meanwhile.
    _inIdleCallback = true;
    if (!_idleCallback())
        _stopRequested = true;
    _inIdleCallback = false;
}

void AssetsManager::changeFreeing(const std::string& path, const std::function<void()>& change)
{
    Platform::FileIdentity identity;
    if (_idleCallback && Platform::fileIdentity(path, identity) && identity.size >= kLargeFileToDrop)
        runIdling(change);
    else
        change();
}

void AssetsManager::runIdling(const std::function<void()>& work)
{
    if (!_idleCallback) {
        work();
        return;
    }
    Orvane::runWhileIdling(work, [this] { idle(); });
}

void AssetsManager::applyUpdate()
{
    if (_inIdleCallback) {
        UpdateLog::instance().log("busy, request ignored:%s\n", "applyUpdate");
        return;
    }
    UpdateLog& log = UpdateLog::instance();
    const StepRunner run = [this](const std::function<void()>& work) { runIdling(work); };
    _stopRequested = false;
    notifyState(READY_TO_UPDATE);
    const int count = static_cast<int>(listedUnits().size()) - (_listHasVersionFile ? 1 : 0);
    _createdFolders.clear();

    // Nothing changes in the installation until every file is known to be good: one damaged
    // file would otherwise leave an installation that no version describes. Names that planning
    // refused are recorded already and fail the update the same way.
    if (!failsBeforeInstalling()) {
        const UpdateStepTimes::Timer timer(*_stepTimes, UpdateStepTimes::Digest);
        verifyEveryUnit();
    }
    if (failsBeforeInstalling()) {
        if (_streamDigests)
            _streamDigests->discardUnpacked();
        _needUpdate = false;
        notifyState(UPDATE_FAILED);
        return;
    }

    // The version file is installed only once everything else is in place, so an update that
    // fails half-way leaves the old version recorded and is found again by the next check.
    std::string versionPacked;
    std::string versionUnpacked;
    std::string versionDestination;
    // The folders that files were moved into: their new names are made durable together.
    std::set<std::string> movedInto;
    // The folder the last move made or found, so that a run of files of one folder makes it once.
    std::string folderMade;

    // Windows of files in list order: a window's files are unpacked on a few threads, made
    // durable by one barrier, and then moved on this thread one after another, with the log
    // lines, records and progress calls at each file's place in the list. The unpacked files
    // waiting for their moves never exceed one window.
    const Downloader::DownloadBatch& units = listedUnits();
    const std::size_t windowFiles = static_cast<std::size_t>(std::max(1, _installWindowFiles));
    std::vector<WindowFile> files;
    std::size_t cursor = 0;
    bool stopped = false;
    while (cursor < units.size()) {
        files.clear();
        std::size_t scanned = cursor;
        for (; scanned < units.size() && files.size() < windowFiles; ++scanned) {
            WindowFile file;
            if (!pathsOf(units[scanned], _config.installRoot, file.paths))
                continue; // no installed form; it keeps its index
            file.unit = &units[scanned];
            file.position = scanned;
            file.guess = std::max<int64_t>(units[scanned].maxBytes, 0) * kUnpackedSizeGuess;
            file.keepPacked = isVersionFileEntry(units[scanned].tag);
            int64_t unpackedSize = 0;
            file.unpackedEarly = madeFromDelta(scanned);
            // Unpacked while the batch ran: its size is known, and counts instead of the guess.
            if (!file.unpackedEarly && _streamDigests &&
                _streamDigests->takeUnpacked(units[scanned].savePath, file.paths.unpacked, unpackedSize)) {
                file.unpackedEarly = true;
                file.guess = unpackedSize;
            }
            files.push_back(std::move(file));
        }
        if (files.empty())
            break;
        // A stop takes effect between windows only: every window's files are moved, or none.
        // Once the last window is in place, the short rest runs to the end.
        if (_stopRequested) {
            stopped = true;
            break;
        }
        // The free space is taken once per window: its files are what fills it meanwhile.
        const int64_t diskBudget = UnpackLimits::diskBudget(_config.storagePath, _diskReserve);
        std::size_t taken = 0;
        // Off this thread while the event loop turns: the window's own files only.
        run([&] {
            const UpdateStepTimes::Timer timer(*_stepTimes, UpdateStepTimes::Unpack);
            taken = unpackWindow(files, _installWindowBytes, diskBudget);
        });
        std::vector<std::string> unpacked;
        for (std::size_t i = 0; i < taken; ++i) {
            if (files[i].unpacked && !files[i].keepPacked)
                unpacked.push_back(files[i].paths.unpacked);
        }
        // A barrier that writes only the window's own files leaves the packed ones alone: they
        // go while it runs (a large one takes a while to give back its blocks). One that flushes
        // the whole disk would write them too, so they go first.
        const bool removeAlongside = !unpacked.empty() && Platform::flushesFileByFile(unpacked.size());
        run([&] {
            if (removeAlongside) {
                adoptModes(files, taken);
                return;
            }
            const UpdateStepTimes::Timer timer(*_stepTimes, UpdateStepTimes::RemovePacked);
            settleWindow(files, taken);
        });
        // No file replaces an installed one before its data is on the disk: after a power loss
        // a replaced launcher could otherwise be empty and unable to repair itself. Where the
        // barrier fails, the window's files stay where they are and the update fails: a flush
        // after a failed one (a move that writes through) can report data as written that the
        // system has already dropped.
        bool durable = false;
        {
            const UpdateStepTimes::Timer timer(*_stepTimes, UpdateStepTimes::DataBarrier);
            const StepRunner alongside = [&](const std::function<void()>& flush) {
                run([&] {
                    const auto remove = [&] {
                        const UpdateStepTimes::Timer removal(*_stepTimes, UpdateStepTimes::RemovePacked);
                        removePackedFiles(files, taken);
                    };
                    std::thread remover;
                    try {
                        remover = std::thread(remove);
                    } catch (const std::system_error&) {
                        remove();
                    }
                    flush();
                    if (remover.joinable())
                        remover.join();
                });
            };
            durable = !unpacked.empty() && flushFileData(unpacked, removeAlongside ? alongside : run);
        }

        // The moves stay on this thread, with their log lines, records and progress calls; the
        // event loop turns between them now and then.
        const UpdateStepTimes::Timer timer(*_stepTimes, UpdateStepTimes::Moves);
        auto lastTurn = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < taken; ++i) {
            if (_idleCallback && std::chrono::steady_clock::now() - lastTurn >= kMovesBetweenTurns) {
                idle();
                lastTurn = std::chrono::steady_clock::now();
            }
            const WindowFile& file = files[i];
            const std::string& packedPath = file.unit->savePath;
            if (!file.unpacked) {
                if (file.overBudget)
                    log.log("not enough free disk space to unpack:%s\n", packedPath.c_str());
                log.log("failed to uncompress file: %s \n", packedPath.c_str());
                _failedFiles.emplace(file.paths.destination, FAIL_UNPACK);
                continue;
            }
            if (isVersionFileEntry(file.unit->tag)) {
                versionPacked = packedPath;
                versionUnpacked = file.paths.unpacked;
                versionDestination = file.paths.destination;
                continue;
            }
            // The mode was taken before the barrier already.
            installFile(packedPath, file.packedRemoved, file.paths.unpacked, file.paths.destination, durable,
                        &folderMade);
            if (durable)
                movedInto.insert(folderOf(file.paths.destination));
            if (_fileProgressCallback)
                _fileProgressCallback(file.paths.relative, static_cast<int>(file.position), count);
        }
        cursor = taken < files.size() ? files[taken].position : scanned;
    }
    // A file unpacked early that no window took (its unit failed to move, say) goes now.
    if (_streamDigests)
        _streamDigests->discardUnpacked();

    if (stopped) {
        // The window is closing: what was moved stays, the old version stays recorded, and the
        // next run installs the rest (and again what may not have reached the disk).
        log.log("installation stopped before its end\n");
        flushFolderEntries(movedInto, run);
        _needUpdate = false;
        notifyState(UPDATE_FAILED);
        return;
    }

    std::set<std::string> changed = std::move(movedInto);
    {
        const UpdateStepTimes::Timer timer(*_stepTimes, UpdateStepTimes::RemoveOld);
        deleteOldFiles(&changed);
    }
    // A folder the moves created is a new name in its parent.
    for (const std::string& folder : _createdFolders)
        changed.insert(folderOf(folder));
    // The barrier for the moves and the removals: no version record may reach the disk before
    // them. When it fails, the update fails with the old version recorded, and the next one
    // installs again what may not have reached the disk.
    bool settled = false;
    {
        const UpdateStepTimes::Timer timer(*_stepTimes, UpdateStepTimes::FolderBarrier);
        settled = flushFolderEntries(changed, run);
    }
    _needUpdate = false;
    if (!_failedFiles.empty() || !settled) {
        notifyState(UPDATE_FAILED);
        return;
    }

    std::unique_ptr<UpdateStepTimes::Timer> recordTimer(
        new UpdateStepTimes::Timer(*_stepTimes, UpdateStepTimes::VersionRecord));
    if (_listHasVersionFile) {
        const bool removed = removeFile(versionPacked);
        // On POSIX the launcher and the client must stay executable after they are replaced.
        Platform::adoptInstalledFileMode(versionDestination, versionUnpacked);
        // A barrier of its own: the listed version file waited outside its window's barrier, and
        // its name must not reach the disk before its text does (nor at all when it fails).
        const bool durable = !versionUnpacked.empty() && flushFileData({versionUnpacked}, run);
        installFile(versionPacked, removed, versionUnpacked, versionDestination, durable, nullptr);
        if (!_failedFiles.empty() || (durable && !flushFolderEntries({folderOf(versionDestination)}, run))) {
            notifyState(UPDATE_FAILED);
            return;
        }
    } else if (!writeVersionFile()) {
        notifyState(UPDATE_FAILED);
        return;
    }

    recordTimer.reset();
    _localVersionFileExists = true;
    // An empty storage path is the working directory, which is the installation itself.
    if (!_config.storagePath.empty()) {
        const UpdateStepTimes::Timer timer(*_stepTimes, UpdateStepTimes::CacheRemoval);
        runIdling([this] { removeDirTree(_config.storagePath); });
    }
    notifyState(FINISHED);
}

void AssetsManager::setInstallWindow(int64_t bytes, int files)
{
    _installWindowBytes = bytes;
    _installWindowFiles = files;
}

bool AssetsManager::writeVersionFile()
{
    // Removing the old file and then writing the new one would leave no version file at all to
    // a kill in between, and the next run would fetch the full release. The new text reaches the
    // disk before its name does, and the name before the update counts as done.
    // A record whose folder could not be flushed afterwards is in place, but a power loss may take
    // it back to the old one; the update does not count as done.
    const StepRunner run = [this](const std::function<void()>& work) { runIdling(work); };
    if (writeTextFile(kNewVersionFile, formatString("ver=%s", _serverVersion.c_str())) &&
        flushFileData({kNewVersionFile}, run) && moveFlushedFile(kNewVersionFile, kVersionFile))
        return flushFolderEntries({folderOf(kVersionFile)}, run);
    removeFile(kNewVersionFile);
    return false;
}

void AssetsManager::installFile(const std::string& packedPath, bool packedRemoved, const std::string& unpackedPath,
                                const std::string& destination, bool dataDurable, std::string* folderMade)
{
    UpdateLog& log = UpdateLog::instance();
    if (!packedRemoved)
        log.log("failed to delete file: %s \n", packedPath.c_str());
    bool moved = false;
    if (dataDurable)
        changeFreeing(destination,
                      [&] { moved = moveFlushedFile(unpackedPath, destination, folderMade, &_createdFolders); });
    if (!moved) {
        log.log("failed to move file: %s -> %s\n", unpackedPath.c_str(), destination.c_str());
        _failedFiles.emplace(destination, FAIL_MOVE);
    }
}

void AssetsManager::verifyEveryUnit()
{
    std::vector<const Downloader::DownloadUnit*> units;
    units.reserve(listedUnits().size());
    for (const Downloader::DownloadUnit& unit : listedUnits()) {
        if (unit.tag.find('.') != std::string::npos)
            units.push_back(&unit);
    }
    // Digesting reads every packed byte once more and takes seconds for a large update, so two
    // threads share the units, each taking the next one not yet taken. Each verdict has its own
    // slot; nothing else is written until both are done.
    std::vector<char> intact(units.size(), 0);
    std::atomic<std::size_t> next{0};
    const auto digest = [&] {
        for (std::size_t i = next++; i < units.size(); i = next++)
            intact[i] = verifyInstallable(*units[i]) ? 1 : 0;
    };
    // Off this thread while the event loop turns: the digests only read the list and the cache.
    runIdling([&] { Orvane::runOnThreadTeam(2, units.size(), digest); });
    forgetStreamDigests();

    UpdateLog& log = UpdateLog::instance();
    UnitPaths paths;
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (intact[i] || !pathsOf(*units[i], _config.installRoot, paths))
            continue;
        log.log("failed to compare md5 file: %s \n", units[i]->savePath.c_str());
        _failedFiles.emplace(paths.destination, FAIL_DIGEST);
        // Downloaded again by the next attempt: the Downloader never replaces a final file.
        removeFile(units[i]->savePath);
    }
}

bool AssetsManager::unpackFile(const std::string& packedPath, const std::string& unpackedPath)
{
    return unpackStream(packedPath, unpackedPath, nullptr, 0);
}

void AssetsManager::deleteOldFiles(std::set<std::string>* removedFrom)
{
    UpdateLog& log = UpdateLog::instance();
    const std::string listPath = formatString("%sdeletefile.list", _config.cleanupRoot.c_str());
    log.log("beginning delete old files from:%s\n", listPath.c_str());
    if (fileExists(listPath)) {
        // A release that drops thousands of files removes them one after another, each with its
        // log line: the event loop turns between them now and then, as between the moves.
        auto lastTurn = std::chrono::steady_clock::now();
        for (const DeleteListEntry& entry : readDeleteList(readTextFile(listPath))) {
            if (_idleCallback && std::chrono::steady_clock::now() - lastTurn >= kMovesBetweenTurns) {
                idle();
                lastTurn = std::chrono::steady_clock::now();
            }
            if (entry.refused) {
                log.log("unsafe name refused:%s\n", entry.name.c_str());
                continue;
            }
            const std::string path =
                formatString("%s%s", _config.cleanupRoot.c_str(), PathRules::localPath(entry.name).c_str());
            if (fileExists(path)) {
                bool removed = false;
                changeFreeing(path, [&] { removed = removeFile(path); });
                log.log("try to delete old files:%s [%d]\n", path.c_str(), removed ? 1 : 0);
                if (removed && removedFrom)
                    removedFrom->insert(folderOf(path));
            }
        }
    }
    log.log("ending delete old files:%s\n", listPath.c_str());
}

std::vector<AssetsManager::DeleteListEntry> AssetsManager::readDeleteList(const std::string& text)
{
    std::vector<DeleteListEntry> entries;
    std::vector<std::string> pieces;
    splitString(text, ',', pieces);
    for (const std::string& piece : pieces) {
        std::string name = trimText(piece.c_str());
        // An empty name (a trailing ",") names nothing; it is not worth a log line.
        if (name.empty())
            continue;
        const PathRules::Verdict verdict = PathRules::checkName(name);
        if (verdict != PathRules::Verdict::Skipped)
            entries.push_back({std::move(name), verdict == PathRules::Verdict::Refused});
    }
    return entries;
}

} // namespace AutoUpdate
