// The update engine's steps driven one by one, without a server: the version check's evaluation,
// the planning of an update list against the cache, installation and old-file removal.

#include "EngineFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

using AutoUpdate::AssetsManager;
using AutoUpdate::Downloader;
using namespace EngineTest;
using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

// An installation at version `current` whose engine has evaluated a server version `server`.
struct Checked
{
    // The arguments differ in form: `current` is the raw content of "version.txt" with its "ver=",
    // while `server` is the bare version that gets wrapped into a document. With ("ver=1.0.3",
    // "1.0.4") the engine ends up knowing both versions, but nothing is planned yet.
    Checked(const std::string& current, const std::string& server)
    {
        // An empty `current` leaves the installation without a version file, which the engine
        // reads as version "0"; it does not create an empty file.
        if (!current.empty())
            writeFile(inst.file("version.txt"), current);
        // The engine takes the local version from the file at this call, so a test that changes
        // "version.txt" afterwards has to call readLocalVersion again to see the new text.
        inst.engine().readLocalVersion();
        inst.evaluateVersionDocument("<UpdateVersion>" + server + "</UpdateVersion>");
    }
    // Puts packed bytes where a finished download of `name` leaves them.
    void cache(const std::string& name, const std::string& bytes)
    {
        // The folder follows the version the engine holds at the time of the call, so a document
        // must have been evaluated first; after a second document naming 1.0.5 the bytes go to
        // "caches/1.0.5". The bytes are not compared with any list, which lets tests plant damaged
        // files.
        writeFile(inst.file("caches/" + inst.engine().serverVersion() + "/" + name), bytes);
    }
    Installation inst;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Version comparison and the list it selects

struct CompareCase
{
    const char* versionFile; // content of "version.txt"; nullptr: no file
    const char* server;
    // One of the AssetsManager UPDATE_* values. The test also derives the kind of list from it:
    // every type except UPDATE_PATCH asks for the full list.
    int type;
    // False both when the versions are equal and when the comparison cannot classify them, so it
    // does not tell those two cases apart.
    bool needUpdate;
    const char* listPath; // after the host; "" when no list is fetched
};

// Holds no state of its own: each row of the table builds a new Installation, so no row sees the
// version file or cache folder of another.
class CompareVersion : public ::testing::TestWithParam<CompareCase>
{
};

TEST_P(CompareVersion, ClassifiesAndPicksTheList)
{
    const CompareCase& c = GetParam();
    // The fixed host makes the complete list address predictable; the document is handed over
    // directly, so nothing has to answer under that name.
    Installation inst("http://h");
    if (c.versionFile)
        writeFile(inst.file("version.txt"), c.versionFile);
    AssetsManager& engine = inst.engine();
    engine.readLocalVersion();
    inst.evaluateVersionDocument(std::string("<UpdateVersion>") + c.server + "</UpdateVersion>");
    EXPECT_EQ(inst.record().last(), AssetsManager::VERSION_CHECKED);
    EXPECT_EQ(engine.compareVersion(), c.type);
    EXPECT_EQ(engine.needUpdate(), c.needUpdate);
    // The cache folder named after the server's version is there by now in every row, including
    // those that need no update.
    EXPECT_TRUE(exists(inst.file(std::string("caches/") + c.server)));
    // Looks at the first character, so rows with "" skip the address check. For 1.0.3 against
    // 1.0.4 the flag is false and the address ends in the patch list named after the local
    // version; for 1.0.3 against 1.1.0 it is true and the address ends in "full.p".
    if (*c.listPath) {
        EXPECT_EQ(engine.updateListUrl(c.type != AssetsManager::UPDATE_PATCH, 0),
                  std::string("http://h/mosslark_beta/") + c.listPath);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CompareVersion,
    ::testing::Values(
        CompareCase{"ver=1.0.3", "1.0.3", AssetsManager::UPDATE_NONE, false, ""},
        CompareCase{"ver=1.0.3", "1.0.4", AssetsManager::UPDATE_PATCH, true, "coredownload/1.0.4/list/patch_1.0.3.p"},
        CompareCase{"ver=1.0.3", "1.1.0", AssetsManager::UPDATE_MINOR, true, "coredownload/1.1.0/list/full.p"},
        CompareCase{"ver=1.0.3", "2.0.0", AssetsManager::UPDATE_MAJOR, true, "coredownload/2.0.0/list/full.p"},
        // compared as text: "10" and "9" differ, although the server's version is older
        CompareCase{"ver=1.10.0", "1.9.0", AssetsManager::UPDATE_MINOR, true, "coredownload/1.9.0/list/full.p"},
        CompareCase{" ver=1.2.0.7\r\n", "1.2.0.8", AssetsManager::UPDATE_PATCH, true,
                    "coredownload/1.2.0.8/list/patch_1.2.0.7.p"},
        CompareCase{"ver=1.2", "1.3", AssetsManager::UPDATE_UNCLASSIFIED, false, ""},
        CompareCase{"ver=0", "0", AssetsManager::UPDATE_MAJOR, true, "coredownload/0/list/full.p"},
        CompareCase{nullptr, "1.0.4", AssetsManager::UPDATE_MAJOR, true, "coredownload/1.0.4/list/full.p"},
        CompareCase{"1.0.3", "1.0.4", AssetsManager::UPDATE_MAJOR, true, "coredownload/1.0.4/list/full.p"},
        CompareCase{"ver=", "1.0.4", AssetsManager::UPDATE_UNCLASSIFIED, false, ""}));

// needUpdate carries over between comparisons: 1.2 against 2.0 differs in the first part and sets
// it, and the unclassified 1.2 against 1.3 that follows does not reset it. Code that reads
// needUpdate must therefore also look at what the latest compareVersion returned.
TEST(CompareVersionState, UnclassifiedLeavesAnEarlierDecision)
{
    Installation inst;
    writeFile(inst.file("version.txt"), "ver=1.2");
    AssetsManager& engine = inst.engine();
    engine.readLocalVersion();
    inst.evaluateVersionDocument("<UpdateVersion>2.0</UpdateVersion>");
    EXPECT_EQ(engine.compareVersion(), AssetsManager::UPDATE_MAJOR);
    inst.evaluateVersionDocument("<UpdateVersion>1.3</UpdateVersion>");
    EXPECT_EQ(engine.compareVersion(), AssetsManager::UPDATE_UNCLASSIFIED);
    EXPECT_TRUE(engine.needUpdate());
}

// Three contents of the version file are read by the same engine in turn, which also shows that
// each read replaces the value of the one before.
TEST(LocalVersion, MissingOrMalformedFileMeansZero)
{
    Installation inst;
    AssetsManager& engine = inst.engine();
    engine.readLocalVersion();
    EXPECT_EQ(engine.curVersion(), "0");
    EXPECT_NE(logSinceMark().find("can't open version.txt,curver set to 0!\n"), std::string::npos);

    // A plausible number is not enough: without a "=" the text counts as malformed, and the
    // version falls back to "0" instead of keeping an earlier value.
    writeFile(inst.file("version.txt"), "1.0.3\n");
    // Moves the start of the examined log, so that the check below sees what the second read wrote
    // and not the message about the missing file.
    markLog();
    engine.readLocalVersion();
    EXPECT_EQ(engine.curVersion(), "0");
    EXPECT_NE(logSinceMark().find("version.txt contains invalid version number,curver set to 0!\n"), std::string::npos);

    // The first "=" alone separates key and value, so "v=a=b" yields "a=b"; the key itself is not
    // compared with "ver".
    writeFile(inst.file("version.txt"), "v=a=b");
    engine.readLocalVersion();
    EXPECT_EQ(engine.curVersion(), "a=b");
}

// ---------------------------------------------------------------------------------------------
// The version document

TEST(VersionDocument, ReadsVersionAndHosts)
{
    Installation inst("http://h");
    AssetsManager& engine = inst.engine();
    inst.evaluateVersionDocument("<!-- release -->\n"
                                 "<UpdateVersion>0.9</UpdateVersion>\n"
                                 "<FullUpdatePackUrl>http://mirror/a/coredownload/1.0.4/full.zip</FullUpdatePackUrl>\n"
                                 "<Notes><UpdateVersion>9.9.9</UpdateVersion></Notes>\n"
                                 "<UpdateVersion>\n   1.0.4&amp;x   </UpdateVersion>\n"
                                 "<FullUpdatePackUrl>http://second/coredownload/x</FullUpdatePackUrl>\n"
                                 "<FullUpdatePackUrl>coredownload/x</FullUpdatePackUrl>\n"
                                 "<FullUpdatePackUrl>http://third/coredownload/</FullUpdatePackUrl>\n"
                                 "<FullUpdatePackUrl></FullUpdatePackUrl>\n");
    EXPECT_EQ(engine.serverVersion(), "1.0.4&x");
    // Hosts from the document stand in reverse order of appearance, with the configured one last
    // as the fallback. The other three addresses add nothing: one has no host before
    // "coredownload/", one has nothing after it, and one is empty.
    const std::vector<std::string> expected = {"http://second/", "http://mirror/a/", "http://h/mosslark_beta/"};
    EXPECT_EQ(engine.hosts(), expected);
    EXPECT_EQ(inst.record().last(), AssetsManager::VERSION_CHECKED);
}

TEST(VersionDocument, UnparsableOrWithoutVersionChangesNothing)
{
    Installation inst;
    AssetsManager& engine = inst.engine();
    inst.evaluateVersionDocument("<UpdateVersion>1.0.4</UpdateVersion>");
    // The closing tag is cut off, so the document cannot be parsed and 2.0.0 must not replace the
    // 1.0.4 taken before.
    inst.evaluateVersionDocument("<UpdateVersion>2.0.0</Update");
    EXPECT_EQ(engine.serverVersion(), "1.0.4");
    // An unreadable document still ends in VERSION_CHECKED. That state therefore says that the
    // check is over, not that a new version was taken from it.
    EXPECT_EQ(inst.record().countOf(AssetsManager::VERSION_CHECKED), 2);
    // This one parses but has no version element; the earlier version stays here too, and the host
    // list still has just the configured entry.
    inst.evaluateVersionDocument("<Other>2.0.0</Other>");
    EXPECT_EQ(engine.serverVersion(), "1.0.4");
    EXPECT_EQ(engine.hosts().size(), 1u);
}

// A declaration in front of the elements is ignored like any other; wrapped into the enclosing
// element as it stands it would make the whole document unreadable.
TEST(VersionDocument, LeadingDeclarationIsIgnored)
{
    Installation inst("http://h");
    // The line end in front matters as much as the declaration: XML allows a declaration only at
    // the very start, so the engine has to look past the white space to find it.
    inst.evaluateVersionDocument("\r\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                 "<UpdateVersion>1.0.4</UpdateVersion>\n"
                                 "<FullUpdatePackUrl>http://m/coredownload/x</FullUpdatePackUrl>\n");
    EXPECT_EQ(inst.engine().serverVersion(), "1.0.4");
    EXPECT_EQ(inst.engine().hosts(), (std::vector<std::string>{"http://m/", "http://h/mosslark_beta/"}));
}

TEST(VersionDocument, VeryLongPackUrlIsIgnoredWithoutHarm)
{
    Installation inst;
    // Cut in front of "coredownload/", this address would give a host of more than 200000
    // characters. It is dropped on its own: the check still ends normally, and the configured host
    // remains the single entry.
    inst.evaluateVersionDocument("<UpdateVersion>1.0.4</UpdateVersion><FullUpdatePackUrl>http://h/" +
                                 std::string(200000, 'a') + "coredownload/x</FullUpdatePackUrl>");
    EXPECT_EQ(inst.engine().hosts().size(), 1u);
    EXPECT_EQ(inst.record().last(), AssetsManager::VERSION_CHECKED);
}

// The parameter is pasted into the document as it stands, so a character that is special in XML
// has to be written as an entity in the table.
class InvalidServerVersion : public ::testing::TestWithParam<std::string>
{
};

// The version names a cache folder and goes into URLs: one that is not a plain folder name is
// refused, and nothing else of that document is taken either.
TEST_P(InvalidServerVersion, IsRejectedWithTheWholeDocument)
{
    Installation inst("http://h");
    AssetsManager& engine = inst.engine();
    // A good version is accepted first, so that there is a version and a host list which the
    // refused document could wrongly replace.
    inst.evaluateVersionDocument("<UpdateVersion>1.0.3</UpdateVersion>");
    const bool neededBefore = engine.needUpdate();
    // The folder beside the installation is shared with other tests and programs: only what this
    // document would make there counts.
    const bool outsideBefore = exists(inst.file("../x"));
    // Emptied so that the comparison below sees the states of the refused document alone, and
    // would also notice a VERSION_CHECKED reported next to the failure.
    inst.record().states.clear();
    markLog();
    // The pack address comes before the bad version on purpose: an engine that took hosts while
    // still reading would already have added this one by the time it refuses the version.
    inst.evaluateVersionDocument("<FullUpdatePackUrl>http://evil/coredownload/x</FullUpdatePackUrl>"
                                 "<UpdateVersion>" +
                                 GetParam() + "</UpdateVersion>");
    EXPECT_EQ(inst.record().states, std::vector<AssetsManager::State>{AssetsManager::VERSION_CHECK_FAILED});
    EXPECT_EQ(engine.serverVersion(), "1.0.3");
    EXPECT_EQ(engine.hosts(), std::vector<std::string>{"http://h/mosslark_beta/"});
    EXPECT_EQ(engine.needUpdate(), neededBefore);
    EXPECT_NE(logSinceMark().find("invalid server version:"), std::string::npos);
    EXPECT_EQ(exists(inst.file("../x")), outsideBefore);
    // For the name "a/b" this is the folder that would appear if the cache folder were created
    // before the name is judged.
    EXPECT_FALSE(exists(inst.file("caches/a")));
}

// Entities such as "&amp;lt;" reach the check as the decoded character, so the refusal has to work
// on the decoded text. The control characters are split from the following "b" because "b" is a
// hex digit: "\x07b" would be read as one longer escape.
INSTANTIATE_TEST_SUITE_P(Names, InvalidServerVersion,
                         ::testing::Values("../../x", ".", "..", "a/b", "a\\b", "C:", "a&lt;b", "a&gt;b", "a&quot;b",
                                           "a|b", "a?b", "a*b",
                                           "a\x07"
                                           "b",
                                           "a&#1;b",
                                           "a\x7f"
                                           "b"));

// ---------------------------------------------------------------------------------------------
// Planning against the cache

TEST(Planning, ParsesLinesSkipsBadOnesAndCountsCachedBytes)
{
    Checked c("ver=1.0.3", "1.0.4");
    const std::string good = gzipBytes("installed text");
    c.cache("a.txt.gz", good);
    // The whole line is turned to capitals, the name included, so it lists "B.DAT.GZ" with a
    // digest in capitals. The cast to unsigned char is needed because toupper is undefined for
    // negative values, which a plain char may hold.
    const std::string upper = [&] {
        std::string line = listLine("b.dat.gz", gzipBytes("bbb"));
        for (char& ch : line)
            ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        return line;
    }();
    // Cached under the capital name, since that is what the changed line lists; on a file system
    // that distinguishes case, "b.dat.gz" would not be found.
    c.cache("B.DAT.GZ", gzipBytes("bbb"));
    std::string list;
    // Blanks, tabs and the carriage return around each of the three fields have to be trimmed, or
    // neither the name nor the digest would match the cached file.
    list += "  a.txt.gz ,\t" + md5Of(good) + " , " + std::to_string(good.size()) + " \r\n";
    list += "two,fields\n\n   \t \n";
    list += upper + ",extra,fields\n";                         // cached, MD5 in capitals
    list += "../x.dat.gz," + md5Of("x") + ",1000\n";           // traversal: skipped
    list += "C:/x.dat.gz," + md5Of("x") + ",2000\n";           // absolute: skipped
    list += "sub/..\\..\\y.gz," + md5Of("x") + ",3000\n";      // traversal: skipped
    list += "new.bin.gz,0123456789abcdef0123456789abcdef,500"; // to download; no final line end
    // Repeats the name of the line before with another size. It makes no second download but still
    // adds its 700 to the total, which is why the sum below has 500 + 700 for a single file.
    list += "\nnew.bin.gz,0123456789abcdef0123456789abcdef,700\n";
    c.inst.planList(list);

    // A unit's progress shows the planned total and the bytes already in the cache.
    AssetsManager& engine = c.inst.engine();
    // Progress is the window into the plan here: the first number is the unit's size and the
    // second the bytes it has received so far.
    engine.onProgress(500, 100, "u", "new.bin.gz", Downloader::Kind::Unit);
    ASSERT_EQ(c.inst.record().progress.size(), 1u);
    const auto& p = c.inst.record().progress.back();
    // The refused lines would have added 1000, 2000 and 3000, so their absence from this sum shows
    // that they were skipped. What remains is the two cached files plus 1200 bytes to download.
    const double total = static_cast<double>(good.size() + gzipBytes("bbb").size() + 500 + 700);
    EXPECT_EQ(p.totalBytes, total);
    EXPECT_EQ(p.doneBytes, static_cast<double>(good.size() + gzipBytes("bbb").size() + 100));
    EXPECT_FLOAT_EQ(p.fraction, static_cast<float>(p.doneBytes / total));
    EXPECT_NE(logSinceMark().find("valid host server:/mosslark_beta/\n"), std::string::npos);

    // Later reports of the same unit replace its count; other tags add theirs.
    engine.onProgress(500, 500, "u", "new.bin.gz", Downloader::Kind::Unit);
    // The done count is kept per tag: "new.bin.gz" went from 100 to 500 and counts as 500, not
    // 600, and the 7 bytes of a tag that is not in the plan are added on top.
    engine.onProgress(10, 7, "u", "elsewhere", Downloader::Kind::Unit);
    EXPECT_EQ(c.inst.record().progress.back().doneBytes,
              static_cast<double>(good.size() + gzipBytes("bbb").size() + 500 + 7));
    EXPECT_EQ(c.inst.record().last(), AssetsManager::DOWNLOADING_ASSETS);
}

TEST(Planning, RemovesADamagedCachedFile)
{
    Checked c("ver=1.0.3", "1.0.4");
    const std::string packed = gzipBytes("new content");
    // The three lines below list one and the same digest and size, so the cached files differ only
    // in how they fail to match: this one by its digest, the next by one extra byte, and the third
    // not at all.
    c.cache("a.txt.gz", gzipBytes("old content")); // another MD5
    c.cache("b.txt.gz", packed + "x");             // another size
    c.cache("c.txt.gz", packed);
    c.inst.planList(listLine("a.txt.gz", packed) + "\n" + listLine("b.txt.gz", packed) + "\n" +
                    listLine("c.txt.gz", packed) + "\n");
    EXPECT_FALSE(exists(c.inst.file("caches/1.0.4/a.txt.gz")));
    EXPECT_FALSE(exists(c.inst.file("caches/1.0.4/b.txt.gz")));
    EXPECT_TRUE(exists(c.inst.file("caches/1.0.4/c.txt.gz")));
}

// A list long enough to be planned on worker threads, its folders made on several threads, the
// first half of them there from an earlier attempt (their units looked at on several threads):
// the intact files there count as downloaded, the damaged one goes, and every unit's folder is
// there for its download.
TEST(Planning, LargeListUsesTheFilesOfTheFoldersThatWereThere)
{
    Checked c("ver=1.0.3", "1.0.4");
    const std::string packed = gzipBytes("kept");
    const std::string digest = "0123456789abcdef0123456789abcdef";
    const int lines = 8000;
    // Makes folders f0 to f39, half of the 80 that the list needs. Their only content is a file
    // that the list does not name, so such a folder exists without saving any download.
    for (int f = 0; f < lines / 200; ++f)
        c.cache("d/f" + std::to_string(f) + "/unlisted.txt", "x");
    c.cache("d/f7/keep.gz", packed);
    c.cache("d/f7/bad.gz", packed + "x");
    c.cache("e/keep.gz", packed);
    std::string list;
    // Unit i belongs to folder i / 100. The two extra lines follow unit 750, in the middle of the
    // lines of folder f7, so listed files that are cached and others that are not share one
    // folder.
    for (int i = 0; i < lines; ++i) {
        list += "d/f" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".gz," + digest + ",10\n";
        if (i == 750)
            list += listLine("d/f7/keep.gz", packed) + "\n" + listLine("d/f7/bad.gz", packed) + "\n";
    }
    list += listLine("e/keep.gz", packed) + "\n";
    // Guards what the test relies on: the lines come to roughly 430 KB, and a change that
    // shortened the list too far would quietly stop exercising the planning of large lists.
    ASSERT_GT(list.size(), std::size_t(256) << 10);
    c.inst.planList(list);

    // A report for a tag outside the plan makes the engine publish its totals without touching any
    // planned unit; its single byte is the "+ 1" in the done count.
    c.inst.engine().onProgress(1, 1, "u", "elsewhere", Downloader::Kind::Unit);
    ASSERT_FALSE(c.inst.record().progress.empty());
    // 8000 lines of 10 bytes give 80000, plus three entries of the packed size. The damaged file
    // counts in the total but not as done, hence three there and two below.
    EXPECT_EQ(c.inst.record().progress.back().totalBytes, 10.0 * lines + 3.0 * static_cast<double>(packed.size()));
    EXPECT_EQ(c.inst.record().progress.back().doneBytes, 2.0 * static_cast<double>(packed.size()) + 1);
    EXPECT_EQ(readFile(c.inst.file("caches/1.0.4/d/f7/keep.gz")), packed);
    EXPECT_EQ(readFile(c.inst.file("caches/1.0.4/e/keep.gz")), packed);
    EXPECT_FALSE(exists(c.inst.file("caches/1.0.4/d/f7/bad.gz")));
    for (int f = 0; f < lines / 100; ++f)
        EXPECT_TRUE(exists(c.inst.file("caches/1.0.4/d/f" + std::to_string(f)))) << f;
}

// A name listed twice keeps its first unit; the second line only adds its size, and must not
// throw away the cached file that the first unit relies on.
TEST(Planning, RepeatedNameKeepsTheFirstUnitAndItsCachedFile)
{
    Checked c("ver=1.0.3", "1.0.4");
    const std::string packed = gzipBytes("first");
    const std::string other = gzipBytes("second line's bytes");
    c.cache("a.txt.gz", packed);
    // The cached bytes match the first line and not the second. Checking them against the second
    // line would find a mismatch and delete them, although the first unit needs no download
    // precisely because they are there.
    c.inst.planList(listLine("a.txt.gz", packed) + "\n" + listLine("a.txt.gz", other) + "\n");
    EXPECT_EQ(readFile(c.inst.file("caches/1.0.4/a.txt.gz")), packed);

    c.inst.engine().onProgress(1, 1, "u", "elsewhere", Downloader::Kind::Unit);
    ASSERT_FALSE(c.inst.record().progress.empty());
    EXPECT_EQ(c.inst.record().progress.back().totalBytes, static_cast<double>(packed.size() + other.size()));
    EXPECT_EQ(c.inst.record().progress.back().doneBytes, static_cast<double>(packed.size() + 1));

    // Goes straight to the installation without a download, which succeeds only if the digest kept
    // for the name is the one from the first line.
    c.inst.engine().applyUpdate();
    EXPECT_EQ(c.inst.record().last(), AssetsManager::FINISHED);
    EXPECT_EQ(readFile(c.inst.file("a.txt")), "first");
}

TEST(Verify, ComparesSizeAndDigestFromTheUrl)
{
    Installation inst;
    AssetsManager& engine = inst.engine();
    const std::string bytes = "hello";
    writeFile(inst.file("f"), bytes);
    // The expected digest and size are not fields of their own here: verifyCachedFile reads them
    // from the end of the address, in the form "name,digest,size.p", and compares them with the
    // file at savePath.
    Downloader::DownloadUnit unit;
    unit.savePath = inst.file("f");
    const std::string md5 = md5Of(bytes);
    std::string upper = md5;
    for (char& ch : upper)
        ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));

