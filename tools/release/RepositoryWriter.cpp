#include "RepositoryWriter.h"

#include "NameRules.h"
#include "PathStatusCache.h"
#include "RepositoryPath.h"
#include "Utf8Path.h"
#include "platform/platform.h"
#include "util/FileUtils.h"
#include "util/MD5.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <random>
#include <set>

namespace fs = std::filesystem;

namespace ReleaseTool {

RepositoryWriter::RepositoryWriter(std::string channelDir) : _channelDir(std::move(channelDir)) {}

RepositoryWriter::~RepositoryWriter()
{
    if (!_committed)
        abort();
}

bool RepositoryWriter::begin(std::string& error)
{
    // Remember which folders are ours, deepest first, so that a failed run removes them again.
    std::error_code status;
    for (fs::path dir = toPath(_channelDir); !dir.empty(); dir = dir.parent_path()) {
        if (fs::exists(dir, status)) {
            if (!fs::is_directory(dir, status)) {
                error = NameRules::quoted(fromPath(dir)) + " is not a folder";
                return false;
            }
            break;
        }
        _createdDirs.push_back(fromPath(dir));
        if (dir == dir.parent_path())
            break;
    }
    std::error_code made;
    fs::create_directories(toPath(_channelDir), made);
    if (made) {
        error = "cannot create the output folder " + NameRules::quoted(_channelDir) + ": " + made.message();
        abort();
        return false;
    }
    // A fresh name each run: two runs never share a staging folder, and a reader of the
    // repository never takes it for part of a release.
    std::random_device random;
    for (int attempt = 0; attempt < 8; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, ".mosslark-release-staging-%08x", static_cast<unsigned>(random()));
        const std::string candidate = _channelDir + "/" + name;
        std::error_code created;
        if (fs::create_directory(toPath(candidate), created)) {
            _stagingDir = candidate;
            return true;
        }
        if (created) {
            error = "cannot write into the output folder " + NameRules::quoted(_channelDir) + ": " + created.message();
            abort();
            return false;
        }
    }
    error = "cannot find a free staging folder name in " + NameRules::quoted(_channelDir);
    abort();
    return false;
}

std::string RepositoryWriter::stagedPath(const std::string& leaf) const
{
    return _stagingDir + "/" + leaf;
}

bool RepositoryWriter::stageText(const std::string& leaf, const std::string& text, std::string& error)
{
    const std::string path = stagedPath(leaf);
    std::FILE* file = Platform::openFile(path.c_str(), "wb");
    bool ok = file && std::fwrite(text.data(), 1, text.size(), file) == text.size();
    if (file && std::fclose(file) != 0)
        ok = false;
    if (!ok)
        error = "cannot write " + NameRules::quoted(path);
    return ok;
}

void RepositoryWriter::addPacked(const std::string& leaf, const std::string& target, const std::string& md5,
                                 int64_t size)
{
    _packed.push_back(Staged{leaf, target, md5, size, std::string()});
}

void RepositoryWriter::addList(const std::string& leaf, const std::string& target, const std::string& signatureLeaf)
{
    _lists.push_back(Staged{leaf, target, std::string(), -1, signatureLeaf});
}

void RepositoryWriter::setVersionDocument(const std::string& leaf, const std::string& target,
                                          const std::string& signatureLeaf)
{
    _versionDocument = Staged{leaf, target, std::string(), -1, signatureLeaf};
}

bool RepositoryWriter::placeDocument(const Staged& staged, std::string& error)
{
    // The ".sig" first: a launcher that reads between the two renames sees the old document with
    // the new signature, fails that one check and succeeds at the next, while the other order
    // would leave a new document without a valid signature for as long.
    if (!staged.signatureLeaf.empty() &&
        !place(Staged{staged.signatureLeaf, staged.target + ".sig", std::string(), -1, std::string()}, true, error))
        return false;
    return place(staged, true, error);
}

bool RepositoryWriter::place(const Staged& staged, bool durable, std::string& error, PathStatusCache* statuses)
{
    const std::string source = stagedPath(staged.leaf);
    const fs::path target = toPath(_channelDir) / toPath(staged.target);
    std::error_code status;
    if (!statuses || _readyFolders.count(target.parent_path().native()) == 0) {
        fs::create_directories(target.parent_path(), status);
        if (status) {
            error = "cannot create " + NameRules::quoted(fromPath(target.parent_path())) + ": " + status.message();
            return false;
        }
        _readyFolders.insert(target.parent_path().native());
    }
    // obstacle() has just looked at the target (and refused a link there): what it saw holds
    // unless this commit has put a file there since (two deltas of the same bytes).
    bool present = false;
    if (statuses && _placed.count(target.native()) == 0) {
        std::error_code ignored;
        present = fs::is_regular_file(statuses->symlinkStatus(target, ignored));
    } else {
        present = fs::is_regular_file(target, status);
    }
    bool damaged = false;
    if (staged.size >= 0 && present) {
        // The name holds the MD5 and the size: a file of that name whose bytes have them is this
        // file. It is left alone, so mirrors and caches never see it change. One with other bytes
        // (a broken copy, a disk fault) would fail every download of it, so it is written again.
        std::string md5;
        int64_t size = -1;
        if (md5HexOfFile(fromPath(target), md5, size) && size == staged.size && md5 == staged.md5) {
            fs::remove(toPath(source), status);
            ++_packedKept;
            return true;
        }
        damaged = true;
    }
    bool moved = false;
    if (durable) {
        // The lists and the version document go to disk before anything that names them.
        moved = moveFile(source, fromPath(target));
    } else {
        std::error_code renamed;
        fs::rename(toPath(source), target, renamed);
        moved = !renamed;
    }
    if (!moved) {
        error = "cannot move " + NameRules::quoted(source) + " to " + NameRules::quoted(fromPath(target));
        return false;
    }
    _placed.insert(target.native());
    if (staged.size >= 0)
        ++_packedWritten;
    if (damaged)
        _repaired.push_back(staged.target);
    return true;
}

