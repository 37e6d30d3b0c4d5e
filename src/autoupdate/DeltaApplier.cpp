#include "autoupdate/DeltaApplier.h"

#include "platform/FileMapping.h"
#include "platform/platform.h"
#include "util/MD5.h"

// For ZSTD_d_stableOutBuffer: decoding straight into the result's mapping needs no window buffer,
// which for a delta of a large file would be as large as the file.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace AutoUpdate {

namespace {

// The delta is read in pieces of this size.
constexpr std::size_t kReadBlock = std::size_t(1) << 20;
// ...and handed to the decoder in pieces of this size: a few bytes of a delta can stand for
// megabytes of output (a long match is one sequence), and the pages are given back only between
// two calls of the decoder.
constexpr std::size_t kFeedStep = 512;
// Every this many bytes of output, the old file's pages are given back and the write-back of the
// new bytes is started: the process's memory holds about this much of the old file.
constexpr int64_t kReleaseStep = int64_t(16) << 20;
// The result's digest follows the decoder on a thread of its own, which gives back the result's
// pages behind it, this many bytes at a time; the decoder stays at most kDigestLag ahead of it.
constexpr int64_t kDigestStep = int64_t(4) << 20;
constexpr int64_t kDigestLag = int64_t(32) << 20;

struct Mappings
{
    Platform::FileMapping source;
    Platform::FileMapping result;
    ~Mappings()
    {
        Platform::unmapFile(source);
        Platform::unmapFile(result);
    }
};

// The MD5 of the result as the decoder writes it, taken on a helper thread that follows the
// decoder through the mapping and gives back the pages behind it (or on the caller's thread, at
// finish, when no thread can be had). The digest is slower than the decoder: the decoder waits
// while it is more than kDigestLag ahead, so the pages between the two stay few.
class ResultDigest
{
public:
    explicit ResultDigest(const Platform::FileMapping& mapping) : _mapping(mapping)
    {
        try {
            _thread = std::thread([this] { run(); });
        } catch (const std::system_error&) {
        }
    }
    ~ResultDigest() { finish(_available); }

    // The output up to `produced` is written; waits while the digest is too far behind it.
    void advance(int64_t produced)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _available = produced;
        _wake.notify_all();
        if (_thread.joinable())
            _caughtUp.wait(lock, [&] { return produced - _hashedShared <= kDigestLag; });
    }

    // Waits for the digest of the first `produced` bytes; the lower-case hex digits.
    std::string finish(int64_t produced)
    {
        if (_thread.joinable()) {
            {
                const std::lock_guard<std::mutex> lock(_mutex);
                _available = produced;
                _done = true;
            }
            _wake.notify_all();
            _thread.join();
        }
        if (_hashed < produced) {
            _md5.append(_mapping.data + _hashed, produced - _hashed);
            _hashed = produced;
        }
        return _md5.toHex(true);
    }

private:
    void run()
    {
        int64_t released = 0;
        std::unique_lock<std::mutex> lock(_mutex);
        for (;;) {
            _wake.wait(lock, [this] { return _done || _available > _hashed; });
            const int64_t until = std::min(_available, _hashed + kDigestStep);
            const bool last = _done;
            lock.unlock();
            if (until > _hashed) {
                _md5.append(_mapping.data + _hashed, until - _hashed);
                _hashed = until;
            }
            if (_hashed - released >= kDigestStep) {
                Platform::releaseMappedPages(_mapping, released, _hashed - released);
                released = _hashed;
            }
            lock.lock();
            _hashedShared = _hashed;
            _caughtUp.notify_all();
            if (last && _hashed >= _available)
                return;
        }
    }

    const Platform::FileMapping& _mapping;
    Orvane::MD5 _md5;
    int64_t _hashed = 0; // the helper's until it has been joined
    std::mutex _mutex;
    std::condition_variable _wake;
    std::condition_variable _caughtUp;
    int64_t _available = 0;    // guarded by _mutex
    int64_t _hashedShared = 0; // guarded by _mutex
    bool _done = false;        // guarded by _mutex
    std::thread _thread;
};

DeltaOutcome failure(const std::string& problem)
{
    DeltaOutcome outcome;
    outcome.problem = problem;
    return outcome;
}

} // namespace

