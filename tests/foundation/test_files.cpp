/*
 * Runs the file helpers on real files and checks both their results and what is left on disk.
 * Tests that touch the disk work in a temporary folder of their own, so they share no state and
 * can run in any order. Contents are prepared and read back with the TestSupport functions, which
 * keeps a helper from being judged by its own counterpart, while Platform sets the read-only state
 * and Qt makes the links and the sparse file. Failures are expected as return values: false, -1 or
 * an empty string.
 */
#include "util/FileUtils.h"

#include "TestSupport.h"
#include "platform/platform.h"

#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <string>

using TestSupport::readFile;
using TestSupport::TempDir;
using TestSupport::writeFile;

TEST(FileUtils, FileNameOf)
{
    struct Case
    {
        const char* path;
        const char* name;
    };
    // The last separator of either kind decides, whichever comes first in a mixed path: "a\b/c"
    // and "a/b\c" both give "c". A path that ends in a separator has an empty name.
    const Case cases[] = {
        {"caches/1.2/client.dll", "client.dll"},
        {"caches\\1.2\\client.dll", "client.dll"},
        {"a\\b/c", "c"},
        {"a/b\\c", "c"},
        {"caches/", ""},
        {"caches\\", ""},
        {"version.txt", "version.txt"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fileNameOf(c.path), c.name) << c.path;
    EXPECT_EQ(basePath(), "");
}

TEST(FileUtils, ExistsAndSize)
{
    TempDir dir;
    writeFile(dir.file("five.bin"), "12345");
    writeFile(dir.file("empty.bin"), "");
    EXPECT_TRUE(fileExists(dir.file("five.bin")));
    EXPECT_TRUE(fileExists(dir.path())) << "a folder exists too";
    EXPECT_FALSE(fileExists(dir.file("missing.bin")));
    EXPECT_FALSE(fileExists(""));
    EXPECT_EQ(fileSize(dir.file("five.bin")), 5);
    EXPECT_EQ(fileSize(dir.file("empty.bin")), 0);
    // A missing file gives -1, which keeps it apart from an empty one with size 0.
    EXPECT_EQ(fileSize(dir.file("missing.bin")), -1);

    // Sizes are 64-bit: a sparse file of 5 GiB takes no room on the disk.
    {
        // The inner block closes the file before its size is asked for. The size is 5368709123
        // bytes; cut to 32 bits it would read 1073741827. The 5 is widened before the shift, as 5
        // << 30 does not fit an int.
        QFile big(QString::fromStdString(dir.file("big.bin")));
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        ASSERT_TRUE(big.resize((int64_t(5) << 30) + 3));
    }
    EXPECT_EQ(fileSize(dir.file("big.bin")), (int64_t(5) << 30) + 3);

    // Names are UTF-8.
    const std::string name = dir.file("\xE6\x9B\xB4\xE6\x96\xB0.txt");
    writeFile(name, "abc");
    EXPECT_TRUE(fileExists(name));
    EXPECT_EQ(fileSize(name), 3);
}

TEST(FileUtils, ReadFileBytes)
{
    TempDir dir;
    // The length is passed because the added text begins with a zero byte, at which a plain
    // literal would end. The 40005 bytes show that zeros inside the data do not cut the reading
    // short.
    const std::string data = TestSupport::randomBytes(40000, 3) + std::string("\0tail", 5);
    writeFile(dir.file("data.bin"), data);

    std::unique_ptr<char[]> buffer;
    int64_t size = 0;
    ASSERT_TRUE(readFileBytes(dir.file("data.bin"), buffer, size));
    ASSERT_EQ(size, static_cast<int64_t>(data.size()));
    EXPECT_EQ(std::string(buffer.get(), static_cast<std::size_t>(size)), data);
    // The buffer is one byte longer than the reported size, so text can be used as a C string; the
    // extra byte is not counted.
    EXPECT_EQ(buffer[static_cast<std::size_t>(size)], '\0') << "one zero byte follows the data";

    writeFile(dir.file("empty.bin"), "");
    ASSERT_TRUE(readFileBytes(dir.file("empty.bin"), buffer, size));
    EXPECT_EQ(size, 0);
    // An empty file is a success with a usable buffer holding just the final zero, unlike a
    // failure, which leaves the pointer null.
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer[0], '\0');

    // Missing files and folders hand out nothing.
    for (const std::string& path : {dir.file("missing.bin"), dir.path(), std::string()}) {
        // On entry the buffer and size still hold the result of the previous call, so this also
        // proves that a failure resets both instead of leaving old data behind.
        EXPECT_FALSE(readFileBytes(path, buffer, size)) << path;
        EXPECT_FALSE(buffer);
        EXPECT_EQ(size, -1);
    }
}

