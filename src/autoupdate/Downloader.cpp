#include "autoupdate/Downloader.h"

#include "autoupdate/MainThreadQueue.h"
#include "autoupdate/PackedFileWriter.h"
#include "platform/platform.h"
#include "util/FileUtils.h"
#include "util/StringUtils.h"
#include "util/UpdateLog.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <curl/curl.h>
#include <new>
#include <thread>
#include <vector>

namespace AutoUpdate {

bool Downloader::DownloadUnit::listedDigest(std::string& md5, std::string& sizeText) const
{
    const std::size_t sizeComma = url.rfind(',');
    if (sizeComma == std::string::npos || sizeComma == 0)
        return false;
    const std::size_t md5Comma = url.rfind(',', sizeComma - 1);
    if (md5Comma == std::string::npos)
        return false;
    md5 = url.substr(md5Comma + 1, sizeComma - md5Comma - 1);
    sizeText = url.substr(sizeComma + 1);
    return true;
}

namespace {

using ProgressData = Downloader::ProgressData;

// A transfer slower than this many bytes per second for kLowSpeedTime seconds is abandoned.
constexpr long kLowSpeedLimit = 30;
constexpr long kLowSpeedTime = 5;
constexpr long kMaxRedirects = 2;
// Longest single wait for socket activity before the transfers are driven again.
constexpr int kMultiWaitMs = 30000;
// Hosts can come from the server's version document: such a host must never make the launcher
// read local files or speak anything but HTTP, not even through a redirect.
constexpr const char* kAllowedProtocols = "http,https";
constexpr long kReceiveBufferSize = 100 * 1024;
// The range probe needs only the answer's status: a server that ignores the range, or streams
// without end, must not hold the batch before its first unit.
constexpr std::size_t kProbeBodyLimit = 64 * 1024;
// Bounds on the units of a batch in flight at the same time.
constexpr int kMaxConnections = 16;
// Block size for reading a resumed unit's existing bytes back for its consumer.
constexpr std::size_t kPrefixBlock = 1024 * 1024;
// The largest stream buffer a file gets: a file listed at up to this size is written whole.
constexpr int64_t kWholeFileBuffer = 256 * 1024;
// The helper threads that close and rename the files of ended units while several transfers are
// in flight, and the most units they hold at once (each with its stream buffer).
constexpr unsigned kWriterThreads = 2;
constexpr std::size_t kMaxUnitsStoring = 32;

// libcurl's global set-up, made by the first transfer on its worker thread instead of by the
// entry point: opening libcurl and setting up its TLS library cost the start-up time before the
// window shows, and the first transfer goes out only after it has. Safe beside other threads:
// the libcurl versions the build accepts (7.85 and later) make it thread-safe. CURLE_OK, or the
// failure every later transfer reports.
CURLcode curlReady()
{
    static const CURLcode result = curl_global_init(CURL_GLOBAL_ALL);
    return result;
}

// The consumer learns the unit's end, and hears nothing more about it. Nothing may escape: a
// consumer that throws anyway is simply no longer told.
void consumerFailed(Downloader::FileDescriptor& fd)
{
    StreamConsumer* consumer = fd.consumer;
    fd.consumer = nullptr;
    if (!consumer)
        return;
    try {
        consumer->failed(fd.unit);
    } catch (...) {
    }
}

void consumerFinished(Downloader::FileDescriptor& fd, const std::string& savePath)
{
    StreamConsumer* consumer = fd.consumer;
    fd.consumer = nullptr;
    if (!consumer)
        return;
    try {
        consumer->finished(fd.unit, savePath);
    } catch (...) {
    }
}

// Hands stored bytes to the unit's consumer; one that throws has not seen them, so it is told
// that the unit failed.
void consumeStored(Downloader::FileDescriptor& fd, const char* data, std::size_t size)
{
    if (!fd.consumer || size == 0)
        return;
    try {
        fd.consumer->consume(fd.unit, data, size);
    } catch (...) {
        consumerFailed(fd);
    }
}

// A resumed unit's consumer sees the bytes already in its ".temp" file first, read back from
// disk. A read that fails or comes up short leaves the consumer without the whole file: it is told
// that the unit failed, and the transfer goes on without it.
void feedExistingBytes(Downloader::FileDescriptor& fd, const std::string& tempPath, int64_t size)
{
    if (!fd.consumer || size <= 0)
        return;
    std::FILE* in = Platform::openFile(tempPath, "rb");
    bool complete = in != nullptr;
    if (in) {
        std::vector<char> block(static_cast<std::size_t>(std::min<int64_t>(size, kPrefixBlock)));
        int64_t left = size;
        while (complete && fd.consumer && left > 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<int64_t>(left, block.size()));
            const std::size_t got = std::fread(block.data(), 1, want, in);
            consumeStored(fd, block.data(), got);
            complete = got == want;
            left -= static_cast<int64_t>(got);
        }
        std::fclose(in);
    }
    if (!complete)
        consumerFailed(fd);
}

bool isHttpsUrl(const std::string& url)
{
    static const char kScheme[] = "https://";
    const std::size_t length = sizeof(kScheme) - 1;
    if (url.size() < length)
        return false;
    for (std::size_t i = 0; i < length; ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i])
            return false;
    return true;
}

