#include "util/FileUtils.h"

#include "platform/platform.h"
#include "util/ThreadTeam.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace {

QString toQString(const std::string& path)
{
    return QString::fromUtf8(path.data(), static_cast<int>(path.size()));
}

// Reads in blocks so that no single read call has to carry more than the platform allows.
constexpr int64_t kReadBlockSize = 16 << 20;

// A folder with this many subfolders has them removed on a few threads: each removal waits for
// the disk's bookkeeping of its own folder, and folders of different parents do not wait for
// each other.
constexpr std::size_t kParallelFolders = 4;
constexpr unsigned kRemovalThreads = 4;

// Deletes everything below `dir` and then `dir` itself; goes on past failures. `parallel`: the
// subfolders may be removed on threads of their own (not again below those).
bool removeTree(const QString& dir, bool parallel)
{
    bool ok = true;
    const QFileInfoList entries =
        QDir(dir).entryInfoList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden | QDir::System);
    std::vector<QString> folders;
    for (const QFileInfo& entry : entries) {
        const QString entryPath = entry.absoluteFilePath();
        // A link to a folder is removed as a link: what it points at is not ours to delete.
        if (entry.isDir() && !entry.isSymLink()) {
            folders.push_back(entryPath);
            continue;
        }
        const std::string bytes = entryPath.toUtf8().toStdString();
        if (!entry.isSymLink() && Platform::readOnlyState(bytes) == 1)
            Platform::clearReadOnly(bytes);
        if (!Platform::deleteFile(bytes))
            ok = false;
    }
    if (parallel && folders.size() >= kParallelFolders) {
        std::atomic<std::size_t> next{0};
        std::atomic<bool> removed{true};
        Orvane::runOnThreadTeam(kRemovalThreads, folders.size(), [&] {
            for (std::size_t i = next++; i < folders.size(); i = next++) {
                if (!removeTree(folders[i], false))
                    removed = false;
            }
        });
        ok = removed && ok;
    } else {
        for (const QString& folder : folders)
            ok = removeTree(folder, parallel) && ok;
    }
    if (!Platform::removeDirectory(dir.toUtf8().toStdString()))
        ok = false;
    return ok;
}

} // namespace

std::string basePath()
{
    return std::string();
}

bool fileExists(const std::string& path)
{
    return !path.empty() && QFile::exists(toQString(path));
}

int64_t fileSize(const std::string& path)
{
    if (path.empty())
        return -1;
    const QFileInfo info(toQString(path));
    if (!info.exists())
        return -1;
    return info.size();
}

std::string fileNameOf(const std::string& path)
{
    const std::size_t separator = path.find_last_of("/\\");
    if (separator == std::string::npos)
        return path;
    return path.substr(separator + 1);
}

bool readFileBytes(const std::string& path, std::unique_ptr<char[]>& buffer, int64_t& size)
{
    buffer.reset();
    size = -1;
    if (path.empty())
        return false;
    // Closed on every way out.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(Platform::openFile(path, "rb"), std::fclose);
    if (!file)
        return false;
    // Unbuffered: the blocks are large, and the stream's buffer would only add a copy.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    const int64_t expected = Platform::openFileSize(file.get());
    // The size must fit the address space (it does not on a 32-bit build for files of 4 GiB and up).
    if (expected < 0 || static_cast<uint64_t>(expected) >= std::numeric_limits<std::size_t>::max())
        return false;
    // A plain array, not a QByteArray: the data may be larger than 2 GiB.
    std::unique_ptr<char[]> data(new (std::nothrow) char[static_cast<std::size_t>(expected) + 1]);
    if (!data)
        return false;
    int64_t done = 0;
    while (done < expected) {
        const std::size_t got = std::fread(
            data.get() + done, 1, static_cast<std::size_t>(std::min(kReadBlockSize, expected - done)), file.get());
        // A read error, or a file that shrank under us: what we have is not the file.
        if (got == 0)
            return false;
        done += got;
    }
    data[static_cast<std::size_t>(done)] = '\0';
    buffer = std::move(data);
    size = done;
    return true;
}

bool readFileString(const std::string& path, std::string& bytes)
{
    bytes.clear();
    std::unique_ptr<char[]> data;
    int64_t size = 0;
    if (!readFileBytes(path, data, size))
        return false;
    bytes.assign(data.get(), static_cast<std::size_t>(size));
    return true;
}

