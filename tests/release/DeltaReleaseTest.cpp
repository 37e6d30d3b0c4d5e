// The deltas the release builder publishes: the same bytes for any --jobs, nothing changed that a
// launcher without deltas reads, a signed delta list, and --check applying every delta.

#include "ReleaseFixture.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

using namespace ReleaseTest;
using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1024 * 1024;
const char* const kTime = "20261201120000";

// Two versions whose two large files change in places, one small one changes and one large
// one stays.
struct DeltaTrees
{
    DeltaTrees()
    {
        const std::string a = TestSupport::randomBytes(3 * kMiB, 1);
        const std::string b = TestSupport::randomBytes(2 * kMiB, 2);
        std::string a2 = a;
        a2.replace(kMiB, 4096, TestSupport::randomBytes(4096, 3));
        std::string b2 = b.substr(0, kMiB) + TestSupport::randomBytes(50000, 4) + b.substr(kMiB);
        writeFile(tree3.file("data/a.pak"), a);
        writeFile(tree3.file("data/b.pak"), b);
        writeFile(tree3.file("data/same.pak"), TestSupport::randomBytes(2 * kMiB, 5));
        writeFile(tree3.file("readme.txt"), "1.0.3\n");
        writeFile(tree4.file("data/a.pak"), a2);
        writeFile(tree4.file("data/b.pak"), b2);
        writeFile(tree4.file("data/same.pak"), TestSupport::randomBytes(2 * kMiB, 5));
        writeFile(tree4.file("readme.txt"), "1.0.4\n");
    }
    // Builds 1.0.3, then 1.0.4 from it, into `www`; the tool's exit code of the second.
    int build(const TestSupport::TempDir& www, const std::vector<std::string>& extra = {},
              std::string* output = nullptr) const
    {
        // The earlier release signed earlier: one signing time never covers two version documents.
        // Built again over 1.0.4, 1.0.3 is a deliberate step back for a moment.
        std::vector<std::string> first = {
            "--version", "1.0.3",          "--tree",         tree3.path(),    "--out",
            www.path(),  "--release-time", "20261201110000", "--allow-older", "--no-patch-from-current"};
        std::vector<std::string> second = {
            "--version", "1.0.4",    "--tree",         tree4.path(), "--previous", "1.0.3=" + tree3.path(),
            "--out",     www.path(), "--release-time", kTime};
        first.insert(first.end(), extra.begin(), extra.end());
        second.insert(second.end(), extra.begin(), extra.end());
        if (runRelease(first, output) != 0)
            return -1;
        return runRelease(second, output);
    }
    TestSupport::TempDir tree3;
    TestSupport::TempDir tree4;
};

std::string channel(const TestSupport::TempDir& www, const std::string& relative)
{
    return www.file("mosslark_beta/" + relative);
}

} // namespace

