#pragma once

#include "autoupdate/Downloader.h"
#include "platform/platform.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// The engine's configuration, copied whole by the constructor.
struct UpdateConfig
{
    std::string versionUrl;         // URL of the server's version document
    std::string versionFile;        // local version file ("version.txt")
    std::vector<std::string> hosts; // update host base URLs, each ending with "/", tried in order
    std::string storagePath;        // cache directory ("caches")
    std::string cleanupRoot;        // folder of "deletefile.list" and its entries
    std::string installRoot;        // prefix of every installed file's relative path
    // A CA file that replaces libcurl's default trust store for every update transfer; "" keeps
    // the default store. A relative path is taken below installRoot.
    std::string caBundle;
};

namespace AutoUpdate {

// The update engine: learns the server's version, fetches the update list, downloads the files
// as one batch through its Downloader, installs them, removes obsolete files and records the new
// version, reporting every step as a State. Main thread only; the Downloader's reports arrive
// through the MainThreadQueue.
class AssetsManager
{
public:
    enum State
    {
        UNCHECKED = 0,
        READY_TO_CHECK,
        CHECKING,
        VERSION_CHECKED,
        VERSION_CHECK_FAILED,
        READY_TO_DOWNLOAD_MANIFEST,
        DOWNLOADING_MANIFEST,
        MANIFEST_DOWNLOADED,
        MANIFEST_ERROR,
        READY_TO_DOWNLOAD_ASSETS,
        DOWNLOADING_ASSETS,
        ASSETS_DOWNLOADED,
        DOWNLOAD_FAILED,
        READY_TO_UPDATE,
        UPDATING,
        FINISHED,
        UPDATE_FAILED
    };

    enum UpdateType
    {
        UPDATE_NONE = 0,
        UPDATE_MAJOR = 1,
        UPDATE_MINOR = 2,
        UPDATE_PATCH = 3,
        UPDATE_UNCLASSIFIED = 4
    };

    enum FailReason
    {
        FAIL_DIGEST = 0,
        FAIL_UNPACK = 1,
        FAIL_MOVE = 2
    };

    using ProgressCallback = std::function<void(const std::string& url, double downloaded, double total,
                                                double fraction, double doneBytes, double totalBytes)>;
    using FileProgressCallback = std::function<void(const std::string& relativePath, int index, int count)>;
    using StateCallback = std::function<void(State)>;

    explicit AssetsManager(const UpdateConfig& config);
    // Releases the installation's lock when this engine holds it. Main thread.
    ~AssetsManager();
    AssetsManager(const AssetsManager&) = delete;
    AssetsManager& operator=(const AssetsManager&) = delete;

    // Assigned once, right after construction; an empty callback is skipped.
    void setProgressCallback(ProgressCallback cb) { _progressCallback = std::move(cb); }
    void setFileProgressCallback(FileProgressCallback cb) { _fileProgressCallback = std::move(cb); }
    void setStateCallback(StateCallback cb) { _stateCallback = std::move(cb); }

    // Begins a version check; an empty `version` reads the local version file.
    void startCheck(const std::string& version);
    // Fetches the update list from the first host when an update is needed; otherwise nothing.
    void beginUpdate();
    // Downloads the failed units of the last batch again; nothing when none failed.
    void retryFailed();
    // Verifies, unpacks and installs the downloaded files, removes old files, records the version.
    void applyUpdate();

    bool needUpdate() const { return _needUpdate; }
    bool localVersionFileExists() const { return _localVersionFileExists; }
    const std::string& curVersion() const { return _curVersion; }
    const std::string& serverVersion() const { return _serverVersion; }
    const std::map<std::string, int>& failedFiles() const { return _failedFiles; }
    const std::vector<std::string>& hosts() const { return _config.hosts; }

    // Handlers of the Downloader's callbacks: the state machine.
    void onSuccess(const std::string& url, const std::string& savePath, const std::string& tag);
    void onProgress(double total, double downloaded, const std::string& url, const std::string& tag);
    void onError(const Downloader::Error& error);

    // Steps of the check, the planning and the installation; public so tests can drive them.
    // All main thread only; none reports a failure other than through states, logs and maps.

