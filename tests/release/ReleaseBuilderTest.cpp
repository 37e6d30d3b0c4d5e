// mosslark-release building repositories: the round trip through nginx and curl, patch lists,
// "deletefile.list", determinism, and every kind of bad input.

#include "ReleaseFixture.h"
#include "TestSupport.h"
#include "util/MD5.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace ReleaseTest;
using TestSupport::readFile;
using TestSupport::TempDir;
using TestSupport::writeFile;

namespace {

// 1.0.3 and 1.0.4 of a small installation: 1.0.4 changes two files (one keeps its size),
// adds one, drops two and keeps the rest.
struct TwoTrees
{
    // Declared before v3 and v4 because members are initialised in declaration order and both
    // paths are made from it. Moved below them, `dir.file` would run on an object that is not yet
    // constructed.
    TempDir dir;
    std::string v3 = dir.file("1.0.3");
    std::string v4 = dir.file("1.0.4");

    // Each tree ends up with seven files, and the tests count on that: the round trip expects 7 +
    // 7 fetched files, and a rebuild of 1.0.4 reports eight packed files, the seven and the delete
    // list. Adding or dropping a file here means changing those numbers and the expected name
    // lists.
    TwoTrees()
    {
        // The text is long and repetitive, so 1.0.4 can change it by one appended line: the two
        // versions of "data/big.txt" share their whole beginning and differ only at the end.
        std::string text;
        for (int i = 0; i < 20000; ++i)
            text += "line " + std::to_string(i) + " of a compressible text\n";
        // Written again for 1.0.4 with the same length and another seed, so a builder that
        // compared sizes alone would miss the change and leave the file out of the patch list.
        writeFile(v3 + "/OrvaneClient.exe", TestSupport::randomBytes(300000, 1));
        writeFile(v3 + "/config/config.txt", "viewDist=3\n");
        writeFile(v3 + "/data/big.txt", text);
        // Present and empty in both trees: a file of no bytes still has to be listed, packed and
        // unpacked back to nothing, and must not count as changed.
        writeFile(v3 + "/data/empty.dat", "");
        writeFile(v3 + "/data/block.bin", TestSupport::randomBytes(256 * 1024, 2)); // one whole packing block
        writeFile(v3 + "/old/gone.txt", "obsolete");
        writeFile(v3 + "/Readme.txt", "read me");

        writeFile(v4 + "/OrvaneClient.exe", TestSupport::randomBytes(300000, 3)); // changed, same size
        writeFile(v4 + "/config/config.txt", "viewDist=3\n");
        writeFile(v4 + "/data/big.txt", text + "one more line\n"); // changed
        writeFile(v4 + "/data/empty.dat", "");
        // The same length and seed as in 1.0.3 give the same bytes, which is why the patch list
        // expected below does not name this file.
        writeFile(v4 + "/data/block.bin", TestSupport::randomBytes(256 * 1024, 2));
        writeFile(v4 + "/data/new/added.dat", TestSupport::randomBytes(1000, 4)); // new
        // This one rename tests two rules that pull apart: the new spelling has to be in the patch
        // list although the bytes are the same, and the old spelling must stay out of the delete
        // list.
        writeFile(v4 + "/README.txt", "read me");                                 // only the case changed
    }
};

// With -f curl exits with an error on an HTTP status of 400 or above, so a server's error page is
// not taken for the file; -sS hides the progress but keeps error messages for the failure text.
// The check is an EXPECT because gtest's ASSERT macros can only return from functions without a
// result.
std::string curlGet(const std::string& url, const std::string& to)
{
    std::string output;
    EXPECT_EQ(TestSupport::runProcess("curl", {"-sS", "-f", "-o", to, url}, &output), 0) << url << ": " << output;
    return readFile(to);
}

// A failed gunzip is recorded as a test failure but does not stop the test, so the comparison at
// the call site still runs and shows which file was concerned.
std::string unpacked(const std::string& packed)
{
    std::string bytes;
    EXPECT_TRUE(gunzip(packed, bytes));
    return bytes;
}

// Fits the builder's default channel folder only. The test that passes --channel writes its paths
// out with "stable" instead.
std::string listPath(const std::string& www, const std::string& version, const std::string& list)
{
    return www + "/mosslark_beta/coredownload/" + version + "/list/" + list;
}

// The result points into the caller's vector and is valid only while that vector lives unchanged,
// so callers keep the parsed list in a variable of its own. It is null when no line has the name,
// and the callers assert on it before they use it.
const ListLine* findLine(const std::vector<ListLine>& lines, const std::string& name)
{
    for (const ListLine& line : lines) {
        if (line.name == name)
            return &line;
    }
    return nullptr;
}

} // namespace

