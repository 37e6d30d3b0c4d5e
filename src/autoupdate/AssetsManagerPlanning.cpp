// The update lists and the download planning of AssetsManager.

#include "autoupdate/AssetsManager.h"

#include "util/FileUtils.h"
#include "util/MD5.h"
#include "util/PathRules.h"
#include "util/StringUtils.h"
#include "util/UpdateLog.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace AutoUpdate {

namespace {

// The size field of a list line or a file URL: the leading decimal digits, as a 64-bit count.
int64_t leadingInteger(const std::string& text)
{
    return std::strtoll(text.c_str(), nullptr, 10);
}

// A list name becomes a path under the cache and, without its last suffix, under the
// installation: the worse verdict of the two.
PathRules::Verdict listNameVerdict(const std::string& name)
{
    const PathRules::Verdict whole = PathRules::checkName(name);
    const std::size_t dot = name.rfind('.');
    if (whole == PathRules::Verdict::Skipped || dot == std::string::npos)
        return whole;
    const PathRules::Verdict installed = PathRules::checkName(name.substr(0, dot));
    return installed == PathRules::Verdict::Safe ? whole : installed;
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
    _listText = readTextFile(_listPath);
    if (_listText.empty())
        return;
    const std::string& host = hostAt(_hostIndex);
    UpdateLog::instance().log("valid host server:%s\n", host.c_str());

    std::size_t lineStart = 0;
    std::vector<std::string> fields;
    while (lineStart <= _listText.size()) {
        std::size_t lineEnd = _listText.find('\n', lineStart);
        if (lineEnd == std::string::npos)
            lineEnd = _listText.size();
        const std::string line = trimString(_listText.substr(lineStart, lineEnd - lineStart));
        lineStart = lineEnd + 1;
        if (line.empty())
            continue;
        fields.clear();
        splitString(line, ',', fields);
        if (fields.size() < 3)
            continue;
        const std::string name = trimString(fields[0]);
        const std::string md5 = trimString(fields[1]);
        const std::string size = trimString(fields[2]);
        // "\" separates folders on every platform: the local form is the unit's tag and path,
        // so "a\b.gz" and "a/b.gz" are one file.
        const std::string local = PathRules::localPath(name);
        const PathRules::Verdict verdict = listNameVerdict(name);
        if (verdict == PathRules::Verdict::Skipped)
            continue;
        if (verdict == PathRules::Verdict::Refused) {
            // Skipping it would record the installation as complete without this file.
            UpdateLog::instance().log("unsafe name refused:%s\n", name.c_str());
            _failedFiles.emplace(_config.installRoot + local.substr(0, local.rfind('.')), FAIL_MOVE);
            continue;
        }

        _totalSize += static_cast<double>(leadingInteger(size));
        // A name that is planned already keeps its first unit, and that unit may rely on the
        // cached file: a repeated line must not judge (and remove) that file by its own digest.
        if (_listedUnits.count(local) != 0)
            continue;

        Downloader::DownloadUnit unit;
        unit.url = formatString("%scoredownload/update/%s,%s,%s.p", host.c_str(), PathRules::urlPath(name).c_str(),
                                md5.c_str(), size.c_str());
        unit.savePath = _versionCacheDir + local;
        unit.tag = local;
        unit.resume = true;
        unit.skip = false;
        // The listed size caps the download, so an answer without end cannot fill the disk. A
        // size of 0 or none still gets a cap (0 would mean none): such a unit never completes.
        unit.maxBytes = std::max<int64_t>(leadingInteger(size), 1);

        const std::size_t sep = unit.savePath.find_last_of("/\\");
        if (sep != std::string::npos)
            makeDirs(unit.savePath.substr(0, sep));

        if (fileExists(unit.savePath)) {
            if (verifyCachedFile(unit)) {
                unit.skip = true;
                const auto inserted = _downloadedSizes.emplace(local, static_cast<double>(fileSize(unit.savePath)));
                if (inserted.second)
                    _downloadedSum += inserted.first->second;
            } else {
                // The Downloader never replaces a final file, so a damaged one must go now or
                // the fresh download would stay in its ".temp" file.
                removeFile(unit.savePath);
            }
        }

        _downloadUnits.emplace(local, unit);
        _listedUnits.emplace(local, unit);
        if (isVersionFileEntry(local))
            _listHasVersionFile = true;
    }
    // Lines, but not one entry among them (nor a name refused for the installation): what came
    // is not a list, and an HTML page or a soft 404 must not count as "nothing to install". A
    // list of blank lines only does mean that, for a version that changed no file.
    if (_listedUnits.empty() && _failedFiles.empty() && _listText.find_first_not_of(" \t\r\n") != std::string::npos)
        _listRejected = true;
}

bool AssetsManager::isVersionFileEntry(const std::string& name)
{
    // The entry that installs as "version.txt" at the installation root: that name plus the
    // one suffix that installation drops.
    const std::size_t dot = name.rfind('.');
    return dot == 11 && name.compare(0, dot, "version.txt") == 0;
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
    // A file of the wrong size fails without being read.
    if (fileSize(unit.savePath) != expectedSize)
        return false;
    std::string digest;
    int64_t size = -1;
    if (!md5HexOfFile(unit.savePath, digest, size) || size != expectedSize)
        return false;
    return equalsIgnoringCase(digest, expectedMd5);
}

void AssetsManager::startBatchDownload()
{
    notifyState(READY_TO_DOWNLOAD_ASSETS);
    _batchRunning = true;
    _downloader->startBatch(_downloadUnits, BATCH_UPDATE_ID, true);
}

void AssetsManager::retryFailed()
{
    if (refusedWhileBatchRuns("retryFailed"))
        return;
    if (_failedDownloadUnits.empty())
        return;
    notifyState(READY_TO_DOWNLOAD_ASSETS);
    _downloadUnits = _failedDownloadUnits;
    _failedDownloadUnits.clear();
    _batchRunning = true;
    _downloader->startBatch(_downloadUnits, BATCH_UPDATE_ID, false);
}

} // namespace AutoUpdate
