#pragma once

#include "autoupdate/Downloader.h"
#include "autoupdate/UnpackLimits.h"
#include "autoupdate/UpdateStepTimes.h"
#include "platform/platform.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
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
    // Base64 Ed25519 public keys of the publisher; empty turns signature checks off, and then no
    // ".sig" file is ever requested. Otherwise the version document and every update list must
    // carry a ".sig" with a line that verifies under one of them.
    std::vector<std::string> publicKeys;
    // The channel folder the version URL names ("mosslark_beta"); part of every signed message.
    std::string channel;
    // The newest signing time ("YYYYMMDDhhmmss", UTC) of a version document accepted before; an
    // older one is a replay and fails. "" accepts any time.
    std::string acceptedSignatureTime;
    // The digest (Signature::documentDigest) of the version document accepted at that time: one
    // signed at the same time is taken only when it is that document. "" takes the equal time
    // once (the time was kept without a digest).
    std::string acceptedDocumentDigest;
    // A version document signed more than this many days ago fails; 0 accepts any age.
    int maxSignatureAgeDays = 0;
    // Update files transferred at the same time, 1 to 16 (values outside are taken as the nearest).
    // 1 transfers them one after another on one connection; more keep that many in flight, each
    // next one starting as soon as one ends.
    int downloadConnections = 1;
};

namespace AutoUpdate {

class DeltaUpdate;
class DigestConsumer;
class ListLinePlanner;
class ListLineWorkers;
struct ListLinePiece;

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
    // The signing time and the digest of a version document that verified and is newer than any
    // accepted before (or whose digest was not known yet): what to keep for the next run.
    using SignatureTimeCallback = std::function<void(const std::string& time, const std::string& digest)>;
    // Called on the main thread about every 10 ms while a long step runs (applyUpdate; the
    // digests of installed copies that deltas apply to, and the deltas' application at the
    // batch's end): the caller's event loop turns there. It runs inside the engine's own handling
    // of a report, so it must not drain the engine's reports. False asks a running installation
    // to stop once the current window of moves has ended (the window is closing).
    using IdleCallback = std::function<bool()>;

    explicit AssetsManager(const UpdateConfig& config);
    // Releases the installation's lock when this engine holds it. Main thread.
    ~AssetsManager();
    AssetsManager(const AssetsManager&) = delete;
    AssetsManager& operator=(const AssetsManager&) = delete;

    // Assigned once, right after construction; an empty callback is skipped.
    void setProgressCallback(ProgressCallback cb) { _progressCallback = std::move(cb); }
    void setFileProgressCallback(FileProgressCallback cb) { _fileProgressCallback = std::move(cb); }
    void setStateCallback(StateCallback cb) { _stateCallback = std::move(cb); }
    void setSignatureTimeCallback(SignatureTimeCallback cb) { _signatureTimeCallback = std::move(cb); }
    // Without it, the long steps run to their end without returning to the caller's event loop.
    // While it is called, they run on other threads and touch the engine's list and cache, so
    // the callback must not call into the engine.
    void setIdleCallback(IdleCallback cb) { _idleCallback = std::move(cb); }

    // Begins a version check; an empty `version` reads the local version file. The same as
    // prepareCheck followed at once by sendPreparedCheck.
    void startCheck(const std::string& version);
    // startCheck in two steps, for a caller that must report the check at once but can send its
    // request later (the window, once it has shown). prepareCheck does all that startCheck does
    // before the version request, reporting READY_TO_CHECK first; sendPreparedCheck then sends
    // that request. It sends nothing unless a prepared check still waits for it: not after a
    // refusal or a lock failure, not twice, and not when a startCheck since has sent its own.
    // Main thread.
    void prepareCheck(const std::string& version);
    void sendPreparedCheck();
    // Fetches the update list from the first host when an update is needed; otherwise nothing.
    void beginUpdate();
    // Downloads the failed units of the last batch again; nothing when none failed.
    void retryFailed();
    // Verifies, unpacks and installs the downloaded files, removes old files, records the version.
    // Returns when it has ended; every report and callback comes on the calling (main) thread, in
    // order, and the idle callback lets the event loop turn in between. Stopped by the idle
    // callback, it installs no further window, leaves the old version recorded and reports
    // UPDATE_FAILED.
    void applyUpdate();