// A short count makes libcurl end the transfer with its write error: a full disk, or a block that
// would take the file past its cap (the server's answer is then not the file asked for).
std::size_t writeData(char* ptr, std::size_t size, std::size_t count, void* userdata)
{
    Downloader::FileDescriptor& fd = *static_cast<Downloader::FileDescriptor*>(userdata);
    const std::size_t bytes = size * count;
    if (fd.maxBytes > 0 && bytes > static_cast<uint64_t>(fd.maxBytes - fd.written)) {
        fd.overCap = true;
        return 0;
    }
    std::size_t stored = bytes;
    if (fd.held) // the cap above keeps the bytes inside the buffer, which is the cap's size
        std::memcpy(fd.buffer.get() + fd.written, ptr, bytes);
    else
        stored = std::fwrite(ptr, 1, bytes, fd.file);
    fd.written += static_cast<int64_t>(stored);
    // Exactly what reached the file: after a short write the transfer fails anyway.
    consumeStored(fd, ptr, stored);
    return stored;
}

std::size_t discardProbeData(char*, std::size_t size, std::size_t count, void* userdata)
{
    std::size_t& received = *static_cast<std::size_t*>(userdata);
    const std::size_t bytes = size * count;
    if (bytes > kProbeBodyLimit - received)
        return 0;
    received += bytes;
    return bytes;
}

// Tasks carry copies of what they report and only a weak reference to the Downloader: a task
// drained after the Downloader is gone does nothing. Each takes a copy of the callback so that a
// callback which reassigns itself keeps running on intact state.
void postProgress(const ProgressData& pd, double total, double downloaded, bool thenSuccess)
{
    std::string savePath = thenSuccess ? pd.dir + pd.fileName : std::string();
    MainThreadQueue::instance().post(
        [owner = pd.owner, total, downloaded, url = pd.url, tag = pd.tag, kind = pd.kind, savePath, thenSuccess]() {
            const std::shared_ptr<Downloader> downloader = owner.lock();
            if (!downloader)
                return;
            const Downloader::ProgressCallback progress = downloader->progressCallback;
            if (progress)
                progress(total, downloaded, url, tag, kind);
            if (!thenSuccess)
                return;
            const Downloader::SuccessCallback success = downloader->successCallback;
            if (success)
                success(url, savePath, tag, kind);
        });
}

void postSuccess(const std::weak_ptr<Downloader>& owner, const std::string& url, const std::string& savePath,
                 const std::string& tag, Downloader::Kind kind)
{
    MainThreadQueue::instance().post([owner, url, savePath, tag, kind]() {
        const std::shared_ptr<Downloader> downloader = owner.lock();
        if (!downloader)
            return;
        const Downloader::SuccessCallback success = downloader->successCallback;
        if (success)
            success(url, savePath, tag, kind);
    });
}

// Progress of a single download: libcurl's own counts of this one transfer.
int singleProgress(void* clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t)
{
    ProgressData& pd = *static_cast<ProgressData*>(clientp);
    try {
        if (pd.total == 0)
            pd.total = static_cast<double>(dltotal);
        const double now = static_cast<double>(dlnow);
        if (now != pd.downloaded) {
            pd.downloaded = now;
            postProgress(pd, static_cast<double>(dltotal), now, false);
        }
        return 0;
    } catch (...) {
        // Nothing may leave a libcurl callback; a report that cannot be made ends the transfer.
        return 1;
    }
}