// One delta per changed large file; the same repository byte for byte with one job or many; and
// with deltas off, every file a launcher without deltas reads is the same as with them.
TEST(ReleaseDeltas, DeterministicAndInvisibleToOlderLaunchers)
{
    DeltaTrees trees;
    TestSupport::TempDir one, many, none;
    std::string output;
    ASSERT_EQ(trees.build(one, {"--jobs", "1"}, &output), 0) << output;
    EXPECT_NE(output.find("deltas from 1.0.3: 2 files"), std::string::npos) << output;
    ASSERT_EQ(trees.build(many, {"--jobs", "6"}, &output), 0) << output;
    ASSERT_EQ(trees.build(none, {"--delta-max-ratio", "0"}, &output), 0) << output;
    EXPECT_EQ(output.find("deltas from"), std::string::npos) << output;

    const auto withDeltas = snapshot(one.path());
    EXPECT_TRUE(withDeltas == snapshot(many.path()));
    std::map<std::string, std::string> withoutDeltaFiles;
    for (const auto& file : withDeltas) {
        if (file.first.find("/coredownload/delta/") == std::string::npos &&
            file.first.find("/list/delta_") == std::string::npos)
            withoutDeltaFiles.insert(file);
    }
    EXPECT_TRUE(withoutDeltaFiles == snapshot(none.path()));

    const std::vector<std::string> lines =
        TestSupport::splitLines(readFile(channel(one, "coredownload/1.0.4/list/delta_1.0.3.p")));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("data/a.pak.gz,", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("data/b.pak.gz,", 0), 0u) << lines[1];
    EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), ','), 6);
    EXPECT_EQ(std::distance(fs::directory_iterator(channel(one, "coredownload/delta")), fs::directory_iterator()), 2);

    // A rebuild of the same version leaves every published delta as it was.
    const auto before = snapshot(channel(one, "coredownload/delta"));
    ASSERT_EQ(trees.build(one, {}, &output), 0) << output;
    EXPECT_TRUE(before == snapshot(channel(one, "coredownload/delta")));
    // --delta-min above the files' sizes makes none, and the earlier build's delta list goes.
    ASSERT_EQ(trees.build(one, {"--delta-min", "4M"}, &output), 0) << output;
    EXPECT_FALSE(fs::exists(channel(one, "coredownload/1.0.4/list/delta_1.0.3.p")));
}

// --check applies every delta: a delta list that lies about a result or a source is a problem, and
// so is a damaged delta; a signed release signs its delta list at the version document's time.
TEST(ReleaseDeltas, CheckAppliesEveryDelta)
{
    DeltaTrees trees;
    TestSupport::TempDir www;
    TestSupport::TempDir keys;
    std::string output;
    ASSERT_EQ(runRelease({"--gen-key", keys.file("k.pem")}, &output), 0) << output;
    ASSERT_EQ(trees.build(www, {"--sign-key", keys.file("k.pem")}, &output), 0) << output;
    const std::string list = channel(www, "coredownload/1.0.4/list/delta_1.0.3.p");
    const std::string sig = readFile(list + ".sig");
    EXPECT_NE(sig.find(kTime), std::string::npos) << sig;
    EXPECT_NE(readFile(channel(www, "version.sig")).find(kTime), std::string::npos);
    EXPECT_EQ(runRelease({"--check", www.path()}, &output), 0) << output;
    EXPECT_NE(output.find("2 deltas: no problems"), std::string::npos) << output;

    const std::string good = readFile(list);
    struct Spoil
    {
        const char* name;
        std::string list;
        const char* problem;
    };
    std::string wrongResult = good;
    wrongResult.replace(wrongResult.find('\n') - 40, 1, wrongResult[wrongResult.find('\n') - 40] == '0' ? "1" : "0");
    std::string wrongSource = good;
    const std::size_t sourceMd5 = wrongSource.find(',', wrongSource.find(',', wrongSource.find(',') + 1) + 1) + 1;
    wrongSource.replace(sourceMd5, 1, wrongSource[sourceMd5] == '0' ? "1" : "0");
    const std::vector<Spoil> spoils = {
        {"a wrong result", wrongResult, "gives a file with another MD5"},
        {"a wrong source", wrongSource, "is not the listed source"},
        {"a short line", "data/a.pak.gz,1,2\n", "fields instead of seven"},
    };
    for (const Spoil& s : spoils) {
        SCOPED_TRACE(s.name);
        writeFile(list, s.list);
        EXPECT_EQ(runRelease({"--check", www.path()}, &output), 1) << output;
        EXPECT_NE(output.find(s.problem), std::string::npos) << output;
    }
    writeFile(list, good);
    for (const auto& entry : fs::directory_iterator(channel(www, "coredownload/delta"))) {
        std::string bytes = readFile(entry.path().string());
        bytes[bytes.size() / 2] ^= 1;
        writeFile(entry.path().string(), bytes);
        break;
    }
    EXPECT_EQ(runRelease({"--check", www.path()}, &output), 1) << output;
    EXPECT_NE(output.find("does not have the listed size and MD5"), std::string::npos) << output;
}
