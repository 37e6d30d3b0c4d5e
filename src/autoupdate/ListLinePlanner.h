#pragma once

#include "autoupdate/Downloader.h"
#include "util/PathRules.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace AutoUpdate {

// What the lines of one piece of an update list plan by themselves, before anything is known of
// the lines before them: which names another line already holds is for the caller to tell.
struct ListLinePiece
{
    struct Entry
    {
        // url (the part after the host's file address), savePath, tag, resume and maxBytes set;
        // urlBase unset, skip false.
        Downloader::DownloadUnit unit;
        int64_t listedSize = 0;    // the size field's leading digits
        uint32_t tagHash = 0;      // ListLinePlanner::tagHash(unit.tag)
        bool sameFolder = false;   // savePath's folder is that of the entry before it in this piece
        std::size_t folderEnd = 0; // the position of savePath's last separator
        bool versionFile = false;  // ListLinePlanner::installsAsVersionFile(unit.tag)
        // NameCollisions::pathHashes of the tag, for the check of names that share a path.
        int pathCount = 0;
        uint32_t pathHashes[2] = {0, 0};
    };
    std::vector<Entry> entries; // one per line with a name to plan, in line order
    // Names that PathRules refuses, in line order, each with the installed path it is recorded
    // under.
    std::vector<std::pair<std::string, std::string>> refused;
    bool hasContent = false; // a line with something else than blanks

    // Empties the piece and keeps its room, for the next piece.
    void clear();
};

// The part of planning that each line of an update list needs by itself: its fields, the name
// rule's verdict on its name, and its unit. One planner per thread: it keeps the verdict on the
// folder of the last name, since a list comes folder by folder.
class ListLinePlanner
{
public:
    // `versionCacheDir` goes in front of every savePath, `installRoot` in front of every installed
    // path recorded for a refused name.
    ListLinePlanner(std::string versionCacheDir, std::string installRoot);

    // Plans one line (without its LF) into `piece`. Any thread, one planner per thread.
    void planLine(std::string_view line, ListLinePiece& piece);
    // Plans the lines of `text`, each ended by an LF, into `piece`. Any thread, one planner per
    // thread.
    void planLines(std::string_view text, ListLinePiece& piece);

    // 32 bits of a tag's hash, as the tag index keeps them. Any thread.
    static uint32_t tagHash(std::string_view tag);
    // True for the name that installs as "version.txt" at the installation root: that name plus
    // the one suffix that installation drops. Any thread.
    static bool installsAsVersionFile(const std::string& name);
    // The position of the last "/" or "\"; npos when there is none. Any thread.
    static std::size_t lastSeparatorOf(const std::string& path);

private:
    // PathRules' verdict on a list name, which becomes a path under the cache and, without its
    // last suffix, under the installation: the worse of the two.
    // `separator`: the position of the name's last separator (npos: none).
    PathRules::Verdict listNameVerdict(const std::string& name, std::size_t separator);
    // PathRules' verdict on a name, the folder's part remembered from the name before.
    PathRules::Verdict judgeName(const std::string& name, std::size_t separator);

    const std::string _versionCacheDir;
    const std::string _installRoot;
    const std::size_t _cacheDirSeparator; // of _versionCacheDir
    std::string _judgedFolder;
    int _judgedFolderVerdict = -1; // -1: no folder judged yet
    // Working strings reused from line to line: a line allocates only what its unit keeps.
    std::string _name;
    std::string _component;
    std::string _repaired;
    std::string _folded;
};

} // namespace AutoUpdate