// Takes the launcher's side: starting from nothing but the server's address it reads the version
// document, then each release's full list, then each packed file the list names, and compares the
// unpacked bytes with the tree the release was built from.
TEST(ReleaseBuilder, RoundTripThroughNginxGivesBackBothTreesByteForByte)
{
    TwoTrees trees;
    TempDir www;
    TempDir fetched;
    std::string output;
    // 1.0.3 goes first so that the second run meets a repository that already holds a release. The
    // lists of both are fetched only after that, which also shows that building 1.0.4 left 1.0.3
    // usable.
    ASSERT_EQ(runRelease({"--version", "1.0.3", "--tree", trees.v3, "--out", www.path()}, &output), 0) << output;
    // The address holds an "&" on purpose: the version document is tagged text, so the character
    // has to come out as "&amp;" there, as the expected document below spells it.
    ASSERT_EQ(runRelease({"--version", "1.0.4", "--tree", trees.v4, "--previous", "1.0.3=" + trees.v3, "--out",
                          www.path(), "--full-pack-url", "http://cdn.example/a&b/coredownload/1.0.4/list/full.p"},
                         &output),
              0)
        << output;

    TestSupport::NginxServer nginx(www.path());
    const std::string base = nginx.baseUrl() + "/mosslark_beta/";
    EXPECT_EQ(curlGet(base + "version", fetched.file("version")),
              "<UpdateVersion>1.0.4</UpdateVersion>\n"
              "<FullUpdatePackUrl>http://cdn.example/a&amp;b/coredownload/1.0.4/list/full.p</FullUpdatePackUrl>\n");

    const std::vector<std::pair<std::string, std::string>> releases = {{"1.0.3", trees.v3}, {"1.0.4", trees.v4}};
    int fetchedFiles = 0;
    for (const auto& release : releases) {
        const std::vector<ListLine> full =
            parseList(curlGet(base + "coredownload/" + release.first + "/list/full.p", fetched.file("full.p")));
        // Exactly the tree's files plus the delete list, each as installed path + ".gz".
        std::vector<std::string> expected{"deletefile.list.gz"};
        // The expected names come from walking the tree on disk, not from a fixed list, so a file
        // the builder leaves out and a file it invents both show up. `generic_string` gives "/" as
        // the separator, as the lists use.
        for (const auto& entry : fs::recursive_directory_iterator(release.second)) {
            if (entry.is_regular_file())
                expected.push_back(fs::relative(entry.path(), release.second).generic_string() + ".gz");
        }
        // A directory walk returns its entries in no promised order, so the names are sorted
        // before they are compared.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(namesOf(full), expected) << release.first;

        for (const ListLine& line : full) {
            const std::string packed =
                curlGet(base + "coredownload/update/" + line.packedName(), fetched.file("packed"));
            // Size and MD5 in a list line describe the packed file as it is downloaded, not the
            // installed one. The size is asserted first, so a cut-off download ends the test there
            // instead of failing in the MD5 and the unpacking as well.
            ASSERT_EQ(static_cast<long long>(packed.size()), line.size) << line.name;
            EXPECT_EQ(md5Hex(packed.data(), static_cast<int64_t>(packed.size())), line.md5) << line.name;
            // The builder makes this entry itself, so there is no file in the tree to compare it
            // with. Its size and MD5 have been checked by now, and its content is the subject of
            // the next test.
            if (line.name == "deletefile.list.gz")
                continue;
            // Cuts the three characters of ".gz": "data/big.txt.gz" gives "data/big.txt", the path
            // below the tree.
            const std::string installed = line.name.substr(0, line.name.size() - 3);
            EXPECT_EQ(unpacked(packed), readFile(release.second + "/" + installed)) << line.name;
            ++fetchedFiles;
        }
    }
    // Guards against a test that passes because its loops had nothing to do: seven files from each
    // tree must have been fetched and compared, the two delete lists not counted.
    EXPECT_EQ(fetchedFiles, 7 + 7);
}

