#pragma once

#include "autoupdate/StreamConsumer.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace AutoUpdate {

class PackedFileWriter;

// Fetches files over HTTP with libcurl on detached worker threads. Every report a worker makes is
// posted to the MainThreadQueue, so the callbacks run on the main thread. Always created through
// create(): posted tasks hold weak references and do nothing once the Downloader is gone.
// The first transfer makes libcurl's global set-up (curl_global_init) on its worker thread.
class Downloader : public std::enable_shared_from_this<Downloader>
{
public:
    struct DownloadUnit
    {
        // The source URL, passed to libcurl unchanged, is `urlBase` (when set) followed by `url`:
        // the units of one list share one copy of their host's address, however long it is.
        std::shared_ptr<const std::string> urlBase;
        std::string url;
        std::string savePath; // full path of the final file; must contain '/' or '\'
        std::string tag;      // the caller's identifier, back in every callback
        bool resume = false;  // continue an existing ".temp" file when the server answers ranges
        bool skip = false;    // already present and verified: no transfer, no callback
        int64_t maxBytes = 0; // the most bytes the file may have, resume offset included; 0: no cap

        // The whole source URL. Any thread.
        std::string fullUrl() const { return urlBase ? *urlBase + url : url; }
        // The MD5 and the size text of a listed unit's URL ("NAME,MD5,SIZE.p"): its last two
        // ","-pieces, since a host may hold "," itself and the name, the MD5 and the size never
        // do. False when it has no such pieces. Any thread.
        bool listedDigest(std::string& md5, std::string& sizeText) const;
    };
    using DownloadUnits = std::unordered_map<std::string, DownloadUnit>;
    // The units of one batch, transferred in this order. Shared, not copied: the owner keeps
    // reading the same records while the batch runs, and nobody changes them meanwhile.
    using DownloadBatch = std::vector<DownloadUnit>;

    // What a report is about: a single download, a unit of a batch, or a batch as a whole (its
    // end, or a failure of the batch itself). The owner tells its reports apart by this, never
    // by the tag's text: a batch unit's tag can be any text a server chose, one of the owner's
    // own tags included.
    enum class Kind
    {
        Single,
        Unit,
        Batch
    };

    enum ErrorCode
    {
        FileCreateFailed = 0,
        TransferIncomplete = 1,
        MultiInterfaceFailed = 5,
        EasyInterfaceFailed = 6,
        StoragePathInvalid = 7
    };

    struct Error
    {
        ErrorCode code = FileCreateFailed;
        int multiCode = 0;
        int easyCode = 0;
        std::string message;
        std::string tag;
        // The HTTP status of the answer that failed a single download (404, 500, ...); 0 when
        // no answer came or the failure was another one.
        int httpStatus = 0;
        Kind kind = Kind::Single;
    };

    struct FileDescriptor
    {
        std::FILE* file = nullptr;
        void* handle = nullptr; // the transfer's CURL easy handle
        int64_t written = 0;    // bytes in the file, resume offset included
        int64_t maxBytes = 0;   // the cap on `written`; 0: none
        bool overCap = false;   // the write function refused a block that would pass the cap
        // The batch's consumer while it follows this unit's bytes; null for a single download, and
        // once the unit's end (finished or failed) has been told.
        StreamConsumer* consumer = nullptr;
        std::size_t unit = 0; // the unit's position in its batch, as the consumer knows it
        // The stream's buffer when it is one of ours (a small file's whole size, or a part of
        // it): set before the first write, and kept until the file is closed (shared, since the
        // record of a single download is copied to its thread).
        std::shared_ptr<char[]> buffer;
        // The bytes wait in `buffer`, and the ".temp" file is made only when the transfer has
        // ended: made, written and closed in one go (`file` stays null until then).
        bool held = false;
    };

    struct ProgressData
    {
        std::weak_ptr<Downloader> owner;
        std::string tag;
        std::string url;
        std::string dir;
        std::string fileName;
        double downloaded = 0;
        double total = 0;
        double resumeOffset = 0;
        Kind kind = Kind::Single;
    };

    using ErrorCallback = std::function<void(const Error&)>;
    using ProgressCallback =
        std::function<void(double total, double downloaded, const std::string& url, const std::string& tag, Kind kind)>;
    using SuccessCallback =
        std::function<void(const std::string& url, const std::string& savePath, const std::string& tag, Kind kind)>;

    // The only way to make one. Releasing the last reference while transfers run is safe: they run
    // to their end and their reports are dropped. Main thread.
    static std::shared_ptr<Downloader> create();
    ~Downloader();

    // One document on a new worker thread, into savePath + ".temp", renamed on success. An answer
    // whose final status is not 2xx, or a body past `maxBytes` (0: no cap), is a failed download
    // and its ".temp" file is deleted. A preparation failure is reported through errorCallback
    // before this returns, and no thread starts. Main thread.
    void startDownload(const std::string& url, const std::string& savePath, const std::string& tag,
                       int64_t maxBytes = 0);

    // The units on one new worker thread, after a range probe when `probeResume`, in their order
    // (one after another, or `connections` at a time); then successCallback("", "", batchTag,
    // Kind::Batch). Every report about a unit carries Kind::Unit.
    // At most one batch at a time.
    // Main thread. The worker holds a share of `units` until the batch has ended; they must not
    // change meanwhile. Null runs an empty batch.
    // `consumer`, when given, sees every unit's bytes as they are stored (see StreamConsumer);
    // the worker holds a share of it until the batch has ended.
    void startBatch(std::shared_ptr<const DownloadBatch> units, const std::string& batchTag, bool probeResume,
                    std::shared_ptr<StreamConsumer> consumer = nullptr);
    // The same for units keyed by tag, in the map's order (one copy of them). Main thread.
    void startBatch(const DownloadUnits& units, const std::string& batchTag, bool probeResume);

