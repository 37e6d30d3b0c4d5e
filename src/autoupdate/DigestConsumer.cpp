#include "autoupdate/DigestConsumer.h"

#include "autoupdate/StreamInflater.h"
#include "util/UpdateLog.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

namespace AutoUpdate {

namespace {

// A large unit's bytes reach its helpers in blocks of this size, at most kBlocks of them held
// at a time: the transfer thread waits for the slower helper when all are taken, so memory stays
// bounded whatever the disk or the digest do.
constexpr std::size_t kBlockSize = std::size_t(1) << 20;
constexpr std::size_t kBlocks = 4;

// The length of a unit's name without its last extension; npos for a name without ".", which
// has no unpacked form.
std::size_t unpackedNameLength(const Downloader::DownloadUnit& unit)
{
    return unit.tag.rfind('.');
}

} // namespace

// Shared by the transfer thread, which fills the blocks in turn, and up to two helpers, which
// take each published block in order: the digester (always) and the inflater (while it has not
// given up). A block is filled again once both have taken it.
struct DigestConsumer::Offload
{
    std::mutex mutex;
    std::condition_variable changed;
    std::array<std::unique_ptr<char[]>, kBlocks> blocks;
    std::array<std::size_t, kBlocks> sizes{};
    uint64_t published = 0;           // blocks handed out; written by the transfer thread under `mutex`
    uint64_t digested = 0;            // blocks the digester is done with
    uint64_t inflated = 0;            // blocks the inflater is done with
    bool inflating = false;           // the inflater still takes blocks
    bool closed = false;              // no more blocks will come
    bool aborted = false;             // the helpers stop, and nothing they made is used
    std::size_t filling = 0;          // bytes in the block being filled; the transfer thread's
    Orvane::MD5 md5;                  // the digester's until it is joined
    std::string unpackedPath;         // "" when this unit is not unpacked early
    int64_t unpackLimit = 0;          // the most bytes the early unpacking may write
    bool unpackedComplete = false;    // the inflater's verdict, read once it is joined
    UpdateStepTimes* times = nullptr; // the consumer's, which outlives this
    std::thread digester;
    std::thread inflater;

    ~Offload()
    {
        if (digester.joinable() || inflater.joinable())
            abort();
    }

    bool allocate()
    {
        for (auto& block : blocks) {
            block.reset(new (std::nothrow) char[kBlockSize]);
            if (!block)
                return false;
        }
        return true;
    }

    // The helper that has taken the fewest blocks. Called with `mutex` held.
    uint64_t slowest() const { return inflating ? std::min(digested, inflated) : digested; }

    // Transfer thread: copies the bytes into the blocks, handing each on once full.
    void append(const char* data, std::size_t size)
    {
        while (size > 0) {
            if (filling == 0) {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [this] { return published - slowest() < kBlocks; });
            }
            const std::size_t piece = std::min(size, kBlockSize - filling);
            std::memcpy(blocks[published % kBlocks].get() + filling, data, piece);
            filling += piece;
            data += piece;
            size -= piece;
            if (filling == kBlockSize)
                publish();
        }
    }

    void publish()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            sizes[published % kBlocks] = filling;
            ++published;
        }
        filling = 0;
        changed.notify_all();
    }

    // Transfer thread: hands on the last bytes and waits until both helpers have taken every
    // block, so that the digest covers the whole file.
    void close()
    {
        if (filling > 0)
            publish();
        {
            const std::lock_guard<std::mutex> lock(mutex);
            closed = true;
        }
        changed.notify_all();
        join();
    }

    // Transfer thread: stops the helpers; the inflater removes what it wrote.
    void abort()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            aborted = true;
        }
        changed.notify_all();
        join();
    }

    void join()
    {
        if (digester.joinable())
            digester.join();
        if (inflater.joinable())
            inflater.join();
    }

    // Waits for the block after the `done` a helper has taken; false at the end of the stream or
    // when aborted.
    bool nextBlock(const uint64_t& done, const char*& data, std::size_t& size)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return aborted || closed || done < published; });
        if (aborted || done == published)
            return false;
        data = blocks[done % kBlocks].get();
        size = sizes[done % kBlocks];
        return true;
    }

    void taken(uint64_t& done)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            ++done;
        }
        changed.notify_all();
    }

    void digestLoop()
    {
        const char* data = nullptr;
        std::size_t size = 0;
        while (nextBlock(digested, data, size)) {
            md5.append(data, static_cast<int64_t>(size));
            taken(digested);
        }
    }

    void inflateLoop();
};