    unit.url = "H/coredownload/update/f," + upper + ",5.p";
    EXPECT_TRUE(engine.verifyCachedFile(unit));
    unit.url = "H/coredownload/update/f," + md5 + ",6.p";
    EXPECT_FALSE(engine.verifyCachedFile(unit));
    // 2^32 + 5: a size cut to 32 bits would pass this five-byte file
    unit.url = "H/coredownload/update/f," + md5 + ",4294967301.p";
    EXPECT_FALSE(engine.verifyCachedFile(unit));
    // A digest one character short must fail outright; comparing just the characters that are
    // present would let it pass.
    unit.url = "H/coredownload/update/f," + md5.substr(1) + ",5.p";
    EXPECT_FALSE(engine.verifyCachedFile(unit));
    // The digest fields are the last two pieces: a "," in the host does not shift them.
    unit.url = "H,x,y/coredownload/update/f," + md5 + ",5.p";
    EXPECT_TRUE(engine.verifyCachedFile(unit));
    unit.url = "H,x/coredownload/update/f," + md5 + ",6.p";
    EXPECT_FALSE(engine.verifyCachedFile(unit));
    // Without the size and the ".p", the last two pieces are the name and the digest, so nothing
    // valid is left to compare and the answer is false.
    unit.url = "H/coredownload/update/f," + md5;
    EXPECT_FALSE(engine.verifyCachedFile(unit));
    unit.url = "H/coredownload/update/f," + md5 + ",5.p";
    unit.savePath = inst.file("missing");
    EXPECT_FALSE(engine.verifyCachedFile(unit));
}

