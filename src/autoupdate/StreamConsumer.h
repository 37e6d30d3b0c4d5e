#pragma once

#include <cstddef>
#include <string>

namespace AutoUpdate {

// Sees the bytes of a batch's units as they reach their ".temp" files, so that work on them (a
// digest) needs no second read of the file. One consumer serves a whole batch; each call names
// the unit by its position in the batch. All calls come from the batch's worker thread, the
// calls for one unit in this order: started, then its bytes in file order from offset 0 (a
// resumed unit's existing prefix first, read back from disk), then exactly one of finished or
// failed. A unit whose file starts over (a fresh ".temp", a new attempt) begins again with
// started. Several units may be between started and their end at the same time when the batch
// keeps more than one transfer in flight. The batch's end is reported to its owner only after the
// last call, so the owner may read what the consumer gathered once that report has arrived.
// No call may throw.
class StreamConsumer
{
public:
    virtual ~StreamConsumer() = default;

    // The unit's file starts from offset 0: whatever was gathered for it is void.
    virtual void started(std::size_t unit) = 0;
    // The next `size` bytes of the unit's file, exactly as they were stored.
    virtual void consume(std::size_t unit, const char* data, std::size_t size) = 0;
    // The unit's file is complete and now named `savePath` (the ".temp" file renamed). Nothing
    // touches the file after this call.
    virtual void finished(std::size_t unit, const std::string& savePath) = 0;
    // The unit failed, or its bytes could not all be seen: what was gathered must not be used.
    virtual void failed(std::size_t unit) = 0;
};

} // namespace AutoUpdate
