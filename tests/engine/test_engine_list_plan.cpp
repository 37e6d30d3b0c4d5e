// Planning an update list through its pure seam (bytes in, units and refusals out) and through
// the engine: the seam gives one result however the bytes are split, judges names as the name
// rule does, and takes the list's bytes as they are.

#include "EngineFixture.h"

#include "util/PathRules.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using AutoUpdate::AssetsManager;
using namespace EngineTest;
using TestSupport::writeFile;

namespace {

const std::string kMd5 = "0123456789abcdef0123456789abcdef";

AssetsManager::ListPlanInputs inputs()
{
    return {"http://h/", "caches/2.0/", "root/"};
}

// Everything a plan says, as one comparable text.
std::string describe(const AssetsManager::ListPlan& plan)
{
    std::string text;
    for (const auto& unit : plan.units)
        text += "unit " + unit.tag + " " + unit.fullUrl() + " " + unit.savePath + " " + std::to_string(unit.maxBytes) +
                (unit.resume ? " resume" : "") + (unit.skip ? " skip" : "") + "\n";
    for (const auto& refused : plan.refused)
        text += "refused " + refused.first + " -> " + refused.second + "\n";
    text += "total " + std::to_string(plan.totalSize) + (plan.hasVersionFile ? " version" : "") +
            (plan.hasContent ? " content" : "") + "\n";
    return text;
}

// What the name rule says of a list name: its cache path and its installed form, the worse.
PathRules::Verdict expectedVerdict(const std::string& name)
{
    const PathRules::Verdict whole = PathRules::checkName(name);
    const std::size_t dot = name.rfind('.');
    if (whole == PathRules::Verdict::Skipped || dot == std::string::npos)
        return whole;
    const PathRules::Verdict installed = PathRules::checkName(name.substr(0, dot));
    return installed == PathRules::Verdict::Safe ? whole : installed;
}

} // namespace

TEST(ListPlan, SameResultForEverySplitOfTheBytes)
{
    const std::vector<std::string> lists = {
        "\xEF\xBB\xBF"
        "a.txt.gz," +
            kMd5 + ",10\r\nb/c.bin.gz , " + kMd5 + " , 20 ,x\n\n  \t\nversion.txt.gz," + kMd5 + ",3",
        "a.gz," + kMd5 + ",1\na.gz," + kMd5 + ",2\nA\\b.gz," + kMd5 + ",4\nA/b.gz," + kMd5 + ",8\n",
        "bad\xFF\xC3(.gz," + kMd5 + ",5\nok/\xC3\xA9t\xC3\xA9 #2.gz," + kMd5 + ",6\n",
        "../up.gz," + kMd5 + ",1\nCON.gz," + kMd5 + ",2\nd/x:y.gz," + kMd5 + ",3\ntwo,fields\n<html>\n",
        std::string("\0\nz.gz,", 7) + kMd5 + ",9",
    };
    for (const std::string& list : lists) {
        const std::string whole = describe(AssetsManager::planUpdateList(list, inputs()));
        for (const std::size_t piece : {std::size_t(1), std::size_t(2), std::size_t(7), std::size_t(64)}) {
            AssetsManager::ListPlan plan;
            for (std::size_t at = 0; at < list.size(); at += piece)
                AssetsManager::feedUpdateList(list.data() + at, std::min(piece, list.size() - at), inputs(), plan);
            AssetsManager::finishUpdateList(inputs(), plan);
            EXPECT_EQ(describe(plan), whole) << "pieces of " << piece << " of: " << list;
        }
    }
}

