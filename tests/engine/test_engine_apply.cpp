// Installation in windows: whatever the window's bound, the installed tree, the progress calls
// (list order, the index of each entry's place in the list), the log lines and the failure
// records are those of one file after the other. The windows are made small here so that one
// update passes many of them, cut by the file count and by the unpacked bytes.

#include "EngineFixture.h"

#include "util/UpdateLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

using AutoUpdate::AssetsManager;
using namespace EngineTest;
using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

struct Window
{
    const char* name;
    int64_t bytes;
    int files;
};

// A cached, planned update to 1.0.4 of these files, in this order: name in the list, packed bytes.
struct Planned
{
    explicit Planned(const Window& window, const std::vector<std::pair<std::string, std::string>>& files)
    {
        writeFile(inst.file("version.txt"), "ver=1.0.3");
        inst.engine().readLocalVersion();
        inst.evaluateVersionDocument("<UpdateVersion>1.0.4</UpdateVersion>");
        std::string list;
        for (const auto& f : files) {
            writeFile(inst.file("caches/1.0.4/" + f.first), f.second);
            list += listLine(f.first, f.second) + "\n";
        }
        inst.planList(list);
        if (window.files > 0)
            inst.engine().setInstallWindow(window.bytes, window.files);
        // Each call is logged too, so that the log shows it among the failure lines.
        inst.engine().setFileProgressCallback([this](const std::string& path, int index, int count) {
            calls.push_back(path + " " + std::to_string(index) + "/" + std::to_string(count));
            UpdateLog::instance().log("progress %s\n", calls.back().c_str());
        });
    }
    Installation inst;
    std::vector<std::string> calls;
};

// Sizes around the 256 KiB write block, incompressible where it matters, and in folders.
std::vector<std::pair<std::string, std::string>> contents()
{
    return {
        {"a.txt", "first\n"},
        {"bin/big.dat", TestSupport::randomBytes(3 * 256 * 1024 + 17, 1)},
        {"bin/block.dat", TestSupport::randomBytes(256 * 1024, 2)},
        {"empty.txt", ""},
        {"data/set/long.txt", std::string(2 << 20, 'x')}, // 2 MiB that pack to a few KiB
        {"data/set/b.txt", "b"},
        {"c.txt", "c"},
    };
}

class Windows : public ::testing::TestWithParam<Window>
{
};

TEST_P(Windows, InstallAsOneFileAfterTheOther)
{
    std::vector<std::pair<std::string, std::string>> packed;
    for (const auto& f : contents())
        packed.push_back({f.first + ".gz", gzipBytes(f.second)});
    // No installed form: skipped, but it keeps its index.
    packed.insert(packed.begin() + 3, {"noext", "skipped"});
    // The listed version file comes early and is installed last.
    packed.insert(packed.begin() + 1, {"version.txt.gz", gzipBytes("ver=1.0.4 listed")});
    Planned p(GetParam(), packed);
    p.inst.engine().applyUpdate();

    EXPECT_EQ(p.inst.record().last(), AssetsManager::FINISHED);
    for (const auto& f : contents())
        EXPECT_EQ(readFile(p.inst.file(f.first)), f.second) << f.first;
    EXPECT_EQ(readFile(p.inst.file("version.txt")), "ver=1.0.4 listed");
    EXPECT_FALSE(exists(p.inst.file("caches")));
    EXPECT_EQ(p.calls, (std::vector<std::string>{"a.txt 0/8", "bin/big.dat 2/8", "bin/block.dat 3/8", "empty.txt 5/8",
                                                 "data/set/long.txt 6/8", "data/set/b.txt 7/8", "c.txt 8/8"}));
}

// A file that cannot be unpacked is logged, recorded and removed at its place in the list; the
// files before and after it are installed as usual, and the update fails.
TEST_P(Windows, FailedUnpackKeepsItsPlace)
{
    const std::string cut = gzipBytes(TestSupport::randomBytes(600000, 5)).substr(0, 300000);
    Planned p(GetParam(), {{"a.txt.gz", gzipBytes("a")},
                           {"cut.bin.gz", cut},
                           {"b.txt.gz", gzipBytes("b")},
                           {"sub/c.txt.gz", gzipBytes("c")}});
    markLog();
    p.inst.engine().applyUpdate();

    EXPECT_EQ(p.inst.record().last(), AssetsManager::UPDATE_FAILED);
    EXPECT_EQ(p.inst.engine().failedFiles(), (std::map<std::string, int>{{"cut.bin", AssetsManager::FAIL_UNPACK}}));
    EXPECT_EQ(readFile(p.inst.file("a.txt")), "a");
    EXPECT_EQ(readFile(p.inst.file("b.txt")), "b");
    EXPECT_EQ(readFile(p.inst.file("sub/c.txt")), "c");
    EXPECT_FALSE(exists(p.inst.file("caches/1.0.4/cut.bin.gz")));
    EXPECT_EQ(readFile(p.inst.file("version.txt")), "ver=1.0.3");

    // The lines of the apply step in order, without their time stamps.
    std::vector<std::string> lines;
    for (const std::string& line : TestSupport::splitLines(logSinceMark())) {
        const std::size_t text = line.find(' ', line.find(' ') + 1);
        if (text != std::string::npos && line.find("delete old files") == std::string::npos)
            lines.push_back(line.substr(text + 1));
    }
    EXPECT_EQ(lines,
              (std::vector<std::string>{"progress a.txt 0/4", "failed to uncompress file: caches/1.0.4/cut.bin.gz ",
                                        "progress b.txt 2/4", "progress sub/c.txt 3/4"}));
}