// Progress of a batch unit: both counts include the resume offset, and the unit's success is
// reported the moment the last byte has arrived (the batch renames the ".temp" file later).
// `clientp` is the unit's easy handle, whose private pointer is its ProgressData.
int batchProgress(void* clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t)
{
    CURL* curl = static_cast<CURL*>(clientp);
    char* record = nullptr;
    curl_easy_getinfo(curl, CURLINFO_PRIVATE, &record);
    ProgressData& pd = *reinterpret_cast<ProgressData*>(record);
    try {
        if (dltotal == 0 && dlnow == 0)
            return 0;
        // libcurl counts the body of every answer, also of a redirect it is about to follow (or
        // refuses to follow): those bytes are not the file and must not complete the unit.
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 300 && status < 400)
            return 0;
        pd.total = pd.resumeOffset + static_cast<double>(dltotal);
        const double now = pd.resumeOffset + static_cast<double>(dlnow);
        if (now == pd.downloaded)
            return 0;
        pd.downloaded = now;
        postProgress(pd, pd.total, now, now == pd.total);
        return 0;
    } catch (...) {
        return 1;
    }
}

// The connection time-out (when non-zero) and the low-speed limit, shared by every transfer and
// the range probe: a server that accepts the connection and then says nothing would otherwise
// hold a transfer forever.
void setTimeLimits(CURL* curl, int connectTimeout)
{
    if (connectTimeout != 0)
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connectTimeout));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimit);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kLowSpeedTime);
}

// The protocol limits are what keeps a hostile host away from local files: a transfer that cannot
// get them must not run. False when libcurl refuses them.
bool restrictProtocols(CURL* curl)
{
    return curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, kAllowedProtocols) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols) == CURLE_OK;
}

// A configured CA file replaces the whole default store: the default certificate folder is
// switched off too, or it would still vouch for servers (not every TLS backend has one, hence
// its result is not checked). The checks of the peer and its name stay at libcurl's defaults.
// A CA file that libcurl refuses gives that result: the transfer must not run on another store.
CURLcode applyTrustStore(CURL* curl, const std::string& caBundle)
{
    if (caBundle.empty())
        return CURLE_OK;
    const CURLcode result = curl_easy_setopt(curl, CURLOPT_CAINFO, caBundle.c_str());
    if (result != CURLE_OK)
        return result;
    curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    return CURLE_OK;
}

bool isSuccessStatus(long status)
{
    return status >= 200 && status < 300;
}

std::string createFailedMessage(const std::string& tempPath, int createErrno)
{
    return formatString("Can not create file %s: errno %d", tempPath.c_str(), createErrno);
}

} // namespace

std::shared_ptr<Downloader> Downloader::create()
{
    // Two references to one object: `core`, which the workers copy through shared_from_this() so
    // that the object outlives every transfer, and the handle given to the owner, whose deleter
    // only drops its share of `core`. Tasks check the handle, so once the owner has let go they
    // do nothing even while a worker still runs.
    std::shared_ptr<Downloader> core(new Downloader());
    std::shared_ptr<Downloader> handle(core.get(), [core](Downloader*) mutable { core.reset(); });
    core->ownerHandle = handle;
    return handle;
}

Downloader::~Downloader() = default;

void Downloader::startDownload(const std::string& url, const std::string& savePath, const std::string& tag,
                               int64_t maxBytes)
{
    FileDescriptor fd;
    ProgressData pd;
    int64_t resumeFrom = -1;
    if (!prepareFile(url, savePath, tag, false, maxBytes, fd, pd, resumeFrom, true))
        return;
    try {
        std::thread([self = shared_from_this(), url, tag, fd, pd]() mutable {
            self->runDownload(std::move(url), std::move(tag), fd, std::move(pd));
        }).detach();
    } catch (...) {
        std::fclose(fd.file);
        removeFile(savePath + ".temp");
        const ErrorCallback callback = errorCallback;
        if (callback) {
            Error error;
            error.code = EasyInterfaceFailed;
            error.message = "Can not start a download thread";
            error.tag = tag;
            error.kind = Kind::Single;
            callback(error);
        }
    }
}

void Downloader::startBatch(const DownloadUnits& units, const std::string& batchTag, bool probeResume)
{
    auto batch = std::make_shared<DownloadBatch>();
    batch->reserve(units.size());
    for (const auto& entry : units)
        batch->push_back(entry.second);
    startBatch(std::shared_ptr<const DownloadBatch>(std::move(batch)), batchTag, probeResume);
}

void Downloader::startBatch(std::shared_ptr<const DownloadBatch> units, const std::string& batchTag, bool probeResume,
                            std::shared_ptr<StreamConsumer> consumer)
{
    // Read here, on the owner's thread: the worker never touches the public settings.
    const int width = std::clamp(connections, 1, kMaxConnections);
    try {
        // Only the share travels: a batch of many units is never copied on its way to the worker.
        std::thread([self = shared_from_this(), units = std::move(units), batchTag, probeResume, width,
                     consumer = std::move(consumer)]() mutable {
            self->runBatch(std::move(units), std::move(batchTag), probeResume, width, std::move(consumer));
        }).detach();
    } catch (...) {
        // The owner waits for the batch end: report the failure and end the batch at once.
        try {
            reportError(MultiInterfaceFailed, "Can not start a download thread", std::string(), 0, 0, Kind::Batch);
            postSuccess(ownerHandle, std::string(), std::string(), batchTag, Kind::Batch);
        } catch (...) {
        }
    }
}

