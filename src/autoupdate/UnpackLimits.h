#pragma once

#include <cstdint>
#include <string>

namespace AutoUpdate {

// How many bytes unpacking one gzip stream may write. An update list announces only packed
// sizes, and gzip inflates up to about a thousandfold, so a stream of the listed size could
// otherwise fill the disk. Bytes whose digest is not known yet (a large unit unpacked while it
// arrives) may make at most kEarlyRatio times their packed size; past that the installation
// unpacks them itself, once their digest has been checked. No unpacking, checked or not, takes
// the last `reserve` bytes of free space: not an honest file too large for the disk, and not a
// gzip bomb whose digest a list vouches for (over plain HTTP, whoever rewrites the list can).
// Pure functions over the disk's free space; any thread.
class UnpackLimits
{
public:
    // Bytes whose digest is unchecked make at most this many times their packed size.
    static constexpr int64_t kEarlyRatio = 16;
    // Free space that no unpacking takes, unless the engine is told another (tests).
    static constexpr int64_t kReserve = int64_t(128) << 20;

    // What unpacking into `folder` may write now: its file system's free space beyond `reserve`
    // (0 when there is less); -1 when the free space cannot be told, which sets no bound.
    static int64_t diskBudget(const std::string& folder, int64_t reserve);
    // What the early unpacking of a unit listed at `packedSize` into `folder` may write: the
    // smaller of kEarlyRatio times the packed size and diskBudget. 0: nothing (no early unpacking).
    static int64_t earlyLimit(int64_t packedSize, const std::string& folder, int64_t reserve);
};

} // namespace AutoUpdate
