#pragma once

#include "autoupdate/Downloader.h"
#include "platform/platform.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace AutoUpdate {

// What a small unit's bytes get on a helper thread once the unit has ended, so that the
// transfer thread only copies them: their digest, and, when that is the digest and the size
// the list names, their unpacking into the file the installation would unpack them to (which
// the installation then need not make). The unpacking gives up on anything the installation's
// own unpacking might read differently (StreamInflater) and writes at most what
// UnpackLimits::earlyLimit allows; a file it gives up on is removed. Touches only its own output
// file; one thread at a time.
class SmallUnitJob
{
public:
    // The MD5 and the size a listed unit's URL names; false when it names none, or no 32-digit
    // MD5 and decimal size.
    static bool listedDigest(const Downloader::DownloadUnit& unit, std::string& md5, int64_t& size);

    std::string savePath;            // the unit's packed file
    Platform::FileIdentity identity; // the packed file's, taken when the unit ended
    std::unique_ptr<char[]> bytes;   // the packed file's bytes, as they were stored
    std::size_t size = 0;            // of them
    std::size_t reserved = 0;        // the room `bytes` was given
    std::string listedMd5;           // what the list names; "" for none
    int64_t listedSize = -1;
    std::string unpackedPath; // "" when the unit is not to be unpacked here
    int64_t diskReserve = 0;  // free space the unpacking leaves on the disk

    // Set by run().
    std::array<char, 32> hex{};
    bool unpacked = false; // unpackedPath holds the unpacked bytes in full
    Platform::FileIdentity unpackedIdentity;

    // The digest, then the unpacking when the digest is the listed one. Frees `bytes`.
    void run();
};

} // namespace AutoUpdate