    bool needUpdate() const { return _needUpdate; }
    bool localVersionFileExists() const { return _localVersionFileExists; }
    const std::string& curVersion() const { return _curVersion; }
    const std::string& serverVersion() const { return _serverVersion; }
    const std::map<std::string, int>& failedFiles() const { return _failedFiles; }
    const std::vector<std::string>& hosts() const { return _config.hosts; }
    // The signing time of the version document accepted last; "" when signatures are off.
    const std::string& versionSignatureTime() const { return _versionSignatureTime; }
    // How long each step of the update since the last check took: the batches and the
    // installation. Read it once the update has ended. Main thread.
    const UpdateStepTimes& stepTimes() const { return *_stepTimes; }

    // Handlers of the Downloader's callbacks: the state machine. The kind, not the tag, tells
    // the engine's own documents (Kind::Single, by tag), the batch's end and its units apart.
    void onSuccess(const std::string& url, const std::string& savePath, const std::string& tag, Downloader::Kind kind);
    void onProgress(double total, double downloaded, const std::string& url, const std::string& tag,
                    Downloader::Kind kind);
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
    // Asks host `hostIndex` for the patch list (UPDATE_PATCH, unless no host had it) or the full
    // list; nothing when there is no such host.
    void requestUpdateList(int updateType, int hostIndex);
    // URL of the full or the patch list on a host (the index is clamped to the hosts).
    std::string updateListUrl(bool full, int hostIndex) const;
    // Plans one unit per good line of the cached list: intact cached files are skipped, damaged
    // ones removed; lines with unsafe names are left out, and those that PathRules refuses, or
    // that would share a path with another on Windows, are logged and recorded in failedFiles.
    void parseUpdateList();

    // What planning needs besides the list's bytes.
    struct ListPlanInputs
    {
        std::string host;            // base URL of the host the list came from, ending with "/"
        std::string versionCacheDir; // "caches/<server version>/"
        std::string installRoot;     // prefix of every installed path
        // A large list's lines are planned on worker threads; false plans every line on the
        // caller's thread (the same plan).
        bool parallel = true;
    };
    // What the lines of an update list plan, before the cache is looked at.
    struct ListPlan
    {
        // One unit per distinct local name, in list order: urlBase, url, savePath, tag, resume,
        // maxBytes set; skip false.
        std::vector<Downloader::DownloadUnit> units;
        // The host's file address (host + "coredownload/update/"), one copy for every unit.
        std::shared_ptr<const std::string> urlBase;
        // Names that PathRules refuses, each with the installed path failedFiles records it under.
        std::vector<std::pair<std::string, std::string>> refused;
        double totalSize = 0;        // the listed sizes of every accepted line, repeated names included
        bool hasVersionFile = false; // a unit installs as "version.txt" at the installation root
        bool hasContent = false;     // a line with something else than blanks (entry or not)
        // Units taken out by finishUpdateList, and added to `refused`, for sharing a path with
        // another on Windows (NameCollisions); their sizes stay in totalSize.
        std::size_t collided = 0;
        // An open-addressing index of `units` by tag: a unit's index + 1 and bits of its tag's
        // hash in each used slot, 0 in a free one.
        std::vector<uint64_t> tagIndex;
        // NameCollisions' records of the paths of `units`, until finishUpdateList checks them.
        std::vector<uint64_t> paths;
        // Where each run of units with one folder begins, in `units`.
        std::vector<std::size_t> runs;
        std::string pending;  // the unfinished last line of the bytes seen so far
        bool started = false; // bytes were seen (a leading byte-order mark is dropped once)
        std::size_t bytesSeen = 0;
        // Until the list is finished: the caller's planner and its piece, and the workers of a
        // large list.
        std::shared_ptr<ListLinePlanner> planner;
        std::shared_ptr<ListLinePiece> piece;
        std::shared_ptr<ListLineWorkers> workers;