// ---------------------------------------------------------------------------------------------
// The state machine's handling of batch reports

TEST(BatchReports, FailedUnitsDecideTheOutcome)
{
    Checked c("ver=1.0.3", "1.0.4");
    // The test needs ASSETS_DOWNLOADED to remain the last state, so the report of a finished batch
    // must not lead on to an installation; the one listed file was never put into the cache.
    c.inst.applyOnDownloaded = false;
    AssetsManager& engine = c.inst.engine();
    c.inst.planList(listLine("a.txt.gz", gzipBytes("a")) + "\n");
    Downloader::Error unknown;
    unknown.tag = "not-a-unit";
    unknown.message = "Unable to download file";
    unknown.kind = Downloader::Kind::Unit;
    // An error whose tag belongs to no planned unit is not counted: the log below gives a size of
    // 1 for two reported errors.
    engine.onError(unknown);
    Downloader::Error failed = unknown;
    failed.tag = "a.txt.gz";
    engine.onError(failed);
    markLog();
    // A unit's error only marks that unit. The outcome is decided when the batch itself reports
    // its end, so even a batch with failed units arrives here as a success.
    engine.onSuccess("", "", AssetsManager::BATCH_UPDATE_ID, Downloader::Kind::Batch);
    EXPECT_EQ(c.inst.record().last(), AssetsManager::DOWNLOAD_FAILED);
    const std::string log = logSinceMark();
    EXPECT_NE(log.find("onSuccess:BATCH_UPDATE_ID _failedDownloadUnits.size:1\n"), std::string::npos);
    EXPECT_NE(log.find("failed to download:/mosslark_beta/coredownload/update/a.txt.gz,"), std::string::npos);

    // An error and a later success of the same unit leave it successful.
    engine.onError(failed);
    // Takes the unit off the failed ones again, so the same batch report that led to
    // DOWNLOAD_FAILED above now leads to ASSETS_DOWNLOADED.
    engine.onSuccess("u", "", "a.txt.gz", Downloader::Kind::Unit);
    engine.onSuccess("", "", AssetsManager::BATCH_UPDATE_ID, Downloader::Kind::Batch);
    EXPECT_EQ(c.inst.record().last(), AssetsManager::ASSETS_DOWNLOADED);
    c.inst.record().states.clear();
    engine.retryFailed(); // nothing failed: nothing happens
    EXPECT_TRUE(c.inst.record().states.empty());
}