bool readFileBlocks(const std::string& path, std::size_t blockSize,
                    const std::function<bool(const char* data, std::size_t size)>& consume)
{
    QFile file(toQString(path));
    if (path.empty() || blockSize == 0 || !file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return false;
    std::unique_ptr<char[]> block(new (std::nothrow) char[blockSize]);
    if (!block)
        return false;
    for (;;) {
        // Each block is filled to its end unless the file ends first: a short read says nothing.
        std::size_t filled = 0;
        while (filled < blockSize) {
            const qint64 got = file.read(block.get() + filled, static_cast<qint64>(blockSize - filled));
            if (got < 0)
                return false;
            if (got == 0)
                break;
            filled += static_cast<std::size_t>(got);
        }
        if (filled > 0 && !consume(block.get(), filled))
            return false;
        if (filled < blockSize)
            return true;
    }
}

std::string readTextFile(const std::string& path)
{
    std::unique_ptr<char[]> bytes;
    int64_t size = 0;
    if (!readFileBytes(path, bytes, size))
        return std::string();
    const char* text = bytes.get();
    std::size_t length = std::strlen(text); // the text ends at its first zero byte
    // Qt 5's decoder also skips a leading mark; dropping it here keeps that independent of Qt.
    if (length >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
        text += 3;
        length -= 3;
    }
    // The round trip through QString turns invalid sequences into U+FFFD.
    return QString::fromUtf8(text, static_cast<int>(length)).toUtf8().toStdString();
}

bool writeTextFile(const std::string& path, const std::string& text)
{
    std::FILE* file = path.empty() ? nullptr : Platform::openFile(path, "wb");
    if (!file)
        return false;
    const std::size_t length = std::strlen(text.c_str());
    const bool written = std::fwrite(text.c_str(), 1, length, file) == length;
    // The buffered bytes reach the system in the close, which reports a failure to write them.
    const bool closed = std::fclose(file) == 0;
    return written && closed;
}

bool removeFile(const std::string& path)
{
    if (path.empty())
        return false;
    if (Platform::readOnlyState(path) == 1)
        Platform::clearReadOnly(path);
    return Platform::deleteFile(path);
}

bool renameInDir(const std::string& dir, const std::string& oldName, const std::string& newName)
{
    return Platform::renameNoReplace(dir + "/" + oldName, dir + "/" + newName);
}

namespace {

// What every move into place does before the move itself: the target's folder made (unless it
// is `folderMade`'s), its read-only attribute cleared. False when either path is empty.
bool prepareMove(const std::string& source, const std::string& target, std::string* folderMade,
                 std::vector<std::string>* created)
{
    if (source.empty() || target.empty())
        return false;
    const std::size_t separator = target.find_last_of("/\\");
    const std::string folder = separator == std::string::npos ? std::string() : target.substr(0, separator);
    // Not checked: when the folder cannot be made, the move itself fails and says so.
    if (!folder.empty() && !(folderMade && *folderMade == folder)) {
        const bool made = makeDirs(folder, created);
        if (folderMade)
            *folderMade = made ? folder : std::string();
    }
    clearReadOnly(target);
    return true;
}

} // namespace

bool moveFile(const std::string& source, const std::string& target)
{
    return prepareMove(source, target, nullptr, nullptr) && Platform::moveFileReplacing(source, target);
}

bool moveFlushedFile(const std::string& source, const std::string& target, std::string* folderMade,
                     std::vector<std::string>* created)
{
    return prepareMove(source, target, folderMade, created) && Platform::moveFileUnflushed(source, target);
}

bool clearReadOnly(const std::string& path)
{
    return !path.empty() && Platform::clearReadOnly(path);
}

bool makeDirs(const std::string& path, std::vector<std::string>* created)
{
    return !path.empty() && Platform::makeDirectories(path, created);
}

bool removeDirTree(const std::string& path)
{
    if (path.empty())
        return false;
    const QFileInfo info(toQString(path));
    if (!info.exists() && !info.isSymLink())
        return true;
    // A file of that name is not a folder tree: it stays, and the caller learns it is still there.
    if (!info.isDir() || info.isSymLink())
        return false;
    return removeTree(info.absoluteFilePath(), true);
}