// Builds the same two releases but reads the lists straight from disk, since the subject is what
// the builder writes and not how it is served.
TEST(ReleaseBuilder, PatchListHoldsExactlyTheChangedFilesAndEveryListTheDeleteList)
{
    TwoTrees trees;
    TempDir www;
    std::string output;
    ASSERT_EQ(runRelease({"--version", "1.0.3", "--tree", trees.v3, "--out", www.path()}, &output), 0) << output;
    ASSERT_EQ(
        runRelease({"--version", "1.0.4", "--tree", trees.v4, "--previous", "1.0.3=" + trees.v3, "--out", www.path()},
                   &output),
        0)
        << output;

    const std::vector<ListLine> patch = parseList(readFile(listPath(www.path(), "1.0.4", "patch_1.0.3.p")));
    // Two files changed, one is new and one has a new spelling, which with the delete list makes
    // five. "old/gone.txt" is missing because a patch list names what to install; removals travel
    // inside "deletefile.list".
    EXPECT_EQ(namesOf(patch), (std::vector<std::string>{"OrvaneClient.exe.gz", "README.txt.gz", "data/big.txt.gz",
                                                        "data/new/added.dat.gz", "deletefile.list.gz"}));

    // The same "deletefile.list" in the full and the patch list: the one of the new version.
    const std::vector<ListLine> full = parseList(readFile(listPath(www.path(), "1.0.4", "full.p")));
    const ListLine* inPatch = findLine(patch, "deletefile.list.gz");
    const ListLine* inFull = findLine(full, "deletefile.list.gz");
    // Both pointers are used right below, so a missing entry has to end the test here and not
    // crash it.
    ASSERT_TRUE(inPatch && inFull);
    // Packed files are named by their content's MD5, so equal packed names mean that both lists
    // lead to one and the same file under "update".
    EXPECT_EQ(inPatch->packedName(), inFull->packedName());
    // "Readme.txt" became "README.txt": on Windows that is the same file, which must not be removed.
    EXPECT_EQ(unpacked(readFile(www.file("mosslark_beta/coredownload/update/" + inFull->packedName()))),
              "old/gone.txt");

    // The first release removed nothing: its list is there, and empty.
    const std::vector<ListLine> full3 = parseList(readFile(listPath(www.path(), "1.0.3", "full.p")));
    // 1.0.3 was built without --previous, so there was no older tree to compare with. The entry
    // must exist all the same and unpack to an empty text.
    const ListLine* first = findLine(full3, "deletefile.list.gz");
    ASSERT_TRUE(first);
    EXPECT_EQ(unpacked(readFile(www.file("mosslark_beta/coredownload/update/" + first->packedName()))), "");

    // Unchanged files are packed once: 1.0.3 and 1.0.4 name the same packed file.
    const ListLine* config3 = findLine(full3, "config/config.txt.gz");
    const ListLine* config4 = findLine(full, "config/config.txt.gz");
    ASSERT_TRUE(config3 && config4);
    // "config.txt" has the same bytes in both trees, so an installation that has this packed file
    // already needs no second download under another name.
    EXPECT_EQ(config3->packedName(), config4->packedName());
    EXPECT_EQ(runRelease({"--check", www.path()}, &output), 0) << output;
}

// The counterpart of the case VersionFileAtRoot below, where the same file name directly under the
// tree is refused with exit code 1.
TEST(ReleaseBuilder, VersionFileInAFolderIsAnOrdinaryFile)
{
    // Only the root's "version.txt" is the launcher's own record; the launcher installs any other.
    TempDir dir;
    writeFile(dir.file("tree/docs/version.txt"), "release notes of 1.0.4");
    std::string output;
    ASSERT_EQ(runRelease({"--version", "1.0.4", "--tree", dir.file("tree"), "--out", dir.file("www")}, &output), 0)
        << output;
    const std::vector<ListLine> full = parseList(readFile(listPath(dir.file("www"), "1.0.4", "full.p")));
    EXPECT_EQ(namesOf(full), (std::vector<std::string>{"deletefile.list.gz", "docs/version.txt.gz"}));
}

// Tree "a" contributes "only-a.txt" and tree "b" contributes "sub/only-b.txt". The other files
// missing from the new tree are there to be left out: the launcher's own files, its download
// cache, and a name that differs from a new one in letter case alone.
TEST(ReleaseBuilder, DeleteListIsTheUnionOverAllPreviousVersions)
{
    TempDir dir;
    writeFile(dir.file("a/keep.txt"), "k");
    writeFile(dir.file("a/only-a.txt"), "a");
    writeFile(dir.file("a/version.txt"), "ver=1.0.1");   // the launcher's own, never removed
    writeFile(dir.file("a/qconfig.ini"), "[version]\n"); // the launcher's too, shipped by mistake
    // Files below the download cache folder belong to the launcher, so finding them in an older
    // tree must not turn them into removals, even though the new tree has no such file.
    writeFile(dir.file("b/Caches/1.0.1/a.gz"), "a");
    writeFile(dir.file("b/keep.txt"), "k");
    writeFile(dir.file("b/sub/only-b.txt"), "b");
    // The new tree has "case.txt". Where letter case does not count, deleting "Case.txt" would
    // delete the file just installed, so the delete list leaves it out while the patch list from
    // 1.0.2 still carries the new spelling.
    writeFile(dir.file("b/Case.txt"), "c");
    writeFile(dir.file("new/keep.txt"), "k");
    writeFile(dir.file("new/case.txt"), "c");
    std::string output;
    ASSERT_EQ(runRelease({"--version", "1.1.0", "--tree", dir.file("new"), "--previous", "1.0.1=" + dir.file("a"),
                          "--previous", "1.0.2=" + dir.file("b"), "--out", dir.file("www")},
                         &output),
              0)
        << output;
    // A launcher file in a previous tree is reported and skipped, and the release goes on with
    // exit code 0. In the tree being released the same name is an error, as the case SettingsFile
    // shows.
    EXPECT_NE(output.find("\"qconfig.ini\" of \"" + dir.file("a") + "\" is the launcher's own"), std::string::npos)
        << output;
    // One union serves each list, whichever version the launcher comes from. An installation at
    // 1.0.1 is therefore also told to remove "sub/only-b.txt", which the 1.0.1 tree never held.
    for (const char* list : {"full.p", "patch_1.0.1.p", "patch_1.0.2.p"}) {
        const std::vector<ListLine> lines = parseList(readFile(listPath(dir.file("www"), "1.1.0", list)));
        const ListLine* entry = findLine(lines, "deletefile.list.gz");
        ASSERT_TRUE(entry) << list;
        EXPECT_EQ(unpacked(readFile(dir.file("www/mosslark_beta/coredownload/update/" + entry->packedName()))),
                  "only-a.txt,sub/only-b.txt")
            << list;
    }
    // "keep.txt" has the same bytes in "b" and in the new tree and is left out. "case.txt" is in,
    // because the patch list compares exact spellings.
    EXPECT_EQ(namesOf(parseList(readFile(listPath(dir.file("www"), "1.1.0", "patch_1.0.2.p")))),
              (std::vector<std::string>{"case.txt.gz", "deletefile.list.gz"}));
}