bool Downloader::prepareFile(const std::string& url, const std::string& savePath, const std::string& tag, bool resume,
                             int64_t maxBytes, FileDescriptor& fd, ProgressData& pd, int64_t& resumeFrom,
                             bool reportDirectly, bool holdSmallFile)
{
    pd.tag = tag;
    pd.url = url;
    pd.owner = ownerHandle;
    // Only a single download is prepared on its caller's thread.
    pd.kind = reportDirectly ? Kind::Single : Kind::Unit;
    pd.downloaded = 0;
    pd.total = 0;
    pd.resumeOffset = 0;
    fd.file = nullptr;
    fd.handle = nullptr;
    fd.written = 0;
    fd.maxBytes = maxBytes > 0 ? maxBytes : 0;
    fd.overCap = false;
    fd.held = false;
    resumeFrom = -1;

    const auto fail = [&](ErrorCode code, const std::string& message) {
        if (!reportDirectly) {
            reportError(code, message, tag, 0, 0, pd.kind);
            return;
        }
        const ErrorCallback callback = errorCallback;
        if (callback) {
            Error error;
            error.code = code;
            error.message = message;
            error.tag = tag;
            error.kind = pd.kind;
            callback(error);
        }
    };

    const std::size_t separator = savePath.find_last_of("/\\");
    if (separator == std::string::npos) {
        fail(StoragePathInvalid, "Invalid url or filename not exist error: " + url);
        return false;
    }
    pd.fileName = savePath.substr(separator + 1);
    pd.dir = savePath.substr(0, separator + 1);
    const std::string tempPath = savePath + ".temp";

    int64_t existingSize = resumeSupported && resume && fileExists(tempPath) ? fileSize(tempPath) : -1;
    // A ".temp" file already past the cap holds something else than the file: start over.
    if (fd.maxBytes > 0 && existingSize > fd.maxBytes)
        existingSize = -1;
    if (existingSize >= 0) {
        fd.file = Platform::openFile(tempPath, "ab");
        pd.resumeOffset = static_cast<double>(existingSize);
        fd.written = existingSize;
        resumeFrom = existingSize;
        postLog(formatString("prepare to resume download:%" PRId64 " %s\n", existingSize, url.c_str()));
    } else {
        // A small file that starts from nothing is made only once all of it is here, by a writer
        // thread: creating thousands of files costs the transfer thread more than their bytes.
        // Until then an older ".temp" file stays as it is, to be replaced whole.
        if (holdSmallFile && fd.maxBytes > 0 && fd.maxBytes <= kWholeFileBuffer) {
            fd.buffer.reset(new (std::nothrow) char[static_cast<std::size_t>(fd.maxBytes)]);
            fd.held = fd.buffer != nullptr;
        }
        if (!fd.held)
            fd.file = Platform::openFile(tempPath, "wb");
        postLog(formatString("prepare to download:%s\n", url.c_str()));
        if (fd.held)
            return true;
    }
    if (!fd.file) {
        const int openErrno = errno;
        fail(FileCreateFailed, createFailedMessage(tempPath, openErrno));
        return false;
    }
    // A file of up to kWholeFileBuffer bytes reaches the system in one write at its close, not
    // in the pieces libcurl hands on (and stdio's own buffer, which costs a look at the file
    // first): for thousands of small files, fewer calls on the transfer thread. What the close
    // cannot store fails the unit, as before.
    const int64_t bufferSize = fd.maxBytes > 0 ? std::min<int64_t>(fd.maxBytes, kWholeFileBuffer) : 0;
    if (bufferSize > 0) {
        fd.buffer.reset(new (std::nothrow) char[static_cast<std::size_t>(bufferSize)]);
        if (fd.buffer && std::setvbuf(fd.file, fd.buffer.get(), _IOFBF, static_cast<std::size_t>(bufferSize)) != 0)
            fd.buffer.reset();
    }
    return true;
}

