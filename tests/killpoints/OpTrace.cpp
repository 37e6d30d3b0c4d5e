/*
 * Turns the text log of one traced run into a list of operations with normalized paths, each
 * labelled with an update phase. Parsing comes first and labelling second, in one forward pass
 * over the finished list, because a label depends on where the state markers fell and on what
 * earlier operations touched. The killed operation stays in the list and gets a phase like the
 * others, which tells where the kill landed. The remaining functions query or classify the parsed
 * operations without changing them.
 */
#include "OpTrace.h"

#include <fcntl.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace KillPoints {

namespace {

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix)
{
    // The size test must come first: with a shorter text the subtraction would wrap and compare
    // would throw std::out_of_range.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Lexically normal, relative to the installation when inside it: "./caches//1.0.4/" and
// "/tmp/x/install/caches/1.0.4" both become "caches/1.0.4"; the installation itself is ".".
std::string relativeToInstall(std::string path, const std::string& installDir)
{
    bool rooted = !path.empty() && path[0] == '/';
    // The prefix has to end at a path boundary, so with "/tmp/x/install" the path
    // "/tmp/x/install2/a" stays absolute. `installDir` is expected without a trailing slash.
    if (rooted && !installDir.empty() && startsWith(path, installDir) &&
        (path.size() == installDir.size() || path[installDir.size()] == '/')) {
        path = path.substr(installDir.size());
        rooted = false;
    }
    std::vector<std::string> parts;
    std::stringstream stream(path);
    std::string part;
    while (std::getline(stream, part, '/')) {
        if (part.empty() || part == ".")
            continue;
        // A ".." with nothing left to cancel is kept, so "/tmp/x/install/../other" becomes
        // "../other" and writesOutside() can still see that it leaves the installation.
        if (part == ".." && !parts.empty() && parts.back() != "..") {
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i)
        out += (i ? "/" : "") + parts[i];
    return out.empty() ? "." : out;
}

bool isVersionFile(const std::string& path)
{
    return path == "version.txt" || path == "version.txt.new";
}

bool opensForReading(const TraceOp& op)
{
    // Flags of -1 have every bit set, so they are ruled out before the masks are applied.
    // O_DIRECTORY is excluded because opening a folder reads no file content.
    return (op.op == "open" || op.op == "fopen") && op.flags >= 0 && (op.flags & O_ACCMODE) == O_RDONLY &&
           (op.flags & (O_CREAT | O_TRUNC | O_DIRECTORY)) == 0;
}

// Assigns each operation its phase from the engine's reports (markers) and from what it touches.
void assignPhases(std::vector<TraceOp>& ops, const std::vector<std::size_t>& checkedAt,
                  const std::vector<std::size_t>& applyAt, const std::string& versionCache)
{
    // Only the first report of each state counts, since retries can repeat it. Without a report
    // the bound is the end of the list, so no operation gets past that stage.
    const std::size_t checked = checkedAt.empty() ? ops.size() : checkedAt.front();
    const std::size_t apply = applyAt.empty() ? ops.size() : applyAt.front();
    // These four flags are only ever set, never cleared: each records that a stage has begun and
    // changes how later operations are read.
    bool oldFiles = false;
    bool version = false;
    bool unpacking = false;
    bool applyingDeltas = false;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        TraceOp& op = ops[i];
        const bool inCache = startsWith(op.path, "caches/") || op.path == "caches";
        const bool inDeltas = startsWith(op.path, "caches/deltas/");
        if (i < apply) {
            // The deltas are applied once the batch has them all: from the first delta read on.
            if (inDeltas && endsWith(op.path, ".zst") && opensForReading(op))
                applyingDeltas = true;
            // Tested before `applyingDeltas`, so a ".temp" file still counts as a download after
            // the first delta has been read.
            if ((startsWith(op.path, versionCache) || inDeltas) && endsWith(op.path, ".temp"))
                op.phase = Phase::Download;
            else if (applyingDeltas)
                op.phase = Phase::Delta;
            else
                op.phase = i < checked ? Phase::Check : Phase::List;
            continue;
        }
        // The version branch precedes the old-files branch; otherwise `oldFiles`, once set, would
        // claim the version file and the cache removal too.
        if (isVersionFile(op.path) || isVersionFile(op.path2)) {
            version = true;
            op.phase = Phase::Version;
        } else if (version) {
            op.phase = inCache ? Phase::CacheRemoval : Phase::Version;
        } else if (oldFiles || (op.path == "deletefile.list" && opensForReading(op))) {
            // From the first read of the list on, everything up to the version file belongs to
            // this phase, whatever path it touches.
            oldFiles = true;
            // A gzopen counts even when it only reads, because it opens the packed source of an
            // unpack. Installation in windows may return here after moves.
            op.phase = Phase::OldFiles;
        } else if (inCache && (op.op == "gzopen" || op.op == "syncrange" ||
                               ((op.op == "open" || op.op == "fopen") && changesFiles(op)))) {
            unpacking = true;
            op.phase = Phase::Unpack;
        } else if (inCache && opensForReading(op) && endsWith(op.path, ".gz")) {
            op.phase = Phase::Verify;
        } else if (inCache && op.op == "stat" && !unpacking && endsWith(op.path, ".gz")) {
            // A packed file whose digest was taken as it arrived is only looked at.
            op.phase = Phase::Verify;
        } else {
            // What remains, such as renames out of the cache, unlinks of packed files and
            // barriers; also a stat of a ".gz" once unpacking has begun.
            op.phase = Phase::Move;
        }
    }
}

} // namespace