    // Current version from the local version file; "0" when it is missing, empty or has no "=".
    void readLocalVersion();
    // Asks for the version document with a local-time stamp; the answer arrives at the handlers.
    void requestVersion();
    // Takes the server's version and extra hosts from the cached document; a version that is not
    // a plain folder name makes the whole document count for nothing (and the check fail).
    void parseVersionDocument();
    // Classifies current against server version as an UpdateType and sets needUpdate().
    int compareVersion();
    // Asks host `hostIndex` for the patch list (UPDATE_PATCH) or the full list; nothing when
    // there is no such host.
    void requestUpdateList(int updateType, int hostIndex);
    // URL of the full or the patch list on a host (the index is clamped to the hosts).
    std::string updateListUrl(bool full, int hostIndex) const;
    // Plans one unit per good line of the cached list: intact cached files are skipped, damaged
    // ones removed; lines with unsafe names are left out, and those that PathRules refuses are
    // logged and recorded in failedFiles.
    void parseUpdateList();
    // True when the unit's cached file has the size and MD5 its URL names.
    bool verifyCachedFile(const Downloader::DownloadUnit& unit) const;
    // Hands the planned units to the Downloader as one batch, after a range probe.
    void startBatchDownload();
    // gzip-unpacks (or copies raw data) in 16 KiB blocks; false when the input cannot be read to
    // its end or the output cannot be written in full. Any thread.
    bool unpackFile(const std::string& packedPath, const std::string& unpackedPath);
    // Removes the files named in cleanupRoot's "deletefile.list", skipping unsafe names.
    void deleteOldFiles();

    static const char* const VERSION_ID;
    static const char* const MANIFEST_ID;
    static const char* const BATCH_UPDATE_ID;

private:
    void notifyState(State state);
    // True, after logging "busy, request ignored:%s\n" with `request`, while a batch of this
    // engine runs: a second batch would share the Downloader's group state with the first.
    bool refusedWhileBatchRuns(const char* request) const;
    // Holds the installation's "update.lock", taking it when not held yet. False, after logging
    // "installation busy:%s\n", when another engine (of this or another process) holds it or the
    // file cannot be opened.
    bool holdInstallationLock();
    // The end of what one check can lead to: the lock is released there.
    bool isEndState(State state) const;
    // After a failed list download, or an answer that is no list: the next host, or MANIFEST_ERROR.
    void tryNextListHost();
    // The host at `index`, clamped to the list; "" when there are no hosts.
    const std::string& hostAt(int index) const;
    // verifyCachedFile for every listed unit that installs, before anything is installed, on two
    // threads; each that fails is logged, recorded with FAIL_DIGEST and its packed file removed.
    void verifyEveryUnit();
    // True when something recorded before the first change to the installation (a damaged file,
    // or a name planning refused) must fail the update with the installation left as it is.
    bool failsBeforeInstalling() const { return !_failedFiles.empty(); }
    // Writes "version.txt" through "version.txt.new" and one move, so that a kill at any moment
    // leaves the old version or the new one recorded, never none. False on failure.
    bool writeVersionFile();
    // Removes the packed file and moves the unpacked one into place, recording FAIL_MOVE.
    void installFile(const std::string& packedPath, const std::string& unpackedPath, const std::string& destination);
    // True for the list entry that installs as "version.txt" at the installation root.
    static bool isVersionFileEntry(const std::string& name);

    ProgressCallback _progressCallback;
    FileProgressCallback _fileProgressCallback;
    StateCallback _stateCallback;
    UpdateConfig _config;
    std::shared_ptr<Downloader> _downloader;
    std::string _curVersion;
    std::string _serverVersion;
    std::string _listText;
    std::string _versionDocPath;
    std::string _listPath;
    std::string _versionCacheDir;
    int _updateType = UPDATE_NONE;
    bool _needUpdate = false;
    bool _localVersionFileExists = false;
    bool _listHasVersionFile = false;
    std::unordered_map<std::string, Downloader::DownloadUnit> _downloadUnits;
    std::unordered_map<std::string, Downloader::DownloadUnit> _listedUnits;
    std::unordered_map<std::string, Downloader::DownloadUnit> _failedDownloadUnits;
    std::map<std::string, int> _failedFiles;
    float _percent = 0;
    double _totalSize = 0;
    std::unordered_map<std::string, double> _downloadedSizes;
    double _downloadedSum = 0; // running sum of _downloadedSizes
    int _hostIndex = 0;
    bool _versionRejected = false;        // the last version document named an unusable version
    bool _listRejected = false;           // the last list had lines but no entry (an HTML page, say)
    bool _batchRunning = false;           // a batch was started and its end has not been reported yet
    Platform::FileLock _installationLock; // "update.lock" in the installation, while held
};

} // namespace AutoUpdate