int Downloader::configureTransfer(void* handle, FileDescriptor& fd, ProgressData& pd, bool batch, int64_t resumeFrom,
                                  void* share)
{
    CURL* curl = static_cast<CURL*>(handle);
    curl_easy_setopt(curl, CURLOPT_URL, pd.url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fd);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    if (batch) {
        // The batch progress function needs the handle too, to see the status of the answer.
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, batchProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, curl);
        curl_easy_setopt(curl, CURLOPT_PRIVATE, &pd);
    } else {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, singleProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &pd);
    }
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    // The receive buffer of the curl tool rather than libcurl's 16 KiB: a sixth of the callbacks
    // and system calls on large files; nothing changes on the wire.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    setTimeLimits(curl, connectTimeout);
    if (batch) {
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
        if (resumeFrom >= 0)
            curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(resumeFrom));
    }
    if (!restrictProtocols(curl))
        return CURLE_UNSUPPORTED_PROTOCOL;
    const CURLcode trust = applyTrustStore(curl, caBundle);
    if (trust != CURLE_OK)
        return trust;
    // The batch's connection cache, so that consecutive units reuse one connection.
    if (share)
        curl_easy_setopt(curl, CURLOPT_SHARE, static_cast<CURLSH*>(share));
    return CURLE_OK;
}

void Downloader::logOverCap(const FileDescriptor& fd, const std::string& url)
{
    postLog(formatString("download exceeds %lld bytes:%s\n", static_cast<long long>(fd.maxBytes), url.c_str()));
}

void Downloader::runDownload(std::string url, std::string tag, FileDescriptor fd, ProgressData pd)
{
    try {
        const CURLcode ready = curlReady();
        CURL* curl = ready == CURLE_OK ? curl_easy_init() : nullptr;
        if (!curl) {
            std::fclose(fd.file);
            removeFile(pd.dir + pd.fileName + ".temp");
            reportError(EasyInterfaceFailed,
                        ready == CURLE_OK
                            ? std::string("Can not init curl with curl_easy_init")
                            : formatString("Can not set up libcurl: [curl error]%s", curl_easy_strerror(ready)),
                        tag, static_cast<int>(ready), 0, Kind::Single);
            return;
        }
        fd.handle = curl;
        CURLcode result = static_cast<CURLcode>(configureTransfer(curl, fd, pd, false, -1, nullptr));
        if (result == CURLE_OK)
            result = curl_easy_perform(curl);
        // A single download is a document (the version document, an update list), and an answer
        // that is not 2xx is not that document. libcurl fails 4xx and 5xx itself; a 3xx lands
        // here, since single downloads follow no redirect.
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (result == CURLE_OK && !isSuccessStatus(status))
            result = CURLE_HTTP_RETURNED_ERROR;
        if (fd.overCap)
            logOverCap(fd, url);
        const std::string tempName = pd.fileName + ".temp";
        // The last buffered bytes reach the file only here: a failed close (a full disk) is a
        // failed download, not a success with a short file.
        if (std::fclose(fd.file) != 0 && result == CURLE_OK)
            result = CURLE_WRITE_ERROR;
        fd.file = nullptr;
        if (result != CURLE_OK) {
            removeFile(pd.dir + tempName);
            // The owner tells a missing document (404) from other failures by the status.
            reportError(EasyInterfaceFailed,
                        formatString("Unable to download file: [curl error]%s", curl_easy_strerror(result)), tag,
                        static_cast<int>(result), 0, Kind::Single,
                        result == CURLE_HTTP_RETURNED_ERROR ? static_cast<int>(status) : 0);
        } else {
            // Not checked: over an existing final file the rename fails and the data stays in the
            // ".temp" file; the transfer itself succeeded all the same.
            renameInDir(pd.dir, tempName, pd.fileName);
        }
        curl_easy_cleanup(curl);
        if (result == CURLE_OK)
            postSuccess(pd.owner, url, pd.dir + pd.fileName, tag, Kind::Single);
    } catch (...) {
        // Only allocation failures get here; the thread must not end with an exception.
    }
}

void Downloader::runBatch(std::shared_ptr<const DownloadBatch> units, std::string batchTag, bool probeResume, int width,
                          std::shared_ptr<StreamConsumer> consumer)
{
    try {
        runBatchTransfers(std::move(units), probeResume, width, std::move(consumer));
    } catch (...) {
        clearGroup();
    }
    // Every consumer call has been made by now: the end may tell the owner to read its results.
    try {
        postSuccess(ownerHandle, std::string(), std::string(), batchTag, Kind::Batch);
    } catch (...) {
    }
}