// Works in three steps on the repository "one": compare it with a second one built with other
// threads, rebuild it from the same input, then rebuild it without --previous. Each step starts
// from the state the one before left, so their order matters.
TEST(ReleaseBuilder, OutputIsDeterministicAndPackedFilesAreNeverRewritten)
{
    TwoTrees trees;
    TempDir out;
    std::string output;
    for (const std::string& www : {out.file("one"), out.file("two")}) {
        // The two runs differ only in the output folder and the number of threads, 1 and 7, so a
        // difference between the snapshots would come from the order in which threads finish or
        // from the output path getting into a file.
        ASSERT_EQ(runRelease({"--version", "1.0.4", "--tree", trees.v4, "--previous", "1.0.3=" + trees.v3, "--out", www,
                              "--channel", "stable", "--jobs", www == out.file("one") ? "1" : "7"},
                             &output),
                  0)
            << output;
    }
    const auto one = snapshot(out.file("one"));
    EXPECT_EQ(one, snapshot(out.file("two")));
    EXPECT_TRUE(one.count("stable/version"));
    // --channel replaces the default folder name. A second folder under the default name would
    // mean that part of the output ignored the option.
    EXPECT_FALSE(fs::exists(out.file("one/mosslark_beta")));

    // Again into the same repository: the packed files stay as they were (same name, same
    // file) and the staging folder is gone.
    std::map<std::string, fs::file_time_type> times;
    // Snapshots compare content, which a rewrite with the same bytes would not change, so the
    // modification times are kept too. The walk also visits subfolders, whose times move when an
    // entry is added, renamed or removed in them.
    for (const auto& entry : fs::recursive_directory_iterator(out.file("one/stable/coredownload/update")))
        times[entry.path().string()] = entry.last_write_time();
    const std::vector<std::string> again = {"--version",         "1.0.4", "--tree",        trees.v4,    "--previous",
                                            "1.0.3=" + trees.v3, "--out", out.file("one"), "--channel", "stable"};
    ASSERT_EQ(runRelease(again, &output), 0) << output;
    // Eight is the seven files of the 1.0.4 tree plus the delete list, and none of them may be
    // written again.
    EXPECT_NE(output.find("0 packed files written, 8 already present"), std::string::npos) << output;
    // A path that was not there before gets a default time from `operator[]`, which does not match
    // the time of a file just written, so an extra file fails here as well.
    for (const auto& entry : fs::recursive_directory_iterator(out.file("one/stable/coredownload/update")))
        EXPECT_EQ(times[entry.path().string()], entry.last_write_time()) << entry.path();
    EXPECT_EQ(snapshot(out.file("one")), one);

    // A rebuild without the previous version leaves no patch list of the earlier build behind.
    ASSERT_EQ(runRelease({"--version", "1.0.4", "--tree", trees.v4, "--out", out.file("one"), "--channel", "stable"},
                         &output),
              0)
        << output;
    // If this list stayed, a launcher at 1.0.3 would go on using a patch list that the latest
    // build did not make. The message checked below tells the operator what its removal means for
    // those launchers.
    EXPECT_FALSE(fs::exists(out.file("one/stable/coredownload/1.0.4/list/patch_1.0.3.p")));
    EXPECT_NE(output.find("removed coredownload/1.0.4/list/patch_1.0.3.p of an earlier build of 1.0.4; launchers "
                          "at 1.0.3 find no patch list until --previous 1.0.3=DIR makes one"),
              std::string::npos)
        << output;
    EXPECT_TRUE(fs::exists(out.file("one/stable/coredownload/1.0.4/list/full.p")));
}