        // The index of the unit with this tag; npos when none has it.
        std::size_t find(const std::string& tag) const;
    };
    // The pure part of planning, for callers without files or a server (fuzzing among them):
    // the list's bytes in, the units and refusals out. Exactly what parseUpdateList plans before
    // it looks at the cache. The bytes are taken as they are (zero bytes included); a leading
    // byte-order mark is dropped and invalid UTF-8 becomes U+FFFD, byte by byte. Any thread.
    static ListPlan planUpdateList(const std::string& listBytes, const ListPlanInputs& inputs);
    // The same in pieces: feed the bytes in order (any split), then finish once.
    static void feedUpdateList(const char* data, std::size_t size, const ListPlanInputs& inputs, ListPlan& plan);
    static void finishUpdateList(const ListPlanInputs& inputs, ListPlan& plan);
    // True when the unit's cached file has the size and MD5 its URL names. The digest a batch
    // took while it wrote the file stands in for reading it, as long as the file is unchanged
    // since (streamDigestsTaken() counts those).
    bool verifyCachedFile(const Downloader::DownloadUnit& unit) const;
    // How many times verifyCachedFile has taken a batch's digest instead of reading the file.
    std::size_t streamDigestsTaken() const;
    // Hands the planned units to the Downloader as one batch, after a range probe.
    void startBatchDownload();
    // gzip-unpacks (or copies raw data) in blocks of 256 KiB, starting the write-back of a large
    // output as it goes; false when the input cannot be read to its end or the output cannot be
    // written in full. Touches no engine state. Any thread.
    bool unpackFile(const std::string& packedPath, const std::string& unpackedPath);
    // The bound of one installation window, the unpacked files that wait in the cache for their
    // moves: about `bytes` unpacked bytes and at most `files` files, and always at least one file.
    // 256 MiB and 10,000 files unless set; tests set small ones to get several windows. Main thread.
    void setInstallWindow(int64_t bytes, int files);
    // The free space that unpacking leaves on the disk of the cache (UnpackLimits): 128 MiB
    // unless set; tests set one near the disk's free space to bound what a stream may write.
    // Main thread, before the batch.
    void setDiskReserve(int64_t bytes) { _diskReserve = bytes; }
    // Removes the files named in cleanupRoot's "deletefile.list", skipping unsafe names. The
    // folder of each file removed goes into `removedFrom` (when given), for the caller's barrier.
    void deleteOldFiles(std::set<std::string>* removedFrom = nullptr);

    // The pure readings behind the steps above: no files, no log, no engine state, so each
    // can be tested (and fuzzed) on any text. Any thread.

    // What a version document says, as parseVersionDocument uses it.
    struct VersionDocument
    {
        bool hasVersion = false;               // an "UpdateVersion" element with text was found
        std::string version;                   // the last such text
        bool versionRejected = false;          // that version is not a plain folder name
        std::vector<std::string> packHosts;    // hosts before "coredownload/" of each usable
                                               // "FullUpdatePackUrl", in document order
        std::vector<std::string> longPackUrls; // "FullUpdatePackUrl" texts ignored as too long
    };
    // Reads the document's text (declarations in front allowed). A text that is no XML gives an
    // empty result; a rejected version leaves packHosts and longPackUrls empty.
    static VersionDocument readVersionDocument(const std::string& text);

    // compareVersion's classification of `current` against `server`. needUpdate() follows from
    // it: true after UPDATE_MAJOR, UPDATE_MINOR and UPDATE_PATCH, false after UPDATE_NONE and
    // unchanged after UPDATE_UNCLASSIFIED.
    static int classifyVersions(const std::string& current, const std::string& server);

    // One name of "deletefile.list" that deleteOldFiles acts on: removed when safe, logged when
    // refused.
    struct DeleteListEntry
    {
        std::string name; // trimmed, as listed
        bool refused;     // PathRules refuses it (rather than merely skipping it)
    };
    // The names of a "deletefile.list" text in order, without the empty and the skipped ones.
    static std::vector<DeleteListEntry> readDeleteList(const std::string& text);

    static const char* const VERSION_ID;
    static const char* const MANIFEST_ID;
    static const char* const BATCH_UPDATE_ID;
    static const char* const VERSION_SIGNATURE_ID;
    static const char* const MANIFEST_SIGNATURE_ID;
    static const char* const DELTA_LIST_ID;
    static const char* const DELTA_LIST_SIGNATURE_ID;

    // Signature steps, public so tests can drive them without a server. Main thread only.