void Downloader::runBatchTransfers(std::shared_ptr<const DownloadBatch> units, bool probeResume, int width,
                                   std::shared_ptr<StreamConsumer> consumer)
{
    const CURLcode ready = curlReady();
    if (ready != CURLE_OK) {
        // As for a worker that cannot start: the batch fails as a whole, and ends.
        reportError(MultiInterfaceFailed,
                    formatString("Can not set up libcurl: [curl error]%s", curl_easy_strerror(ready)), std::string(),
                    static_cast<int>(ready), 0, Kind::Batch);
        return;
    }
    // Owned by this worker for the batch: only one batch runs at a time and nobody else uses
    // it, so it needs no lock callbacks.
    CURLSH* share = curl_share_init();
    if (share && curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
        curl_share_cleanup(share);
        share = nullptr;
    }
    const DownloadBatch none;
    const DownloadBatch& batch = units ? *units : none;
    if (!batch.empty() && probeResume)
        probeRangeSupport(batch.front().fullUrl(), share);
    if (width <= 1) {
        // Groups of one: the units of a batch are transferred strictly one after another.
        for (std::size_t index = 0; index < batch.size(); ++index)
            if (!batch[index].skip)
                runGroup(batch[index], index, share, consumer.get());
    } else {
        runWindow(batch, static_cast<std::size_t>(width), share, consumer.get());
    }
    if (share)
        curl_share_cleanup(share);
}

void Downloader::probeRangeSupport(const std::string& url, void* share)
{
    resumeSupported = false;
    CURL* curl = curl_easy_init();
    if (!curl)
        return;
    std::size_t received = 0;
    curl_easy_setopt(curl, CURLOPT_RANGE, "0-1");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardProbeData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    // The same limits as a transfer, or a silent server would hold the batch forever.
    setTimeLimits(curl, connectTimeout);
    long responseCode = 0;
    if (restrictProtocols(curl) && applyTrustStore(curl, caBundle) == CURLE_OK) {
        if (share)
            curl_easy_setopt(curl, CURLOPT_SHARE, static_cast<CURLSH*>(share));
        curl_easy_perform(curl); // the answer's status is all that counts, also after a cut-off body
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &responseCode);
    }
    // Written from this worker directly; the log takes lines from any thread.
    UpdateLog::instance().log("check server download resuming responseCode:%d %s\n", static_cast<int>(responseCode),
                              url.c_str());
    resumeSupported = responseCode == 206;
    UpdateLog::instance().log("check server download resuming support:%d\n", resumeSupported ? 1 : 0);
    curl_easy_cleanup(curl);
}

bool Downloader::startUnit(const DownloadUnit& unit, std::size_t index, void* multi, void* share,
                           StreamConsumer* consumer, bool windowed)
{
    auto fd = std::make_unique<FileDescriptor>();
    auto pd = std::make_unique<ProgressData>();
    fd->consumer = consumer;
    fd->unit = index;
    int64_t resumeFrom = -1;
    if (!prepareFile(unit.fullUrl(), unit.savePath, unit.tag, unit.resume, unit.maxBytes, *fd, *pd, resumeFrom, false,
                     windowed)) {
        consumerFailed(*fd);
        return false;
    }
    if (fd->consumer) {
        try {
            fd->consumer->started(index);
        } catch (...) {
            consumerFailed(*fd);
        }
        feedExistingBytes(*fd, unit.savePath + ".temp", resumeFrom);
    }
    CURL* curl = curl_easy_init();
    if (curl && configureTransfer(curl, *fd, *pd, true, resumeFrom, share) != CURLE_OK) {
        // Judged at once, like a transfer that received nothing (a held unit gets its empty
        // ".temp" file as any other has it).
        curl_easy_cleanup(curl);
        fd->handle = nullptr;
        storeAndJudge(*fd, *pd, 0);
        return false;
    }
    // Over HTTP/2 a unit waits for the batch's first connection rather than opening one of its
    // own, so that the transfers share it.
    if (curl && windowed && isHttpsUrl(pd->url))
        curl_easy_setopt(curl, CURLOPT_PIPEWAIT, 1L);
    fd->handle = curl;
    const CURLMcode added = multi ? curl_multi_add_handle(static_cast<CURLM*>(multi), curl) : CURLM_BAD_HANDLE;
    if (added != CURLM_OK) {
        if (fd->file)
            std::fclose(fd->file);
        curl_easy_cleanup(curl);
        reportError(MultiInterfaceFailed,
                    formatString("Unable to add curl handler for %s: [curl error]%s", unit.tag.c_str(),
                                 curl_multi_strerror(added)),
                    unit.tag, 0, static_cast<int>(added), Kind::Unit);
        consumerFailed(*fd);
        return false;
    }
    groupFiles.push_back(std::move(fd));
    groupProgress.push_back(std::move(pd));
    return true;
}

