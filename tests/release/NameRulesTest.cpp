// The release builder's name rules against the launcher's: every name the builder accepts is one
// the launcher installs; names with spaces, "#", "%" and letters beyond ASCII are published, and
// letter case is compared with Unicode case folding.

#include "NameRules.h"
#include "ReleaseFixture.h"
#include "TestSupport.h"
#include "util/PathRules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using ReleaseTool::NameRules;
using namespace ReleaseTest;
using TestSupport::readFile;
using TestSupport::TempDir;
using TestSupport::writeFile;

namespace {

// "Données" in two spellings of its letter case.
const std::string kDonnees = "Donn\xc3\xa9"
                             "es";
const std::string kDONNEES = "DONN\xc3\x89"
                             "ES";

// What the launcher makes of a name the builder lists: the list name (one more suffix) and the
// installed name must both pass its rule.
void expectLauncherAccepts(const std::string& name)
{
    std::string reason;
    EXPECT_EQ(PathRules::checkName(name, &reason), PathRules::Verdict::Safe) << '"' << name << "\": " << reason;
    EXPECT_EQ(PathRules::checkName(name + ".gz", &reason), PathRules::Verdict::Safe)
        << '"' << name << ".gz\": " << reason;
}

} // namespace

TEST(NameRules, AcceptsSpacesHashPercentAndUtf8)
{
    for (const std::string& name :
         {std::string("Read Me.txt"), kDonnees + "/\xc3\xa9tat #2.bin", std::string("100%.txt"),
          std::string("a b/c d e.txt"), std::string("\xe6\x97\xa5\xe6\x9c\xac.txt"),
          std::string("emoji \xf0\x9f\x8e\xae.dat"), std::string("x/ y"), std::string("COM10"), std::string("a..b"),
          std::string(".hidden")}) {
        EXPECT_EQ(NameRules::fileNameProblem(name), "") << name;
        expectLauncherAccepts(name);
    }
}

TEST(NameRules, RefusesWhatTheLauncherCannotCarry)
{
    const struct
    {
        std::string name;
        const char* message;
    } cases[] = {
        {"caf\xe9", "not valid UTF-8"},
        {"\xc0\xaf", "not valid UTF-8"},         // overlong "/"
        {"\xed\xa0\x80", "not valid UTF-8"},     // a surrogate
        {"\xf4\x90\x80\x80", "not valid UTF-8"}, // beyond U+10FFFF
        {"\xe6\x97", "not valid UTF-8"},         // cut short
        {"a,b", "contains \",\""},
        {"a\\b", "contains \"\\\""},
        {"ab:c", "contains \":\""},
        {"a\x01", "control character"},
        {"a b ", "begins or ends with a blank"},
        {"a /b", "ends in \".\" or a blank"},
        {"a./b", "ends in \".\" or a blank"},
        {"a//b", "empty path component"},
        {"x/CON.txt", "keeps for a device"},
        {"../x", "\"..\" component"},
        {".../x", "\"..\" component"},
        {"@version", "launcher's own downloads"},
        {"@manifest", "launcher's own downloads"},
        {"@batch_update", "launcher's own downloads"},
        {"@version.sig", "launcher's own downloads"},
        {"@manifest.sig", "launcher's own downloads"},
    };
    for (const auto& c : cases) {
        const std::string problem = NameRules::fileNameProblem(c.name);
        EXPECT_NE(problem.find(c.message), std::string::npos) << '"' << c.name << "\": " << problem;
    }
}

// Every short name over an alphabet of the characters that matter: whatever the builder accepts,
// the launcher installs.
TEST(NameRules, EveryAcceptedNameIsSafeForTheLauncher)
{
    const std::vector<std::string> alphabet = {"a", ".", " ", "/",    "\\",       ":",    "N",    "u", "L", "1",
                                               "#", "%", "?", "\x01", "\xc3\xa9", "\xc3", "\xb9", "C", "o", "M"};
    std::vector<std::string> names = {""};
    std::size_t accepted = 0;
    for (std::size_t length = 1; length <= 4; ++length) {
        std::vector<std::string> longer;
        for (const std::string& prefix : names) {
            for (const std::string& piece : alphabet)
                longer.push_back(prefix + piece);
        }
        names.swap(longer);
        for (const std::string& name : names) {
            if (!NameRules::fileNameProblem(name).empty())
                continue;
            ++accepted;
            if (PathRules::checkName(name) != PathRules::Verdict::Safe ||
                PathRules::checkName(name + ".gz") != PathRules::Verdict::Safe) {
                ADD_FAILURE() << "the builder accepts \"" << name << "\", the launcher does not";
                return;
            }
        }
    }
    EXPECT_GT(accepted, 1000u);
}

