#include "Packer.h"

#include "ParallelRunner.h"
#include "platform/platform.h"
#include "util/MD5.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <zlib.h>

namespace ReleaseTool {

namespace {

constexpr int64_t kBlockSize = 256 * 1024;
// RFC 1952 "unknown": the same byte whichever system builds the repository.
constexpr int kOperatingSystemByte = 255;
// The largest window deflate looks back into: each block of a large file is seeded with this
// much of the data before it, so the blocks compress almost as well as one stream.
constexpr int64_t kDictionarySize = 32 * 1024;

// One block of a large file, deflated on a worker thread.
struct PackedBlock
{
    std::vector<unsigned char> bytes;
    uLong crc = 0;
    int64_t length = 0;
    bool ok = false;
};

// Raw deflate of one block, seeded with the `dictionary` bytes before it; the last block of the
// file ends the stream, every other ends on a byte boundary so that the next can follow it.
void deflateBlock(const unsigned char* dictionary, int64_t dictionaryLength, const unsigned char* data, int64_t length,
                  bool last, int level, PackedBlock& block)
{
    block = PackedBlock();
    block.length = length;
    block.crc = crc32(0L, data, static_cast<uInt>(length));
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    // -15: raw deflate, no wrapper; the gzip header and trailer are written around all blocks.
    if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return;
    if (dictionaryLength > 0 &&
        deflateSetDictionary(&stream, dictionary, static_cast<uInt>(dictionaryLength)) != Z_OK) {
        deflateEnd(&stream);
        return;
    }
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    block.bytes.resize(deflateBound(&stream, static_cast<uLong>(length)) + 64);
    stream.next_in = const_cast<unsigned char*>(data);
    stream.avail_in = static_cast<uInt>(length);
    std::size_t have = 0;
    for (;;) {
        if (have == block.bytes.size())
            block.bytes.resize(block.bytes.size() * 2);
        stream.next_out = block.bytes.data() + have;
        stream.avail_out = static_cast<uInt>(block.bytes.size() - have);
        const int status = deflate(&stream, flush);
        have = block.bytes.size() - stream.avail_out;
        if (status == Z_STREAM_ERROR)
            break;
        // A sync flush is complete once deflate leaves room in the output.
        if (last ? status == Z_STREAM_END : stream.avail_in == 0 && stream.avail_out > 0) {
            block.ok = true;
            break;
        }
    }
    deflateEnd(&stream);
    block.bytes.resize(have);
}

void putLittleEndian32(unsigned char* out, uLong value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xff);
}

struct FileCloser
{
    void operator()(std::FILE* file) const
    {
        if (file)
            std::fclose(file);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

PackResult failure(const std::string& error)
{
    PackResult result;
    result.error = error;
    return result;
}

// Closes the packed file and makes the result: fclose reports a late write failure (a full disk)
// that fwrite may not have seen, and an earlier `error` wins.
PackResult finish(FilePtr output, const std::string& target, std::string error, Orvane::MD5& digest, int64_t packedSize)
{
    std::FILE* file = output.release();
    if (std::fclose(file) != 0 && error.empty())
        error = "cannot write " + target + ": " + std::strerror(errno);
    if (!error.empty())
        return failure(error);

    PackResult result;
    result.ok = true;
    result.md5 = digest.toHex(true);
    result.size = packedSize;
    return result;
}

} // namespace

Packer::Packer(int level) : _level(level) {}

PackResult Packer::packFile(const std::string& source, const std::string& target,
                            const std::function<void(int64_t)>& onRead, const std::atomic<bool>* cancel,
                            int threads) const
{
    std::error_code sizeError;
    const auto size = std::filesystem::file_size(source, sizeError);
    if (!sizeError && static_cast<int64_t>(size) > kParallelThreshold)
        return packBlocks(source, static_cast<int64_t>(size), target, onRead, cancel, threads);
    FilePtr input(Platform::openFile(source.c_str(), "rb"));
    if (!input)
        return failure("cannot open " + source + ": " + std::strerror(errno));
    bool readError = false;
    const Reader read = [&](char* buffer, int64_t capacity) -> int64_t {
        const std::size_t got = std::fread(buffer, 1, static_cast<std::size_t>(capacity), input.get());
        if (got < static_cast<std::size_t>(capacity) && std::ferror(input.get())) {
            readError = true;
            return -1;
        }
        return static_cast<int64_t>(got);
    };
    PackResult result = pack(read, target, onRead, cancel);
    if (readError)
        return failure("cannot read " + source);
    return result;
}

PackResult Packer::packBytes(const std::string& bytes, const std::string& target) const
{
    std::size_t offset = 0;
    const Reader read = [&](char* buffer, int64_t capacity) -> int64_t {
        const std::size_t count = std::min(bytes.size() - offset, static_cast<std::size_t>(capacity));
        std::memcpy(buffer, bytes.data() + offset, count);
        offset += count;
        return static_cast<int64_t>(count);
    };
    return pack(read, target, nullptr, nullptr);
}

PackResult Packer::pack(const Reader& read, const std::string& target, const std::function<void(int64_t)>& onRead,
                        const std::atomic<bool>* cancel) const
{
    FilePtr output(Platform::openFile(target.c_str(), "wb"));
    if (!output)
        return failure("cannot create " + target + ": " + std::strerror(errno));

    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    // 16 + 15: a gzip wrapper around a deflate stream with the largest window.
    if (deflateInit2(&stream, _level, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return failure("cannot start compressing");
    // Set before the first deflate() call; zlib writes it as the header. Time 0, no name.
    gz_header header;
    std::memset(&header, 0, sizeof header);
    header.os = kOperatingSystemByte;
    deflateSetHeader(&stream, &header);

    std::unique_ptr<char[]> in(new char[kBlockSize]);
    std::unique_ptr<unsigned char[]> out(new unsigned char[kBlockSize]);
    Orvane::MD5 digest;
    int64_t packedSize = 0;
    std::string error;
    bool finished = false;
    while (!finished && error.empty()) {
        if (cancel && cancel->load()) {
            error = "interrupted";
            break;
        }
        const int64_t got = read(in.get(), kBlockSize);
        if (got < 0) {
            error = "read error";
            break;
        }
        if (onRead && got > 0)
            onRead(got);
        // A short block means the end: fread only returns less at the end or on an error.
        const int flush = got < kBlockSize ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = reinterpret_cast<unsigned char*>(in.get());
        stream.avail_in = static_cast<uInt>(got);
        do {
            stream.next_out = out.get();
            stream.avail_out = static_cast<uInt>(kBlockSize);
            const int status = deflate(&stream, flush);
            if (status == Z_STREAM_ERROR) {
                error = "compression failed";
                break;
            }
            const std::size_t have = static_cast<std::size_t>(kBlockSize) - stream.avail_out;
            if (have > 0) {
                if (std::fwrite(out.get(), 1, have, output.get()) != have) {
                    error = "cannot write " + target + ": " + std::strerror(errno);
                    break;
                }
                digest.append(out.get(), static_cast<int64_t>(have));
                packedSize += static_cast<int64_t>(have);
            }
            if (status == Z_STREAM_END)
                finished = true;
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return finish(std::move(output), target, error, digest, packedSize);
}

PackResult Packer::packBlocks(const std::string& source, int64_t size, const std::string& target,
                              const std::function<void(int64_t)>& onRead, const std::atomic<bool>* cancel,
                              int threads) const
{
    FilePtr output(Platform::openFile(target.c_str(), "wb"));
    if (!output)
        return failure("cannot create " + target + ": " + std::strerror(errno));

    const ParallelRunner runner(threads);
    const int64_t blockCount = (size + kParallelBlockSize - 1) / kParallelBlockSize;
    // Blocks compressed but not yet written: enough to keep every thread busy while one slow
    // block holds up the writing, and few enough to bound the memory.
    const int64_t window = 2 * static_cast<int64_t>(runner.threads());
    std::vector<PackedBlock> slots(static_cast<std::size_t>(window));
    std::vector<bool> ready(static_cast<std::size_t>(window), false);
    std::mutex mutex;
    std::condition_variable changed;
    int64_t nextBlock = 0; // the next block a worker takes
    int64_t written = 0;   // the blocks the writer has taken
    std::string error;     // the first failure; stops everyone
    const auto fail = [&](const std::string& why) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (error.empty())
                error = why;
        }
        changed.notify_all();
    };

    // Each worker reads its blocks itself (the 32 KiB before a block, then the block), so that
    // reading runs on all threads too; blocks are taken in order and finish in any order.
    const auto worker = [&](std::size_t) {
        std::ifstream in(source, std::ios::binary);
        if (!in) {
            fail("cannot open " + source + ": " + std::strerror(errno));
            return;
        }
        std::vector<char> buffer(static_cast<std::size_t>(kDictionarySize + kParallelBlockSize));
        for (;;) {
            int64_t index = 0;
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(
                    lock, [&]() { return !error.empty() || nextBlock >= blockCount || nextBlock < written + window; });
                if (!error.empty() || nextBlock >= blockCount)
                    return;
                index = nextBlock++;
            }
            if (cancel && cancel->load()) {
                fail("interrupted");
                return;
            }
            const int64_t start = index * kParallelBlockSize;
            const int64_t dictionary = std::min(kDictionarySize, start);
            const int64_t length = std::min(kParallelBlockSize, size - start);
            const bool last = index + 1 == blockCount;
            in.seekg(static_cast<std::streamoff>(start - dictionary));
            in.read(buffer.data(), static_cast<std::streamsize>(dictionary + length));
            if (in.gcount() != static_cast<std::streamsize>(dictionary + length)) {
                fail(in.bad() ? "cannot read " + source : source + " changed while it was packed");
                return;
            }
            if (last && in.peek() != std::ifstream::traits_type::eof()) {
                fail(source + " changed while it was packed");
                return;
            }
            in.clear();
            if (onRead)
                onRead(length);
            PackedBlock block;
            const auto* data = reinterpret_cast<const unsigned char*>(buffer.data());
            deflateBlock(data, dictionary, data + dictionary, length, last, _level, block);
            if (!block.ok) {
                fail("compression failed");
                return;
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                slots[static_cast<std::size_t>(index % window)] = std::move(block);
                ready[static_cast<std::size_t>(index % window)] = true;
            }
            changed.notify_all();
        }
    };

    // The writer puts the blocks in order between the gzip header and trailer and hashes them.
    Orvane::MD5 digest;
    int64_t packedSize = 0;
    const auto write = [&](const unsigned char* bytes, std::size_t count) {
        if (count > 0 && std::fwrite(bytes, 1, count, output.get()) != count) {
            fail("cannot write " + target + ": " + std::strerror(errno));
            return false;
        }
        digest.append(bytes, static_cast<int64_t>(count));
        packedSize += static_cast<int64_t>(count);
        return true;
    };
    std::thread writer([&]() {
        // The fixed header, the same that zlib writes for the one-stream files: no name, time 0.
        const unsigned char extraFlags = _level == 9 ? 2 : (_level < 2 ? 4 : 0);
        const unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, extraFlags, kOperatingSystemByte};
        if (!write(header, sizeof header))
            return;
        uLong crc = crc32(0L, Z_NULL, 0);
        for (int64_t k = 0; k < blockCount; ++k) {
            PackedBlock block;
            {
                std::unique_lock<std::mutex> lock(mutex);
                const std::size_t slot = static_cast<std::size_t>(k % window);
                changed.wait(lock, [&]() { return !error.empty() || ready[slot]; });
                if (!error.empty())
                    return;
                block = std::move(slots[slot]);
                ready[slot] = false;
                written = k + 1;
            }
            changed.notify_all();
            crc = crc32_combine(crc, block.crc, static_cast<z_off_t>(block.length));
            if (!write(block.bytes.data(), block.bytes.size()))
                return;
        }
        unsigned char trailer[8];
        putLittleEndian32(trailer, crc);
        putLittleEndian32(trailer + 4, static_cast<uLong>(static_cast<uint64_t>(size) & 0xffffffffu));
        write(trailer, sizeof trailer);
    });
    runner.run(static_cast<std::size_t>(runner.threads()), worker);
    writer.join();

    return finish(std::move(output), target, error, digest, packedSize);
}

} // namespace ReleaseTool