TEST(ListPlan, UnitsRefusalsAndTotals)
{
    const std::string list = "\xEF\xBB\xBF"
                             "a\\b.txt.gz," +
                             kMd5 + ",10\r\na/b.txt.gz," + kMd5 + ",20\nRead Me.txt.gz, " + kMd5 + " ,0\nnul.txt.gz," +
                             kMd5 + ",5\n../x.gz," + kMd5 + ",7\nbad\xFF.gz," + kMd5 + ",1\n";
    const AssetsManager::ListPlan plan = AssetsManager::planUpdateList(list, inputs());
    ASSERT_EQ(plan.units.size(), 3u);
    EXPECT_EQ(plan.units[0].tag, "a/b.txt.gz"); // "\" separates folders; the repeat keeps the first
    EXPECT_EQ(plan.units[0].fullUrl(), "http://h/coredownload/update/a\\b.txt.gz," + kMd5 + ",10.p");
    EXPECT_EQ(plan.units[0].savePath, "caches/2.0/a/b.txt.gz");
    EXPECT_EQ(plan.units[0].maxBytes, 10);
    EXPECT_TRUE(plan.units[0].resume);
    EXPECT_EQ(plan.units[1].fullUrl(), "http://h/coredownload/update/Read%20Me.txt.gz," + kMd5 + ",0.p");
    // One copy of the host's address for the whole list, whatever its length.
    EXPECT_TRUE(plan.units[0].urlBase && plan.units[0].urlBase == plan.units[1].urlBase &&
                plan.units[1].urlBase == plan.units[2].urlBase);
    EXPECT_EQ(plan.units[1].maxBytes, 1); // a listed size of 0 still caps the download
    EXPECT_EQ(plan.find("a/b.txt.gz"), 0u);
    EXPECT_EQ(plan.find("Read Me.txt.gz"), 1u);
    EXPECT_EQ(plan.find("a\\b.txt.gz"), std::string::npos);
    ASSERT_EQ(plan.refused.size(), 1u);
    EXPECT_EQ(plan.refused[0].first, "nul.txt.gz");
    EXPECT_EQ(plan.refused[0].second, "root/nul.txt");
    // Invalid UTF-8 is U+FFFD, which the rule takes.
    EXPECT_EQ(plan.units[2].tag, "bad\xEF\xBF\xBD.gz");
    EXPECT_EQ(plan.totalSize, 10 + 20 + 0 + 1); // repeated names count, refused and skipped ones not
    EXPECT_TRUE(plan.hasContent);
    EXPECT_FALSE(plan.hasVersionFile);

    // Invalid UTF-8 becomes U+FFFD byte by byte, so the name is one the rule can judge.
    const AssetsManager::ListPlan repaired =
        AssetsManager::planUpdateList("x\xE2\x82/y\xC0.gz," + kMd5 + ",3\n", inputs());
    ASSERT_EQ(repaired.units.size(), 1u);
    EXPECT_EQ(repaired.units[0].tag, "x\xEF\xBF\xBD\xEF\xBF\xBD/y\xEF\xBF\xBD.gz");

    EXPECT_FALSE(AssetsManager::planUpdateList(" \r\n\t\n\n", inputs()).hasContent);
    EXPECT_TRUE(AssetsManager::planUpdateList(std::string("\0", 1), inputs()).hasContent);
}

// Planning judges a name by its folder once per run of names in that folder: the verdicts must
// be the name rule's own, for every name and in every order.
TEST(ListPlan, NamesJudgedAsTheNameRuleDoes)
{
    const std::vector<std::string> folders = {"",    "a/",  "a/b/", "C:/",    "/",     "a//",    "..a/", "a /",
                                              "a./", "../", "x:y/", "a\\b\\", "COM1/", "con.d/", "d?/",  "a/./"};
    const std::vector<std::string> lasts = {"f.gz",   "f..gz",  ".gz",        "...gz",  " .gz", "f .gz",
                                            "c:d.gz", "CON.gz", "COM10.gz",   "g",      "",     "a.b",
                                            "x*y.gz", ". .gz",  ".hidden.gz", "\x01.gz"};
    std::string list;
    std::vector<std::string> names;
    for (const std::string& folder : folders) {
        for (const std::string& last : lasts) {
            // A line's name loses its blanks at both ends: such a name is another row already.
            if (folder.empty() && last[0] == ' ')
                continue;
            names.push_back(folder + last);
            list += folder + last + "," + kMd5 + ",1\n";
        }
    }
    const AssetsManager::ListPlan plan = AssetsManager::planUpdateList(list, inputs());
    std::set<std::string> refused;
    for (const auto& entry : plan.refused)
        refused.insert(entry.first);
    EXPECT_EQ(refused.size(), plan.refused.size());
    for (const std::string& name : names) {
        const PathRules::Verdict expected = expectedVerdict(name);
        const bool planned = plan.find(PathRules::localPath(name)) != std::string::npos;
        EXPECT_EQ(refused.count(name) == 1, expected == PathRules::Verdict::Refused) << name;
        // A skipped name may share its local form with a planned one ("a\\b" and "a/b").
        if (expected == PathRules::Verdict::Safe) {
            EXPECT_TRUE(planned) << name;
        }
    }
}

