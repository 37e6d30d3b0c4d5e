#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace ReleaseTool {

// The outcome of making one delta: its MD5 (lower case) and size, or why there is none.
struct DeltaResult
{
    bool ok = false;
    bool tooLarge = false; // the files need a larger window than any launcher decodes: no delta
    std::string md5;
    int64_t size = 0;
    std::string oldMd5; // of the old copy the delta applies to
    std::string newMd5; // of the new copy it makes
    std::string error;
};

// Makes the binary delta from an old copy of a file to its new one: a single zstd frame of the
// new file compressed with the old one as its raw prefix dictionary ("patch-from"), long-distance
// matching on and a window that reaches back over the whole old file. One thread per delta with
// fixed parameters, so the same two files always give the same bytes. Stateless; any thread,
// several at once (each delta maps both files).
class DeltaBuilder
{
public:
    // The zstd level unless the publisher picks another (--delta-level).
    static constexpr int kDefaultLevel = 3;

    explicit DeltaBuilder(int level = kDefaultLevel);

    // The window log a delta between files of these sizes is made with; above
    // DeltaApplier::kMaxWindowLog when none can be.
    static int windowLogFor(int64_t oldSize, int64_t newSize);

    // Writes the delta from `oldPath` to `newPath` into `target` (created or truncated), and
    // takes both files' MD5s on two helper threads meanwhile. Stops with an error once `cancel`
    // (when given) becomes true. On failure `target` may hold partial output: the
    // caller owns it and removes it.
    DeltaResult make(const std::string& oldPath, const std::string& newPath, const std::string& target,
                     const std::atomic<bool>* cancel = nullptr) const;

private:
    int _level;
};

} // namespace ReleaseTool