TEST(NameRules, FoldCaseFoldsLettersBeyondAscii)
{
    EXPECT_EQ(NameRules::foldCase(kDONNEES + "/\xc3\x89TAT.BIN"), NameRules::foldCase(kDonnees + "/\xc3\xa9tat.bin"));
    EXPECT_EQ(NameRules::foldCase("\xce\xa3\xce\x9f\xce\xa6"), NameRules::foldCase("\xcf\x83\xce\xbf\xcf\x86")); // ΣΟΦ
    EXPECT_NE(NameRules::foldCase("a\xc3\xa9"), NameRules::foldCase("ae"));
    // Not UTF-8: only the ASCII letters are lowered, every other byte kept.
    EXPECT_EQ(NameRules::foldCase("AB\xe9"), "ab\xe9");
}

// A folder renamed only in letter case is the same folder on Windows: its files must stay out of
// "deletefile.list", or the launcher would remove what it has just installed. A file really
// gone is listed under its name.
TEST(ReleaseNames, RenameOnlyInLetterCaseIsNotRemovedAndSpacedNamesArePublished)
{
    TempDir dir;
    writeFile(dir.file("1.0.3/" + kDonnees + "/a.txt"), "a");
    writeFile(dir.file("1.0.3/\xc3\xa9tat #1.bin"), "gone");
    writeFile(dir.file("1.0.3/Read Me.txt"), "old");
    writeFile(dir.file("1.0.4/" + kDONNEES + "/a.txt"), "a");
    writeFile(dir.file("1.0.4/Read Me.txt"), "new");
    writeFile(dir.file("1.0.4/100%.txt"), "full");
    std::string output;
    ASSERT_EQ(runRelease({"--version", "1.0.4", "--tree", dir.file("1.0.4"), "--previous", "1.0.3=" + dir.file("1.0.3"),
                          "--out", dir.file("www")},
                         &output),
              0)
        << output;
    const std::string update = dir.file("www/mosslark_beta/coredownload/update/");
    const std::vector<ListLine> full =
        parseList(readFile(dir.file("www/mosslark_beta/coredownload/1.0.4/list/full.p")));
    std::vector<std::string> names = namesOf(full);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"100%.txt.gz", kDONNEES + "/a.txt.gz", "Read Me.txt.gz",
                                               "deletefile.list.gz"}));
    for (const ListLine& line : full) {
        if (line.name != "deletefile.list.gz")
            continue;
        std::string removed;
        ASSERT_TRUE(gunzip(readFile(update + line.packedName()), removed));
        EXPECT_EQ(removed, "\xc3\xa9tat #1.bin");
    }
    EXPECT_EQ(runRelease({"--check", dir.file("www")}, &output), 0) << output;
}

// A file whose name is not UTF-8 (made with the bytes as they are, as a POSIX build tree may
// hold one) is refused, and nothing is written.
TEST(ReleaseNames, NameThatIsNotUtf8IsRefused)
{
    for (const std::string name : {"caf\xe9.txt", "a\xc0\xaf.txt"}) {
        TempDir dir;
        writeFile(dir.file("tree/good.txt"), "good");
        std::ofstream(std::filesystem::path(dir.file("tree/") + name)) << "bad";
        std::string output;
        EXPECT_EQ(runRelease({"--version", "1.0.4", "--tree", dir.file("tree"), "--out", dir.file("www")}, &output), 1);
        EXPECT_NE(output.find("not valid UTF-8"), std::string::npos) << output;
        EXPECT_FALSE(std::filesystem::exists(dir.file("www/mosslark_beta/coredownload")));
    }
}