DeltaOutcome DeltaApplier::apply(const std::string& sourcePath, const std::string& deltaPath,
                                 const std::string& resultPath, int64_t resultSize)
{
    if (resultSize < 0)
        return failure("no result size");
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> delta(Platform::openFile(deltaPath, "rb"), &std::fclose);
    if (!delta)
        return failure("delta unreadable");
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kReadBlock]);
    std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> context(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    if (!buffer || !context)
        return failure("out of memory");
    Mappings maps;
    if (!Platform::mapFileForReading(sourcePath, maps.source))
        return failure("installed file unreadable");
    if (!Platform::mapNewFileForWriting(resultPath, resultSize, maps.result))
        return failure("result file cannot be made");

    DeltaOutcome outcome;
    const auto fail = [&](const std::string& problem) {
        Platform::unmapFile(maps.result);
        Platform::deleteFile(resultPath);
        return failure(problem);
    };
    ZSTD_DCtx* dctx = context.get();
    if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, kMaxWindowLog)) ||
        ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_stableOutBuffer, 1)) ||
        ZSTD_isError(ZSTD_DCtx_refPrefix(dctx, maps.source.data, static_cast<std::size_t>(maps.source.size))))
        return fail("decoder cannot be set up");

    Orvane::MD5 deltaDigest;
    ResultDigest resultDigest(maps.result);
    ZSTD_outBuffer out{maps.result.data, static_cast<std::size_t>(resultSize), 0};
    int64_t released = 0;  // pages given back and write-back started up to here
    int64_t announced = 0; // output handed to the digest so far
    bool frameEnded = false;
    std::string problem;
    while (problem.empty()) {
        const std::size_t read = std::fread(buffer.get(), 1, kReadBlock, delta.get());
        if (std::ferror(delta.get())) {
            problem = "delta unreadable";
            break;
        }
        if (read == 0)
            break;
        if (frameEnded) {
            problem = "data after the delta's frame";
            break;
        }
        deltaDigest.append(buffer.get(), static_cast<int64_t>(read));
        outcome.deltaSize += static_cast<int64_t>(read);
        for (std::size_t fed = 0; fed < read && problem.empty();) {
            ZSTD_inBuffer in{buffer.get() + fed, std::min(kFeedStep, read - fed), 0};
            const std::size_t left = ZSTD_decompressStream(dctx, &out, &in);
            fed += in.pos;
            if (ZSTD_isError(left)) {
                // Too small an output is the delta trying to write past the listed size.
                problem = ZSTD_getErrorCode(left) == ZSTD_error_dstSize_tooSmall
                              ? std::string("result larger than listed")
                              : std::string("damaged delta: ") + ZSTD_getErrorName(left);
                break;
            }
            const int64_t produced = static_cast<int64_t>(out.pos);
            if (produced - announced >= kDigestStep) {
                resultDigest.advance(produced);
                announced = produced;
            }
            if (produced - released >= kReleaseStep) {
                Platform::startMappedWriteBack(maps.result, released, produced - released);
                // Behind and ahead alike: the decoder reads the pages back from the file's cache
                // when a match refers to them again.
                Platform::releaseMappedPages(maps.source, 0, maps.source.size);
                released = produced;
            }
            if (left == 0) {
                frameEnded = true;
                if (fed < read)
                    problem = "data after the delta's frame";
                break;
            }
            if (in.pos == 0) {
                // Nothing taken: with the output full the frame would go on past the listed size.
                problem = out.pos == out.size ? "result larger than listed" : "damaged delta: no progress";
                break;
            }
        }
    }
    const int64_t produced = static_cast<int64_t>(out.pos);
    const std::string resultMd5 = resultDigest.finish(produced);
    if (problem.empty() && !frameEnded)
        problem = "delta cut short";
    if (problem.empty() && produced != resultSize)
        problem = "result smaller than listed";
    if (!problem.empty())
        return fail(problem);
    if (produced > released)
        Platform::startMappedWriteBack(maps.result, released, produced - released);
    if (!Platform::unmapFile(maps.result)) {
        Platform::deleteFile(resultPath);
        return failure("result file cannot be written");
    }
    outcome.resultMd5 = resultMd5;
    outcome.ok = true;
    outcome.deltaMd5 = deltaDigest.toHex(true);
    return outcome;
}

} // namespace AutoUpdate