void DigestConsumer::Offload::inflateLoop()
{
    const auto start = std::chrono::steady_clock::now();
    bool ok = true;
    bool opened = false;
    {
        StreamInflater inflater(unpackedPath, unpackLimit);
        const char* data = nullptr;
        std::size_t size = 0;
        while (nextBlock(inflated, data, size)) {
            ok = inflater.feed(data, size);
            if (!ok)
                break;
            taken(inflated);
        }
        bool stopped;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            stopped = aborted;
            // Giving up frees the blocks this helper held back.
            inflating = false;
        }
        changed.notify_all();
        ok = ok && !stopped && inflater.finish();
        opened = inflater.opened();
        if (inflater.overLimit())
            UpdateLog::instance().log("unpacking while downloading stopped at %lld bytes:%s\n",
                                      static_cast<long long>(unpackLimit), unpackedPath.c_str());
    }
    // The output closed above: a partial file goes, so nothing else mistakes it for a whole one.
    if (!ok && opened)
        Platform::deleteFile(unpackedPath);
    unpackedComplete = ok;
    if (times) {
        times->add(UpdateStepTimes::DownloadUnpack, std::chrono::steady_clock::now() - start);
        if (ok)
            times->countDownloadUnpacked();
    }
}

DigestConsumer::DigestConsumer(std::shared_ptr<UpdateStepTimes> times, int transfersAtOnce)
    : _times(std::move(times)), _helpSmallUnits(transfersAtOnce > 1)
{
}

DigestConsumer::~DigestConsumer()
{
    // The helpers record into this object: they end first.
    _helpers.wait();
    for (auto& running : _running)
        abandon(running.second);
}

void DigestConsumer::setBatch(std::shared_ptr<const Downloader::DownloadBatch> batch, const std::string& installRoot,
                              int64_t diskReserve)
{
    discardUnpacked();
    _batch = std::move(batch);
    _installRoot = installRoot;
    _diskReserve = diskReserve;
}

std::unique_ptr<DigestConsumer::Offload> DigestConsumer::startOffload(std::size_t unit)
{
    if (!_batch || unit >= _batch->size() || (*_batch)[unit].maxBytes < kLargeUnit)
        return nullptr;
    const Downloader::DownloadUnit& listed = (*_batch)[unit];
    std::unique_ptr<Offload> offload(new (std::nothrow) Offload);
    if (!offload || !offload->allocate())
        return nullptr;
    // The file the installation would unpack this unit to, unless that is the installed file
    // itself: nothing may change the installation before every digest is known to be good.
    const std::size_t nameLength = unpackedNameLength(listed);
    if (nameLength != std::string::npos) {
        std::string unpacked = listed.savePath.substr(0, listed.savePath.size() - (listed.tag.size() - nameLength));
        const std::size_t separator = unpacked.find_last_of("/\\");
        // Taken once, as the unit starts: the limit bounds what this stream may write whatever
        // the bytes turn out to be.
        const int64_t limit = UnpackLimits::earlyLimit(
            listed.maxBytes, separator == std::string::npos ? std::string() : unpacked.substr(0, separator),
            _diskReserve);
        const std::lock_guard<std::mutex> lock(_mutex);
        if (limit > 0 && !_unpackBusy && unpacked != _installRoot + listed.tag.substr(0, nameLength)) {
            _unpackBusy = true;
            offload->unpackedPath = std::move(unpacked);
            offload->unpackLimit = limit;
            offload->inflating = true;
        }
    }
    offload->times = _times.get();
    try {
        offload->digester = std::thread(&Offload::digestLoop, offload.get());
    } catch (const std::system_error&) {
        if (!offload->unpackedPath.empty()) {
            const std::lock_guard<std::mutex> lock(_mutex);
            _unpackBusy = false;
        }
        return nullptr;
    }
    if (offload->inflating) {
        try {
            offload->inflater = std::thread(&Offload::inflateLoop, offload.get());
        } catch (const std::system_error&) {
            // The digest alone, then; the installation unpacks this unit as any other.
            {
                const std::lock_guard<std::mutex> lock(offload->mutex);
                offload->inflating = false;
            }
            offload->unpackedPath.clear();
            const std::lock_guard<std::mutex> lock(_mutex);
            _unpackBusy = false;
        }
    }
    return offload;
}