// A packed file that cannot be removed is logged at its place, before its move, and the file is
// installed all the same. The file is made immutable, which even root cannot remove.
TEST_P(Windows, PackedFileThatStaysIsLoggedAtItsPlace)
{
    Planned p(GetParam(),
              {{"a.txt.gz", gzipBytes("a")}, {"kept.txt.gz", gzipBytes("kept")}, {"b.txt.gz", gzipBytes("b")}});
    const std::string kept = p.inst.file("caches/1.0.4/kept.txt.gz");
    if (!TestSupport::wineVersion().empty())
        GTEST_SKIP() << TestSupport::wineVersion()
                     << " reports the removal of an immutable file as done: it removes a file at its last close "
                        "and drops that failure";
    if (TestSupport::runProcess("/usr/bin/chattr", {"+i", kept}) != 0)
        GTEST_SKIP() << "no immutable files here (chattr +i refused)";
    markLog();
    p.inst.engine().applyUpdate();
    TestSupport::runProcess("/usr/bin/chattr", {"-i", kept});

    EXPECT_EQ(p.inst.record().last(), AssetsManager::FINISHED);
    EXPECT_EQ(readFile(p.inst.file("kept.txt")), "kept");
    std::vector<std::string> lines;
    for (const std::string& line : TestSupport::splitLines(logSinceMark())) {
        const std::size_t text = line.find(' ', line.find(' ') + 1);
        if (text != std::string::npos && line.find("delete old files") == std::string::npos)
            lines.push_back(line.substr(text + 1));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"progress a.txt 0/3", "failed to delete file: caches/1.0.4/kept.txt.gz ",
                                               "progress kept.txt 1/3", "progress b.txt 2/3"}));
}

// With an idle callback, the caller's event loop turns while the update installs, between two
// windows too, and the installation, its progress calls and its end are those without one.
TEST(IdleInstallation, EventLoopTurnsBetweenWindows)
{
    Planned p(Window{"OneFile", int64_t(1) << 40, 1}, {{"a.txt.gz", gzipBytes("a")},
                                                       {"bin/b.dat.gz", gzipBytes(TestSupport::randomBytes(300000, 7))},
                                                       {"c.txt.gz", gzipBytes("c")}});
    // Each turn notes how many files were installed by then.
    std::vector<std::size_t> turns;
    // A request from inside the event loop's turn (a click that reaches the engine) is refused.
    p.inst.engine().setIdleCallback([&] {
        if (turns.empty()) {
            p.inst.engine().startCheck("");
            p.inst.engine().applyUpdate();
        }
        turns.push_back(p.calls.size());
        return true;
    });
    markLog();
    p.inst.engine().applyUpdate();

    EXPECT_EQ(p.inst.record().last(), AssetsManager::FINISHED);
    EXPECT_EQ(p.calls, (std::vector<std::string>{"a.txt 0/3", "bin/b.dat 1/3", "c.txt 2/3"}));
    EXPECT_EQ(readFile(p.inst.file("bin/b.dat")), TestSupport::randomBytes(300000, 7));
    EXPECT_EQ(readFile(p.inst.file("version.txt")), "ver=1.0.4");
    EXPECT_NE(std::find(turns.begin(), turns.end(), 1u), turns.end()) << "no turn after the first window";
    EXPECT_NE(std::find(turns.begin(), turns.end(), 2u), turns.end()) << "no turn after the second window";
    EXPECT_NE(logSinceMark().find("busy, request ignored:startCheck"), std::string::npos);
    EXPECT_NE(logSinceMark().find("busy, request ignored:applyUpdate"), std::string::npos);
    EXPECT_EQ(std::count(p.inst.record().states.begin(), p.inst.record().states.end(), AssetsManager::READY_TO_UPDATE),
              1);
    EXPECT_EQ(std::count(p.inst.record().states.begin(), p.inst.record().states.end(), AssetsManager::READY_TO_CHECK),
              0);
}

