#include "autoupdate/DeltaApplier.h"

#include "platform/FileMapping.h"
#include "platform/platform.h"
#include "util/MD5.h"

// For ZSTD_d_stableOutBuffer: decoding straight into the result's mapping needs no window buffer,
// which for a delta of a large file would be as large as the file.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <cstdio>
#include <memory>
#include <new>

namespace AutoUpdate {

namespace {

// The delta is read in pieces of this size.
constexpr std::size_t kReadBlock = std::size_t(1) << 20;
// Every this many bytes of output, the pages of both mappings are given back and the write-back
// of the new bytes is started: the process's memory holds about this much of the two files.
constexpr int64_t kReleaseStep = int64_t(32) << 20;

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
    Orvane::MD5 resultDigest;
    ZSTD_outBuffer out{maps.result.data, static_cast<std::size_t>(resultSize), 0};
    int64_t digested = 0; // of the output, hashed up to here
    int64_t released = 0; // pages given back and write-back started up to here
    bool frameEnded = false;
    for (;;) {
        const std::size_t read = std::fread(buffer.get(), 1, kReadBlock, delta.get());
        if (std::ferror(delta.get()))
            return fail("delta unreadable");
        if (read == 0)
            break;
        if (frameEnded)
            return fail("data after the delta's frame");
        deltaDigest.append(buffer.get(), static_cast<int64_t>(read));
        outcome.deltaSize += static_cast<int64_t>(read);
        ZSTD_inBuffer in{buffer.get(), read, 0};
        while (in.pos < in.size) {
            const std::size_t left = ZSTD_decompressStream(dctx, &out, &in);
            if (ZSTD_isError(left)) {
                // Too small an output is the delta trying to write past the listed size.
                return fail(ZSTD_getErrorCode(left) == ZSTD_error_dstSize_tooSmall
                                ? std::string("result larger than listed")
                                : std::string("damaged delta: ") + ZSTD_getErrorName(left));
            }
            const int64_t produced = static_cast<int64_t>(out.pos);
            resultDigest.append(maps.result.data + digested, produced - digested);
            digested = produced;
            if (left == 0) {
                frameEnded = true;
                if (in.pos < in.size)
                    return fail("data after the delta's frame");
                break;
            }
            if (out.pos == out.size && in.pos == in.size)
                break; // the frame may still end without more output
        }
        if (digested - released >= kReleaseStep) {
            Platform::startMappedWriteBack(maps.result, released, digested - released);
            // Pages behind and ahead alike: the decoder reads them back from the files' cache when
            // a match refers to them again.
            Platform::releaseMappedPages(maps.result, 0, digested);
            Platform::releaseMappedPages(maps.source, 0, maps.source.size);
            released = digested;
        }
    }
    if (!frameEnded)
        return fail("delta cut short");
    if (digested != resultSize)
        return fail("result smaller than listed");
    if (digested > released)
        Platform::startMappedWriteBack(maps.result, released, digested - released);
    if (!Platform::unmapFile(maps.result)) {
        Platform::deleteFile(resultPath);
        return failure("result file cannot be written");
    }
    outcome.ok = true;
    outcome.deltaMd5 = deltaDigest.toHex(true);
    outcome.resultMd5 = resultDigest.toHex(true);
    return outcome;
}

} // namespace AutoUpdate