TEST(FileUtils, ReadTextFile)
{
    TempDir dir;
    struct Case
    {
        // A std::string and not a C string, since one case has a zero byte in the middle.
        std::string bytes;
        std::string text;
    };
    // The literals with \xFF and \xBD are split before the "b", which is a hex digit and would
    // otherwise be read as part of the escape.
    const Case cases[] = {
        {"ver=1.0.3\n", "ver=1.0.3\n"},
        {"\xEF\xBB\xBFver=1.0.3", "ver=1.0.3"},                   // the byte-order mark is dropped
        {"\xEF\xBB\xBF", ""},                                     // nothing but the mark
        {std::string("a\0b", 3), "a"},                            // the text ends at the first zero byte
        {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"}, // valid UTF-8 stays as it is
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"}, // an invalid byte becomes U+FFFD
        {"", ""},
    };
    for (const Case& c : cases) {
        writeFile(dir.file("text.txt"), c.bytes);
        EXPECT_EQ(readTextFile(dir.file("text.txt")), c.text);
    }
    // A missing file and an empty one give the same result; a caller that must tell them apart has
    // to ask fileExists.
    EXPECT_EQ(readTextFile(dir.file("missing.txt")), "");
}

TEST(FileUtils, WriteTextFile)
{
    TempDir dir;
    const std::string path = dir.file("version.txt");
    writeFile(path, "a much longer previous content\r\nwith two lines\r\n");
    // The old content is the longer one, so a write that did not truncate would leave its tail in
    // the file.
    ASSERT_TRUE(writeTextFile(path, "ver=2.0\n"));
    EXPECT_EQ(readFile(path), "ver=2.0\n") << "replaced whole, newline untranslated";

    // All 8 bytes are passed, but writing ends at the zero byte, just as readTextFile ends there.
    ASSERT_TRUE(writeTextFile(path, std::string("cut\0here", 8)));
    EXPECT_EQ(readFile(path), "cut");

    ASSERT_TRUE(writeTextFile(path, ""));
    EXPECT_EQ(fileSize(path), 0);

    // Parent folders are not created here, unlike in moveFile; the caller makes them first.
    EXPECT_FALSE(writeTextFile(dir.file("no/such/folder/file.txt"), "x"));
    EXPECT_FALSE(writeTextFile(dir.path(), "x")) << "a folder cannot be written";
}

TEST(FileUtils, RemoveFile)
{
    TempDir dir;
    const std::string path = dir.file("locked.dll");
    writeFile(path, "x");
    // Windows refuses to delete a read-only file, so the helper has to clear that state itself.
    // The next assertion makes sure the file really was read-only before the removal.
    ASSERT_TRUE(Platform::setReadOnly(path));
    ASSERT_EQ(Platform::readOnlyState(path), 1);
    EXPECT_TRUE(removeFile(path));
    EXPECT_FALSE(fileExists(path));
    // Removing a missing file reports false, whereas removeDirTree reports true for a missing
    // tree.
    EXPECT_FALSE(removeFile(path)) << "already gone";
}

TEST(FileUtils, RenameInDir)
{
    TempDir dir;
    writeFile(dir.file("a.temp"), "new");
    // The Downloader passes a folder that already ends with a separator.
    EXPECT_TRUE(renameInDir(dir.path() + "/", "a.temp", "a"));
    EXPECT_EQ(readFile(dir.file("a")), "new");
    EXPECT_FALSE(fileExists(dir.file("a.temp")));

    writeFile(dir.file("b.temp"), "incoming");
    writeFile(dir.file("b"), "existing");
    // An existing target is not replaced, and both files keep their contents. A plain POSIX rename
    // would overwrite it without a word. Replacing is the job of moveFile.
    EXPECT_FALSE(renameInDir(dir.path(), "b.temp", "b"));
    EXPECT_EQ(readFile(dir.file("b.temp")), "incoming");
    EXPECT_EQ(readFile(dir.file("b")), "existing");

    EXPECT_FALSE(renameInDir(dir.path(), "missing.temp", "c"));
}

TEST(FileUtils, MoveFile)
{
    TempDir dir;
    // Onto an existing read-only file: replaced.
    writeFile(dir.file("src1"), "fresh");
    writeFile(dir.file("install/client.dll"), "stale");
    // The target is made read-only so that the move has to overcome that as well as the existing
    // file.
    ASSERT_TRUE(Platform::setReadOnly(dir.file("install/client.dll")));
    EXPECT_TRUE(moveFile(dir.file("src1"), dir.file("install/client.dll")));
    EXPECT_EQ(readFile(dir.file("install/client.dll")), "fresh");
    EXPECT_FALSE(fileExists(dir.file("src1")));

    // Into folders that do not exist yet, with either separator.
    writeFile(dir.file("src2"), "two");
    EXPECT_TRUE(moveFile(dir.file("src2"), dir.file("new/deeper\\x.bin")));
    writeFile(dir.file("src3"), "three");
    EXPECT_TRUE(moveFile(dir.file("src3"), dir.file("other/deep/y.bin")));
    EXPECT_EQ(readFile(dir.file("other/deep/y.bin")), "three");

    EXPECT_FALSE(moveFile("", dir.file("z")));
    EXPECT_FALSE(moveFile(dir.file("other/deep/y.bin"), ""));
    EXPECT_FALSE(moveFile(dir.file("missing"), dir.file("z")));
    // The failed moves to this target left no empty file behind.
    EXPECT_FALSE(fileExists(dir.file("z")));
}

TEST(FileUtils, ClearReadOnly)
{
    TempDir dir;
    const std::string path = dir.file("f.txt");
    writeFile(path, "x");
    // The result says whether something was changed, so false for a writable file is no error; the
    // state is 0 before and after.
    EXPECT_FALSE(clearReadOnly(path)) << "not read-only";
    EXPECT_EQ(Platform::readOnlyState(path), 0);

    ASSERT_TRUE(Platform::setReadOnly(path));
    EXPECT_TRUE(clearReadOnly(path));
    EXPECT_EQ(Platform::readOnlyState(path), 0);

    EXPECT_FALSE(clearReadOnly(dir.file("missing.txt")));
    EXPECT_FALSE(clearReadOnly(""));
}

TEST(FileUtils, MakeDirs)
{
    TempDir dir;
    EXPECT_TRUE(makeDirs(dir.file("a/b/c")));
    EXPECT_TRUE(fileExists(dir.file("a/b/c")));
    EXPECT_TRUE(makeDirs(dir.file("a/b/c"))) << "already there";
    writeFile(dir.file("plain"), "x");
    // An existing folder counts as success, but a plain file in the place of a parent cannot
    // become one.
    EXPECT_FALSE(makeDirs(dir.file("plain/sub"))) << "a file is in the way";
}

TEST(FileUtils, RemoveDirTree)
{
    TempDir dir;
    // Nothing to remove is a success, so callers need not check for the folder first.
    EXPECT_TRUE(removeDirTree(dir.file("missing")));

    const std::string cache = dir.file("caches");
    writeFile(cache + "/1.0/a.gz", "a");
    writeFile(cache + "/1.0/sub/b.gz", "b");
    // A walk that leaves out hidden entries would miss this file, and its folder could then not be
    // removed.
    writeFile(cache + "/.hidden", "h");
    writeFile(cache + "/version.xml", "v");
    ASSERT_TRUE(Platform::setReadOnly(cache + "/1.0/sub/b.gz"));
    EXPECT_TRUE(removeDirTree(cache));
    EXPECT_FALSE(fileExists(cache));
    EXPECT_TRUE(fileExists(dir.path())) << "only the tree itself goes";

    // A file of that name is not a folder tree: it stays and the call says so.
    writeFile(dir.file("file"), "x");
    EXPECT_FALSE(removeDirTree(dir.file("file")));
    EXPECT_TRUE(fileExists(dir.file("file")));
    // An empty path would be the current directory: refused.
    EXPECT_FALSE(removeDirTree(""));
}

// A tree of many folders (removed on several threads): every level goes, read-only files and
// links included, and what a link points at stays.
TEST(FileUtils, RemoveDirTreeOfManyFolders)
{
    TempDir dir;
    const std::string outside = dir.file("outside");
    writeFile(outside + "/precious.txt", "keep");
    const std::string cache = dir.file("caches");
    // Makes 9 folders with 5 subfolders each: 45 nested files, 9 read-only files and 9 links, all
    // leading to the same outside folder. Following even one link would delete precious.txt.
    for (int a = 0; a < 9; ++a) {
        const std::string folder = cache + "/1.0/data" + std::to_string(a);
        for (int b = 0; b < 5; ++b)
            writeFile(folder + "/sub" + std::to_string(b) + "/file.bin", "x");
        writeFile(folder + "/read-only.bin", "r");
        ASSERT_TRUE(Platform::setReadOnly(folder + "/read-only.bin"));
        ASSERT_TRUE(QFile::link(QString::fromStdString(outside), QString::fromStdString(folder + "/link")));
    }
    EXPECT_TRUE(removeDirTree(cache));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(cache)));
    EXPECT_EQ(readFile(outside + "/precious.txt"), "keep");
}