// ---------------------------------------------------------------------------------------------
// Installation

TEST(Apply, InstallsEveryFileAndRecordsTheVersion)
{
    Checked c("ver=1.0.3", "1.0.4");
    const std::string big = TestSupport::randomBytes(100000, 7);
    std::string list;
    // The installed name is the listed one without its last suffix: "bin/app.dat.gz" becomes
    // "bin/app.dat" and "raw.bin.p" becomes "raw.bin". "noext" has nothing to cut off and is
    // therefore passed over without failing the update.
    for (const auto& f : std::vector<std::pair<std::string, std::string>>{
             {"bin/app.dat.gz", gzipBytes(big)},
             {"readme.txt.gz", gzipBytes("read me\n")},
             {"raw.bin.p", "stored as it is"}, // not gzip: read through unchanged
             {"exact.bin.gz", gzipBytes(std::string(16384 * 2, 'e'))},
             {"empty.txt.gz", gzipBytes("")},
             {"noext", "skipped: no installed form"}}) {
        c.cache(f.first, f.second);
        list += listLine(f.first, f.second) + "\n";
    }
    c.inst.planList(list);
    c.inst.engine().applyUpdate();

    const Record& r = c.inst.record();
    EXPECT_EQ(r.last(), AssetsManager::FINISHED);
    EXPECT_EQ(r.countOf(AssetsManager::READY_TO_UPDATE), 1);
    EXPECT_EQ(readFile(c.inst.file("bin/app.dat")), big);
    EXPECT_EQ(readFile(c.inst.file("readme.txt")), "read me\n");
    EXPECT_EQ(readFile(c.inst.file("raw.bin")), "stored as it is");
    EXPECT_EQ(readFile(c.inst.file("exact.bin")), std::string(16384 * 2, 'e'));
    // Packed empty content must still produce a file; an installer that created its output on the
    // first byte would miss this one.
    EXPECT_TRUE(exists(c.inst.file("empty.txt")));
    EXPECT_FALSE(exists(c.inst.file("noext")));
    EXPECT_EQ(readFile(c.inst.file("version.txt")), "ver=1.0.4");
    // The whole cache folder goes after a successful update, not just the folder of this version;
    // a failed update keeps it.
    EXPECT_FALSE(exists(c.inst.file("caches")));
    EXPECT_TRUE(c.inst.engine().localVersionFileExists());
    EXPECT_FALSE(c.inst.engine().needUpdate());

    // Five calls, each with the full count; the skipped entry still takes an index.
    ASSERT_EQ(r.files.size(), 5u);
    std::vector<int> indices;
    for (const auto& f : r.files) {
        EXPECT_EQ(f.count, 6);
        indices.push_back(f.index);
    }
    // is_sorted accepts equal neighbours, so the set is needed to show that no index is used
    // twice. Together with the upper limit of 5, the six entries are counted from zero.
    EXPECT_EQ(std::set<int>(indices.begin(), indices.end()).size(), 5u);
    EXPECT_TRUE(std::is_sorted(indices.begin(), indices.end()));
    EXPECT_LE(indices.back(), 5);
}

