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
// so an unchanged file keeps its packed name and is never uploaded again. Stateless; any thread,
// several at once.
class Packer
{
public:
    explicit Packer(int level = 6);

    // Packs the file `source` into `target` (created or truncated), reading it in blocks.
    // `onRead`, when set, is called with the number of bytes read after each block; packing
    // stops with an error once `cancel` (when given) becomes true. On failure `target` may hold
    // partial output: the caller owns it and removes it.
    PackResult packFile(const std::string& source, const std::string& target,
                        const std::function<void(int64_t)>& onRead = nullptr,
                        const std::atomic<bool>* cancel = nullptr) const;

    // Packs `bytes` into `target` as above.
    PackResult packBytes(const std::string& bytes, const std::string& target) const;

private:
    using Reader = std::function<int64_t(char* buffer, int64_t capacity)>;
    PackResult pack(const Reader& read, const std::string& target, const std::function<void(int64_t)>& onRead,
                    const std::atomic<bool>* cancel) const;

    int _level;
};

} // namespace ReleaseTool
