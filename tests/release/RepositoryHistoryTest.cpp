// mosslark-release judging a release against what its output already holds: a version older
// than the current one, the current version's installations left without a patch list, and a
// forgotten --channel over a web root of other channels.

#include "ReleaseFixture.h"
#include "TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace ReleaseTest;
using TestSupport::TempDir;
using TestSupport::writeFile;

namespace {

// A web root whose channel mosslark_beta holds release `current`, and a tree for the next one.
struct Repository
{
    explicit Repository(const std::string& current = "1.0.3")
    {
        writeFile(dir.file("current/a.txt"), "a");
        writeFile(dir.file("next/a.txt"), "b");
        std::string output;
        EXPECT_EQ(runRelease({"--version", current, "--tree", dir.file("current"), "--out", www}, &output), 0)
            << output;
    }
    int release(const std::string& version, const std::vector<std::string>& extra, std::string& output) const
    {
        std::vector<std::string> args{"--version", version, "--tree", dir.file("next"), "--out", www};
        args.insert(args.end(), extra.begin(), extra.end());
        return runRelease(args, &output);
    }
    TempDir dir;
    std::string www = dir.file("www");
};

} // namespace

TEST(RepositoryHistory, ReleaseIsJudgedAgainstTheCurrentVersion)
{
    const struct
    {
        const char* version;
        std::vector<std::string> extra; // "PREVIOUS" stands for --previous 1.0.3=its tree
        int status;
        const char* message; // in the output; "" for none
    } rows[] = {
        // 1.0.x to 1.0.y: launchers at 1.0.3 ask for patch_1.0.3.p.
        {"1.0.4",
         {},
         1,
         "installations at the repository's current version 1.0.3 ask for "
         "coredownload/1.0.4/list/patch_1.0.3.p, which this run would not make: give --previous 1.0.3="},
        {"1.0.4", {"PREVIOUS"}, 0, ""},
        {"1.0.4", {"--no-patch-from-current"}, 0, ""},
        // Numbers compare by value.
        {"1.0.10", {"PREVIOUS"}, 0, ""},
        // Another second component: the full list, no patch list needed.
        {"1.1.0", {}, 0, ""},
        {"2.0.0", {}, 0, ""},
        // Older than the current version.
        {"1.0.2", {"PREVIOUS"}, 1, "the version 1.0.2 is older than the repository's current version 1.0.3"},
        {"0.9.9", {}, 1, "the version 0.9.9 is older than the repository's current version 1.0.3"},
        {"1.0.2", {"PREVIOUS", "--allow-older"}, 0, ""},
        {"1.0.2", {"--allow-older"}, 1, "ask for coredownload/1.0.2/list/patch_1.0.3.p"},
        // A rebuild of the current version.
        {"1.0.3", {}, 0, ""},
    };
    for (const auto& row : rows) {
        Repository repo;
        std::vector<std::string> extra;
        for (const std::string& arg : row.extra) {
            if (arg == "PREVIOUS")
                extra.insert(extra.end(), {"--previous", "1.0.3=" + repo.dir.file("current")});
            else
                extra.push_back(arg);
        }
        SCOPED_TRACE(std::string(row.version) + " " + (extra.empty() ? "" : extra.back()));
        const auto before = snapshot(repo.www);
        std::string output;
        EXPECT_EQ(repo.release(row.version, extra, output), row.status) << output;
        EXPECT_NE(output.find(row.message), std::string::npos) << output;
        if (row.status != 0) {
            EXPECT_EQ(snapshot(repo.www), before);
        }
    }
}

TEST(RepositoryHistory, CheckReportsInstallationsWithoutAPatchList)
{
    Repository repo("1.0.2");
    std::string output;
    writeFile(repo.dir.file("v3/a.txt"), "3");
    ASSERT_EQ(runRelease({"--version", "1.0.3", "--tree", repo.dir.file("v3"), "--previous",
                          "1.0.2=" + repo.dir.file("current"), "--out", repo.www},
                         &output),
              0)
        << output;
    // 1.0.4 from 1.0.3 only: 1.0.2's installations find no patch list, which is a warning for an
    // older release.
    ASSERT_EQ(repo.release("1.0.4", {"--previous", "1.0.3=" + repo.dir.file("v3")}, output), 0) << output;
    EXPECT_EQ(runRelease({"--check", repo.www}, &output), 0) << output;
    EXPECT_NE(output.find("warning: installations at 1.0.2 find no patch list"), std::string::npos) << output;
    // 1.0.5 without any: the release before it is a problem.
    ASSERT_EQ(repo.release("1.0.5", {"--no-patch-from-current"}, output), 0) << output;
    EXPECT_EQ(runRelease({"--check", repo.www}, &output), 1) << output;
    EXPECT_NE(output.find("problem: installations at 1.0.4 find no patch list"), std::string::npos) << output;
    EXPECT_NE(output.find("rebuild 1.0.5 with --previous 1.0.4=DIR"), std::string::npos) << output;
    EXPECT_NE(output.find("warning: installations at 1.0.3 find no patch list"), std::string::npos) << output;
    // 1.1.0: every earlier installation takes the full list.
    ASSERT_EQ(repo.release("1.1.0", {}, output), 0) << output;
    EXPECT_EQ(runRelease({"--check", repo.www}, &output), 0) << output;
    EXPECT_EQ(output.find("patch list"), std::string::npos) << output;
}

TEST(RepositoryHistory, ForgottenChannelNamesTheChannelsThere)
{
    TempDir dir;
    writeFile(dir.file("tree/a.txt"), "a");
    const std::string www = dir.file("www");
    std::string output;
    for (const char* channel : {"stable", "beta2"})
        ASSERT_EQ(
            runRelease({"--version", "1.0.3", "--tree", dir.file("tree"), "--out", www, "--channel", channel}, &output),
            0)
            << output;
    const auto before = snapshot(www);
    const std::string note = "holds the channels \"beta2\", \"stable\", but not \"mosslark_beta\": give --channel NAME";
    EXPECT_EQ(runRelease({"--version", "1.0.4", "--tree", dir.file("tree"), "--out", www}, &output), 1);
    EXPECT_NE(output.find(note), std::string::npos) << output;
    EXPECT_EQ(snapshot(www), before);
    EXPECT_EQ(runRelease({"--check", www}, &output), 1);
    EXPECT_NE(output.find(note), std::string::npos) << output;
    // Given, the default channel starts beside the others.
    EXPECT_EQ(runRelease({"--version", "1.0.4", "--tree", dir.file("tree"), "--out", www, "--channel", "mosslark_beta"},
                         &output),
              0)
        << output;
    EXPECT_EQ(runRelease({"--check", www}, &output), 0) << output;
}