void DigestConsumer::abandon(Running& running)
{
    if (running.buffer) {
        running.buffer.reset();
        releaseBuffer(running.reserved);
        running.reserved = 0;
    }
    if (!running.offload)
        return;
    running.offload->abort();
    if (!running.offload->unpackedPath.empty()) {
        const std::lock_guard<std::mutex> lock(_mutex);
        _unpackBusy = false;
    }
    running.offload.reset();
}

void DigestConsumer::started(std::size_t unit)
{
    try {
        const auto previous = _running.find(unit);
        if (previous != _running.end()) {
            abandon(previous->second);
            _running.erase(previous);
        }
        Running& running = _running.try_emplace(unit).first->second;
        running.offload = startOffload(unit);
        // A small unit's bytes are kept for the helpers while there is room for them.
        const int64_t listed = _batch && unit < _batch->size() ? (*_batch)[unit].maxBytes : 0;
        if (_helpSmallUnits && !running.offload && listed > 0 && listed <= kBufferedUnit) {
            if (_buffered.fetch_add(listed) + listed <= kBufferedBytes) {
                running.buffer.reset(new (std::nothrow) char[static_cast<std::size_t>(listed)]);
                running.reserved = static_cast<std::size_t>(listed);
            }
            if (!running.buffer) {
                releaseBuffer(static_cast<std::size_t>(listed));
                running.reserved = 0;
            }
        }
    } catch (...) {
        // Without a digest the unit's file is read at the digest pass, as without this consumer.
    }
}

void DigestConsumer::consume(std::size_t unit, const char* data, std::size_t size)
{
    // Bytes of a unit that was never started (or whose start could not be recorded) are not the
    // file from its first byte: such a unit gets no result.
    const auto running = _running.find(unit);
    if (running == _running.end())
        return;
    Running& unitState = running->second;
    if (unitState.offload) {
        unitState.offload->append(data, size);
    } else if (unitState.buffer) {
        if (static_cast<std::size_t>(unitState.bytes) + size <= unitState.reserved) {
            std::memcpy(unitState.buffer.get() + unitState.bytes, data, size);
        } else {
            // More than the list announced: digested here like any unit, and left to the
            // installation's own unpacking.
            unitState.md5.append(unitState.buffer.get(), unitState.bytes);
            unitState.md5.append(data, static_cast<int64_t>(size));
            unitState.buffer.reset();
            releaseBuffer(unitState.reserved);
            unitState.reserved = 0;
        }
    } else {
        unitState.md5.append(data, static_cast<int64_t>(size));
    }
    unitState.bytes += static_cast<int64_t>(size);
}

void DigestConsumer::finished(std::size_t unit, const std::string& savePath)
{
    const auto running = _running.find(unit);
    if (running == _running.end())
        return;
    if (running->second.buffer) {
        finishBuffered(running->second, savePath, unit);
        return;
    }
    // The helpers are done once close returns: the digest and the unpacked file are whole.
    std::unique_ptr<Offload> offload = std::move(running->second.offload);
    if (offload)
        offload->close();
    const bool unpackedEarly = offload && !offload->unpackedPath.empty();
    bool unpackedKept = false;
    try {
        // What an earlier file of that name left goes first, so that a failure below leaves no
        // result at all for this name.
        {
            std::unique_lock<std::mutex> lock(_mutex);
            forgetFileLocked(lock, savePath);
        }
        Result result;
        const std::string hex = (offload ? offload->md5 : running->second.md5).toHex(true);
        std::copy_n(hex.begin(), result.hex.size(), result.hex.begin());
        // Taken now, before anything else can touch the file: whatever changes it later changes
        // this identity too. A file whose size is not the count of the bytes seen holds bytes
        // that never went through the digest.
        const bool usable =
            Platform::fileIdentity(savePath, result.identity) && result.identity.size == running->second.bytes;
        // The unpacked file stands beside the packed one only with the packed file's digest.
        Unpacked unpacked;
        const bool keepUnpacked = usable && unpackedEarly && offload->unpackedComplete &&
                                  Platform::fileIdentity(offload->unpackedPath, unpacked.identity);
        _running.erase(running);
        if (usable) {
            const std::lock_guard<std::mutex> lock(_mutex);
            _results.emplace(savePath, result);
            if (keepUnpacked) {
                unpacked.unpackedPath = offload->unpackedPath;
                unpacked.large = true;
                _unpacked[savePath] = std::move(unpacked);
                unpackedKept = true;
            }
        }
    } catch (...) {
        // Not recorded: the file is read at the digest pass, as without this consumer.
        _running.erase(unit);
    }
    if (unpackedEarly && !unpackedKept) {
        if (offload->unpackedComplete)
            Platform::deleteFile(offload->unpackedPath);
        const std::lock_guard<std::mutex> lock(_mutex);
        _unpackBusy = false;
    }
}

