#pragma once

#include "autoupdate/Downloader.h"
#include "autoupdate/SmallUnitJob.h"
#include "autoupdate/StreamConsumer.h"
#include "autoupdate/UnpackLimits.h"
#include "autoupdate/UpdateStepTimes.h"
#include "platform/platform.h"
#include "util/MD5.h"
#include "util/WorkerPool.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace AutoUpdate {

// The engine's StreamConsumer: the MD5 of each unit's bytes, taken as they are stored, and kept
// with the identity the unit's file had when the unit ended. While the file still has that
// identity the digest stands for its bytes, and the digest pass need not read them again.
// The stream calls come from a batch's worker thread, one batch at a time; the look-ups may come
// from any thread, also while a batch runs. Only units that ended in a file hold a result.
// A unit listed at kLargeUnit bytes or more is digested on a helper thread of its own, fed
// through a few bounded blocks, so that the transfer thread only copies its bytes; one such unit
// at a time may also be unpacked from the same blocks while it arrives (its gzip stream
// inflated into the file the installation unpacks it to), so that the installation finds it
// unpacked already. Any doubt about such a file leaves it to the ordinary unpacking, and so does
// output past UnpackLimits::earlyLimit: bytes whose digest is not known yet never write more.
// While the batches keep several transfers in flight, their one thread is busy with the
// transfers alone, and a unit listed at kBufferedUnit bytes or less is copied into memory as it
// arrives (while the copies held stay within kBufferedBytes) and handed, once it has ended, to a
// few helper threads
// (SmallUnitJob): they take its digest and, when that is the one the list names, unpack it from
// memory into the file the installation unpacks it to, while the other transfers go on. Such
// files hold at most kSmallUnpackedBytes together. The look-ups wait for the helpers' results.
class DigestConsumer : public StreamConsumer
{
public:
    // Units listed at this many bytes or more have their digest taken on a helper thread.
    static constexpr int64_t kLargeUnit = int64_t(4) << 20;
    // Units listed at this many bytes or less are digested and unpacked by the helpers...
    static constexpr int64_t kBufferedUnit = int64_t(1) << 20;
    // ... while the copies of their bytes held, of running and of waiting units, stay within this.
    static constexpr int64_t kBufferedBytes = int64_t(16) << 20;
    // The small files unpacked early that wait for the installation hold at most this many bytes.
    static constexpr int64_t kSmallUnpackedBytes = int64_t(256) << 20;

    // `times` (may be null) gets the time the unpacking during the download takes. With
    // `transfersAtOnce` 1 the transfers come one after another, with time between them for the
    // transfer thread: a small unit is digested there as it arrives and unpacked by the
    // installation, so that a batch's file operations come in the order of its transfers.
    explicit DigestConsumer(std::shared_ptr<UpdateStepTimes> times = nullptr, int transfersAtOnce = 1);
    ~DigestConsumer() override;
    DigestConsumer(const DigestConsumer&) = delete;
    DigestConsumer& operator=(const DigestConsumer&) = delete;

    // The batch whose units the next stream calls name by position, given before the batch
    // starts; its listed sizes (maxBytes) pick the large units. Without one, every unit is
    // digested on the calling thread. A unit whose unpacked file would be its installed file
    // itself (below `installRoot`) is never unpacked early; nor is one when unpacking would
    // leave less than `diskReserve` bytes free. Also drops an early-unpacked file that the last
    // installation did not take. Main thread, while no batch runs.
    void setBatch(std::shared_ptr<const Downloader::DownloadBatch> batch, const std::string& installRoot,
                  int64_t diskReserve = UnpackLimits::kReserve);

    void started(std::size_t unit) override;
    void consume(std::size_t unit, const char* data, std::size_t size) override;
    void finished(std::size_t unit, const std::string& savePath) override;
    void failed(std::size_t unit) override;