TEST(FileUtils, RemoveDirTreeRemovesLinksNotWhatTheyPointAt)
{
    TempDir dir;
    const std::string outside = dir.file("outside");
    writeFile(outside + "/precious.txt", "keep");
    const std::string cache = dir.file("caches");
    writeFile(cache + "/a.gz", "a");
    ASSERT_TRUE(QFile::link(QString::fromStdString(outside), QString::fromStdString(cache + "/folder-link")));
    ASSERT_TRUE(
        QFile::link(QString::fromStdString(outside + "/precious.txt"), QString::fromStdString(cache + "/file-link")));
    // An existence test follows a link and reports false for this one, so a walk that relies on it
    // would leave the entry and the folder in place.
    ASSERT_TRUE(QFile::link(QString::fromStdString(dir.file("nowhere")), QString::fromStdString(cache + "/dangling")));

    EXPECT_TRUE(removeDirTree(cache));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(cache)));
    EXPECT_EQ(readFile(outside + "/precious.txt"), "keep");

    // A link given as the tree itself is not a folder of ours to empty.
    const std::string link = dir.file("link-to-outside");
    ASSERT_TRUE(QFile::link(QString::fromStdString(outside), QString::fromStdString(link)));
    // Inside the tree a link is removed, but as the argument itself it is refused, and the folder
    // behind it keeps its contents.
    EXPECT_FALSE(removeDirTree(link));
    EXPECT_EQ(readFile(outside + "/precious.txt"), "keep");
}
