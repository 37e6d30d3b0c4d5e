#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Names of one update list that would share a path in a Windows installation, where file names
// are compared without letter case: two names that install at one path ("a.txt.gz", "A.TXT.bz"),
// or a name that unpacks onto another's packed file ("N.gz" unpacks to "N", which "N" is
// downloaded to). The installation is meant for Windows, so names are folded on every platform.
// Any thread.
class NameCollisions
{
public:
    // `name` as Windows compares file names: every letter in its upper-case form (Unicode's simple
    // one-to-one mapping, as the file system's own table has it) and "\" as "/"; bytes that are
    // not UTF-8 stay as they are.
    static std::string folded(std::string_view name);

    // The positions, ascending, of the names among `names` (packed names in their local form,
    // distinct as bytes) that collide with another one: whose packed path (the name) or installed
    // path (the name without its last "." and what follows) is, folded, another name's packed or
    // installed path. Every name of a colliding group is listed: which one was meant cannot be
    // told.
    static std::vector<std::size_t> find(const std::vector<std::string_view>& names);

    // One path of a name as find() sorts it: 32 bits of the folded path's hash, the name's
    // position below, and in the lowest bit whether it is the installed path.
    using Path = uint64_t;
    // The hashes of a name's folded paths: its packed path, then its installed path when it has
    // one; returns how many (1 or 2). `scratch` is working room, kept from name to name.
    static int pathHashes(std::string_view name, std::string& scratch, uint32_t hashes[2]);
    // The record of a path of the name at `position` (below 2^31) whose hash is `hash`.
    static Path path(uint32_t hash, std::size_t position, bool installed);
    // find() for names whose paths are hashed already, by whoever planned them: `paths` holds
    // every path of every name, in any order (it is sorted here), and `nameAt` gives back the
    // name at a position, asked only of names whose paths' hashes meet.
    static std::vector<std::size_t> find(std::vector<Path>& paths,
                                         const std::function<std::string_view(std::size_t)>& nameAt);
};