// Every digest is checked before the first change: one damaged file fails the update with the
// installation as it was, obsolete files included, and nothing unpacked.
TEST(Apply, DamagedFileFailsTheUpdateBeforeAnyChange)
{
    Checked c("ver=1.0.3", "1.0.4");
    const std::string good = gzipBytes("good");
    // A gzip stream cut short, but listed with the digest of the cut bytes, so it passes the
    // digest check and could fail only while unpacking. Random bytes hardly compress, which keeps
    // the packed form well above the 20000 bytes kept here.
    const std::string cut = gzipBytes(TestSupport::randomBytes(50000, 3)).substr(0, 20000);
    c.cache("good.txt.gz", good);
    c.cache("cut.bin.gz", cut);
    c.cache("late.txt.gz", good);
    writeFile(c.inst.file("good.txt"), "old good");
    writeFile(c.inst.file("old.txt"), "obsolete");
    writeFile(c.inst.file("deletefile.list"), "old.txt");
    c.inst.planList(listLine("good.txt.gz", good) + "\n" + listLine("cut.bin.gz", cut) + "\n" +
                    listLine("late.txt.gz", good) + "\n");
    // The swap has to come after planning, because planning itself would have found the mismatch
    // and deleted the file. This way only the check at installation can notice it.
    c.cache("late.txt.gz", gzipBytes("altered after download"));
    markLog();
    c.inst.engine().applyUpdate();

    EXPECT_EQ(c.inst.record().last(), AssetsManager::UPDATE_FAILED);
    // Failures are listed under the installed name. "cut.bin" is missing from the map although it
    // cannot be unpacked, which shows that unpacking never began.
    EXPECT_EQ(c.inst.engine().failedFiles(), (std::map<std::string, int>{{"late.txt", AssetsManager::FAIL_DIGEST}}));
    EXPECT_EQ(readFile(c.inst.file("good.txt")), "old good");
    EXPECT_FALSE(exists(c.inst.file("cut.bin")));
    EXPECT_EQ(readFile(c.inst.file("old.txt")), "obsolete");
    EXPECT_EQ(readFile(c.inst.file("version.txt")), "ver=1.0.3");
    EXPECT_TRUE(c.inst.record().files.empty());
    // Only the damaged file goes, to be downloaded again; nothing was unpacked.
    EXPECT_FALSE(exists(c.inst.file("caches/1.0.4/late.txt.gz")));
    EXPECT_EQ(readFile(c.inst.file("caches/1.0.4/good.txt.gz")), good);
    EXPECT_EQ(readFile(c.inst.file("caches/1.0.4/cut.bin.gz")), cut);
    EXPECT_FALSE(exists(c.inst.file("caches/1.0.4/good.txt")));
    const std::string log = logSinceMark();
    EXPECT_NE(log.find("failed to compare md5 file: caches/1.0.4/late.txt.gz \n"), std::string::npos);
    EXPECT_EQ(log.find("beginning delete old files"), std::string::npos);
    // The flag is cleared after a failed update as well, so it does not tell whether the update
    // succeeded; the last state does.
    EXPECT_FALSE(c.inst.engine().needUpdate());
}