int Downloader::performTransfers(void* handle, int& running)
{
    CURLM* multi = static_cast<CURLM*>(handle);
    CURLMcode result;
    do {
        result = curl_multi_perform(multi, &running);
    } while (result == CURLM_CALL_MULTI_PERFORM);
    if (result != CURLM_OK)
        reportError(
            MultiInterfaceFailed,
            formatString("Unable to continue the download process: [curl error]%s", curl_multi_strerror(result)),
            std::string(), 0, static_cast<int>(result), Kind::Batch);
    return result;
}

void Downloader::runGroup(const DownloadUnit& unit, std::size_t index, void* share, StreamConsumer* consumer)
{
    CURLM* multi = curl_multi_init();
    if (startUnit(unit, index, multi, share, consumer, false)) {
        int running = 0;
        if (performTransfers(multi, running) == CURLM_OK) {
            while (running > 0) {
                const CURLMcode waited = curl_multi_wait(multi, nullptr, 0, kMultiWaitMs, nullptr);
                if (waited != CURLM_OK) {
                    postLog(formatString("curl_multi_wait return value is:%s\n", curl_multi_strerror(waited)));
                    break;
                }
                performTransfers(multi, running);
            }
        }
        // Judged as it stands, also after a failed wait.
        while (!groupFiles.empty())
            endUnit(0, multi);
    }
    if (multi)
        curl_multi_cleanup(multi);
}

void Downloader::runWindow(const DownloadBatch& batch, std::size_t width, void* share, StreamConsumer* consumer)
{
    CURLM* multi = curl_multi_init();
    if (multi)
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(width));
    // Stores and renames the files of the small units that end complete, while the transfers go on.
    PackedFileWriter writer(kWriterThreads);
    std::size_t next = 0;
    // Tops the window up in batch order; true when a transfer was added.
    const auto fill = [&] {
        bool added = false;
        while (groupFiles.size() < width && next < batch.size()) {
            const std::size_t index = next++;
            if (!batch[index].skip)
                added = startUnit(batch[index], index, multi, share, consumer, true) || added;
        }
        return added;
    };
    // After a failure of the multi loop every running transfer is judged as it stands, as a group
    // would be; the batch goes on with its next units.
    const auto endAll = [&] {
        while (!groupFiles.empty())
            endUnit(0, multi, &writer);
    };
    fill();
    while (!groupFiles.empty()) {
        int running = 0;
        if (performTransfers(multi, running) != CURLM_OK) {
            endAll();
            fill();
            continue;
        }
        // A unit is judged the moment it ends, and its place goes to the next one at once: a
        // stalled unit holds only its own place.
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            CURL* done = message->easy_handle;
            for (std::size_t slot = 0; slot < groupFiles.size(); ++slot)
                if (groupFiles[slot]->handle == done) {
                    endUnit(slot, multi, &writer);
                    break;
                }
        }
        // Every transfer that ended has said so; none that is left could still end.
        if (running == 0)
            endAll();
        // The stored units are judged as soon as the writer gives them back; it holds a bounded
        // number of them (and their buffers) at a time.
        judgeStored(writer, writer.outstanding() >= kMaxUnitsStoring);
        if (fill())
            continue;
        if (groupFiles.empty())
            break;
        const CURLMcode waited = curl_multi_wait(multi, nullptr, 0, kMultiWaitMs, nullptr);
        if (waited != CURLM_OK) {
            postLog(formatString("curl_multi_wait return value is:%s\n", curl_multi_strerror(waited)));
            endAll();
            fill();
        }
    }
    // Every unit is judged before the batch can end.
    while (writer.outstanding() > 0)
        judgeStored(writer, true);
    if (multi)
        curl_multi_cleanup(multi);
}

void Downloader::endUnit(std::size_t slot, void* multi, PackedFileWriter* writer)
{
    FileDescriptor& fd = *groupFiles[slot];
    const ProgressData& pd = *groupProgress[slot];
    long status = 0;
    if (fd.handle) {
        CURL* curl = static_cast<CURL*>(fd.handle);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_multi_remove_handle(static_cast<CURLM*>(multi), curl);
        curl_easy_cleanup(curl);
        fd.handle = nullptr;
    }
    // A small file whose bytes have all arrived holds them all in its buffer: making its file
    // (when held), its write, close and rename go to the writer.
    const bool complete = pd.total != 0 && pd.total <= pd.downloaded && !fd.overCap;
    const bool wholeInBuffer = fd.buffer && fd.maxBytes <= kWholeFileBuffer;
    bool posted = false;
    if (writer && (fd.file || fd.held) && wholeInBuffer && complete) {
        PackedFileWriter::Unit unit;
        unit.file = std::move(groupFiles[slot]);
        unit.progress = std::move(groupProgress[slot]);
        unit.status = status;
        posted = writer->post(unit);
        if (!posted) {
            groupFiles[slot] = std::move(unit.file);
            groupProgress[slot] = std::move(unit.progress);
        }
    }
    if (!posted) {
        // What was received but could not be stored never reached the file. A held unit cut off
        // part-way keeps its bytes in its ".temp" file for a later resume, as any other does.
        storeAndJudge(fd, pd, status);
    }
    groupFiles.erase(groupFiles.begin() + static_cast<std::ptrdiff_t>(slot));
    groupProgress.erase(groupProgress.begin() + static_cast<std::ptrdiff_t>(slot));
}

