#pragma once

#include "autoupdate/Downloader.h"
#include "autoupdate/StreamConsumer.h"
#include "autoupdate/UnpackLimits.h"
#include "platform/platform.h"
#include "util/MD5.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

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
class DigestConsumer : public StreamConsumer
{
public:
    // Units listed at this many bytes or more have their digest taken on a helper thread.
    static constexpr int64_t kLargeUnit = int64_t(4) << 20;

    DigestConsumer();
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
    // Removes the early-unpacked file that clear() kept, when it is still unchanged, once the
    // installation is done with it or will not take it. One whose batch has not been judged yet
    // stays. Any thread.
    void discardUnpacked();
    // How many times digestOf has given a digest. Any thread.
    std::size_t digestsGiven() const { return _given; }

private:
    // The helper threads of a large unit and the blocks they share with the transfer thread.
    struct Offload;
    // A unit between started and its end; touched by the worker thread only.
    struct Running
    {
        Orvane::MD5 md5;
        int64_t bytes = 0;
        std::unique_ptr<Offload> offload; // a large unit's helpers, which own its digest
    };
    struct Result
    {
        Platform::FileIdentity identity;
        std::array<char, 32> hex;
        mutable bool given = false; // digestOf gave this digest
    };
    // The one file unpacked from a stream: recorded when its unit ends, confirmed at clear()
    // once the digest pass took that unit's digest from the stream.
    struct Unpacked
    {
        std::string packedPath;
        std::string unpackedPath;
        Platform::FileIdentity identity;
        bool confirmed = false;
    };

    // The helpers of a large unit, when they can be had; nullptr otherwise.
    std::unique_ptr<Offload> startOffload(std::size_t unit);
    // Ends a unit's helpers without a result (their partial output removed).
    void abandon(Running& running);
    // Removes the file unpacked early when it still has the identity it was left with, and frees
    // the place for the next one. Called with _mutex held.
    void dropUnpackedLocked();

    std::unordered_map<std::size_t, Running> _running;
    std::shared_ptr<const Downloader::DownloadBatch> _batch; // set between batches only
    std::string _installRoot;
    int64_t _diskReserve = UnpackLimits::kReserve;
    mutable std::mutex _mutex; // guards _results, _unpacked and _unpackBusy
    std::unordered_map<std::string, Result> _results;
    std::unique_ptr<Unpacked> _unpacked; // the early-unpacked file, when one waits
    // One file unpacked early at a time, from its unit's start until the installation is done
    // with it: the disk holds at most one such file beyond the installation's window.
    bool _unpackBusy = false;
    mutable std::atomic<std::size_t> _given{0};
};

} // namespace AutoUpdate
