/*
 * Compresses a new file against an old one into a single zstd frame on disk and gathers the sizes
 * and digests that describe it. Both files are mapped, the window is derived from the larger one,
 * and two threads hash the mappings while the calling thread feeds the new file to the compressor
 * step by step. Each chunk of output is written, hashed and counted in one place. Early returns
 * leave the clean-up to destructors, so the order in which make declares its locals matters: the
 * threads are joined first and the mappings go last.
 */
#include "DeltaBuilder.h"

#include "autoupdate/DeltaApplier.h"
#include "platform/FileMapping.h"
#include "platform/platform.h"
#include "util/MD5.h"

#include <zstd.h>

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace ReleaseTool {

namespace {

// The new file is handed to the compressor in pieces of this size, and the pages of both files
// are given back after each, so that the builder's memory does not grow with the files.
constexpr std::size_t kInputStep = std::size_t(8) << 20;
// zstd's smallest window.
constexpr int kMinWindowLog = 10;

// The destructor runs on every way out of make, so unmapFile is also called for a file whose
// mapping failed or was not reached.
struct Mappings
{
    Platform::FileMapping oldFile;
    Platform::FileMapping newFile;
    ~Mappings()
    {
        Platform::unmapFile(oldFile);
        Platform::unmapFile(newFile);
    }
};

// Gives the position of the top set bit, counted from 0: 1 gives 0, 1000 gives 9, and 0 gives -1.
int highestBit(uint64_t value)
{
    int bit = -1;
    while (value) {
        value >>= 1;
        ++bit;
    }
    return bit;
}

} // namespace

DeltaBuilder::DeltaBuilder(int level) : _level(level) {}

int DeltaBuilder::windowLogFor(int64_t oldSize, int64_t newSize)
{
    // One more than the larger file's highest bit: the window covers the whole old copy from any
    // place of the new one, as zstd's own --patch-from chooses it.
    const uint64_t larger = static_cast<uint64_t>(std::max<int64_t>(std::max<int64_t>(oldSize, newSize), 1));
    // Two files of at most 100 MiB (104857600 bytes, highest bit 26) get 27, a window of 128 MiB.
    // For 500 bytes the sum is 9 and is raised to 10; two empty files count as size 1 and end at
    // 10 too.
    return std::max(kMinWindowLog, highestBit(larger) + 1);
}

DeltaResult DeltaBuilder::make(const std::string& oldPath, const std::string& newPath, const std::string& target,
                               const std::atomic<bool>* cancel) const
{
    DeltaResult result;
    Mappings maps;
    if (!Platform::mapFileForReading(oldPath, maps.oldFile) || !Platform::mapFileForReading(newPath, maps.newFile)) {
        result.error = "cannot read the files";
        return result;
    }
    // Settled before the target is opened, so a pair that is too large leaves no file behind.
    const int windowLog = windowLogFor(maps.oldFile.size, maps.newFile.size);
    if (windowLog > AutoUpdate::DeltaApplier::kMaxWindowLog) {
        result.tooLarge = true;
        result.error = "too large for a delta";
        return result;
    }
    std::unique_ptr<ZSTD_CCtx, std::size_t (*)(ZSTD_CCtx*)> context(ZSTD_createCCtx(), &ZSTD_freeCCtx);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(Platform::openFile(target, "wb"), &std::fclose);
    if (!context || !out) {
        result.error = !out ? "cannot write " + target : "out of memory";
        return result;
    }
    // The prefix is referenced, not copied: the old mapping must stay in place until the frame is
    // finished. The pledged size must equal what the loop feeds in, or zstd reports an error at
    // the end.
    ZSTD_CCtx* cctx = context.get();
    // Single-threaded (no workers): the bytes then depend on the files and these values only.
    const bool set =
        !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, _level)) &&
        !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, windowLog)) &&
        !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1)) &&
        !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1)) &&
        !ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(cctx, static_cast<unsigned long long>(maps.newFile.size))) &&
        !ZSTD_isError(ZSTD_CCtx_refPrefix(cctx, maps.oldFile.data, static_cast<std::size_t>(maps.oldFile.size)));
    if (!set) {
        result.error = "the compressor refused its parameters";
        return result;
    }

    // Each digest walks its mapping on a thread of its own while the compressor works, giving the
    // pages back behind it.
    std::string oldMd5;
    // The threads write both strings through references, so they are declared before the threads
    // and may be read only after the joins.
    std::string newMd5;
    const auto digestOf = [](const Platform::FileMapping& mapping, std::string& hex) {
        Orvane::MD5 md5;
        for (int64_t at = 0; at < mapping.size; at += int64_t(kInputStep)) {
            const int64_t length = std::min<int64_t>(int64_t(kInputStep), mapping.size - at);
            md5.append(mapping.data + at, length);
            Platform::releaseMappedPages(mapping, at, length);
        }
        hex = md5.toHex(true);
    };
    std::thread oldDigest(digestOf, std::cref(maps.oldFile), std::ref(oldMd5));
    std::thread newDigest(digestOf, std::cref(maps.newFile), std::ref(newMd5));
    // Destroying a std::thread that is still joinable ends the program, so an error return has to
    // wait for both digests. After the joins at the end of make, joinable is false and nothing is
    // left to do.
    struct Joiner
    {
        std::thread& a;
        std::thread& b;
        ~Joiner()
        {
            if (a.joinable())
                a.join();
            if (b.joinable())
                b.join();
        }
    } joiner{oldDigest, newDigest};

    std::vector<char> buffer(ZSTD_CStreamOutSize());
    Orvane::MD5 digest;
    // A chunk is hashed and counted only once it has been written; zstd may also hand back an
    // empty one, which passes.
    const auto write = [&](const ZSTD_outBuffer& chunk) {
        if (chunk.pos > 0 && std::fwrite(chunk.dst, 1, chunk.pos, out.get()) != chunk.pos)
            return false;
        digest.append(chunk.dst, static_cast<int64_t>(chunk.pos));
        result.size += static_cast<int64_t>(chunk.pos);
        return true;
    };
    std::size_t offset = 0;
    const std::size_t total = static_cast<std::size_t>(maps.newFile.size);
    for (;;) {
        if (cancel && *cancel) {
            result.error = "interrupted";
            return result;
        }
        const std::size_t step = std::min(kInputStep, total - offset);
        // A file of 20 MiB goes in as 8, 8 and 4 MiB, and one of 16 MiB ends with its second step.
        // An empty file is last at once with a step of 0, so it still yields a complete frame.
        const bool last = offset + step == total;
        ZSTD_inBuffer in{maps.newFile.data + offset, step, 0};
        const ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
        std::size_t left = 0;
        // Before the last step the loop runs until the input is consumed. On the last one it must
        // run until zstd has nothing left to flush, or the end of the frame would be lost.
        do {
            ZSTD_outBuffer chunk{buffer.data(), buffer.size(), 0};
            left = ZSTD_compressStream2(cctx, &chunk, &in, mode);
            if (ZSTD_isError(left)) {
                result.error = std::string("compression failed: ") + ZSTD_getErrorName(left);
                return result;
            }
            if (!write(chunk)) {
                result.error = "cannot write " + target;
                return result;
            }
        } while (last ? left != 0 : in.pos < in.size);
        offset += step;
        Platform::releaseMappedPages(maps.newFile, 0, static_cast<int64_t>(offset));
        // Matches may lie anywhere in the old file, so the whole mapping is given back, not just
        // the part up to the offset.
        Platform::releaseMappedPages(maps.oldFile, 0, maps.oldFile.size);
        if (last)
            break;
    }
    // Brings out write errors that stdio's buffer has held back so far, before the result is
    // marked ok.
    if (std::fflush(out.get()) != 0 || std::ferror(out.get())) {
        result.error = "cannot write " + target;
        return result;
    }
    oldDigest.join();
    newDigest.join();
    result.md5 = digest.toHex(true);
    result.oldMd5 = oldMd5;
    result.newMd5 = newMd5;
    result.ok = true;
    return result;
}

} // namespace ReleaseTool
