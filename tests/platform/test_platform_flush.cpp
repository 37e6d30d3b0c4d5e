// The durability barriers of the POSIX platform layer: their verdicts for short lists (flushed
// file by file) and long ones (one syncfs per file system, files on a second file system
// included), and the move that leaves its flush to them.

#include "platform/platform.h"

#include "TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

using namespace TestSupport;

namespace {

// A folder on another file system than `dir`, for lists that span two; "" when there is none.
std::string secondFileSystem(const TempDir& dir)
{
    struct stat shm, tmp;
    if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev ||
        ::access("/dev/shm", W_OK) != 0)
        return std::string();
    return "/dev/shm/mosslark-test-flush-" + std::to_string(::getpid());
}

TEST(Flush, EveryFileOrFolderListedMustBeFlushed)
{
    TempDir dir;
    const std::string other = secondFileSystem(dir);
    for (const std::size_t count : {1u, 2u, 8u}) {
        SCOPED_TRACE(std::to_string(count) + " files");
        std::vector<std::string> files;
        std::vector<std::string> folders;
        for (std::size_t i = 0; i < count; ++i) {
            folders.push_back(dir.file("f" + std::to_string(i)));
            files.push_back(folders.back() + "/data");
            writeFile(files.back(), std::string(1000 + i, 'd'));
        }
        if (!other.empty() && count > 2) {
            files.push_back(other + "/data");
            writeFile(files.back(), "on another file system");
            folders.push_back(other);
        }
        EXPECT_TRUE(Platform::flushFilesDurably(files));
        EXPECT_TRUE(Platform::flushFolders(folders));
        EXPECT_EQ(readFile(files.front()), std::string(1000, 'd'));

        files.push_back(dir.file("missing"));
        folders.push_back(dir.file("missing-folder"));
        EXPECT_FALSE(Platform::flushFilesDurably(files));
        EXPECT_FALSE(Platform::flushFolders(folders));
    }
    EXPECT_TRUE(Platform::flushFilesDurably({}));
    EXPECT_TRUE(Platform::flushFolders({""})) << "the current directory";
    if (!other.empty()) {
        ::unlink((other + "/data").c_str());
        ::rmdir(other.c_str());
    }
}

TEST(Flush, UnflushedMoveReplacesAndFailsLikeTheFlushedOne)
{
    TempDir dir;
    writeFile(dir.file("incoming"), "new");
    writeFile(dir.file("installed"), "old");
    EXPECT_TRUE(Platform::moveFileUnflushed(dir.file("incoming"), dir.file("installed")));
    EXPECT_EQ(readFile(dir.file("installed")), "new");
    EXPECT_FALSE(Platform::pathExists(dir.file("incoming")));
    EXPECT_FALSE(Platform::moveFileUnflushed(dir.file("incoming"), dir.file("installed")));
    EXPECT_FALSE(Platform::moveFileUnflushed(dir.file("installed"), dir.file("no-dir/x")));
    EXPECT_EQ(readFile(dir.file("installed")), "new");
}

// The handle another thread flushes with while the stream goes on writing: it sees what the
// stream has handed to the system, and stays usable after the stream's close, until it is closed.
TEST(Flush, DuplicateHandleFlushesWhileAndAfterTheStreamWrites)
{
    TempDir dir;
    std::FILE* stream = Platform::openFile(dir.file("written"), "wb");
    ASSERT_NE(stream, nullptr);
    Platform::FileFlushHandle handle;
    ASSERT_TRUE(Platform::duplicateForFlush(stream, handle));
    ASSERT_GE(std::fputs("first", stream), 0);
    ASSERT_EQ(std::fflush(stream), 0);
    std::thread other([&] { EXPECT_TRUE(Platform::flushFileData(handle)); });
    EXPECT_GE(std::fputs(" second", stream), 0);
    other.join();
    ASSERT_EQ(std::fclose(stream), 0);
    EXPECT_TRUE(Platform::flushFileData(handle));
    EXPECT_EQ(readFile(dir.file("written")), "first second");
    Platform::closeFlushHandle(handle);
    EXPECT_EQ(handle.handle, -1);
    EXPECT_FALSE(Platform::flushFileData(handle));
    Platform::closeFlushHandle(handle); // nothing left to close

    Platform::FileFlushHandle none;
    EXPECT_FALSE(Platform::duplicateForFlush(nullptr, none));
    EXPECT_EQ(none.handle, -1);
}

} // namespace
