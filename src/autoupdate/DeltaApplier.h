#pragma once

#include <cstdint>
#include <string>

namespace AutoUpdate {

// What applying one delta gave: the MD5s of the delta's bytes and of the file it made, or why it
// failed. The caller compares the digests with the ones listed; nothing here knows them.
struct DeltaOutcome
{
    bool ok = false;
    std::string problem;   // why it failed ("" when ok)
    std::string deltaMd5;  // lower case, of every byte of the delta file (when ok)
    int64_t deltaSize = 0; // bytes of the delta file read
    std::string resultMd5; // lower case, of the file made (when ok)
};

// Applies a binary delta: one zstd frame made with the old file as its raw prefix dictionary
// ("patch-from"). The old file is mapped, never read into memory, and the new one is decoded
// straight into a mapping of the result file, whose pages are given back as the work moves on:
// the process's memory stays a few tens of MiB whatever the files' sizes. Stateless; any thread,
// several at once.
class DeltaApplier
{
public:
    // The largest window a delta may need (2 GiB): the release builder makes no delta for files
    // whose old or new copy needs more.
    static constexpr int kMaxWindowLog = 31;

    // Writes the result of applying `deltaPath` to `sourcePath` into `resultPath` (created or
    // truncated), which must come to exactly `resultSize` bytes: a delta that would write more
    // fails as soon as it passes that size, without the disk holding more than `resultSize`
    // bytes for it, and one that writes fewer fails too. Fails, with the result file removed,
    // on any unreadable input, damaged or trailing data, or a write failure. The bytes are not
    // yet durable when it returns.
    static DeltaOutcome apply(const std::string& sourcePath, const std::string& deltaPath,
                              const std::string& resultPath, int64_t resultSize);
};

} // namespace AutoUpdate