void DigestConsumer::failed(std::size_t unit)
{
    const auto running = _running.find(unit);
    if (running == _running.end())
        return;
    abandon(running->second);
    _running.erase(running);
}

void DigestConsumer::releaseBuffer(std::size_t reserved)
{
    _buffered -= static_cast<int64_t>(reserved);
}

void DigestConsumer::forgetFileLocked(std::unique_lock<std::mutex>& lock, const std::string& savePath)
{
    // A helper still at work on an earlier unit of this file would write the same unpacked file.
    _jobDone.wait(lock, [&] { return _pending.count(savePath) == 0; });
    _results.erase(savePath);
    const auto unpacked = _unpacked.find(savePath);
    if (unpacked != _unpacked.end())
        dropUnpackedLocked(unpacked);
}

void DigestConsumer::finishBuffered(Running& running, const std::string& savePath, std::size_t unit)
{
    // std::function copies what it holds: the job travels behind a shared pointer.
    std::shared_ptr<SmallUnitJob> job;
    try {
        job = std::make_shared<SmallUnitJob>();
        job->savePath = savePath;
        {
            std::unique_lock<std::mutex> lock(_mutex);
            forgetFileLocked(lock, savePath);
        }
        // Taken now, before anything else can touch the file, as for every unit.
        if (!Platform::fileIdentity(savePath, job->identity) || job->identity.size != running.bytes)
            job.reset();
    } catch (...) {
        job.reset();
    }
    if (!job) {
        releaseBuffer(running.reserved);
        _running.erase(unit);
        return;
    }
    job->bytes = std::move(running.buffer);
    job->size = static_cast<std::size_t>(running.bytes);
    job->reserved = running.reserved;
    job->diskReserve = _diskReserve;
    const Downloader::DownloadUnit& listed = (*_batch)[unit];
    const std::size_t nameLength = unpackedNameLength(listed);
    bool unpack =
        nameLength != std::string::npos && SmallUnitJob::listedDigest(listed, job->listedMd5, job->listedSize);
    std::string unpacked;
    if (unpack) {
        unpacked = listed.savePath.substr(0, listed.savePath.size() - (listed.tag.size() - nameLength));
        // Nothing may change the installation before every digest is known to be good.
        unpack = unpacked != _installRoot + listed.tag.substr(0, nameLength);
    }
    _running.erase(unit);
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        if (unpack && _smallUnpacked < kSmallUnpackedBytes)
            job->unpackedPath = std::move(unpacked);
        _pending.insert(savePath);
    }
    const auto work = [this, job] {
        const auto start = std::chrono::steady_clock::now();
        job->run();
        if (_times && !job->unpackedPath.empty())
            _times->add(UpdateStepTimes::DownloadUnpack, std::chrono::steady_clock::now() - start);
        recordJob(*job);
    };
    if (!_helpers.post(work))
        work();
}

