#include "RepositoryWriter.h"

#include "NameRules.h"
#include "util/FileUtils.h"

#include <cstdio>
#include <filesystem>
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
    for (fs::path dir(_channelDir); !dir.empty(); dir = dir.parent_path()) {
        if (fs::exists(dir, status)) {
            if (!fs::is_directory(dir, status)) {
                error = NameRules::quoted(dir.string()) + " is not a folder";
                return false;
            }
            break;
        }
        _createdDirs.push_back(dir.string());
        if (dir == dir.parent_path())
            break;
    }
    std::error_code made;
    fs::create_directories(_channelDir, made);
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
        if (fs::create_directory(candidate, created)) {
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
    std::FILE* file = std::fopen(path.c_str(), "wb");
    bool ok = file && std::fwrite(text.data(), 1, text.size(), file) == text.size();
    if (file && std::fclose(file) != 0)
        ok = false;
    if (!ok)
        error = "cannot write " + NameRules::quoted(path);
    return ok;
}

void RepositoryWriter::addPacked(const std::string& leaf, const std::string& target, int64_t size)
{
    _packed.push_back(Staged{leaf, target, size});
}

void RepositoryWriter::addList(const std::string& leaf, const std::string& target)
{
    _lists.push_back(Staged{leaf, target, -1});
}

void RepositoryWriter::setVersionDocument(const std::string& leaf, const std::string& target)
{
    _versionDocument = Staged{leaf, target, -1};
}

bool RepositoryWriter::place(const Staged& staged, bool durable, std::string& error)
{
    const std::string source = stagedPath(staged.leaf);
    const fs::path target = fs::path(_channelDir) / fs::path(staged.target);
    std::error_code status;
    fs::create_directories(target.parent_path(), status);
    if (status) {
        error = "cannot create " + NameRules::quoted(target.parent_path().string()) + ": " + status.message();
        return false;
    }
    if (staged.size >= 0) {
        // The name holds the MD5 and the size: a file of that name and size is this file. It is
        // left alone, so mirrors and caches never see it change.
        const std::uintmax_t present = fs::file_size(target, status);
        if (!status && static_cast<int64_t>(present) == staged.size && fs::is_regular_file(target)) {
            fs::remove(source, status);
            ++_packedKept;
            return true;
        }
    }
    bool moved = false;
    if (durable) {
        // The lists and the version document go to disk before anything that names them.
        moved = moveFile(source, target.string());
    } else {
        std::error_code renamed;
        fs::rename(source, target, renamed);
        moved = !renamed;
    }
    if (!moved) {
        error = "cannot move " + NameRules::quoted(source) + " to " + NameRules::quoted(target.string());
        return false;
    }
    if (staged.size >= 0)
        ++_packedWritten;
    return true;
}

bool RepositoryWriter::commit(std::string& error)
{
    for (const Staged& staged : _packed) {
        if (!place(staged, false, error)) {
            abort();
            return false;
        }
    }
    for (const Staged& staged : _lists) {
        if (!place(staged, true, error)) {
            abort();
            return false;
        }
    }
    if (!_versionDocument.leaf.empty() && !place(_versionDocument, true, error)) {
        abort();
        return false;
    }
    _committed = true;
    removeDirTree(_stagingDir);
    _stagingDir.clear();
    return true;
}

void RepositoryWriter::pruneFolder(const std::string& folder)
{
    std::set<fs::path> placed;
    for (const Staged& staged : _lists)
        placed.insert((fs::path(_channelDir) / fs::path(staged.target)).lexically_normal());
    std::error_code status;
    const fs::path dir = fs::path(_channelDir) / fs::path(folder);
    for (fs::directory_iterator it(dir, status), end; !status && it != end; it.increment(status)) {
        if (it->is_regular_file(status) && placed.count(it->path().lexically_normal()) == 0) {
            std::error_code removed;
            fs::remove(it->path(), removed);
        }
    }
}

void RepositoryWriter::abort()
{
    if (!_stagingDir.empty()) {
        removeDirTree(_stagingDir);
        _stagingDir.clear();
    }
    for (const std::string& dir : _createdDirs) {
        std::error_code ignored;
        fs::remove(dir, ignored); // only when empty: a folder someone filled meanwhile stays
    }
    _createdDirs.clear();
}

} // namespace ReleaseTool
