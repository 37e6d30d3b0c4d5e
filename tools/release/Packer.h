#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace ReleaseTool {

// The outcome of packing one file: the packed bytes' MD5 (lower case) and size, or why it failed.
struct PackResult
{
    bool ok = false;
    std::string md5;
    int64_t size = 0;
    std::string error;
};

// Packs data as gzip the same way every time: no file name, modification time 0, a fixed
// operating-system byte, one compression level. The same input therefore gives the same bytes,
// so an unchanged file keeps its packed name and is never uploaded again. A file larger than
// kParallelThreshold is cut into blocks of kParallelBlockSize, each deflated on its own (seeded
// with the 32 KiB before it) and joined into one gzip member: the bytes depend on the data, the
// level and the block size only, never on the number of threads. Stateless; any thread, several
// at once.
class Packer
{
public:
    // Files up to this size are one deflate stream; larger ones are packed in blocks. Changing
    // either constant changes the packed bytes, and so the packed names, of large files.
    static constexpr int64_t kParallelThreshold = 4 * 1024 * 1024;
    static constexpr int64_t kParallelBlockSize = 1024 * 1024;

    explicit Packer(int level = 6);

    // Packs the file `source` into `target` (created or truncated), reading it in blocks.
    // `onRead`, when set, is called with the number of bytes read after each block (from the
    // packing threads, possibly several at once); packing stops with an error once `cancel`
    // (when given) becomes true. A file larger than kParallelThreshold is compressed on up to
    // `threads` threads (below 1: one per core), plus one that writes and hashes the output. On
    // failure `target` may hold partial output: the caller owns it and removes it.
    PackResult packFile(const std::string& source, const std::string& target,
                        const std::function<void(int64_t)>& onRead = nullptr, const std::atomic<bool>* cancel = nullptr,
                        int threads = 1) const;

    // Packs `bytes` into `target` as above.
    PackResult packBytes(const std::string& bytes, const std::string& target) const;

private:
    using Reader = std::function<int64_t(char* buffer, int64_t capacity)>;
    PackResult pack(const Reader& read, const std::string& target, const std::function<void(int64_t)>& onRead,
                    const std::atomic<bool>* cancel) const;
    PackResult packBlocks(const std::string& source, int64_t size, const std::string& target,
                          const std::function<void(int64_t)>& onRead, const std::atomic<bool>* cancel,
                          int threads) const;

    int _level;
};

} // namespace ReleaseTool