// An entry recorded before installation begins (a name planning refused) fails the update the
// same way, without a digest pass.
TEST(Apply, FailureRecordedByPlanningFailsBeforeAnyChange)
{
    Checked c("ver=1.0.3", "1.0.4");
    const std::string good = gzipBytes("good");
    c.cache("good.txt.gz", good);
    writeFile(c.inst.file("old.txt"), "obsolete");
    writeFile(c.inst.file("deletefile.list"), "old.txt");
    // CON is a device name on Windows even with a suffix, so planning refuses it. Unlike the lines
    // with "../", which are skipped, it is recorded as a failure and thereby blocks the whole
    // update.
    c.inst.planList(listLine("good.txt.gz", good) + "\n" + listLine("a/CON.txt.gz", good) + "\n");
    ASSERT_FALSE(c.inst.engine().failedFiles().empty()) << "planning records the refused name";
    c.inst.engine().applyUpdate();

    EXPECT_EQ(c.inst.record().last(), AssetsManager::UPDATE_FAILED);
    EXPECT_FALSE(exists(c.inst.file("good.txt")));
    EXPECT_EQ(readFile(c.inst.file("old.txt")), "obsolete");
    EXPECT_EQ(readFile(c.inst.file("version.txt")), "ver=1.0.3");
    EXPECT_EQ(readFile(c.inst.file("caches/1.0.4/good.txt.gz")), good);
}

// With every digest good, a file that cannot be unpacked keeps its usual handling: the others
// are installed, old files removed, the update fails.
TEST(Apply, UnpackableFileFailsTheUpdateAfterTheOthers)
{
    Checked c("ver=1.0.3", "1.0.4");
    const std::string good = gzipBytes("good");
    const std::string cut = gzipBytes(TestSupport::randomBytes(50000, 3)).substr(0, 20000);
    c.cache("good.txt.gz", good);
    c.cache("cut.bin.gz", cut);
    writeFile(c.inst.file("old.txt"), "obsolete");
    writeFile(c.inst.file("deletefile.list"), "old.txt");
    // The list is made from the cut bytes themselves, so every digest matches and the fault shows
    // up only once the installation has started to unpack.
    c.inst.planList(listLine("good.txt.gz", good) + "\n" + listLine("cut.bin.gz", cut) + "\n");
    markLog();
    c.inst.engine().applyUpdate();

    EXPECT_EQ(c.inst.record().last(), AssetsManager::UPDATE_FAILED);
    EXPECT_EQ(c.inst.engine().failedFiles(), (std::map<std::string, int>{{"cut.bin", AssetsManager::FAIL_UNPACK}}));
    EXPECT_EQ(readFile(c.inst.file("good.txt")), "good");
    EXPECT_FALSE(exists(c.inst.file("old.txt")));
    // The version stays at 1.0.3 although "good.txt" is already the new one, so a later check
    // still finds a difference to the server. The cut file leaves the cache, so it cannot be used
    // again.
    EXPECT_EQ(readFile(c.inst.file("version.txt")), "ver=1.0.3");
    EXPECT_FALSE(exists(c.inst.file("caches/1.0.4/cut.bin.gz")));
    EXPECT_NE(logSinceMark().find("failed to uncompress file: caches/1.0.4/cut.bin.gz \n"), std::string::npos);
}

// The digest pass runs on two threads; its verdicts are those of one file after the other, for
// a good and a damaged large file alike.
class LargeFiles : public ::testing::TestWithParam<bool>
{
};

TEST_P(LargeFiles, AreCheckedAlike)
{
    const bool alter = GetParam();
    Checked c("ver=1.0.3", "1.0.4");
    // 9 MiB of random bytes stay about that size when packed, so the list holds two large files,
    // one packed and one stored as it is, behind six tiny ones.
    const std::string big = TestSupport::randomBytes(9 << 20, 11);
    const std::string packed = gzipBytes(big);
    std::string list;
    for (int i = 0; i < 6; ++i) {
        const std::string name = "small" + std::to_string(i) + ".txt.gz";
        c.cache(name, gzipBytes(name));
        list += listLine(name, gzipBytes(name)) + "\n";
    }
    c.cache("big.bin.gz", packed);
    c.cache("altered.bin.p", big);
    c.inst.planList(list + listLine("big.bin.gz", packed) + "\n" + listLine("altered.bin.p", big) + "\n");
    if (alter) {
        std::string altered = big;
        // Flips a single bit and leaves the size alone, so comparing sizes cannot reveal the
        // change. It is done after planning, which would otherwise have removed the file.
        altered[12345] ^= 1;
        c.cache("altered.bin.p", altered);
    }
    c.inst.engine().applyUpdate();

    if (!alter) {
        EXPECT_EQ(c.inst.record().last(), AssetsManager::FINISHED);
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, megabytes of
        // random bytes, when they differ.
        EXPECT_TRUE(readFile(c.inst.file("big.bin")) == big);
        EXPECT_TRUE(readFile(c.inst.file("altered.bin")) == big);
        EXPECT_EQ(readFile(c.inst.file("small5.txt")), "small5.txt.gz");
        return;
    }
    EXPECT_EQ(c.inst.record().last(), AssetsManager::UPDATE_FAILED);
    EXPECT_EQ(c.inst.engine().failedFiles(), (std::map<std::string, int>{{"altered.bin", AssetsManager::FAIL_DIGEST}}));
    EXPECT_FALSE(exists(c.inst.file("big.bin")));
    EXPECT_FALSE(exists(c.inst.file("altered.bin")));
    EXPECT_FALSE(exists(c.inst.file("caches/1.0.4/big.bin")));
    // The intact packed file stays for the next attempt, and only the altered one has to be
    // downloaded again.
    EXPECT_TRUE(exists(c.inst.file("caches/1.0.4/big.bin.gz")));
    EXPECT_FALSE(exists(c.inst.file("caches/1.0.4/altered.bin.p")));
}