    // True when signature checks are on (the configuration names at least one key).
    bool signingOn() const { return !_config.publicKeys.empty(); }
    // Checks the cached version document against its cached ".sig" (document path "version"),
    // its signing time against the newest accepted one (an equal time only for the same bytes)
    // and the maximum age; on success records a newer signing time with the document's digest
    // and reports them. False, after logging the reason, on any failure.
    bool verifyVersionSignature();
    // Checks the cached update list against its cached ".sig"; the document path is `listUrl`
    // below the current host, and the signing time must be the accepted version document's.
    // False, after logging the reason, on any failure (always before a version document verified).
    bool verifyListSignature(const std::string& listUrl);

private:
    void notifyState(State state);
    // One turn of the caller's event loop through the idle callback (nothing without one),
    // remembering a request to stop. Main thread.
    void idle();
    // `work` on a thread of its own while the main thread calls idle(); on the calling thread
    // alone without an idle callback. Main thread.
    void runIdling(const std::function<void()>& work);
    // `change` (a move onto `path` or its removal) through runIdling when `path` is a large file,
    // on this thread otherwise: dropping a large file frees its blocks and its cached pages
    // inside that one call, half a second for 1 GiB. Main thread.
    void changeFreeing(const std::string& path, const std::function<void()>& change);
    // True, after logging "busy, request ignored:%s\n" with `request`, while a batch of this
    // engine runs: a second batch would share the Downloader's group state with the first. The
    // same from inside applyUpdate's idle callback (the caller's event loop): the installation's
    // other threads may be reading the list and the cache that a request would change.
    bool refusedWhileBatchRuns(const char* request) const;
    // Holds the installation's "update.lock", taking it when not held yet. False, after logging
    // "installation busy:%s\n", when another engine (of this or another process) holds it. True
    // without the lock, after logging why, when none can be made on that file at all.
    bool holdInstallationLock();
    // The end of what one check can lead to: the lock is released there.
    bool isEndState(State state) const;
    // After a failed list download, or an answer that is no list: the next host; after the last
    // one, the full list from the first host again when every host answered the patch list with
    // 404 (a release published without a patch from this version), or MANIFEST_ERROR.
    void tryNextListHost();
    // What a version document that may be used leads to: its parsing and VERSION_CHECKED, or
    // VERSION_CHECK_FAILED for a document that names an unusable version.
    void acceptVersionDocument();
    // What an update list that may be used leads to: planning and the batch, or the next host.
    void acceptUpdateList();
    // After a list or its ".sig" failed: both removed (the Downloader never replaces a final
    // file), then the next host.
    void rejectUpdateList();
    // The host at `index`, clamped to the list; "" when there are no hosts.
    const std::string& hostAt(int index) const;
    // verifyCachedFile for every listed unit that installs, before anything is installed, on two
    // threads; each that fails is logged, recorded with FAIL_DIGEST and its packed file removed.
    void verifyEveryUnit();
    // True when something recorded before the first change to the installation (a damaged file,
    // or a name planning refused) must fail the update with the installation left as it is.
    bool failsBeforeInstalling() const { return !_failedFiles.empty(); }
    // Writes "version.txt" through "version.txt.new" and one move, so that a kill at any moment
    // leaves the old version or the new one recorded, never none. False on failure, also when the
    // record is in place but its folder could not be flushed.
    bool writeVersionFile();
    // Moves the unpacked file into place, recording FAIL_MOVE; first logs the packed file's
    // removal (made by the caller) when it failed. The unpacked file's data went through a
    // barrier when `dataDurable`: the move then does not wait for the disk, and `folderMade` (may
    // be null) carries the folder made for the previous move of a run. When that barrier failed,
    // nothing is moved and the move counts as failed. The unpacked file has taken the installed
    // file's mode already (adoptInstalledFileMode).
    void installFile(const std::string& packedPath, bool packedRemoved, const std::string& unpackedPath,
                     const std::string& destination, bool dataDurable, std::string* folderMade);
    // True for the list entry that installs as "version.txt" at the installation root.
    static bool isVersionFileEntry(const std::string& name);
    // The index in _listedUnits of the unit with this tag; npos when none has it.
    std::size_t listedUnitIndex(const std::string& tag) const;
    // Every unit of the planned list; empty before planning.
    const Downloader::DownloadBatch& listedUnits() const;
    // Looks each planned unit up in the cache, except in a folder this planning has just made:
    // `runs` are where runs of units in one folder begin, `madeFolders` says per folder whether
    // it was made or found (one missing there is made now). Intact files are skipped, damaged
    // ones removed.
    void checkCache(ListPlan& plan, const std::vector<std::size_t>& runs,
                    std::unordered_map<std::string, bool>& madeFolders);
    // One unit's look into the cache: an intact file is skipped (its size in `cachedBytes`), a
    // damaged one removed. Any thread, one per unit.
    void checkCachedFile(Downloader::DownloadUnit& unit, double& cachedBytes) const;
    // Deltas (AssetsManagerDeltas.cpp). After a patch list is planned, asks for the delta list of
    // the installed version; its end (any answer, or none) starts the batch. Main thread.
    void requestDeltaList();
    // What a delta list that may be used leads to: the deltas planned into the batch, then the batch.
    void acceptDeltaList();
    // At a batch's end: applies its deltas, and starts the batch of the packed files of those that
    // failed. True when that batch runs, and the end is then its end.
    bool applyDeltasAtBatchEnd();
    // What verifyEveryUnit checks of a listed unit: the file made from its delta when there is
    // one, its packed file otherwise. Any thread while no batch runs.
    bool verifyInstallable(const Downloader::DownloadUnit& unit) const;
    // True when the listed unit at `index` waits unpacked in the cache, made from its delta.
    bool madeFromDelta(std::size_t index) const;
    // Checks the cached delta list against its ".sig" like an update list. False, after logging
    // the reason, on any failure.
    bool verifyDeltaListSignature();
    // The checks of both: the list at `listPath` with its ".sig" at `sigPath`, fetched from
    // `listUrl` below the current host, signed at the accepted version document's time.
    bool verifySignedList(const std::string& listUrl, const std::string& listPath, const std::string& sigPath);
    // The consumer every batch feeds, made on first use.
    std::shared_ptr<DigestConsumer> batchDigests();
    // Drops the batches' digests once every unit has been judged: the files are installed next,
    // and a later planning reads whatever is left of them.
    void forgetStreamDigests();

