#pragma once

// The trace that the kill shim writes for one run of the driver, read back: every counted
// file-system operation with its number, its paths relative to the installation, and the phase
// of the update it belongs to.

#include <string>
#include <vector>

namespace KillPoints {

// The phases of an update, in the order an update passes them.
enum class Phase
{
    Check,        // local version, version document
    List,         // update list and download planning
    Download,     // the batch's ".temp" files and their renames
    Delta,        // the deltas applied into the cache at the batch's end
    Verify,       // reading the packed files for their digests
    Unpack,       // gzip into the cache
    Move,         // packed files removed, unpacked ones moved into place
    OldFiles,     // "deletefile.list" and the files it names
    Version,      // the version file
    CacheRemoval, // the download cache after the version is recorded
    Count
};

const char* phaseName(Phase phase);

struct TraceOp
{
    long number = 0;
    // open, fopen, gzopen, rename, link, unlink, rmdir, mkdir, chmod, truncate, stat, the
    // barriers fsync, fdatasync and syncfs, and syncrange (a write-back started, no barrier)
    std::string op;
    int flags = -1; // open flags; -1 when the operation has none; 1 for a barrier the shim failed
    std::string path;
    std::string path2; // the new name of a rename or link
    Phase phase = Phase::Check;
    bool killed = false; // the process died before this operation
};

struct OpTrace
{
    std::vector<TraceOp> ops;
    // The operation the process died before; null when it was not killed by the shim.
    const TraceOp* killedOp() const;
    // The operations of one phase, in order.
    std::vector<const TraceOp*> inPhase(Phase phase) const;
};

// Reads the shim's trace file. Paths inside `installDir` become relative to it ("./" and doubled
// "/" folded); `newVersion` names the version cache folder of the update. A missing file gives
// an empty trace.
OpTrace readTrace(const std::string& file, const std::string& installDir, const std::string& newVersion);

// True for an operation that changes the file system (an open for writing or creating included).
bool changesFiles(const TraceOp& op);

// True for fsync, fdatasync and syncfs: what has been written before them is on the disk after.
bool isBarrier(const TraceOp& op);

// One line per changing operation whose path lies outside the installation.
std::vector<std::string> writesOutside(const OpTrace& trace);

// "123 rename caches/1.0.4/a -> a" for messages.
std::string describe(const TraceOp& op);

} // namespace KillPoints