// A stop asked for by the idle callback (the window closes) ends the installation once the
// current window's files are all in place: the rest stays in the cache, the old version stays
// recorded, and the update fails without a failed file.
TEST(IdleInstallation, StopEndsAfterTheCurrentWindow)
{
    std::vector<std::pair<std::string, std::string>> files;
    for (const char* name : {"a", "b", "c", "d", "e", "f"})
        files.push_back({std::string(name) + ".txt.gz", gzipBytes(name)});
    Planned p(Window{"TwoFiles", int64_t(1) << 40, 2}, files);
    // Asked for once the first window is in place, while the second one is being unpacked.
    p.inst.engine().setIdleCallback([&] { return p.calls.size() < 2; });
    markLog();
    p.inst.engine().applyUpdate();

    EXPECT_EQ(p.inst.record().last(), AssetsManager::UPDATE_FAILED);
    EXPECT_TRUE(p.inst.engine().failedFiles().empty());
    EXPECT_EQ(p.calls, (std::vector<std::string>{"a.txt 0/6", "b.txt 1/6", "c.txt 2/6", "d.txt 3/6"}));
    EXPECT_EQ(readFile(p.inst.file("d.txt")), "d");
    EXPECT_FALSE(exists(p.inst.file("e.txt")));
    EXPECT_TRUE(exists(p.inst.file("caches/1.0.4/e.txt.gz")));
    EXPECT_EQ(readFile(p.inst.file("version.txt")), "ver=1.0.3");
    EXPECT_NE(logSinceMark().find("installation stopped before its end"), std::string::npos);
}

// A release that drops thousands of files: the event loop turns while they are removed too, and
// every one of them goes.
TEST(IdleInstallation, EventLoopTurnsWhileOldFilesAreRemoved)
{
    constexpr int kOld = 4000;
    std::string names;
    for (int i = 0; i < kOld; ++i)
        names += (i ? "," : "") + ("old/file" + std::to_string(i) + ".txt");
    Planned p(Window{"Default", 0, 0}, {{"a.txt.gz", gzipBytes("a")}, {"deletefile.list.gz", gzipBytes(names)}});
    for (int i = 0; i < kOld; ++i)
        writeFile(p.inst.file("old/file" + std::to_string(i) + ".txt"), "old");
    int whileRemoving = 0;
    markLog();
    p.inst.engine().setIdleCallback([&] {
        const std::string log = logSinceMark();
        if (log.find("beginning delete old files") != std::string::npos &&
            log.find("ending delete old files") == std::string::npos)
            ++whileRemoving;
        return true;
    });
    p.inst.engine().applyUpdate();

    EXPECT_EQ(p.inst.record().last(), AssetsManager::FINISHED);
    EXPECT_GT(whileRemoving, 0);
    for (int i = 0; i < kOld; ++i)
        ASSERT_FALSE(exists(p.inst.file("old/file" + std::to_string(i) + ".txt"))) << i;
    EXPECT_EQ(readFile(p.inst.file("version.txt")), "ver=1.0.4");
}

// Replacing or removing a large installed file frees it inside that one call, which takes the
// better part of a second for a large file: the event loop turns during both, and the move's
// progress call and the removal's log line come after them as before.
TEST(IdleInstallation, EventLoopTurnsWhileLargeInstalledFilesAreReplacedAndRemoved)
{
    constexpr std::size_t kLarge = std::size_t(64) << 20;
    const std::string replacement(kLarge + 1, 'n');
    Planned p(Window{"Default", 0, 0},
              {{"big.dat.gz", gzipBytes(replacement)}, {"deletefile.list.gz", gzipBytes("old.dat")}});
    writeFile(p.inst.file("big.dat"), std::string(kLarge, 'o'));
    writeFile(p.inst.file("old.dat"), std::string(kLarge, 'o'));
    const auto sizeOf = [](const std::string& path) {
        std::error_code error;
        const auto size = std::filesystem::file_size(path, error);
        return error ? std::uintmax_t(0) : size;
    };
    int whileReplacing = 0;
    int whileRemoving = 0;
    markLog();
    p.inst.engine().setIdleCallback([&] {
        if (sizeOf(p.inst.file("big.dat")) == replacement.size() && p.calls.empty())
            ++whileReplacing;
        if (!exists(p.inst.file("old.dat")) &&
            logSinceMark().find("try to delete old files:old.dat") == std::string::npos)
            ++whileRemoving;
        return true;
    });
    p.inst.engine().applyUpdate();

    EXPECT_EQ(p.inst.record().last(), AssetsManager::FINISHED);
    EXPECT_GT(whileReplacing, 0);
    EXPECT_GT(whileRemoving, 0);
    EXPECT_EQ(p.calls, (std::vector<std::string>{"big.dat 0/2", "deletefile.list 1/2"}));
    EXPECT_TRUE(readFile(p.inst.file("big.dat")) == replacement);
    EXPECT_FALSE(exists(p.inst.file("old.dat")));
    EXPECT_NE(logSinceMark().find("try to delete old files:old.dat [1]"), std::string::npos);
    EXPECT_EQ(readFile(p.inst.file("version.txt")), "ver=1.0.4");
}

INSTANTIATE_TEST_SUITE_P(Bounds, Windows,
                         ::testing::Values(Window{"Default", 0, 0}, Window{"OneFile", int64_t(1) << 40, 1},
                                           Window{"ThreeFiles", int64_t(1) << 40, 3},
                                           // Cut by the bytes, by the guess from the packed size
                                           // and by the bytes as they are written.
                                           Window{"HalfMegabyte", 512 * 1024, 1000}),
                         [](const ::testing::TestParamInfo<Window>& info) { return std::string(info.param.name); });

} // namespace
