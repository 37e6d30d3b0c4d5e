// The update lists and the download planning of AssetsManager.

#include "autoupdate/AssetsManager.h"

#include "util/FileUtils.h"
#include "util/MD5.h"
#include "util/StringUtils.h"
#include "util/UpdateLog.h"

#include <cctype>
#include <cstdlib>

namespace AutoUpdate {

namespace {

// The size field of a list line or a file URL: the leading decimal digits, as a 64-bit count.
int64_t leadingInteger(const std::string& text)
{
    return std::strtoll(text.c_str(), nullptr, 10);
}

// A path component that names the parent folder. Windows drops trailing dots and blanks of a
// component, so ".. " and "..." can lead there as well; no real file is named like that.
bool isParentComponent(const std::string& component)
{
    if (component.size() < 2)
        return false;
    int dots = 0;
    for (const char c : component) {
        if (c == '.')
            ++dots;
        else if (c != ' ')
            return false;
    }
    return dots >= 2;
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

bool AssetsManager::isUnsafeRelativeName(const std::string& name)
{
    if (!name.empty() && (name[0] == '/' || name[0] == '\\'))
        return true;
    if (name.size() > 1 && name[1] == ':')
        return true;
    std::size_t start = 0;
    for (;;) {
        const std::size_t next = name.find_first_of("/\\", start);
        const std::string component = name.substr(start, next == std::string::npos ? std::string::npos : next - start);
        if (isParentComponent(component))
            return true;
        if (next == std::string::npos)
            return false;
        start = next + 1;
    }
}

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
        // The name becomes a path under the cache and, without its last suffix, under the
        // installation: neither may lead out of its folder.
        const std::size_t dot = name.rfind('.');
        if (isUnsafeRelativeName(name) || (dot != std::string::npos && isUnsafeRelativeName(name.substr(0, dot))))
            continue;

        _totalSize += static_cast<double>(leadingInteger(size));
        // A name that is planned already keeps its first unit, and that unit may rely on the
        // cached file: a repeated line must not judge (and remove) that file by its own digest.
        if (_listedUnits.count(name) != 0)
            continue;

        Downloader::DownloadUnit unit;
        unit.url =
            formatString("%scoredownload/update/%s,%s,%s.p", host.c_str(), name.c_str(), md5.c_str(), size.c_str());
        unit.savePath = _versionCacheDir + name;
        unit.tag = name;
        unit.resume = true;
        unit.skip = false;

        const std::size_t sep = unit.savePath.find_last_of("/\\");
        if (sep != std::string::npos)
            makeDirs(unit.savePath.substr(0, sep));

        if (fileExists(unit.savePath)) {
            if (verifyCachedFile(unit)) {
                unit.skip = true;
                const auto inserted = _downloadedSizes.emplace(name, static_cast<double>(fileSize(unit.savePath)));
                if (inserted.second)
                    _downloadedSum += inserted.first->second;
            } else {
                // The Downloader never replaces a final file, so a damaged one must go now or
                // the fresh download would stay in its ".temp" file.
                removeFile(unit.savePath);
            }
        }

        _downloadUnits.emplace(name, unit);
        _listedUnits.emplace(name, unit);
        if (isVersionFileEntry(name))
            _listHasVersionFile = true;
    }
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
    std::vector<std::string> pieces;
    splitString(unit.url, ',', pieces);
    if (pieces.size() < 3)
        return false;
    const std::string& expectedMd5 = pieces[1];
    const int64_t expectedSize = leadingInteger(pieces[2]);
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
    _downloader->startBatch(_downloadUnits, BATCH_UPDATE_ID, true);
}

void AssetsManager::retryFailed()
{
    if (_failedDownloadUnits.empty())
        return;
    notifyState(READY_TO_DOWNLOAD_ASSETS);
    _downloadUnits = _failedDownloadUnits;
    _failedDownloadUnits.clear();
    _downloader->startBatch(_downloadUnits, BATCH_UPDATE_ID, false);
}

} // namespace AutoUpdate
