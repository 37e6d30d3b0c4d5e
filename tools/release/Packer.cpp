#include "Packer.h"

#include "platform/platform.h"
#include "util/MD5.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <zlib.h>

namespace ReleaseTool {

namespace {

constexpr int64_t kBlockSize = 256 * 1024;
// RFC 1952 "unknown": the same byte whichever system builds the repository.
constexpr int kOperatingSystemByte = 255;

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

// The reading and writing buffers of one-stream packing, one pair per thread: a release packs
// thousands of small files, and a fresh pair for each would go back to the system every time.
struct StreamBuffers
{
    std::unique_ptr<char[]> in{new char[kBlockSize]};
    std::unique_ptr<unsigned char[]> out{new unsigned char[kBlockSize]};
};

StreamBuffers& streamBuffers()
{
    thread_local StreamBuffers buffers;
    return buffers;
}

} // namespace

Packer::Packer(int level) : _level(level) {}

PackResult Packer::packFile(const std::string& source, const std::string& target,
                            const std::function<void(int64_t)>& onRead, const std::atomic<bool>* cancel,
                            int64_t expectedSize) const
{
    FilePtr input(Platform::openFile(source.c_str(), "rb"));
    if (!input)
        return failure("cannot open " + source + ": " + std::strerror(errno));
    bool readError = false;
    int64_t total = 0;
    const Reader read = [&](char* buffer, int64_t capacity) -> int64_t {
        const std::size_t got = std::fread(buffer, 1, static_cast<std::size_t>(capacity), input.get());
        if (got < static_cast<std::size_t>(capacity) && std::ferror(input.get())) {
            readError = true;
            return -1;
        }
        total += static_cast<int64_t>(got);
        return static_cast<int64_t>(got);
    };
    PackResult result = pack(read, target, onRead, cancel);
    if (readError)
        return failure("cannot read " + source);
    // The caller chose one stream for the size it saw; packed at another size the file could be
    // the one-stream packing of a file that is packed in blocks, or stop being what was released.
    if (result.ok && expectedSize >= 0 && total != expectedSize)
        return failure(source + " changed while it was packed");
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

    StreamBuffers& buffers = streamBuffers();
    char* const in = buffers.in.get();
    unsigned char* const out = buffers.out.get();
    Orvane::MD5 digest;
    int64_t packedSize = 0;
    std::string error;
    bool finished = false;
    while (!finished && error.empty()) {
        if (cancel && cancel->load()) {
            error = "interrupted";
            break;
        }
        const int64_t got = read(in, kBlockSize);
        if (got < 0) {
            error = "read error";
            break;
        }
        if (onRead && got > 0)
            onRead(got);
        // A short block means the end: fread only returns less at the end or on an error.
        const int flush = got < kBlockSize ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = reinterpret_cast<unsigned char*>(in);
        stream.avail_in = static_cast<uInt>(got);
        do {
            stream.next_out = out;
            stream.avail_out = static_cast<uInt>(kBlockSize);
            const int status = deflate(&stream, flush);
            if (status == Z_STREAM_ERROR) {
                error = "compression failed";
                break;
            }
            const std::size_t have = static_cast<std::size_t>(kBlockSize) - stream.avail_out;
            if (have > 0) {
                if (std::fwrite(out, 1, have, output.get()) != have) {
                    error = "cannot write " + target + ": " + std::strerror(errno);
                    break;
                }
                digest.append(out, static_cast<int64_t>(have));
                packedSize += static_cast<int64_t>(have);
            }
            if (status == Z_STREAM_END)
                finished = true;
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);

    // fclose reports a late write failure (a full disk) that fwrite may not have seen; an
    // earlier error wins.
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

bool Packer::packBlock(const unsigned char* dictionary, int64_t dictionaryLength, const unsigned char* data,
                       int64_t length, bool last, PackedBlock& block) const
{
    block.length = length;
    block.crc = crc32(0L, data, static_cast<uInt>(length));
    block.bytes.clear();
    // A fresh stream for every block, never a reset one: zlib zeroes the bytes past the data in
    // a new stream's window, which its match search may read, and a reset stream would see the
    // previous block's there instead and could choose other matches near the block's end.
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    // -15: raw deflate, no wrapper; the gzip header and trailer are written around all blocks.
    if (deflateInit2(&stream, _level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    if (dictionaryLength > 0 &&
        deflateSetDictionary(&stream, dictionary, static_cast<uInt>(dictionaryLength)) != Z_OK) {
        deflateEnd(&stream);
        return false;
    }
    // The last block ends the stream, every other ends on a byte boundary so that the next can
    // follow it.
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    block.bytes.resize(deflateBound(&stream, static_cast<uLong>(length)) + 64);
    stream.next_in = const_cast<unsigned char*>(data);
    stream.avail_in = static_cast<uInt>(length);
    std::size_t have = 0;
    bool ok = false;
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
            ok = true;
            break;
        }
    }
    deflateEnd(&stream);
    block.bytes.resize(have);
    return ok;
}

std::string Packer::header() const
{
    // What zlib writes for the one-stream files: no name, time 0, the extra flags of the level.
    const char extraFlags = _level == 9 ? 2 : (_level < 2 ? 4 : 0);
    const char bytes[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, extraFlags, static_cast<char>(kOperatingSystemByte)};
    return std::string(bytes, sizeof bytes);
}

std::string Packer::trailer(unsigned long crc, int64_t size)
{
    std::string bytes(8, '\0');
    const uint64_t length = static_cast<uint64_t>(size) & 0xffffffffu;
    for (int i = 0; i < 4; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<char>((crc >> (8 * i)) & 0xff);
        bytes[static_cast<std::size_t>(4 + i)] = static_cast<char>((length >> (8 * i)) & 0xff);
    }
    return bytes;
}

unsigned long Packer::combineCrc(unsigned long first, unsigned long second, int64_t secondLength)
{
    return crc32_combine(first, second, static_cast<z_off_t>(secondLength));
}

} // namespace ReleaseTool