// The second run names no previous tree although the repository stands at 1.0.3, and it must
// neither drop nor alter what that release published. The version document is the one file
// expected to change.
TEST(ReleaseBuilder, KeepsTheOtherVersionsOfTheRepository)
{
    TwoTrees trees;
    TempDir www;
    std::string output;
    ASSERT_EQ(runRelease({"--version", "1.0.3", "--tree", trees.v3, "--out", www.path()}, &output), 0) << output;
    const auto before = snapshot(www.path());
    ASSERT_EQ(
        runRelease({"--version", "1.0.4", "--tree", trees.v4, "--out", www.path(), "--no-patch-from-current"}, &output),
        0)
        << output;
    const auto after = snapshot(www.path());
    for (const auto& entry : before) {
        if (entry.first != "mosslark_beta/version") {
            // `at` throws for a key that is not there, so a lost file is replaced by the text
            // "(missing)", and the failure then names the file instead of ending the test with an
            // exception.
            EXPECT_EQ(after.count(entry.first) ? after.at(entry.first) : "(missing)", entry.second) << entry.first;
        }
    }
    // Without --full-pack-url the document holds the version line alone; compare the two lines in
    // the round trip test.
    EXPECT_EQ(after.at("mosslark_beta/version"), "<UpdateVersion>1.0.4</UpdateVersion>\n");
}

// ---- bad input: a clear message, a non-zero exit, and the output exactly as it was --------

