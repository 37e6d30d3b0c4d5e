#include "Packer.h"

#include "util/MD5.h"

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

} // namespace

Packer::Packer(int level) : _level(level) {}

PackResult Packer::packFile(const std::string& source, const std::string& target,
                            const std::function<void(int64_t)>& onRead, const std::atomic<bool>* cancel) const
{
    FilePtr input(std::fopen(source.c_str(), "rb"));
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
    FilePtr output(std::fopen(target.c_str(), "wb"));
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
    // fclose reports a late write failure (a full disk) that fwrite may not have seen.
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

} // namespace ReleaseTool
