#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ReleaseTool {

// A version already released, whose build tree the new one is compared with.
struct PreviousRelease
{
    std::string version;
    std::string tree;
};

// What the command line asked for.
struct ReleaseOptions
{
    std::string version;
    std::string tree;
    std::vector<PreviousRelease> previous;
    std::string webRoot;
    std::string channel = "mosslark_beta";
    bool channelGiven = false;           // --channel was given (even as the default)
    bool noPatchFromCurrent = false;     // release without a patch list from the current version
    bool allowOlder = false;             // release a version older than the current one
    std::string fullPackUrl;             // empty: no "FullUpdatePackUrl" element
    int jobs = 0;                        // 0: one per processor core
    int level = 6;                       // gzip compression level
    std::vector<std::string> signKeys;   // PEM private key files; empty: nothing is signed
    std::string releaseTime;             // YYYYMMDDhhmmss, UTC, of the signatures; empty: now
    int64_t deltaMin = int64_t(1) << 20; // changed files of at least this many bytes get a delta
    double deltaMaxRatio = 0.5;          // a delta is published when smaller than this share of the packed file
    int deltaLevel = 3;                  // zstd level of the deltas
    std::string notesFile;               // the release notes to publish; empty: none
};

} // namespace ReleaseTool