void DigestConsumer::recordJob(SmallUnitJob& job)
{
    releaseBuffer(job.reserved);
    if (_times && job.unpacked)
        _times->countDownloadUnpacked();
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        try {
            Result result;
            result.identity = job.identity;
            result.hex = job.hex;
            _results[job.savePath] = result;
            if (job.unpacked) {
                Unpacked unpacked;
                unpacked.unpackedPath = job.unpackedPath;
                unpacked.identity = job.unpackedIdentity;
                _smallUnpacked += unpacked.identity.size;
                _unpacked[job.savePath] = std::move(unpacked);
                job.unpacked = false;
            }
        } catch (...) {
            // Not recorded: the file is read at the digest pass, and unpacked by the installation.
        }
        _pending.erase(job.savePath);
    }
    // What could not be recorded is no file anyone takes.
    if (job.unpacked)
        Platform::deleteFile(job.unpackedPath);
    _jobDone.notify_all();
}

bool DigestConsumer::digestOf(const std::string& path, std::string& hex, int64_t& size) const
{
    Result result;
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _jobDone.wait(lock, [&] { return _pending.count(path) == 0; });
        const auto found = _results.find(path);
        if (found == _results.end())
            return false;
        result = found->second;
    }
    Platform::FileIdentity now;
    if (!Platform::fileIdentity(path, now) || now != result.identity)
        return false;
    {
        // The digest pass has judged this file by the stream: what was unpacked from the same
        // stream may stand in for unpacking it.
        const std::lock_guard<std::mutex> lock(_mutex);
        const auto found = _results.find(path);
        if (found != _results.end())
            found->second.given = true;
    }
    hex.assign(result.hex.data(), result.hex.size());
    size = result.identity.size;
    ++_given;
    return true;
}

void DigestConsumer::clear()
{
    std::unordered_map<std::string, Result> results;
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _jobDone.wait(lock, [&] { return _pending.empty(); });
        results.swap(_results);
        for (auto file = _unpacked.begin(); file != _unpacked.end();) {
            if (file->second.confirmed) {
                ++file;
                continue;
            }
            // Kept only when the digest pass judged its packed file by the same stream.
            const auto found = results.find(file->first);
            if (found != results.end() && found->second.given) {
                file->second.confirmed = true;
                ++file;
            } else {
                file = dropUnpackedLocked(file);
            }
        }
    }
}

bool DigestConsumer::unpackedFrom(const std::string& packedPath, const std::string& unpackedPath) const
{
    const std::lock_guard<std::mutex> lock(_mutex);
    const auto file = _unpacked.find(packedPath);
    if (file == _unpacked.end() || !file->second.confirmed || file->second.unpackedPath != unpackedPath)
        return false;
    Platform::FileIdentity now;
    return Platform::fileIdentity(unpackedPath, now) && now == file->second.identity;
}

bool DigestConsumer::takeUnpacked(const std::string& packedPath, const std::string& unpackedPath, int64_t& size)
{
    const std::lock_guard<std::mutex> lock(_mutex);
    const auto file = _unpacked.find(packedPath);
    if (file == _unpacked.end() || !file->second.confirmed || file->second.unpackedPath != unpackedPath)
        return false;
    Platform::FileIdentity now;
    if (!Platform::fileIdentity(unpackedPath, now) || now != file->second.identity)
        return false;
    file->second.taken = true;
    size = now.size;
    return true;
}

void DigestConsumer::discardUnpacked()
{
    std::unique_lock<std::mutex> lock(_mutex);
    _jobDone.wait(lock, [&] { return _pending.empty(); });
    // Those that still wait for the digest pass belong to a batch whose files are not judged yet.
    for (auto file = _unpacked.begin(); file != _unpacked.end();)
        file = file->second.confirmed ? dropUnpackedLocked(file) : std::next(file);
}

DigestConsumer::UnpackedFiles::iterator DigestConsumer::dropUnpackedLocked(UnpackedFiles::iterator file)
{
    const Unpacked& unpacked = file->second;
    // One the installation took is its own now: moved into place, or left in the cache.
    Platform::FileIdentity now;
    if (!unpacked.taken && Platform::fileIdentity(unpacked.unpackedPath, now) && now == unpacked.identity)
        Platform::deleteFile(unpacked.unpackedPath);
    if (unpacked.large)
        _unpackBusy = false;
    else
        _smallUnpacked -= unpacked.identity.size;
    return _unpacked.erase(file);
}

} // namespace AutoUpdate