    // True, with the lower-case digest and the size of the file at `path`, when a unit ended in
    // that file and the file's identity is still the one recorded then. False when there is no
    // such result, the file has changed since or cannot be examined: the caller reads the file.
    // Any thread.
    bool digestOf(const std::string& path, std::string& hex, int64_t& size) const;
    // Forgets every result, once nothing will look them up again. An early-unpacked file stays
    // for unpackedFrom when digestOf gave its packed file's digest; otherwise it is removed.
    // Any thread.
    void clear();
    // True when `unpackedPath` holds the bytes unpacked from the stream of the unit that ended in
    // `packedPath`, whose digest digestOf gave before clear, and has not changed since: the
    // installation need not unpack it again. False otherwise. Any thread.
    bool unpackedFrom(const std::string& packedPath, const std::string& unpackedPath) const;
    // unpackedFrom for the installation, which takes the file: true as often as it is asked
    // while the file is unchanged, with the file's size in `size`, and discardUnpacked leaves
    // it alone from then on. Any thread.
    bool takeUnpacked(const std::string& packedPath, const std::string& unpackedPath, int64_t& size);
    // Removes the early-unpacked files that clear() kept, when still unchanged, once the
    // installation is done with them or will not take them; those it took are only forgotten.
    // Those whose batch has not been judged yet stay. Any thread.
    void discardUnpacked();
    // How many times digestOf has given a digest. Any thread.
    std::size_t digestsGiven() const { return _given; }

private:
    // The helper threads of the small units: the transfer thread, the large units' helpers and
    // these share the processor.
    static constexpr unsigned kHelperThreads = 3;

    // The helper threads of a large unit and the blocks they share with the transfer thread.
    struct Offload;
    // A unit between started and its end; touched by the worker thread only.
    struct Running
    {
        Orvane::MD5 md5;
        int64_t bytes = 0;
        std::unique_ptr<Offload> offload; // a large unit's helpers, which own its digest
        // A small unit's bytes so far, for the helpers (then `md5` stays unused); `reserved`
        // bytes of kBufferedBytes are counted for it.
        std::unique_ptr<char[]> buffer;
        std::size_t reserved = 0;
    };
    struct Result
    {
        Platform::FileIdentity identity;
        std::array<char, 32> hex;
        mutable bool given = false; // digestOf gave this digest
    };
    // A file unpacked from a stream: recorded when its unit ends, confirmed at clear() once the
    // digest pass took that unit's digest from the stream. Keyed by its packed path.
    struct Unpacked
    {
        std::string unpackedPath;
        Platform::FileIdentity identity;
        bool confirmed = false;
        bool large = false; // the one large unit's (_unpackBusy), not a small unit's
        bool taken = false; // the installation took it (takeUnpacked)
    };
    using UnpackedFiles = std::unordered_map<std::string, Unpacked>;

    // The helpers of a large unit, when they can be had; nullptr otherwise.
    std::unique_ptr<Offload> startOffload(std::size_t unit);
    // Ends a unit's helpers without a result (their partial output removed), or gives back its
    // copy's room.
    void abandon(Running& running);
    // Removes the file unpacked early when it still has the identity it was left with (and the
    // installation did not take it), and frees its place. Called with _mutex held.
    UnpackedFiles::iterator dropUnpackedLocked(UnpackedFiles::iterator file);
    // Drops what an earlier unit of that packed file left: its result and its unpacked file.
    // Called with `lock` on _mutex held; waits for a helper still at work on that file.
    void forgetFileLocked(std::unique_lock<std::mutex>& lock, const std::string& savePath);
    // The end of a small unit: its bytes to the helpers (or done here when none can be had).
    void finishBuffered(Running& running, const std::string& savePath, std::size_t unit);
    // A helper's result recorded. Any thread.
    void recordJob(SmallUnitJob& job);
    // Gives back a unit's share of kBufferedBytes.
    void releaseBuffer(std::size_t reserved);

    std::unordered_map<std::size_t, Running> _running;
    std::shared_ptr<const Downloader::DownloadBatch> _batch; // set between batches only
    std::string _installRoot;
    int64_t _diskReserve = UnpackLimits::kReserve;
    std::shared_ptr<UpdateStepTimes> _times;
    const bool _helpSmallUnits;               // the small units go to the helpers
    mutable std::mutex _mutex;                // guards _results, _unpacked, _unpackBusy, _pending and _smallUnpacked
    mutable std::condition_variable _jobDone; // a helper recorded its result
    std::unordered_map<std::string, Result> _results;
    UnpackedFiles _unpacked; // the early-unpacked files that wait
    // One large file unpacked early at a time, from its unit's start until the installation is
    // done with it: the disk holds at most one such file beyond the installation's window.
    bool _unpackBusy = false;
    std::unordered_set<std::string> _pending; // packed files whose helper has not recorded yet
    int64_t _smallUnpacked = 0;               // bytes of the small units' early-unpacked files
    std::atomic<int64_t> _buffered{0};        // of kBufferedBytes, what the units' copies take
    mutable std::atomic<std::size_t> _given{0};
    // Last, so that it goes first: its jobs record into the members above.
    Orvane::WorkerPool _helpers{kHelperThreads};
};

} // namespace AutoUpdate