// The list's bytes are what they are: a zero byte first does not make it an empty list.
TEST(ListPlan, ListStartingWithAZeroByteIsPlanned)
{
    Installation inst;
    inst.evaluateVersionDocument("<UpdateVersion>2.0</UpdateVersion>");
    const std::string packed = "packed bytes";
    inst.planList(std::string("\0\n", 2) + listLine("a.txt.gz", packed) + "\n");
    EXPECT_NE(logSinceMark().find("valid host server:"), std::string::npos);
    inst.engine().onProgress(1, 1, "u", "a.txt.gz", AutoUpdate::Downloader::Kind::Unit);
    ASSERT_FALSE(inst.record().progress.empty());
    EXPECT_EQ(inst.record().progress.back().totalBytes, static_cast<double>(packed.size()));
    EXPECT_TRUE(inst.engine().failedFiles().empty());
}

// Names that would share a path on Windows, in the installation or in the cache, are refused,
// every one of a group, with their installed paths; look-alikes stay units.
TEST(ListPlan, NamesSharingAPathOnWindowsAreRefused)
{
    struct Case
    {
        const char* why;
        std::vector<std::string> names;
        std::set<std::string> refused; // in their local form
    };
    const std::string eAcute = "\xc3\xa9";
    const std::string eAcuteUpper = "\xc3\x89";
    const std::vector<Case> cases = {
        {"unpacks onto the other's packed file", {"a.txt", "a.txt.gz", "b.gz"}, {"a.txt", "a.txt.gz"}},
        {"one file on Windows", {"bin/app.dat.gz", "BIN/App.DAT.gz"}, {"bin/app.dat.gz", "BIN/App.DAT.gz"}},
        {"install at one path", {"b.dat.gz", "B.DAT.bz2"}, {"b.dat.gz", "B.DAT.bz2"}},
        {"no installed form, still a packed file", {"data", "DATA.gz"}, {"data", "DATA.gz"}},
        {"letters beyond ASCII",
         {"Donn" + eAcute + "es/x.gz", "DONN" + eAcuteUpper + "ES/x.gz"},
         {"Donn" + eAcute + "es/x.gz", "DONN" + eAcuteUpper + "ES/x.gz"}},
        {"\"\\\" separates folders", {"a\\b.txt.gz", "A/B.txt.gz"}, {"a/b.txt.gz", "A/B.txt.gz"}},
        {"a group of three", {"x.gz", "X.GZ", "x.bz2", "y.gz"}, {"x.gz", "X.GZ", "x.bz2"}},
        {"the version file", {"version.txt.gz", "VERSION.TXT.gz"}, {"version.txt.gz", "VERSION.TXT.gz"}},
        {"look-alikes", {"a.txt.gz", "a.txt2.gz", "a.tx.gz", "a.txt.gz.gz"}, {"a.txt.gz", "a.txt.gz.gz"}},
        {"no one-letter upper case for sharp s",
         {"stra\xc3\x9f"
          "e.gz",
          "STRASSE.gz"},
         {}},
        {"one name twice is one unit", {"c.txt.gz", "c.txt.gz"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::string list;
        for (const std::string& name : c.names)
            list += name + "," + kMd5 + ",5\n";
        const AssetsManager::ListPlan plan = AssetsManager::planUpdateList(list, inputs());
        std::set<std::string> refused;
        for (const auto& entry : plan.refused) {
            refused.insert(entry.first);
            EXPECT_EQ(entry.second, "root/" + entry.first.substr(0, entry.first.rfind('.')));
        }
        EXPECT_EQ(refused, c.refused);
        for (const std::string& name : c.names) {
            const std::string local = PathRules::localPath(name);
            EXPECT_EQ(plan.find(local) != std::string::npos, c.refused.count(local) == 0) << name;
        }
        for (std::size_t i = 0; i < plan.units.size(); ++i)
            EXPECT_EQ(plan.find(plan.units[i].tag), i) << "the index finds every unit left";
        EXPECT_FALSE(plan.hasVersionFile) << "no version file is left to install";
        EXPECT_EQ(plan.totalSize, 5.0 * static_cast<double>(c.names.size()));
    }
}

// A list long enough to be planned on worker threads, with every kind of line scattered through
// it (repeats of names planned pieces before, refused and skipped names, blank and short lines,
// CRLF, invalid UTF-8, colliding names, folders that change and come back): the same plan as on
// the caller's thread alone, however the bytes arrive.
TEST(ListPlan, WorkerThreadsPlanWhatOneThreadPlans)
{
    std::string list = "\xEF\xBB\xBF";
    for (int i = 0; i < 40000; ++i) {
        const std::string folder = "data/f" + std::to_string(i / 50 % 300) + "/";
        const std::string name = folder + "file_" + std::to_string(i) + ".bin.gz";
        switch (i % 97) {
        case 3:
            list += "data/f1/file_51.bin.gz," + kMd5 + "," + std::to_string(i) + "\n"; // a repeat, pieces later
            break;
        case 11:
            list += "  " + folder + "CON.gz , " + kMd5 + " , 7 \r\n"; // refused
            break;
        case 17:
            list += "../" + name + "," + kMd5 + ",9\n"; // skipped
            break;
        case 23:
            list += "\n \t\r\nonly,two\n";
            break;
        case 31:
            list += folder + "bad\xFF" + std::to_string(i) + ".gz," + kMd5 + ",4,extra\n";
            break;
        case 41:
            list += "DATA/F2/FILE_101.BIN.gz," + kMd5 + ",6\n"; // collides with data/f2/file_101.bin.gz
            break;
        case 53:
            list += "version.txt.gz," + kMd5 + ",1\n";
            break;
        default:
            list += name + "," + kMd5 + "," + std::to_string(100 + i) + (i % 5 == 0 ? "\r\n" : "\n");
        }
    }
    list += "last/line.gz," + kMd5 + ",12"; // without an LF
    ASSERT_GT(list.size(), std::size_t(1) << 20);

    AssetsManager::ListPlanInputs serial = inputs();
    serial.parallel = false;
    const AssetsManager::ListPlan one = AssetsManager::planUpdateList(list, serial);
    EXPECT_GT(one.units.size(), 30000u);
    EXPECT_FALSE(one.refused.empty());
    EXPECT_GT(one.collided, 0u);
    const std::string expected = describe(one);
    // Where the folder changes from one unit to the next, a run begins.
    std::vector<std::size_t> runs;
    for (std::size_t i = 0; i < one.units.size(); ++i) {
        const std::string& path = one.units[i].savePath;
        if (i == 0 || one.units[i - 1].savePath.substr(0, one.units[i - 1].savePath.rfind('/')) !=
                          path.substr(0, path.rfind('/')))
            runs.push_back(i);
    }
    EXPECT_EQ(one.runs, runs);
    EXPECT_EQ(describe(AssetsManager::planUpdateList(list, inputs())), expected);
    // Blocks as the engine reads them, and pieces that cut lines anywhere.
    for (const std::size_t piece : {std::size_t(1) << 20, std::size_t(100003)}) {
        AssetsManager::ListPlan plan;
        for (std::size_t at = 0; at < list.size(); at += piece)
            AssetsManager::feedUpdateList(list.data() + at, std::min(piece, list.size() - at), inputs(), plan);
        AssetsManager::finishUpdateList(inputs(), plan);
        EXPECT_EQ(describe(plan), expected) << "pieces of " << piece;
        EXPECT_EQ(plan.runs, one.runs);
        for (std::size_t i = 0; i < plan.units.size(); ++i)
            ASSERT_EQ(plan.find(plan.units[i].tag), i);
    }
}