const char* phaseName(Phase phase)
{
    // Indexed by the enum's value, so the order must match Phase; Count and values out of range
    // give "?".
    static const char* const names[] = {"check",  "list", "download",  "delta",   "verify",
                                        "unpack", "move", "old files", "version", "cache removal"};
    const int index = static_cast<int>(phase);
    return index >= 0 && index < static_cast<int>(Phase::Count) ? names[index] : "?";
}

// The pointer refers into `ops` and is valid only while that vector is neither changed nor
// destroyed; the same holds for inPhase().
const TraceOp* OpTrace::killedOp() const
{
    for (const TraceOp& op : ops)
        if (op.killed)
            return &op;
    return nullptr;
}

std::vector<const TraceOp*> OpTrace::inPhase(Phase phase) const
{
    std::vector<const TraceOp*> out;
    for (const TraceOp& op : ops)
        if (op.phase == phase)
            out.push_back(&op);
    return out;
}

OpTrace readTrace(const std::string& file, const std::string& installDir, const std::string& newVersion)
{
    OpTrace trace;
    std::vector<std::size_t> checkedAt;
    std::vector<std::size_t> applyAt;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (startsWith(line, "# ")) {
            // A marker stores the index of the next operation: after 12 parsed operations it
            // stores 12, and ops[12] is the first one of the new stage.
            if (line == "# state VERSION_CHECKED")
                checkedAt.push_back(trace.ops.size());
            else if (line == "# state READY_TO_UPDATE")
                applyAt.push_back(trace.ops.size());
            continue;
        }
        TraceOp op;
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        // "KILL 57 rename -1 a b" has one extra leading word; after it the fields are the same as
        // in an ordinary line.
        if (first == "KILL") {
            op.killed = true;
            fields >> op.number;
        } else {
            op.number = std::atol(first.c_str());
        }
        std::string path;
        std::string path2;
        fields >> op.op >> op.flags >> path >> path2;
        if (op.number <= 0 || op.op.empty())
            continue; // a line cut short by the kill
        op.path = relativeToInstall(path, installDir);
        if (!path2.empty())
            op.path2 = relativeToInstall(path2, installDir);
        trace.ops.push_back(op);
    }
    // The trailing slash keeps version "1.0.4" from also matching a folder "caches/1.0.40".
    assignPhases(trace.ops, checkedAt, applyAt, "caches/" + newVersion + "/");
    return trace;
}

bool changesFiles(const TraceOp& op)
{
    // Barriers must leave before the flags are looked at: a failed one carries 1, which would
    // otherwise read as O_WRONLY.
    if (op.op == "stat" || isBarrier(op) || op.op == "syncrange")
        return false;
    if (op.op == "open" || op.op == "fopen" || op.op == "gzopen")
        return op.flags >= 0 && ((op.flags & O_ACCMODE) != O_RDONLY || (op.flags & (O_CREAT | O_TRUNC)) != 0);
    // Renames, links, removals, mkdir, chmod and truncate count even if the call then fails, as
    // the shim writes its line before making the call.
    return true;
}

bool isBarrier(const TraceOp& op)
{
    return op.op == "fsync" || op.op == "fdatasync" || op.op == "syncfs";
}

std::vector<std::string> writesOutside(const OpTrace& trace)
{
    std::vector<std::string> out;
    const auto outside = [](const std::string& path) {
        return path.empty() || path[0] == '/' || startsWith(path, "..");
    };
    for (const TraceOp& op : trace.ops) {
        // The killed operation never ran, so it changed nothing.
        if (op.killed || !changesFiles(op))
            continue;
        // An empty `path2` means there is no second name; it is checked first because `outside`
        // treats an empty path as outside.
        if (outside(op.path) || (!op.path2.empty() && outside(op.path2)))
            out.push_back("changed outside the installation: " + describe(op));
    }
    return out;
}

std::string describe(const TraceOp& op)
{
    std::string text = std::to_string(op.number) + " " + op.op + " " + op.path;
    if (!op.path2.empty())
        text += " -> " + op.path2;
    return text;
}

} // namespace KillPoints
