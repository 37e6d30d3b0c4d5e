#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ReleaseTool {

// The outcome of packing one file: the packed bytes' MD5 (lower case) and size, or why it failed.
struct PackResult
{
    bool ok = false;
    std::string md5;
    int64_t size = 0;
    std::string error;
};

// One block of a large file, deflated on its own: raw deflate bytes that end on a byte boundary
// (or end the stream, for the file's last block), and the CRC-32 and length of the data.
struct PackedBlock
{
    std::vector<unsigned char> bytes;
    unsigned long crc = 0;
    int64_t length = 0;
};

// Packs data as gzip the same way every time: no file name, modification time 0, a fixed
// operating-system byte, one compression level. The same input therefore gives the same bytes,
// so an unchanged file keeps its packed name and is never uploaded again. A file larger than
// kParallelThreshold is cut into blocks of kParallelBlockSize, each deflated on its own (seeded
// with the 32 KiB before it) and joined into one gzip member between header() and trailer():
// the bytes depend on the data, the level and the block size only, never on the number of
// threads or the order the blocks are deflated in (PackQueue does that). Stateless; any thread,
// several at once.
class Packer
{
public:
    // Files up to this size are one deflate stream; larger ones are packed in blocks. Changing
    // either constant changes the packed bytes, and so the packed names, of large files.
    static constexpr int64_t kParallelThreshold = 4 * 1024 * 1024;
    static constexpr int64_t kParallelBlockSize = 1024 * 1024;
    // The largest window deflate looks back into: each block of a large file is seeded with this
    // much of the data before it, so the blocks compress almost as well as one stream.
    static constexpr int64_t kDictionarySize = 32 * 1024;

    explicit Packer(int level = 6);

    // True when a file of `size` bytes is packed in blocks. Pure.
    static bool packedInBlocks(int64_t size) { return size > kParallelThreshold; }
    // The number of blocks of a file of `size` bytes packed in blocks. Pure.
    static int64_t blockCount(int64_t size) { return (size + kParallelBlockSize - 1) / kParallelBlockSize; }

    // Packs the file `source` into `target` (created or truncated) as one deflate stream, reading
    // it in pieces. `onRead`, when set, is called with the number of bytes read after each piece;
    // packing stops with the error "interrupted" once `cancel` (when given) becomes true. When
    // `expectedSize` is not negative, a file of another length fails ("changed while it was
    // packed"). On failure `target` may hold partial output: the caller owns it and removes it.
    PackResult packFile(const std::string& source, const std::string& target,
                        const std::function<void(int64_t)>& onRead = nullptr, const std::atomic<bool>* cancel = nullptr,
                        int64_t expectedSize = -1) const;

    // Packs `bytes` into `target` as one deflate stream, as above.
    PackResult packBytes(const std::string& bytes, const std::string& target) const;

    // Deflates one block of a file packed in blocks: `length` bytes at `data`, seeded with the
    // `dictionaryLength` bytes before them at `dictionary`; `last` for the file's last block.
    // `block.bytes` is reused as the output buffer (its capacity kept). False when zlib fails.
    bool packBlock(const unsigned char* dictionary, int64_t dictionaryLength, const unsigned char* data, int64_t length,
                   bool last, PackedBlock& block) const;

    // The 10 bytes before the first block, the same that zlib writes for the one-stream files.
    std::string header() const;
    // The 8 bytes after the last block: the CRC-32 of all the data and its length modulo 2^32.
    static std::string trailer(unsigned long crc, int64_t size);
    // The CRC-32 of two pieces joined, from the CRC-32 of each and the second's length.
    static unsigned long combineCrc(unsigned long first, unsigned long second, int64_t secondLength);

private:
    using Reader = std::function<int64_t(char* buffer, int64_t capacity)>;
    PackResult pack(const Reader& read, const std::string& target, const std::function<void(int64_t)>& onRead,
                    const std::atomic<bool>* cancel) const;

    int _level;
};

} // namespace ReleaseTool