std::string RepositoryWriter::obstacle(const Staged& staged, PathStatusCache& statuses) const
{
    const std::string link = RepositoryPath::firstLink(_channelDir, staged.target, &statuses);
    if (!link.empty())
        return NameRules::quoted(link) +
               " is a link; the release is written only into real folders below the channel folder " +
               NameRules::quoted(_channelDir);
    fs::path path = toPath(_channelDir);
    const fs::path target = toPath(staged.target);
    for (auto part = target.begin(); part != target.end(); ++part) {
        path /= *part;
        std::error_code error;
        const fs::file_status status = statuses.symlinkStatus(path, error);
        if (!fs::exists(status))
            break;
        const bool last = std::next(part) == target.end();
        if (!last && !fs::is_directory(status))
            return NameRules::quoted(fromPath(path)) + " is in the way: it is not a folder";
        if (last && !fs::is_regular_file(status))
            return NameRules::quoted(fromPath(path)) + " is in the way: it is not a file";
    }
    return std::string();
}

bool RepositoryWriter::commit(std::string& error)
{
    // Everything that could stop the renames halfway is looked for before the first one, each
    // folder once.
    PathStatusCache statuses;
    std::vector<const Staged*> all;
    for (const Staged& staged : _packed)
        all.push_back(&staged);
    for (const Staged& staged : _lists)
        all.push_back(&staged);
    if (!_versionDocument.leaf.empty())
        all.push_back(&_versionDocument);
    for (const Staged* staged : all) {
        error = obstacle(*staged, statuses);
        if (error.empty() && !staged->signatureLeaf.empty())
            error = obstacle(Staged{staged->signatureLeaf, staged->target + ".sig", std::string(), -1, std::string()},
                             statuses);
        if (!error.empty()) {
            abort();
            return false;
        }
    }
    // The packed files go first, and nothing but them changes the repository meanwhile: what
    // the checks saw of their folders and targets still holds for them.
    for (const Staged& staged : _packed) {
        if (!place(staged, false, error, &statuses)) {
            abort();
            return false;
        }
    }
    for (const Staged& staged : _lists) {
        if (!placeDocument(staged, error)) {
            abort();
            return false;
        }
    }
    if (!_versionDocument.leaf.empty() && !placeDocument(_versionDocument, error)) {
        abort();
        return false;
    }
    _committed = true;
    removeDirTree(_stagingDir);
    _stagingDir.clear();
    return true;
}

std::vector<std::string> RepositoryWriter::pruneFolder(const std::string& folder)
{
    std::vector<std::string> removedNames;
    std::set<fs::path> placed;
    for (const Staged& staged : _lists) {
        placed.insert((toPath(_channelDir) / toPath(staged.target)).lexically_normal());
        if (!staged.signatureLeaf.empty())
            placed.insert((toPath(_channelDir) / toPath(staged.target + ".sig")).lexically_normal());
    }
    // Never through a link: its files are not the repository's.
    if (!RepositoryPath::firstLink(_channelDir, folder).empty())
        return removedNames;
    std::error_code status;
    const fs::path dir = toPath(_channelDir) / toPath(folder);
    for (fs::directory_iterator it(dir, status), end; !status && it != end; it.increment(status)) {
        if (it->is_regular_file(status) && placed.count(it->path().lexically_normal()) == 0) {
            std::error_code removed;
            if (fs::remove(it->path(), removed))
                removedNames.push_back(fromPath(it->path().filename()));
        }
    }
    std::sort(removedNames.begin(), removedNames.end());
    return removedNames;
}

void RepositoryWriter::abort()
{
    if (!_stagingDir.empty()) {
        removeDirTree(_stagingDir);
        _stagingDir.clear();
    }
    for (const std::string& dir : _createdDirs) {
        std::error_code ignored;
        fs::remove(toPath(dir), ignored); // only when empty: a folder someone filled meanwhile stays
    }
    _createdDirs.clear();
}

} // namespace ReleaseTool
