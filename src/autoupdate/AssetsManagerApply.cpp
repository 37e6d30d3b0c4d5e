// Installing the downloaded files and removing obsolete ones: the last steps of AssetsManager.

#include "autoupdate/AssetsManager.h"

#include "platform/platform.h"
#include "util/FileUtils.h"
#include "util/StringUtils.h"
#include "util/UpdateLog.h"

#include <zlib.h>

#include <cstdio>
#include <system_error>
#include <thread>

namespace AutoUpdate {

namespace {

constexpr int kUnpackBlockSize = 16384;
constexpr unsigned kPackedReadBuffer = 128 * 1024;
// Packed files from this size on are digested while they are unpacked.
constexpr int64_t kParallelCheckSize = 8 * 1024 * 1024;

} // namespace

void AssetsManager::applyUpdate()
{
    UpdateLog& log = UpdateLog::instance();
    notifyState(READY_TO_UPDATE);
    const int count = static_cast<int>(_listedUnits.size()) - (_listHasVersionFile ? 1 : 0);
    int index = 0;
    // The version file is installed only once everything else is in place, so an update that
    // fails half-way leaves the old version recorded and is found again by the next check.
    std::string versionPacked;
    std::string versionUnpacked;
    std::string versionDestination;

    for (const auto& entry : _listedUnits) {
        const Downloader::DownloadUnit& unit = entry.second;
        const std::string& name = unit.tag;
        const std::size_t dot = name.rfind('.');
        if (dot == std::string::npos) {
            ++index;
            continue;
        }
        const std::string& packedPath = unit.savePath;
        const std::string unpackedPath = packedPath.substr(0, packedPath.size() - (name.size() - dot));
        const std::string relativePath = name.substr(0, dot);
        const std::string destination = _config.installRoot + relativePath;

        bool unpacked = false;
        if (!verifyAndUnpack(unit, unpackedPath, unpacked)) {
            log.log("failed to compare md5 file: %s \n", packedPath.c_str());
            _failedFiles.emplace(destination, FAIL_DIGEST);
            removeFile(packedPath);
            ++index;
            continue;
        }
        if (!unpacked) {
            log.log("failed to uncompress file: %s \n", packedPath.c_str());
            _failedFiles.emplace(destination, FAIL_UNPACK);
            removeFile(packedPath);
            ++index;
            continue;
        }
        if (isVersionFileEntry(name)) {
            versionPacked = packedPath;
            versionUnpacked = unpackedPath;
            versionDestination = destination;
            ++index;
            continue;
        }
        installFile(packedPath, unpackedPath, destination);
        if (_fileProgressCallback)
            _fileProgressCallback(relativePath, index, count);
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
    } else {
        removeFile("version.txt");
        if (!writeTextFile("version.txt", formatString("ver=%s", _serverVersion.c_str()))) {
            notifyState(UPDATE_FAILED);
            return;
        }
    }

    _localVersionFileExists = true;
    // An empty storage path is the working directory, which is the installation itself.
    if (!_config.storagePath.empty())
        removeDirTree(_config.storagePath);
    notifyState(FINISHED);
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

bool AssetsManager::verifyAndUnpack(const Downloader::DownloadUnit& unit, const std::string& unpackedPath,
                                    bool& unpacked)
{
    // Digesting and unpacking a large file each take seconds and read the same bytes
    // independently, so they run side by side; small files are not worth a thread.
    bool verified = false;
    unpacked = false;
    if (fileSize(unit.savePath) >= kParallelCheckSize) {
        try {
            std::thread digest([&] { verified = verifyCachedFile(unit); });
            unpacked = unpackFile(unit.savePath, unpackedPath);
            digest.join();
            if (!verified)
                removeFile(unpackedPath); // made from bytes that are not the listed ones
            return verified;
        } catch (const std::system_error&) {
            // No thread to be had: one step after the other, as for a small file.
        }
    }
    if (!verifyCachedFile(unit))
        return false;
    unpacked = unpackFile(unit.savePath, unpackedPath);
    return true;
}

bool AssetsManager::unpackFile(const std::string& packedPath, const std::string& unpackedPath)
{
    std::FILE* out = std::fopen(unpackedPath.c_str(), "wb");
    if (!out)
        return false;
    gzFile in = gzopen(packedPath.c_str(), "rb");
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
        std::vector<std::string> pieces;
        splitString(readTextFile(listPath), ',', pieces);
        for (const std::string& piece : pieces) {
            const std::string name = trimText(piece.c_str());
            if (isUnsafeRelativeName(name))
                continue;
            const std::string path = formatString("%s%s", _config.cleanupRoot.c_str(), name.c_str());
            if (fileExists(path)) {
                const bool removed = removeFile(path);
                log.log("try to delete old files:%s [%d]\n", path.c_str(), removed ? 1 : 0);
            }
        }
    }
    log.log("ending delete old files:%s\n", listPath.c_str());
}

} // namespace AutoUpdate