    int connectTimeout = 5;
    // Units of a batch in flight at the same time, 1 to 16 (others are taken as the nearest). 1
    // transfers them strictly one after another; more keep that many transfers running, starting
    // the next unit as soon as one ends. Set by the owner before startBatch.
    int connections = 1;
    // A CA file that replaces libcurl's default trust store for every transfer and the range
    // probe; empty keeps the default store. Set by the owner before the first transfer.
    std::string caBundle;
    ErrorCallback errorCallback;
    ProgressCallback progressCallback;
    SuccessCallback successCallback;

private:
    Downloader() = default;

    // Opens the unit's ".temp" file, or with `holdSmallFile` (a batch with writer threads), for
    // a small file that starts from nothing, only gives it a buffer that holds all its bytes.
    bool prepareFile(const std::string& url, const std::string& savePath, const std::string& tag, bool resume,
                     int64_t maxBytes, FileDescriptor& fd, ProgressData& pd, int64_t& resumeFrom, bool reportDirectly,
                     bool holdSmallFile = false);
    void runDownload(std::string url, std::string tag, FileDescriptor fd, ProgressData pd);
    void runBatch(std::shared_ptr<const DownloadBatch> units, std::string batchTag, bool probeResume, int width,
                  std::shared_ptr<StreamConsumer> consumer);
    // The batch's transfers, which end before runBatch reports the batch's end.
    void runBatchTransfers(std::shared_ptr<const DownloadBatch> units, bool probeResume, int width,
                           std::shared_ptr<StreamConsumer> consumer);
    // One unit on a multi handle of its own, run to its end: transfers strictly one after another.
    void runGroup(const DownloadUnit& unit, std::size_t index, void* share, StreamConsumer* consumer);
    // Up to `width` units in flight on one multi handle, the next started as soon as one ends.
    void runWindow(const DownloadBatch& batch, std::size_t width, void* share, StreamConsumer* consumer);
    // Prepares the unit and adds its transfer to `multi`, appending it to groupFiles and
    // groupProgress. False when no transfer runs for it; its failure has then been reported.
    // `windowed`: one of several transfers in flight, whose small files PackedFileWriter stores.
    bool startUnit(const DownloadUnit& unit, std::size_t index, void* multi, void* share, StreamConsumer* consumer,
                   bool windowed);
    // Ends the running transfer at `slot` of groupFiles and groupProgress: frees its handle and
    // drops its records; a small unit whose bytes have all arrived in its stream buffer goes to
    // `writer` (when given) to be stored and renamed there, any other has its file closed and is
    // judged at once.
    void endUnit(std::size_t slot, void* multi, PackedFileWriter* writer = nullptr);
    // Judges the units `writer` has stored so far; with `wait`, at least one while any is out.
    void judgeStored(PackedFileWriter& writer, bool wait);
    // What became of an ended unit's ".temp" file before its verdict.
    enum class Rename
    {
        Pending, // not tried yet: the verdict renames it
        Done,    // renamed by the writer
        Failed   // the writer could not rename it
    };
    // A unit whose ".temp" file could not be made: reported as a failed create, as when it
    // cannot be made before the transfer.
    void reportCreateFailed(FileDescriptor& fd, const ProgressData& pd, int createErrno);
    // Stores what the ended unit's record still holds (PackedFileWriter::storeBytes) on this
    // thread, then judges it.
    void storeAndJudge(FileDescriptor& fd, const ProgressData& pd, long status);
    // The verdict on an ended batch transfer: renames the ".temp" file (unless `rename` says it
    // was tried) or reports the failure.
    void judgeUnit(FileDescriptor& fd, const ProgressData& pd, long status, bool unwritten,
                   Rename rename = Rename::Pending);
    // curl_multi_perform until it has nothing more to do at once; a failure is reported.
    int performTransfers(void* multi, int& running);
    void clearGroup();
    void probeRangeSupport(const std::string& url, void* share);
    // The options of one transfer; a result other than CURLE_OK (a CURLcode) means it must not run.
    int configureTransfer(void* handle, FileDescriptor& fd, ProgressData& pd, bool batch, int64_t resumeFrom,
                          void* share);
    void logOverCap(const FileDescriptor& fd, const std::string& url);

    void reportError(ErrorCode code, const std::string& message, const std::string& tag, int easyCode, int multiCode,
                     Kind kind, int httpStatus = 0);
    void postLog(const std::string& line);

    // The owner's handle (see create()): the weak reference every posted task checks. Workers keep
    // the object itself alive through shared_from_this(), so it may be released while they run.
    std::weak_ptr<Downloader> ownerHandle;
    // The batch transfers now running, with their progress records at the same positions: one,
    // or up to `connections`. Touched only by the batch worker.
    std::vector<std::unique_ptr<FileDescriptor>> groupFiles;
    std::vector<std::unique_ptr<ProgressData>> groupProgress;
    // Written by the batch worker before its first transfer; read by prepareFile, which can run on
    // the main thread for a single download.
    std::atomic<bool> resumeSupported{false};
};

} // namespace AutoUpdate