void Downloader::judgeStored(PackedFileWriter& writer, bool wait)
{
    for (PackedFileWriter::Unit& unit : writer.take(wait)) {
        if (unit.createErrno != 0)
            reportCreateFailed(*unit.file, *unit.progress, unit.createErrno);
        else
            judgeUnit(*unit.file, *unit.progress, unit.status, !unit.stored,
                      unit.renamed ? Rename::Done : Rename::Failed);
    }
}

void Downloader::storeAndJudge(FileDescriptor& fd, const ProgressData& pd, long status)
{
    int createErrno = 0;
    const bool stored = PackedFileWriter::storeBytes(fd, pd, createErrno);
    if (createErrno != 0)
        reportCreateFailed(fd, pd, createErrno);
    else
        judgeUnit(fd, pd, status, !stored);
}

void Downloader::reportCreateFailed(FileDescriptor& fd, const ProgressData& pd, int createErrno)
{
    if (fd.overCap)
        logOverCap(fd, pd.url);
    reportError(FileCreateFailed, createFailedMessage(pd.dir + pd.fileName + ".temp", createErrno), pd.tag, 0, 0,
                Kind::Unit);
    consumerFailed(fd);
}

void Downloader::judgeUnit(FileDescriptor& fd, const ProgressData& pd, long status, bool unwritten, Rename rename)
{
    // The verdict comes from the byte counts: no known size, or fewer bytes than the size; and
    // bytes that were received but could not be stored do not count, nor does a body that passed
    // the unit's cap.
    if (fd.overCap)
        logOverCap(fd, pd.url);
    if (pd.total == 0 || pd.total > pd.downloaded || unwritten || fd.overCap) {
        // The ".temp" file stays, so that a later batch with `resume` can continue it; except
        // when its content broke the cap, or when a resumed request cannot continue it: the
        // server finds nothing left to send from its end (416: a ".temp" file complete or
        // longer than the file) or ignores the range (200, which libcurl refuses to append).
        // Resuming such a file could never succeed, so the next batch starts over.
        if (fd.overCap || (pd.resumeOffset > 0 && (status == 416 || status == 200)))
            removeFile(pd.dir + pd.fileName + ".temp");
        reportError(TransferIncomplete, "Unable to download file", pd.tag, 0, 0, Kind::Unit);
        consumerFailed(fd);
    } else if (rename == Rename::Pending ? renameInDir(pd.dir, pd.fileName + ".temp", pd.fileName)
                                         : rename == Rename::Done) {
        consumerFinished(fd, pd.dir + pd.fileName);
    } else {
        // Not reported, as for a single download: an existing final file is not replaced. The
        // consumer's bytes are not that file's.
        consumerFailed(fd);
    }
}

void Downloader::clearGroup()
{
    // Only after a failure that left the transfers behind: their consumers learn that they
    // failed, and the records go.
    for (const auto& fd : groupFiles)
        consumerFailed(*fd);
    groupFiles.clear();
    groupProgress.clear();
}

void Downloader::reportError(ErrorCode code, const std::string& message, const std::string& tag, int easyCode,
                             int multiCode, Kind kind, int httpStatus)
{
    MainThreadQueue::instance().post(
        [owner = ownerHandle, code, message, tag, easyCode, multiCode, kind, httpStatus]() {
            const std::shared_ptr<Downloader> downloader = owner.lock();
            if (!downloader)
                return;
            const ErrorCallback callback = downloader->errorCallback;
            if (!callback)
                return;
            Error error;
            error.code = code;
            error.multiCode = multiCode;
            error.easyCode = easyCode;
            error.message = message;
            error.tag = tag;
            error.httpStatus = httpStatus;
            error.kind = kind;
            callback(error);
        });
}

void Downloader::postLog(const std::string& line)
{
    MainThreadQueue::instance().post([owner = ownerHandle, line]() {
        if (owner.expired())
            return;
        UpdateLog::instance().log("%s", line.c_str());
    });
}

} // namespace AutoUpdate
