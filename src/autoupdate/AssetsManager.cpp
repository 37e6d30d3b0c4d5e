#include "autoupdate/AssetsManager.h"

#include "autoupdate/DeltaUpdate.h"
#include "platform/platform.h"
#include "util/FileUtils.h"
#include "util/PathRules.h"
#include "util/StringUtils.h"
#include "util/UpdateLog.h"

#include <tinyxml2.h>

#include <ctime>
#include <regex>

namespace AutoUpdate {

const char* const AssetsManager::VERSION_ID = "@version";
const char* const AssetsManager::MANIFEST_ID = "@manifest";
const char* const AssetsManager::BATCH_UPDATE_ID = "@batch_update";
const char* const AssetsManager::VERSION_SIGNATURE_ID = "@version.sig";
const char* const AssetsManager::MANIFEST_SIGNATURE_ID = "@manifest.sig";
const char* const AssetsManager::DELTA_LIST_ID = "@delta_list";
const char* const AssetsManager::DELTA_LIST_SIGNATURE_ID = "@delta_list.sig";

namespace {

// The engine's own file in the installation: whoever holds its lock owns the cache and the
// installation until the update it began has ended.
constexpr const char* kLockFileName = "update.lock";

// Longest "FullUpdatePackUrl" text handed to the regular expression. The standard library's
// matcher recurses once per character, so a very long text would exhaust the main thread's stack
// (1 MiB on Windows); no real address comes near this.
constexpr std::size_t kMaxPackUrlLength = 2048;

// The most bytes a server's document may have: a longer answer is not the document and fails its
// download. The version document is a few elements; the update list of a large product (about
// 150,000 lines) takes some 16 MiB.
constexpr int64_t kMaxVersionDocumentBytes = int64_t(1) << 20;
constexpr int64_t kMaxUpdateListBytes = int64_t(64) << 20;
// A ".sig" file is three short lines and one line per signing key.
constexpr int64_t kMaxSignatureBytes = 4096;

// A path that does not start at a root or a drive ("/x", "\\x", "C:x").
bool isRelativePath(const std::string& path)
{
    return !path.empty() && path[0] != '/' && path[0] != '\\' && !(path.size() > 1 && path[1] == ':');
}

// The document without the declarations ("<?xml ...?>") in front of its elements. They are
// ignored like every other node at the top; inside the enclosing element the XML reader would
// refuse them, and with them the whole document.
std::string withoutLeadingDeclarations(const std::string& content)
{
    std::size_t start = 0;
    for (;;) {
        const std::size_t first = content.find_first_not_of(" \t\r\n", start);
        if (first == std::string::npos || content.compare(first, 2, "<?") != 0)
            break;
        const std::size_t end = content.find("?>", first + 2);
        if (end == std::string::npos)
            break;
        start = end + 2;
    }
    return content.substr(start);
}

} // namespace

AssetsManager::AssetsManager(const UpdateConfig& config) : _config(config)
{
    // Reports still queued when this engine (and with it the Downloader) is gone are dropped by
    // the Downloader, so binding `this` is safe.
    _downloader = Downloader::create();
    _downloader->connections = _config.downloadConnections;
    _downloader->caBundle =
        isRelativePath(_config.caBundle) ? _config.installRoot + _config.caBundle : _config.caBundle;
    _downloader->errorCallback = [this](const Downloader::Error& error) { onError(error); };
    _downloader->progressCallback = [this](double total, double downloaded, const std::string& url,
                                           const std::string& tag,
                                           Downloader::Kind kind) { onProgress(total, downloaded, url, tag, kind); };
    _downloader->successCallback = [this](const std::string& url, const std::string& savePath, const std::string& tag,
                                          Downloader::Kind kind) { onSuccess(url, savePath, tag, kind); };
    std::string& storage = _config.storagePath;
    if (!storage.empty() && storage.back() != '/')
        storage += "/";
    makeDirs(storage);
    _versionDocPath = storage + "version.manifest";
    _listPath = storage + "project.manifest";
    _versionSigPath = _versionDocPath + ".sig";
    _listSigPath = _listPath + ".sig";
    _deltaListPath = storage + "delta.manifest";
    _deltaListSigPath = _deltaListPath + ".sig";
    _deltas = std::make_unique<DeltaUpdate>(_config.installRoot, storage + "deltas/");
}

AssetsManager::~AssetsManager()
{
    Platform::unlockFile(_installationLock);
}

void AssetsManager::notifyState(State state)
{
    // Released before the report, so a callback that starts the next check can take it again.
    if (isEndState(state))
        Platform::unlockFile(_installationLock);
    // Every batch starts with this report, wherever it is started from.
    if (state == READY_TO_DOWNLOAD_ASSETS)
        _batchStart = std::chrono::steady_clock::now();
    if (_stateCallback)
        _stateCallback(state);
}

bool AssetsManager::isEndState(State state) const
{
    // A failed list or batch is not an end: the launcher goes on from there with beginUpdate
    // or retryFailed, on this engine's list and cache. A check that needs no update is one.
    switch (state) {
    case VERSION_CHECK_FAILED:
    case FINISHED:
    case UPDATE_FAILED:
        return true;
    case VERSION_CHECKED:
        return !_needUpdate;
    default:
        return false;
    }
}

bool AssetsManager::refusedWhileBatchRuns(const char* request) const
{
    if (!_batchRunning && !_inIdleCallback)
        return false;
    UpdateLog::instance().log("busy, request ignored:%s\n", request);
    return true;
}

bool AssetsManager::holdInstallationLock()
{
    if (_installationLock.handle != -1)
        return true;
    const std::string path = _config.installRoot + kLockFileName;
    unsigned long error = 0;
    switch (Platform::lockFileExclusive(path, _installationLock, &error)) {
    case Platform::LockResult::Acquired:
        return true;
    case Platform::LockResult::Busy:
        UpdateLog::instance().log("installation busy:%s\n", path.c_str());
        return false;
    case Platform::LockResult::Failed:
        break;
    }
    // No lock can be made here at all (a folder where only the caches may be written, a network
    // drive without locks): refusing would fail every check for ever, so the engine goes on
    // without it, as the launcher does when its single-instance guard cannot be made. Another
    // launcher's lock on an existing file is still found, as Busy, above.
    UpdateLog::instance().log("installation lock cannot be made, going on without it:%s (%s)\n", path.c_str(),
                              Platform::systemErrorText(error).c_str());
    return true;
}

void AssetsManager::tryNextListHost()
{
    if (_hostIndex < static_cast<int>(_config.hosts.size()) - 1) {
        ++_hostIndex;
        requestUpdateList(_updateType, _hostIndex);
    } else if (!_patchListMissing && _patchListNotFound == static_cast<int>(_config.hosts.size())) {
        // No host has a patch from this version: without the full list every user of it would
        // stay on it. Any other failure of the full list ends as a list error always does.
        _patchListMissing = true;
        _hostIndex = 0;
        UpdateLog::instance().log("patch list not found on any host, fetching the full list:%s\n",
                                  updateListUrl(true, 0).c_str());
        requestUpdateList(_updateType, 0);
    } else {
        notifyState(MANIFEST_ERROR);
    }
}

void AssetsManager::onSuccess(const std::string& url, const std::string& savePath, const std::string& tag,
                              Downloader::Kind kind)
{
    (void)savePath;
    UpdateLog& log = UpdateLog::instance();
    // A unit's tag is a name from the list, which may spell one of the engine's own tags: only
    // the kind tells the engine's documents and the batch's end from the units.
    if (kind == Downloader::Kind::Unit) {
        log.log("onSuccess:%s\n", url.c_str());
        const std::size_t index = listedUnitIndex(tag);
        if (index != std::string::npos)
            _failedDownloadUnits.erase(index);
        return;
    }
    if (kind == Downloader::Kind::Batch) {
        _batchRunning = false;
        _stepTimes->add(UpdateStepTimes::Download, std::chrono::steady_clock::now() - _batchStart);
        if (applyDeltasAtBatchEnd())
            return;
        log.log("onSuccess:BATCH_UPDATE_ID _failedDownloadUnits.size:%d\n",
                static_cast<int>(_failedDownloadUnits.size()));
        if (!_failedDownloadUnits.empty()) {
            for (const std::size_t index : _failedDownloadUnits)
                log.log("failed to download:%s\n", listedUnits()[index].fullUrl().c_str());
            notifyState(DOWNLOAD_FAILED);
        } else {
            notifyState(ASSETS_DOWNLOADED);
        }
        return;
    }
    if (tag == VERSION_ID) {
        log.log("onSuccess:VERSION_ID\n");
        if (signingOn()) {
            // The document is taken only once its ".sig" has arrived and verified.
            _downloader->startDownload(_config.versionUrl + ".sig?dt=" + _versionStamp, _versionSigPath,
                                       VERSION_SIGNATURE_ID, kMaxSignatureBytes);
            return;
        }
        acceptVersionDocument();
    } else if (tag == VERSION_SIGNATURE_ID) {
        if (!verifyVersionSignature()) {
            notifyState(VERSION_CHECK_FAILED);
            return;
        }
        acceptVersionDocument();
    } else if (tag == MANIFEST_ID) {
        log.log("onSuccess:MANIFEST_ID\n");
        if (signingOn()) {
            // From the same host, so that a host cannot vouch for another host's list.
            _downloader->startDownload(_listUrl + ".sig", _listSigPath, MANIFEST_SIGNATURE_ID, kMaxSignatureBytes);
            return;
        }
        acceptUpdateList();
    } else if (tag == MANIFEST_SIGNATURE_ID) {
        if (!verifyListSignature(_listUrl)) {
            rejectUpdateList();
            return;
        }
        acceptUpdateList();
    } else if (tag == DELTA_LIST_ID || tag == DELTA_LIST_SIGNATURE_ID) {
        if (tag == DELTA_LIST_ID && signingOn()) {
            _downloader->startDownload(_deltaListUrl + ".sig", _deltaListSigPath, DELTA_LIST_SIGNATURE_ID,
                                       kMaxSignatureBytes);
            return;
        }
        acceptDeltaList();
    } else {
        log.log("onSuccess:%s\n", url.c_str());
    }
}

void AssetsManager::acceptVersionDocument()
{
    parseVersionDocument();
    if (_versionRejected) {
        notifyState(VERSION_CHECK_FAILED);
        return;
    }
    _updateType = compareVersion();
    _versionCacheDir = formatString("%s%s/", _config.storagePath.c_str(), _serverVersion.c_str());
    makeDirs(_versionCacheDir);
    notifyState(VERSION_CHECKED);
}

void AssetsManager::acceptUpdateList()
{
    parseUpdateList();
    if (_listRejected) {
        // Not a list (an HTML page, a soft 404): a failed download of it. The Downloader
        // never replaces a final file, so the next host's answer needs the place free.
        UpdateLog::instance().log("update list without entries:%s\n", hostAt(_hostIndex).c_str());
        removeFile(_listPath);
        removeFile(_listSigPath);
        tryNextListHost();
        return;
    }
    notifyState(MANIFEST_DOWNLOADED);
    requestDeltaList();
}

void AssetsManager::rejectUpdateList()
{
    removeFile(_listPath);
    removeFile(_listSigPath);
    tryNextListHost();
}

void AssetsManager::onError(const Downloader::Error& error)
{
    // No delta list (a 404 most of all) is an update without deltas: nothing to report.
    if (error.kind == Downloader::Kind::Single &&
        (error.tag == DELTA_LIST_ID || error.tag == DELTA_LIST_SIGNATURE_ID)) {
        startBatchDownload();
        return;
    }
    UpdateLog::instance().log("onError:%s %s\n", error.message.c_str(), error.tag.c_str());
    if (error.kind == Downloader::Kind::Unit) {
        // Every unit of a batch is one of the list's, so the list's index finds it.
        const std::size_t index = listedUnitIndex(error.tag);
        if (index != std::string::npos)
            _failedDownloadUnits.insert(index);
        return;
    }
    // A failure of the batch as a whole ends in its end report, which the batch always sends.
    if (error.kind == Downloader::Kind::Batch)
        return;
    if (error.tag == VERSION_ID) {
        notifyState(VERSION_CHECK_FAILED);
    } else if (error.tag == VERSION_SIGNATURE_ID) {
        UpdateLog::instance().log("signature check failed:%s %s\n", "download failed",
                                  (_config.versionUrl + ".sig?dt=" + _versionStamp).c_str());
        notifyState(VERSION_CHECK_FAILED);
    } else if (error.tag == MANIFEST_ID) {
        if (_updateType == UPDATE_PATCH && !_patchListMissing && error.httpStatus == 404)
            ++_patchListNotFound;
        tryNextListHost();
    } else if (error.tag == MANIFEST_SIGNATURE_ID) {
        UpdateLog::instance().log("signature check failed:%s %s\n", "download failed", (_listUrl + ".sig").c_str());
        rejectUpdateList();
    }
}

void AssetsManager::onProgress(double total, double downloaded, const std::string& url, const std::string& tag,
                               Downloader::Kind kind)
{
    if (kind == Downloader::Kind::Batch)
        return;
    if (kind == Downloader::Kind::Single) {
        if (tag != VERSION_ID && tag != MANIFEST_ID && tag != VERSION_SIGNATURE_ID && tag != MANIFEST_SIGNATURE_ID)
            return;
        notifyState(tag == VERSION_ID || tag == VERSION_SIGNATURE_ID ? CHECKING : DOWNLOADING_MANIFEST);
        if (total > 0 && _progressCallback)
            _progressCallback(url, downloaded, total, downloaded / total, downloaded, total);
        return;
    }
    // A running sum instead of a walk over every unit on every report: with thousands of units
    // and a report per received block, the walk would dominate.
    const std::size_t index = listedUnitIndex(tag);
    double& count = index != std::string::npos ? _downloadedSizes[index] : _otherSizes[tag];
    _downloadedSum += downloaded - count;
    count = downloaded;
    if (_totalSize > 0)
        _percent = static_cast<float>(_downloadedSum / _totalSize);
    if (_progressCallback)
        _progressCallback(url, downloaded, total, _percent, _downloadedSum, _totalSize);
    notifyState(DOWNLOADING_ASSETS);
}

void AssetsManager::startCheck(const std::string& version)
{
    prepareCheck(version);
    sendPreparedCheck();
}

void AssetsManager::prepareCheck(const std::string& version)
{
    _checkPrepared = false;
    if (refusedWhileBatchRuns("startCheck"))
        return;
    notifyState(READY_TO_CHECK);
    _localVersionFileExists = fileExists(_config.versionFile);
    // Two engines on one installation (two users' launchers) would remove each other's documents
    // and cached files: the second one stops here, before it touches anything.
    if (!holdInstallationLock()) {
        notifyState(VERSION_CHECK_FAILED);
        return;
    }
    _downloadUnits.reset();
    _listedUnits.reset();
    _listedIndex.clear();
    _stepTimes->clear();
    _downloadedSizes.clear();
    _otherSizes.clear();
    _downloadedSum = 0;
    _failedDownloadUnits.clear();
    _failedFiles.clear();
    // The flag describes the list that was planned; a new check plans a new one.
    _listHasVersionFile = false;
    _percent = 0;
    _totalSize = 0;
    removeFile(_versionDocPath);
    removeFile(_listPath);
    removeFile(_versionSigPath);
    removeFile(_listSigPath);
    if (version.empty())
        readLocalVersion();
    else
        _curVersion = version;
    _checkPrepared = true;
}

void AssetsManager::sendPreparedCheck()
{
    if (!_checkPrepared)
        return;
    _checkPrepared = false;
    requestVersion();
}

void AssetsManager::readLocalVersion()
{
    const std::string text = readTextFile(_config.versionFile);
    const std::string trimmed = trimText(text.c_str());
    if (trimmed.empty()) {
        UpdateLog::instance().log("can't open version.txt,curver set to 0!\n");
        _curVersion = "0";
        return;
    }
    const std::size_t eq = trimmed.find('=');
    if (eq == std::string::npos) {
        UpdateLog::instance().log("version.txt contains invalid version number,curver set to 0!\n");
        _curVersion = "0";
        return;
    }
    _curVersion = trimmed.substr(eq + 1);
}

void AssetsManager::requestVersion()
{
    std::tm now{};
    Platform::localTime(std::time(nullptr), now);
    _versionStamp = formatString("%04d%02d%02d%02d%02d%02d", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday,
                                 now.tm_hour, now.tm_min, now.tm_sec);
    const std::string url = _config.versionUrl + "?dt=" + _versionStamp;
    _downloader->startDownload(url, _versionDocPath, VERSION_ID, kMaxVersionDocumentBytes);
}

void AssetsManager::parseVersionDocument()
{
    _versionRejected = false;
    const VersionDocument document = readVersionDocument(readTextFile(_versionDocPath));
    if (document.versionRejected) {
        UpdateLog::instance().log("invalid server version:%s\n", document.version.c_str());
        _versionRejected = true;
        return;
    }
    for (const std::string& url : document.longPackUrls)
        UpdateLog::instance().log("FullUpdatePackUrl too long, ignored:%.64s...\n", url.c_str());
    if (document.hasVersion)
        _serverVersion = document.version;
    // Each later address goes in front of the earlier ones.
    for (const std::string& host : document.packHosts)
        _config.hosts.insert(_config.hosts.begin(), host);
}

AssetsManager::VersionDocument AssetsManager::readVersionDocument(const std::string& content)
{
    VersionDocument document;
    const std::string text = "<root>" + withoutLeadingDeclarations(content) + "</root>";
    tinyxml2::XMLDocument doc(true, tinyxml2::COLLAPSE_WHITESPACE);
    doc.Parse(text.c_str(), text.size());
    const tinyxml2::XMLNode* root = doc.FirstChild();
    if (!root)
        return document;

    // The version decides whether anything of this document may be used, and a
    // "FullUpdatePackUrl" may come before it: find the final version first.
    for (const tinyxml2::XMLNode* node = root->FirstChild(); node; node = node->NextSibling()) {
        const tinyxml2::XMLElement* element = node->ToElement();
        if (element && std::string(element->Name()) == "UpdateVersion" && element->GetText()) {
            document.hasVersion = true;
            document.version = element->GetText();
        }
    }
    // The version becomes a folder of the cache and a piece of every list URL: it must be one
    // plain folder name on Windows and POSIX alike, or it could steer writes out of the cache.
    if (document.hasVersion && PathRules::checkComponent(document.version) != PathRules::Verdict::Safe) {
        document.versionRejected = true;
        return document;
    }

    const std::regex packUrl("(.+)coredownload/(.+)", std::regex::ECMAScript);
    for (const tinyxml2::XMLNode* node = root->FirstChild(); node; node = node->NextSibling()) {
        const tinyxml2::XMLElement* element = node->ToElement();
        if (!element || !element->GetText() || std::string(element->Name()) != "FullUpdatePackUrl")
            continue;
        const std::string url = element->GetText();
        if (url.size() > kMaxPackUrlLength) {
            document.longPackUrls.push_back(url);
            continue;
        }
        std::smatch match;
        if (std::regex_match(url, match, packUrl) && match[1].length() > 0)
            document.packHosts.push_back(match[1].str());
    }
    return document;
}

int AssetsManager::compareVersion()
{
    const int type = classifyVersions(_curVersion, _serverVersion);
    if (type != UPDATE_UNCLASSIFIED)
        _needUpdate = type != UPDATE_NONE;
    return type;
}

int AssetsManager::classifyVersions(const std::string& current, const std::string& server)
{
    if (current == "0")
        return UPDATE_MAJOR;
    if (current == server)
        return UPDATE_NONE;
    const std::size_t curDot = current.find('.');
    const std::size_t serverDot = server.find('.');
    if (curDot == std::string::npos || serverDot == std::string::npos)
        return UPDATE_UNCLASSIFIED;
    if (current.compare(0, curDot, server, 0, serverDot) != 0)
        return UPDATE_MAJOR;
    const std::string curRest = current.substr(curDot + 1);
    const std::string serverRest = server.substr(serverDot + 1);
    const std::size_t curDot2 = curRest.find('.');
    const std::size_t serverDot2 = serverRest.find('.');
    if (curDot2 == std::string::npos || serverDot2 == std::string::npos)
        return UPDATE_UNCLASSIFIED;
    return curRest.compare(0, curDot2, serverRest, 0, serverDot2) != 0 ? UPDATE_MINOR : UPDATE_PATCH;
}

void AssetsManager::beginUpdate()
{
    if (refusedWhileBatchRuns("beginUpdate"))
        return;
    if (!_needUpdate)
        return;
    // Held since the check, unless that check failed after an earlier one had found an update.
    if (!holdInstallationLock()) {
        notifyState(MANIFEST_ERROR);
        return;
    }
    _hostIndex = 0;
    _patchListNotFound = 0;
    _patchListMissing = false;
    requestUpdateList(_updateType, 0);
}

void AssetsManager::requestUpdateList(int updateType, int hostIndex)
{
    if (hostIndex > static_cast<int>(_config.hosts.size()) - 1)
        return;
    const std::string url = updateListUrl(updateType != UPDATE_PATCH || _patchListMissing, hostIndex);
    notifyState(READY_TO_DOWNLOAD_MANIFEST);
    UpdateLog::instance().log("check host server:%s\n", hostAt(_hostIndex).c_str());
    _listUrl = url;
    _downloader->startDownload(url, _listPath, MANIFEST_ID, kMaxUpdateListBytes);
}

const std::string& AssetsManager::hostAt(int index) const
{
    static const std::string none;
    if (_config.hosts.empty())
        return none;
    if (index < 0)
        index = 0;
    if (index >= static_cast<int>(_config.hosts.size()))
        index = static_cast<int>(_config.hosts.size()) - 1;
    return _config.hosts[static_cast<std::size_t>(index)];
}

} // namespace AutoUpdate