    ProgressCallback _progressCallback;
    FileProgressCallback _fileProgressCallback;
    StateCallback _stateCallback;
    SignatureTimeCallback _signatureTimeCallback;
    IdleCallback _idleCallback;
    bool _stopRequested = false;  // the idle callback asked the running installation to stop
    bool _inIdleCallback = false; // applyUpdate's idle callback runs
    UpdateConfig _config;
    std::shared_ptr<Downloader> _downloader;
    std::string _curVersion;
    std::string _serverVersion;
    std::string _versionDocPath;
    std::string _listPath;
    std::string _versionSigPath; // the version document's cached ".sig"
    std::string _listSigPath;    // the update list's cached ".sig"
    std::string _versionStamp;   // "?dt=" time stamp of the last version request
    std::string _listUrl;        // the update list URL last requested
    // The signing time of the version document accepted last; every list must carry it.
    std::string _versionSignatureTime;
    std::string _versionCacheDir;
    int _updateType = UPDATE_NONE;
    bool _needUpdate = false;
    bool _localVersionFileExists = false;
    bool _listHasVersionFile = false;
    // Every unit of the update list, in list order: the one record of each, what applyUpdate
    // installs. Shared with the Downloader while a batch runs, so never changed in place.
    std::shared_ptr<const Downloader::DownloadBatch> _listedUnits;
    std::vector<uint64_t> _listedIndex; // the index of _listedUnits by tag (ListPlan::tagIndex)
    // The units of the running or last batch: _listedUnits itself, or the failed ones again.
    std::shared_ptr<const Downloader::DownloadBatch> _downloadUnits;
    // Indices in _listedUnits of the units whose download reported an error, in list order.
    std::set<std::size_t> _failedDownloadUnits;
    std::map<std::string, int> _failedFiles;
    float _percent = 0;
    double _totalSize = 0;
    std::vector<double> _downloadedSizes;                // bytes per unit of _listedUnits
    std::unordered_map<std::string, double> _otherSizes; // bytes of tags that name no unit
    double _downloadedSum = 0;                           // running sum of _downloadedSizes and _otherSizes
    int _hostIndex = 0;
    // Hosts that answered this round's patch list request with 404; every one of them makes the
    // round ask for the full list of the same version instead (_patchListMissing).
    int _patchListNotFound = 0;
    bool _patchListMissing = false;
    bool _versionRejected = false;        // the last version document named an unusable version
    bool _listRejected = false;           // the last list had lines but no entry (an HTML page, say)
    bool _batchRunning = false;           // a batch was started and its end has not been reported yet
    bool _checkPrepared = false;          // prepareCheck's version request has not been sent yet
    Platform::FileLock _installationLock; // "update.lock" in the installation, while held
    // The bound of one installation window (setInstallWindow).
    int64_t _installWindowBytes = int64_t(256) << 20;
    // Every window's barrier flushes the whole file system, the packed files of the windows still
    // to come included, so a window holds many small files: the bytes bound the disk use.
    int _installWindowFiles = 10000;
    int64_t _diskReserve = UnpackLimits::kReserve; // setDiskReserve
    // The digests of the units the batches wrote, taken as their bytes arrived; made with the
    // first batch and handed to every batch after it.
    std::shared_ptr<DigestConsumer> _streamDigests;
    // The folders that applyUpdate's moves created, parents first: their parents join the barrier
    // before the version record.
    std::vector<std::string> _createdFolders;
    // The deltas of the running update; made by the constructor.
    std::unique_ptr<DeltaUpdate> _deltas;
    std::string _deltaListPath;    // the delta list's cached copy
    std::string _deltaListSigPath; // its ".sig"
    std::string _deltaListUrl;     // the delta list URL last requested
    // The steps' times since the last check; shared with the batches' digests, which count the
    // unpacking during the download.
    std::shared_ptr<UpdateStepTimes> _stepTimes = std::make_shared<UpdateStepTimes>();
    std::chrono::steady_clock::time_point _batchStart; // when the running batch was started
};

} // namespace AutoUpdate