INSTANTIATE_TEST_SUITE_P(GoodOrAltered, LargeFiles, ::testing::Bool());

TEST(Apply, FolderAtTheDestinationIsReportedAndTheVersionKept)
{
    Checked c("ver=1.0.3", "1.0.4");
    const std::string packed = gzipBytes("content");
    const std::string versionEntry = gzipBytes("ver=1.0.4");
    c.cache("bin/app.dat.gz", packed);
    c.cache("other.txt.gz", packed);
    c.cache("version.txt.gz", versionEntry);
    // The destination is a folder that is not empty, so a file cannot be moved over it. That makes
    // the move fail after the digest check and the unpacking have succeeded.
    QDir().mkpath(QString::fromStdString(c.inst.file("bin/app.dat/inner")));
    writeFile(c.inst.file("old.txt"), "obsolete");
    writeFile(c.inst.file("deletefile.list"), "old.txt");
    c.inst.planList(listLine("bin/app.dat.gz", packed) + "\n" + listLine("other.txt.gz", packed) + "\n" +
                    listLine("version.txt.gz", versionEntry) + "\n");
    markLog();
    c.inst.engine().applyUpdate();

    EXPECT_EQ(c.inst.record().last(), AssetsManager::UPDATE_FAILED);
    EXPECT_EQ(c.inst.engine().failedFiles(), (std::map<std::string, int>{{"bin/app.dat", AssetsManager::FAIL_MOVE}}));
    EXPECT_NE(logSinceMark().find("failed to move file: caches/1.0.4/bin/app.dat -> bin/app.dat\n"), std::string::npos);
    // The listed version file was intact and ready, but one failed move is enough to hold it back;
    // otherwise the installation would claim 1.0.4 with an old part in it.
    EXPECT_EQ(readFile(c.inst.file("version.txt")), "ver=1.0.3");
    EXPECT_EQ(readFile(c.inst.file("other.txt")), "content");
    EXPECT_FALSE(exists(c.inst.file("old.txt"))); // old files go even when the update fails
    EXPECT_TRUE(exists(c.inst.file("caches")));
    // The failed move still reports its file.
    EXPECT_EQ(c.inst.record().files.size(), 2u);
}

TEST(Apply, ListedVersionFileIsInstalledLast)
{
    Checked c("ver=1.0.3", "1.0.4");
    // The line end tells the sources apart: the engine's own record is "ver=1.0.4" without one, so
    // finding it later proves that the listed file was installed.
    const std::string versionEntry = gzipBytes("ver=1.0.4\n");
    const std::string sub = gzipBytes("not the version file");
    const std::string app = gzipBytes("app");
    c.cache("version.txt.gz", versionEntry);
    // Only the name at the root of the installation is special; the same name in a subfolder is
    // installed, counted and reported like any other file.
    c.cache("sub/version.txt.gz", sub);
    c.cache("app.dat.gz", app);
    c.inst.planList(listLine("version.txt.gz", versionEntry) + "\n" + listLine("sub/version.txt.gz", sub) + "\n" +
                    listLine("app.dat.gz", app) + "\n");
    c.inst.engine().applyUpdate();

    EXPECT_EQ(c.inst.record().last(), AssetsManager::FINISHED);
    EXPECT_EQ(readFile(c.inst.file("version.txt")), "ver=1.0.4\n"); // the listed file, not a written one
    EXPECT_EQ(readFile(c.inst.file("sub/version.txt")), "not the version file");
    EXPECT_EQ(readFile(c.inst.file("app.dat")), "app");
    ASSERT_EQ(c.inst.record().files.size(), 2u);
    for (const auto& f : c.inst.record().files) {
        EXPECT_NE(f.path, "version.txt");
        EXPECT_EQ(f.count, 2);
    }
}

// The version-file flag belongs to the list that was planned: a later check in the same run that
// plans a list without that entry writes the version file itself.
TEST(Apply, NewCheckForgetsTheEarlierListsVersionFile)
{
    Checked c("ver=1.0.3", "1.0.4");
    const std::string versionEntry = gzipBytes("ver=1.0.4");
    // The entry is planned but not cached: planning alone is enough to make the engine expect a
    // listed version file.
    c.inst.planList(listLine("version.txt.gz", versionEntry) + "\n");
    c.inst.engine().startCheck(""); // no server: the check fails, the per-run state is reset
    ASSERT_TRUE(c.inst.waitForCheck());
    // Also moves the cache folder to 1.0.5, so the cache call below has to come after it.
    c.inst.evaluateVersionDocument("<UpdateVersion>1.0.5</UpdateVersion>");
    const std::string app = gzipBytes("app");
    c.cache("app.dat.gz", app);
    c.inst.planList(listLine("app.dat.gz", app) + "\n");
    c.inst.engine().applyUpdate();
    EXPECT_EQ(c.inst.record().last(), AssetsManager::FINISHED);
    // If the earlier list's entry were still remembered, the engine would leave the recording to a
    // file that this list does not contain.
    EXPECT_EQ(readFile(c.inst.file("version.txt")), "ver=1.0.5");
    ASSERT_FALSE(c.inst.record().files.empty());
    EXPECT_EQ(c.inst.record().files.back().count, 1);
}

TEST(Apply, EntryNamedVersionTxtIsAnOrdinaryFile)
{
    Checked c("ver=1.0.3", "1.0.4");
    // The last suffix is cut here as for any entry, so "version.txt" installs as "version". The
    // real version file has to be listed as "version.txt.gz", and the engine writes its own record
    // in this case.
    c.cache("version.txt", "plain");
    c.inst.planList(listLine("version.txt", "plain") + "\n");
    c.inst.engine().applyUpdate();
    EXPECT_EQ(c.inst.record().last(), AssetsManager::FINISHED);
    EXPECT_EQ(readFile(c.inst.file("version")), "plain");
    EXPECT_EQ(readFile(c.inst.file("version.txt")), "ver=1.0.4");
    ASSERT_EQ(c.inst.record().files.size(), 1u);
    EXPECT_EQ(c.inst.record().files[0].count, 1);
}