namespace {

// One row of the table below. `IsRefusedBeforeAnythingIsWritten` calls `setUp` on a fresh folder,
// runs the tool with the arguments it returns and checks the exit code and the message.
struct BadInput
{
    // Becomes part of the gtest test name, so it must be unique in the table and made of letters
    // and digits, with no blanks or dashes.
    const char* label;
    // Fills `dir` (the tree is dir/tree, the previous tree dir/old) and returns the arguments.
    std::function<std::vector<std::string>(const TempDir& dir)> setUp;
    // 1 when the tool understood its command line but refuses the input, 2 when the command line
    // itself is wrong, such as an unknown option or a missing --out.
    int exitCode;
    // Searched for as a part of the output, so a row gives just the words that tell its problem
    // from the others.
    const char* message;
};

// Only puts the arguments together and creates nothing. The case MissingTree relies on that: it
// calls this alone, so the tree folder does not exist when the tool runs.
std::vector<std::string> releaseArgs(const TempDir& dir, const std::string& version = "1.0.4")
{
    return {"--version", version, "--tree", dir.file("tree"), "--out", dir.file("www")};
}

// A tree with one good file and one of the given name.
std::function<std::vector<std::string>(const TempDir&)> treeWith(const std::string& name)
{
    // Captures by value because the function runs much later, inside the test, when the string
    // passed to `treeWith` is gone.
    return [name](const TempDir& dir) {
        writeFile(dir.file("tree/good.txt"), "good");
        writeFile(dir.file("tree/") + name, "bad");
        return releaseArgs(dir);
    };
}

// For names that are each fine alone and clash as a pair. The letter case pairs need a file system
// that tells "Readme.txt" from "README.txt"; elsewhere the second write would land in the first
// file and there would be no clash to find.
std::function<std::vector<std::string>(const TempDir&)> treeWithTwo(const std::string& a, const std::string& b)
{
    return [a, b](const TempDir& dir) {
        writeFile(dir.file("tree/") + a, "a");
        writeFile(dir.file("tree/") + b, "b");
        return releaseArgs(dir);
    };
}

// The tree itself is good here, so the refusal has to come from the version or from the extra
// arguments, which are added after the usual ones.
std::function<std::vector<std::string>(const TempDir&)> goodTreeWithArgs(std::vector<std::string> extra,
                                                                         const std::string& version = "1.0.4")
{
    return [extra, version](const TempDir& dir) {
        writeFile(dir.file("tree/good.txt"), "good");
        writeFile(dir.file("old/good.txt"), "old");
        std::vector<std::string> args = releaseArgs(dir, version);
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
}

// A tree with good files around one entry that `make` puts at `tree/odd`.
std::function<std::vector<std::string>(const TempDir&)> treeWithEntry(std::function<void(const std::string&)> make)
{
    // For entries that are not plain files, such as links and pipes. Good files stand beside the
    // odd one, so the tool cannot refuse the tree for being empty.
    return [make](const TempDir& dir) {
        writeFile(dir.file("tree/good.txt"), "good");
        writeFile(dir.file("tree/sub/more.txt"), "more");
        make(dir.file("tree/odd"));
        return releaseArgs(dir);
    };
}

// Holds no state; it exists to give the test its parameter type. Each case makes its own temporary
// folder in the test body, so no case sees another's files.
class BadInputTest : public ::testing::TestWithParam<BadInput>
{
};

} // namespace

TEST_P(BadInputTest, IsRefusedBeforeAnythingIsWritten)
{
    const BadInput& bad = GetParam();
    TempDir dir;
    // The repository already holds a release, which must come through untouched.
    writeFile(dir.file("www/mosslark_beta/version"), "<UpdateVersion>1.0.0</UpdateVersion>\n");
    writeFile(dir.file("www/mosslark_beta/coredownload/1.0.0/list/full.p"), "");
    const std::vector<std::string> args = bad.setUp(dir);
    // Taken after `setUp` and right before the run, so that only what the tool does can make a
    // difference.
    const auto before = snapshot(dir.file("www"));
    std::string output;
    // These checks are EXPECTs, so after a wrong exit code or message the test still goes on to
    // tell whether the repository was touched, which is the more serious failure.
    EXPECT_EQ(runRelease(args, &output), bad.exitCode) << output;
    EXPECT_NE(output.find(bad.message), std::string::npos) << "expected \"" << bad.message << "\" in:\n" << output;
    EXPECT_EQ(snapshot(dir.file("www")), before);
}

INSTANTIATE_TEST_SUITE_P(
    ReleaseBuilder, BadInputTest,
    ::
        testing::
            Values(BadInput{"MissingTree", [](const TempDir& dir) { return releaseArgs(dir); }, 1, "does not exist"},
                   BadInput{"TreeIsAFile",
                            [](const TempDir& dir) {
                                writeFile(dir.file("tree"), "x");
                                return releaseArgs(dir);
                            },
                            1, "is not a folder"},
                   BadInput{"EmptyTree",
                            [](const TempDir& dir) {
                                // A folder without files inside the tree: the tree exists and is
                                // not bare, yet there is nothing to publish, because folders are
                                // not counted as content.
                                fs::create_directories(dir.file("tree/empty"));
                                return releaseArgs(dir);
                            },
                            1, "holds no files"},
                   BadInput{"BrokenLink",
                            treeWithEntry([](const std::string& odd) { fs::create_symlink("/nonexistent/file", odd); }),
                            1, "is a broken link"},
                   BadInput{"LinkToAFolder",
                            treeWithEntry([](const std::string& odd) { fs::create_directory_symlink("/tmp", odd); }),
                            1, "is a link to a folder, which is not followed"},
                   BadInput{"Fifo",
                            treeWithEntry([](const std::string& odd) {
                                // Opening a pipe for reading waits until somebody writes to it, so
                                // the tool has to recognise the entry by its type; trying to pack
                                // it would hang the run.
                                TestSupport::runProcess("mkfifo", {odd});
                            }),
                            1, "is neither a file nor a folder"},
                   BadInput{"TwoComponentVersion", goodTreeWithArgs({}, "1.2"), 1, "at least three"},
                   BadInput{"VersionWithSlash", goodTreeWithArgs({}, "1.0/4.5"), 1, "letters, digits"},
                   BadInput{"VersionWithSpace", goodTreeWithArgs({}, "1.0.4 beta"), 1, "letters, digits"},
                   BadInput{"VersionWithEmptyComponent", goodTreeWithArgs({}, "1..4"), 1, "empty component"},
                   BadInput{"Comma", treeWith("a,b.txt"), 1, "contains \",\""},
                   BadInput{"LineFeed", treeWith("a\nb.txt"), 1, "line break"},
                   BadInput{"CarriageReturn", treeWith("a\rb.txt"), 1, "line break"},
                   BadInput{"Backslash", treeWith("a\\b.txt"), 1, "contains \"\\\""},
                   BadInput{"Colon", treeWith("c:b.txt"), 1, "contains \":\""},
                   BadInput{"LeadingBlank", treeWith(" lead.txt"), 1, "begins or ends with a blank"},
                   BadInput{"TrailingBlank", treeWith("sub/trail.txt "), 1, "begins or ends with a blank"},
                   BadInput{"Tab", treeWith("tab\t.txt"), 1, "control character"},
                   BadInput{"BlankEndsAFolder", treeWith("two /words.txt"), 1, "ends in \".\" or a blank"},
                   BadInput{"DotEndsAFolder", treeWith("dir./a.txt"), 1, "ends in \".\" or a blank"},
                   BadInput{"DotEndsTheName", treeWith("sub/a."), 1, "ends in \".\" or a blank"},
                   BadInput{"QuestionMark", treeWith("a?b.txt"), 1, "contains \"?\""},
                   BadInput{"Asterisk", treeWith("a*b.txt"), 1, "contains \"*\" (Windows forbids it"},
                   BadInput{"Pipe", treeWith("a|b.txt"), 1, "contains \"|\" (Windows forbids it"},
                   BadInput{"LessThan", treeWith("a<b.txt"), 1, "contains \"<\" (Windows forbids it"},
                   BadInput{"GreaterThan", treeWith("a>b.txt"), 1, "contains \">\" (Windows forbids it"},
                   BadInput{"DoubleQuote", treeWith("a\"b.txt"), 1, "contains '\"' (Windows forbids it"},
                   BadInput{"DeviceName", treeWith("sub/nul.txt"), 1, "keeps for a device"},
                   BadInput{"DeviceNameFolder", treeWith("Com1/a.txt"), 1, "keeps for a device"},
                   BadInput{"DeviceNameWithSuperscriptDigit", treeWith("lpt\xc2\xb2.log"), 1, "keeps for a device"},
                   BadInput{"CaseClash", treeWithTwo("Readme.txt", "README.txt"), 1, "differ only in letter case"},
                   BadInput{"FolderCaseClash", treeWithTwo("Data/a.txt", "data/b.txt"), 1,
                            "differ only in letter case"},
                   BadInput{"NonAsciiCaseClash", treeWithTwo("Donn\xc3\xa9" "es/a.txt", "DONN\xc3\x89" "ES/b.txt"), 1,
                            "differ only in letter case"},
                   BadInput{"FileBesidePackedName", treeWithTwo("bin/app.dat", "bin/app.dat.gz"), 1, "download cache"},
                   BadInput{"FileBesidePackedNameInOtherCase", treeWithTwo("app.dat", "APP.dat.gz"), 1,
                            "download cache"},
                   BadInput{"FileBesideFolderOfPackedName", treeWithTwo("lib", "lib.gz/x.txt"), 1, "download cache"},
                   BadInput{"DeleteListPackedName", treeWith("deletefile.list.gz"), 1, "download cache"},
                   BadInput{"CacheFolder", treeWith("caches/1.0.4/a.dat"), 1, "download cache in the folder"},
                   BadInput{"CacheFolderOtherCase", treeWith("Caches/a.dat"), 1, "download cache in the folder"},
                   BadInput{"CacheFolderAsAFile", treeWith("caches"), 1, "download cache in the folder"},
                   // The launcher's own files at the root, as files or folders, in any case.
                   BadInput{"SettingsFile", treeWith("qconfig.ini"), 1, "the launcher keeps its settings"},
                   BadInput{"SettingsFileOtherCase", treeWith("QConfig.INI"), 1, "the launcher keeps its settings"},
                   BadInput{"LockFile", treeWith("update.lock"), 1, "the lock an update holds"},
                   BadInput{"WorkingCopy", treeWith("Mosslark.mem.exe"), 1, "the working copy it runs"},
                   BadInput{"UpdateLog", treeWith("auto_update_log.txt"), 1, "its update log"},
                   BadInput{"StartUpLog", treeWith("log.txt"), 1, "its start-up log"},
                   BadInput{"LogAsAFolder", treeWith("Log.txt/a.txt"), 1, "its start-up log"},
                   BadInput{"NewVersionRecord", treeWith("version.txt.new"), 1, "the new version record"},
                   BadInput{"VersionFileAtRoot", treeWith("version.txt"), 1, "the launcher writes its own"},
                   BadInput{"VersionFileAtRootOtherCase", treeWith("Version.TXT"), 1, "the launcher writes its own"},
                   BadInput{"DeleteListAtRoot", treeWith("deletefile.list"), 1, "writes \"deletefile.list\" itself"},
                   BadInput{"OutputIsAFile",
                            [](const TempDir& dir) {
                                writeFile(dir.file("tree/good.txt"), "good");
                                // This file takes the place of the output folder. The prepared
                                // "www" is not part of this run and must simply stay as it is.
                                writeFile(dir.file("file"), "x");
                                return std::vector<std::string>{"--version",      "1.0.4", "--tree",
                                                                dir.file("tree"), "--out", dir.file("file")};
                            },
                            1, "is not a folder"},
                   BadInput{"OutputNotWritable",
                            [](const TempDir& dir) {
                                writeFile(dir.file("tree/good.txt"), "good");
                                // Not writable even for root.
                                return std::vector<std::string>{"--version", "1.0.4",
                                                                "--tree",    dir.file("tree"),
                                                                "--out",     "/proc/mosslark-release-test/www"};
                            },
                            1, "cannot create the output folder"},
                   BadInput{"OutputInsideTree",
                            [](const TempDir& dir) {
                                writeFile(dir.file("tree/good.txt"), "good");
                                // With the repository below the tree, the tool's own output would
                                // be among the files to publish.
                                return std::vector<std::string>{"--version",      "1.0.4", "--tree",
                                                                dir.file("tree"), "--out", dir.file("tree/www")};
                            },
                            1, "is inside the tree"},
                   BadInput{"PreviousTreeMissing", goodTreeWithArgs({"--previous", "1.0.3=/nonexistent/tree"}), 1,
                            "does not exist"},
                   BadInput{"PreviousVersionInvalid", goodTreeWithArgs({"--previous", "1.0=old"}), 1, "at least three"},
                   BadInput{"PreviousIsTheNewVersion",
                            goodTreeWithArgs({"--previous", "1.0.4=old"}), 1, "is the version being released"},
                   BadInput{"PreviousGivenTwice",
                            goodTreeWithArgs({"--previous", "1.0.3=old", "--previous", "1.0.3=old"}), 1, "given twice"},
                   BadInput{"FullPackUrlWithoutCoredownload",
                            goodTreeWithArgs({"--full-pack-url", "http://cdn/full.p"}), 1, "/coredownload/"},
                   BadInput{
                       "FullPackUrlWithSpace",
                       goodTreeWithArgs({"--full-pack-url", "http://cdn/a b/coredownload/1.0.4/list/full.p"}), 1, "without spaces"},
                   BadInput{
                       "FullPackUrlWhoseLastMarkerFollowsNoSlash", goodTreeWithArgs({"--full-pack-url", "http://cdn/coredownload/a/xcoredownload/full.p"}), 1, "must follow a \"/\""},
                   BadInput{
                       "FullPackUrlWithoutServer",
                       goodTreeWithArgs({"--full-pack-url", "http://coredownload/1.0.4/list/full.p"}), 1, "must name a server"},
                   BadInput{"ChannelWithSlash", goodTreeWithArgs({"--channel", "a/b"}), 1, "the channel"},
                   BadInput{"PreviousWithoutTree", goodTreeWithArgs({"--previous", "1.0.3"}), 2, "OLD=DIR"},
                   BadInput{"UnknownOption", goodTreeWithArgs({"--force"}), 2, "unknown option"},
                   BadInput{
                       "MissingOut",
                       [](const TempDir& dir) {
                           writeFile(dir.file("tree/good.txt"), "good");
                           return std::vector<std::string>{"--version", "1.0.4", "--tree", dir.file("tree")};
                       },
                       2, "--out is missing"}),
    [](const ::testing::TestParamInfo<BadInput>& info) { return std::string(info.param.label); });

// The links stand at three depths: the folder for lists, the folder for packed files, and a folder
// below that one. Checking just the top of the repository would miss the deeper ones.
TEST(ReleaseBuilder, WritesAndRemovesNothingThroughALinkInTheRepository)
{
    // A link inside the channel folder, to a folder with files of its own: neither the release
    // nor the removal of stale lists may reach them.
    for (const char* linked : {"coredownload/1.0.4/list", "coredownload/update", "coredownload/update/data"}) {
        TempDir dir;
        // The file lies in a folder "data" so that its packed file belongs below
        // "coredownload/update/data", which is the link in the third round.
        writeFile(dir.file("tree/data/a.txt"), "a");
        writeFile(dir.file("outside/keep.txt"), "keep");
        writeFile(dir.file("www/mosslark_beta/version"), "<UpdateVersion>1.0.3</UpdateVersion>\n");
        const fs::path link = dir.file("www/mosslark_beta/") + linked;
        // The folders above are made as real ones, so the link is the last part of the path and
        // the only thing to object to.
        fs::create_directories(link.parent_path());
        fs::create_directory_symlink(dir.file("outside"), link);
        // The target has a snapshot of its own, so the check that nothing in it was written or
        // removed does not depend on how a snapshot of "www" treats links.
        const auto outside = snapshot(dir.file("outside"));
        const auto before = snapshot(dir.file("www"));
        std::string output;
        std::vector<std::string> args = releaseArgs(dir);
        args.push_back("--no-patch-from-current");
        EXPECT_EQ(runRelease(args, &output), 1) << linked << ":\n" << output;
        EXPECT_NE(output.find("is a link"), std::string::npos) << output;
        EXPECT_NE(output.find("the release was not written"), std::string::npos) << output;
        EXPECT_EQ(snapshot(dir.file("outside")), outside) << linked;
        EXPECT_EQ(snapshot(dir.file("www")), before) << linked;
    }

    // A folder where a list goes is in the way: found before anything is renamed.
    TempDir dir;
    writeFile(dir.file("tree/data/a.txt"), "a");
    // Makes a folder named "full.p", exactly where the list file has to go. A file cannot be
    // renamed over a folder, so finding this late would leave a release half put in place.
    fs::create_directories(dir.file("www/mosslark_beta/coredownload/1.0.4/list/full.p"));
    const auto before = snapshot(dir.file("www"));
    std::string output;
    EXPECT_EQ(runRelease(releaseArgs(dir), &output), 1) << output;
    EXPECT_NE(output.find("is in the way"), std::string::npos) << output;
    EXPECT_EQ(snapshot(dir.file("www")), before);
}

// Three unrelated mistakes in one run: the version "1.2" has too few components, one file name
// holds a "?", and a folder name ends in a dot. Stopping at the first would hide the other two
// messages.
TEST(ReleaseBuilder, ReportsEveryProblemAtOnce)
{
    TempDir dir;
    writeFile(dir.file("tree/a?b.txt"), "x");
    writeFile(dir.file("tree/c./d.txt"), "x");
    std::string output;
    EXPECT_EQ(runRelease(releaseArgs(dir, "1.2"), &output), 1);
    for (const char* expected : {"at least three", "contains \"?\"", "ends in \".\"", "nothing was written"})
        EXPECT_NE(output.find(expected), std::string::npos) << expected << " in:\n" << output;
    // The output folder did not exist before the run, so a refused release must not even create
    // it.
    EXPECT_FALSE(fs::exists(dir.file("www")));
}

TEST(ReleaseBuilder, HelpDescribesTheOptions)
{
    std::string output;
    // Asking for help succeeds without --out, which is otherwise a command line error with exit
    // code 2.
    EXPECT_EQ(runRelease({"--help"}, &output), 0);
    for (const char* option : {"--version", "--tree", "--previous", "--out", "--channel", "--full-pack-url", "--check"})
        EXPECT_NE(output.find(option), std::string::npos) << option;
}
