#pragma once

// The publisher's release notes for one version: a small HTML or plain-text file kept at
// "coredownload/<version>/notes.html" below the channel folder, beside that version's lists, and
// signed like them when the repository is signed (same path plus ".sig", at the version
// document's signing time). The release builder writes and checks them; the launcher shows them
// in its new-version prompt. No Qt, no exceptions; any thread.

#include <cstddef>
#include <string>
#include <vector>

namespace ReleaseNotes {

// The largest notes file, in bytes: a page of text, never a download of its own.
constexpr std::size_t kMaxBytes = 256 * 1024;

// The notes' path below the channel folder for `version`.
std::string pathFor(const std::string& version);

// Why `bytes` are not release notes, in a few words: empty, larger than kMaxBytes, holding a zero
// byte or not UTF-8. "" when they are.
std::string contentProblem(const std::string& bytes);

// Why the notes `bytes` at `path` below `channel` do not verify: `sigText` (the ".sig" file) is
// malformed, verifies under none of `publicKeys` (raw), or was signed at another time than
// `versionTime`, the accepted version document's. "" when they verify.
std::string signatureProblem(const std::string& bytes, const std::string& sigText, const std::string& channel,
                             const std::string& path, const std::vector<std::string>& publicKeys,
                             const std::string& versionTime);

} // namespace ReleaseNotes
