// Installing the downloaded files and removing obsolete ones: the last steps of AssetsManager.

#include "autoupdate/AssetsManager.h"

#include "platform/platform.h"
#include "util/FileUtils.h"
#include "util/PathRules.h"
#include "util/StringUtils.h"
#include "util/UpdateLog.h"

#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <system_error>
#include <thread>
#include <vector>

namespace AutoUpdate {

namespace {

constexpr int kUnpackBlockSize = 16384;
constexpr unsigned kPackedReadBuffer = 128 * 1024;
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

} // namespace

void AssetsManager::applyUpdate()
{
    UpdateLog& log = UpdateLog::instance();
    notifyState(READY_TO_UPDATE);
    const int count = static_cast<int>(listedUnits().size()) - (_listHasVersionFile ? 1 : 0);

    // Nothing changes in the installation until every file is known to be good: one damaged
    // file would otherwise leave an installation that no version describes. Names that planning
    // refused are recorded already and fail the update the same way.
    if (!failsBeforeInstalling())
        verifyEveryUnit();
    if (failsBeforeInstalling()) {
        _needUpdate = false;
        notifyState(UPDATE_FAILED);
        return;
    }

    int index = 0;
    // The version file is installed only once everything else is in place, so an update that
    // fails half-way leaves the old version recorded and is found again by the next check.
    std::string versionPacked;
    std::string versionUnpacked;
    std::string versionDestination;
    UnitPaths paths;
    for (const Downloader::DownloadUnit& unit : listedUnits()) {
        if (!pathsOf(unit, _config.installRoot, paths)) {
            ++index;
            continue;
        }
        const std::string& packedPath = unit.savePath;
        // Unpacked only now, each just before its move: the cache never holds more than one
        // unpacked file beside the packed ones.
        if (!unpackFile(packedPath, paths.unpacked)) {
            log.log("failed to uncompress file: %s \n", packedPath.c_str());
            _failedFiles.emplace(paths.destination, FAIL_UNPACK);
            removeFile(packedPath);
            ++index;
            continue;
        }
        if (isVersionFileEntry(unit.tag)) {
            versionPacked = packedPath;
            versionUnpacked = paths.unpacked;
            versionDestination = paths.destination;
            ++index;
            continue;
        }
        installFile(packedPath, paths.unpacked, paths.destination);
        if (_fileProgressCallback)
            _fileProgressCallback(paths.relative, index, count);
        ++index;
    }

    deleteOldFiles();
    _needUpdate = false;
    if (!_failedFiles.empty()) {
        notifyState(UPDATE_FAILED);
        return;
    }

    if (_listHasVersionFile) {
        installFile(versionPacked, versionUnpacked, versionDestination);
        if (!_failedFiles.empty()) {
            notifyState(UPDATE_FAILED);
            return;
        }
    } else if (!writeVersionFile()) {
        notifyState(UPDATE_FAILED);
        return;
    }

    _localVersionFileExists = true;
    // An empty storage path is the working directory, which is the installation itself.
    if (!_config.storagePath.empty())
        removeDirTree(_config.storagePath);
    notifyState(FINISHED);
}

bool AssetsManager::writeVersionFile()
{
    // Removing the old file and then writing the new one would leave no version file at all to
    // a kill in between, and the next run would fetch the full release.
    if (writeTextFile(kNewVersionFile, formatString("ver=%s", _serverVersion.c_str())) &&
        moveFile(kNewVersionFile, kVersionFile))
        return true;
    removeFile(kNewVersionFile);
    return false;
}

void AssetsManager::installFile(const std::string& packedPath, const std::string& unpackedPath,
                                const std::string& destination)
{
    UpdateLog& log = UpdateLog::instance();
    if (!removeFile(packedPath))
        log.log("failed to delete file: %s \n", packedPath.c_str());
    // On POSIX the launcher and the client must stay executable after they are replaced.
    Platform::adoptInstalledFileMode(destination, unpackedPath);
    if (!moveFile(unpackedPath, destination)) {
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
            intact[i] = verifyCachedFile(*units[i]) ? 1 : 0;
    };
    try {
        std::thread helper(digest);
        digest();
        helper.join();
    } catch (const std::system_error&) {
        // No thread to be had: the main thread does what is left alone.
        digest();
    }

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
    std::FILE* out = Platform::openFile(unpackedPath, "wb");
    if (!out)
        return false;
    gzFile in = Platform::openGzipFile(packedPath, "rb");
    if (!in) {
        std::fclose(out);
        return false;
    }
    // A larger input buffer than zlib's 8 KiB default: fewer reads of the packed file.
    gzbuffer(in, kPackedReadBuffer);
    char buffer[kUnpackBlockSize];
    bool ok = true;
    for (;;) {
        const int read = gzread(in, buffer, kUnpackBlockSize);
        if (read < 0) {
            ok = false;
            break;
        }
        if (read > 0 && std::fwrite(buffer, 1, static_cast<std::size_t>(read), out) != static_cast<std::size_t>(read)) {
            ok = false;
            break;
        }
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
    gzclose(in);
    if (std::fclose(out) != 0)
        ok = false;
    return ok;
}

void AssetsManager::deleteOldFiles()
{
    UpdateLog& log = UpdateLog::instance();
    const std::string listPath = formatString("%sdeletefile.list", _config.cleanupRoot.c_str());
    log.log("beginning delete old files from:%s\n", listPath.c_str());
    if (fileExists(listPath)) {
        for (const DeleteListEntry& entry : readDeleteList(readTextFile(listPath))) {
            if (entry.refused) {
                log.log("unsafe name refused:%s\n", entry.name.c_str());
                continue;
            }
            const std::string path =
                formatString("%s%s", _config.cleanupRoot.c_str(), PathRules::localPath(entry.name).c_str());
            if (fileExists(path)) {
                const bool removed = removeFile(path);
                log.log("try to delete old files:%s [%d]\n", path.c_str(), removed ? 1 : 0);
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
