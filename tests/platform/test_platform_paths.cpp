// The platform layer's file opens, renames, removals and folder creation on POSIX: the path's
// bytes reach the system unchanged, whatever they spell.

#include "platform/platform.h"

#include "TestSupport.h"

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

using namespace TestSupport;

namespace {

// The names in a folder as the system holds them, sorted.
std::vector<std::string> namesIn(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return names;
    while (const dirent* entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool isDirectory(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool writeThrough(const std::string& path, const char* mode, const std::string& bytes)
{
    std::FILE* f = Platform::openFile(path, mode);
    if (!f)
        return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// Read with the C library, not through Qt, which cannot name a file that is not UTF-8.
std::string readBytes(const std::string& path)
{
    std::string bytes;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return bytes;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.append(buffer, got);
    std::fclose(f);
    return bytes;
}

} // namespace

// A download, its rename, the unpack and the removal, under names beyond ASCII and under bytes
// that are not UTF-8 at all: POSIX takes any bytes but "/" and NUL.
TEST(PlatformPaths, NamesReachTheSystemAsTheirBytes)
{
    struct Case
    {
        std::string folder;
        std::string file;
    };
    const std::vector<Case> cases = {
        {"Donn\u00e9es", "\u00e9tat #2.bin"},
        {"\u6570\u636e", "\u66f4\u65b0\u8bf4\u660e.txt"},
        {"raw\xff", "not utf-8 \xfe.bin"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder + "/" + c.file);
        const std::string folder = dir.file("caches/" + c.folder);
        const std::string packed = folder + "/" + c.file + ".gz";
        const std::string unpacked = folder + "/" + c.file;
        ASSERT_TRUE(Platform::makeDirectories(folder));
        EXPECT_EQ(namesIn(dir.file("caches")).back(), c.folder);

        // Written as the Downloader does, in two opens, then renamed to its final name.
        const std::string content = "content of " + c.file;
        gzFile gz = gzopen((packed + ".part").c_str(), "wb");
        ASSERT_NE(gz, nullptr);
        gzwrite(gz, content.data(), static_cast<unsigned>(content.size()));
        gzclose(gz);
        const std::string gzBytes = readBytes(packed + ".part");
        ASSERT_TRUE(writeThrough(packed + ".temp", "wb", gzBytes.substr(0, 10)));
        ASSERT_TRUE(writeThrough(packed + ".temp", "ab", gzBytes.substr(10)));
        std::FILE* open = Platform::openFile(packed + ".temp", "rb");
        ASSERT_NE(open, nullptr);
        EXPECT_EQ(Platform::openFileSize(open), static_cast<int64_t>(gzBytes.size()));
        std::fclose(open);
        ASSERT_TRUE(Platform::renameNoReplace(packed + ".temp", packed));
        ASSERT_TRUE(Platform::deleteFile(packed + ".part"));

        gz = Platform::openGzipFile(packed, "rb");
        ASSERT_NE(gz, nullptr);
        char buffer[256];
        const int got = gzread(gz, buffer, sizeof buffer);
        gzclose(gz);
        ASSERT_TRUE(got >= 0 && writeThrough(unpacked, "wb", std::string(buffer, static_cast<std::size_t>(got))));
        EXPECT_EQ(namesIn(folder), (std::vector<std::string>{c.file, c.file + ".gz"}));
        EXPECT_EQ(readBytes(unpacked), content);

        EXPECT_TRUE(Platform::deleteFile(unpacked));
        EXPECT_TRUE(Platform::deleteFile(packed));
        EXPECT_TRUE(Platform::removeDirectory(folder));
        EXPECT_FALSE(Platform::pathExists(folder));
    }
    EXPECT_TRUE(namesIn(dir.file("caches")).empty());
}

TEST(PlatformPaths, RenameNoReplaceNeverReplaces)
{
    TempDir dir;
    writeFile(dir.file("a"), "a");
    writeFile(dir.file("b"), "b");
    ::mkdir(dir.file("folder").c_str(), 0755);
    EXPECT_FALSE(Platform::renameNoReplace(dir.file("a"), dir.file("b")));
    EXPECT_FALSE(Platform::renameNoReplace(dir.file("a"), dir.file("folder")));
    EXPECT_FALSE(Platform::renameNoReplace(dir.file("missing"), dir.file("c")));
    EXPECT_EQ(readFile(dir.file("a")), "a");
    EXPECT_EQ(readFile(dir.file("b")), "b");
    EXPECT_TRUE(Platform::renameNoReplace(dir.file("a"), dir.file("c")));
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"b", "c", "folder"}));
}

TEST(PlatformPaths, MakeDirectories)
{
    TempDir dir;
    std::vector<std::string> created;
    EXPECT_TRUE(Platform::makeDirectories(dir.file("a/b/c"), &created));
    EXPECT_TRUE(isDirectory(dir.file("a/b/c")));
    EXPECT_EQ(created, (std::vector<std::string>{dir.file("a"), dir.file("a/b"), dir.file("a/b/c")}));
    created.clear();
    EXPECT_TRUE(Platform::makeDirectories(dir.file("a/b"), &created)); // exists already
    EXPECT_TRUE(Platform::makeDirectories(dir.file("a/b/e"), &created));
    EXPECT_EQ(created, (std::vector<std::string>{dir.file("a/b/e")})) << "only what was made";
    EXPECT_TRUE(Platform::makeDirectories(dir.file("a/d//"))); // trailing separators
    EXPECT_TRUE(isDirectory(dir.file("a/d")));
    writeFile(dir.file("file"), "x");
    EXPECT_FALSE(Platform::makeDirectories(dir.file("file")));
    EXPECT_FALSE(Platform::makeDirectories(dir.file("file/below")));
    EXPECT_FALSE(Platform::makeDirectories(""));
    // "\" is an ordinary byte of a POSIX name: one folder, not two.
    EXPECT_TRUE(Platform::makeDirectories(dir.file("x\\y")));
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"a", "file", "x\\y"}));
}

// Removal never follows a link: the link goes, what it points at stays.
TEST(PlatformPaths, DeleteFileAndRemoveDirectory)
{
    TempDir dir;
    writeFile(dir.file("folder/inside.txt"), "kept");
    ASSERT_EQ(::symlink(dir.file("folder").c_str(), dir.file("link").c_str()), 0);
    EXPECT_FALSE(Platform::deleteFile(dir.file("folder")));
    EXPECT_FALSE(Platform::removeDirectory(dir.file("folder")));
    EXPECT_FALSE(Platform::removeDirectory(dir.file("link")));
    EXPECT_FALSE(Platform::deleteFile(dir.file("missing")));
    EXPECT_TRUE(Platform::deleteFile(dir.file("link")));
    EXPECT_EQ(readFile(dir.file("folder/inside.txt")), "kept");
    EXPECT_TRUE(Platform::deleteFile(dir.file("folder/inside.txt")));
    EXPECT_TRUE(Platform::removeDirectory(dir.file("folder")));
    EXPECT_TRUE(namesIn(dir.path()).empty());
}