TEST(Apply, InstalledFilesKeepOrGainExecuteBits)
{
    if (TestSupport::windowsBuild())
        GTEST_SKIP() << "Windows files have no execute bits: an installed file's mode is not adopted there";
    Checked c("ver=1.0.3", "1.0.4");
    const QFile::Permissions exec = QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
    writeFile(c.inst.file("tool"), "old tool");
    // The old tool may be run by owner and group but not by others, and "private.dat" is open to
    // its owner alone. Both modes have to survive the replacement, neither widened nor narrowed.
    QFile::setPermissions(QString::fromStdString(c.inst.file("tool")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser | QFile::WriteUser |
                              QFile::ExeUser | QFile::ReadGroup | QFile::ExeGroup);
    writeFile(c.inst.file("private.dat"), "old");
    QFile::setPermissions(QString::fromStdString(c.inst.file("private.dat")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    // "tool" has plain content and can get its execute bits only from the file it replaces.
    // "run.sh" and "bin/prog" replace nothing and gain them from how they begin, "#!" and the ELF
    // mark; "notes.txt" has neither reason. The ELF literal is split because "E" is a hex digit
    // and would join the "\x7f" escape.
    std::string list;
    for (const auto& f :
         std::vector<std::pair<std::string, std::string>>{{"tool.gz", gzipBytes("plain bytes")},
                                                          {"private.dat.gz", gzipBytes("new")},
                                                          {"run.sh.gz", gzipBytes("#!/bin/sh\necho hi\n")},
                                                          {"bin/prog.gz", gzipBytes(std::string("\x7f"
                                                                                                "ELF\x02\x01\x01",
                                                                                                7) +
                                                                                    std::string(100, '\0'))},
                                                          {"notes.txt.gz", gzipBytes("text")}}) {
        c.cache(f.first, f.second);
        list += listLine(f.first, f.second) + "\n";
    }
    c.inst.planList(list);
    c.inst.engine().applyUpdate();
    ASSERT_EQ(c.inst.record().last(), AssetsManager::FINISHED);

    auto perms = [&](const char* name) { return QFile::permissions(QString::fromStdString(c.inst.file(name))); };
    EXPECT_EQ(readFile(c.inst.file("tool")), "plain bytes");
    EXPECT_TRUE(perms("tool") & QFile::ExeOwner);
    EXPECT_TRUE(perms("tool") & QFile::ExeGroup);
    EXPECT_FALSE(perms("tool") & QFile::ExeOther);
    EXPECT_FALSE(perms("private.dat") & (QFile::ReadGroup | QFile::ReadOther));
    EXPECT_EQ(perms("run.sh") & exec, exec);
    EXPECT_EQ(perms("bin/prog") & exec, exec);
    EXPECT_FALSE(perms("notes.txt") & QFile::ExeOwner);
}

TEST(Apply, EmptyListOnlyRecordsTheVersion)
{
    // No version file exists beforehand, so the one found at the end was created by the update and
    // not merely left unchanged.
    Checked c(std::string(), "1.0.4");
    c.inst.planList("");
    c.inst.engine().applyUpdate();
    EXPECT_EQ(c.inst.record().last(), AssetsManager::FINISHED);
    EXPECT_EQ(readFile(c.inst.file("version.txt")), "ver=1.0.4");
    EXPECT_TRUE(c.inst.record().files.empty());
}

TEST(Unpack, FailsOnMissingInputOrUnwritableOutput)
{
    Installation inst;
    AssetsManager& engine = inst.engine();
    writeFile(inst.file("p.gz"), gzipBytes("x"));
    EXPECT_FALSE(engine.unpackFile(inst.file("missing.gz"), inst.file("out")));
    // A folder with the output's name cannot be opened for writing, so this failure comes from the
    // output side while the input is good.
    QDir().mkpath(QString::fromStdString(inst.file("dir")));
    EXPECT_FALSE(engine.unpackFile(inst.file("p.gz"), inst.file("dir")));
    // The same input unpacks to an ordinary path, which shows that the refusal above was due to
    // the destination.
    EXPECT_TRUE(engine.unpackFile(inst.file("p.gz"), inst.file("out")));
    EXPECT_EQ(readFile(inst.file("out")), "x");
}

// ---------------------------------------------------------------------------------------------
// Old-file removal

TEST(DeleteOldFiles, RemovesListedFilesInsideTheRootOnly)
{
    Installation inst;
    // Set before the first use of the engine, so that the names in the list and the list itself
    // are looked up under "root/" instead of the installation folder.
    inst.config().cleanupRoot = "root/";
    AssetsManager& engine = inst.engine();
    // "root/C:/x" and "root/abs" lie where simply joining the root with "C:/x" or "/abs" would
    // lead. That they survive shows that such names are refused rather than turned into paths
    // inside the root.
    for (const char* f : {"root/a.txt", "root/sub/b.dat", "outside.txt", "root/C:/x", "root/abs", "root/c d.txt"})
        writeFile(inst.file(f), "x");
    // Commas separate the names, and white space around each is trimmed while the blank inside "c
    // d.txt" is kept. The last comma leaves an empty name, which must not be taken for the root
    // itself. Both slash directions are tried for stepping out of the root.
    writeFile(inst.file("root/deletefile.list"),
              "a.txt, sub/b.dat,\r\n../outside.txt,C:/x,/abs,..\\outside.txt,missing.txt,c d.txt\n,");
    markLog();
    engine.deleteOldFiles();

    EXPECT_FALSE(exists(inst.file("root/a.txt")));
    EXPECT_FALSE(exists(inst.file("root/sub/b.dat")));
    EXPECT_FALSE(exists(inst.file("root/c d.txt")));
    EXPECT_TRUE(exists(inst.file("outside.txt")));
    EXPECT_TRUE(exists(inst.file("root/C:/x")));
    EXPECT_TRUE(exists(inst.file("root/abs")));
    EXPECT_TRUE(exists(inst.file("root/deletefile.list")));
    const std::string log = logSinceMark();
    EXPECT_NE(log.find("beginning delete old files from:root/deletefile.list\n"), std::string::npos);
    EXPECT_NE(log.find("try to delete old files:root/a.txt [1]\n"), std::string::npos);
    EXPECT_NE(log.find("try to delete old files:root/sub/b.dat [1]\n"), std::string::npos);
    // A listed file that does not exist is passed over without a log line, so it cannot be
    // mistaken for a failed removal.
    EXPECT_EQ(log.find("missing.txt"), std::string::npos);
    EXPECT_NE(log.find("ending delete old files:root/deletefile.list\n"), std::string::npos);
}

TEST(DeleteOldFiles, NamesWithoutCommaAreOneName)
{
    Installation inst;
    writeFile(inst.file("a.txt"), "x");
    writeFile(inst.file("b.txt"), "x");
    // A line end is no separator, so this is one name with a line end in the middle. No file is
    // called that, and both files stay.
    writeFile(inst.file("deletefile.list"), "a.txt\nb.txt");
    inst.engine().deleteOldFiles();
    EXPECT_TRUE(exists(inst.file("a.txt")));
    EXPECT_TRUE(exists(inst.file("b.txt")));
}

TEST(Construction, StoragePathGetsItsSeparatorAndFolder)
{
    Installation inst;
    // Called only so that the engine comes into being; its result is not needed, because creating
    // the cache folder is part of its construction.
    inst.engine();
    EXPECT_TRUE(QFileInfo(QString::fromStdString(inst.file("caches"))).isDir());
}
