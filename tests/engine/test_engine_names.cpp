// Hostile and unusual names from the server: update-list names and "deletefile.list" entries that
// would lead out of the installation or mean another file on Windows, look-alikes that must still
// install, names with spaces, "#", "%" and letters beyond ASCII, and "\" as a folder separator.
// The installation is the folder "inst/" of the test's folder, so that a canary folder beside it
// and a canary file above it show any write outside.

#include "EngineFixture.h"

#include <QFileInfo>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

using AutoUpdate::AssetsManager;
using namespace EngineTest;
using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

namespace fs = std::filesystem;

const std::string kDonnees = "Donn\xc3\xa9"
                             "es";

// Every file below `root` with its bytes ("/" separated relative names).
std::map<std::string, std::string> snapshot(const std::string& root)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), root).generic_string()] = readFile(entry.path().string());
    }
    return files;
}

bool isRegularFile(const std::string& path)
{
    return fs::is_regular_file(fs::symlink_status(path));
}

// An installation in "inst/" with the canaries beside it and above it.
struct Guarded
{
    explicit Guarded(const std::string& base) : inst(base)
    {
        inst.config().installRoot = "inst/";
        inst.config().cleanupRoot = "inst/";
        inst.config().storagePath = "inst/caches";
        writeFile(inst.file("canary/keep.txt"), "beside the installation");
        writeFile(inst.file("canary/sub/deep.txt"), "deeper");
        writeFile(inst.file("canary.txt"), "above the installation");
        writeFile(inst.file("inst/version.txt"), "ver=1.0.9");
        canaries = canariesNow();
    }
    std::map<std::string, std::string> canariesNow() const
    {
        std::map<std::string, std::string> files = snapshot(inst.file("canary"));
        files["canary.txt"] = readFile(inst.file("canary.txt"));
        return files;
    }
    // Checks, updates and waits for the end; version.txt lives in the working folder.
    void update()
    {
        writeFile(inst.file("version.txt"), "ver=1.0.9");
        AssetsManager& engine = inst.engine();
        engine.startCheck("");
        ASSERT_TRUE(inst.waitForCheck());
        ASSERT_EQ(inst.record().last(), AssetsManager::VERSION_CHECKED) << logSinceMark();
        engine.beginUpdate();
        ASSERT_TRUE(inst.waitForUpdateEnd());
    }

    Installation inst;
    std::map<std::string, std::string> canaries;
};

// Names the engine has always skipped without a word, and names it refuses with a log line. List
// names carry the suffix that installation drops.
const std::vector<std::string> kSkippedListNames = {
    "../canary.txt.gz",
    "../canary/keep.txt.gz",
    "..\\canary\\keep.txt.gz",
    "a/../../canary.txt.gz",
    ".. /canary/keep.txt.gz",
    "... /canary/keep.txt.gz",
    "/abs/canary.txt.gz",
    "\\canary.txt.gz",
    "\\\\server\\share\\x.txt.gz",
    "\\\\?\\C:\\x.txt.gz",
    "//x.txt.gz",
    "C:x.txt.gz",
    "c:/x.txt.gz",
    "...gz", // installs as ".."
};
const std::vector<std::string> kRefusedListNames = {
    "",
    "ab:stream.txt.gz",
    "a?b.txt.gz",
    "a*b.txt.gz",
    "a<b.txt.gz",
    "a>b.txt.gz",
    "a\"b.txt.gz",
    "a|b.txt.gz",
    "CON.gz",
    "con.txt.gz",
    "sub/Nul.gz",
    "COM1.gz",
    "lpt9.dat.gz",
    "aux/x.txt.gz",
    "a./b.txt.gz",
    "a /b.txt.gz",
    "dot..gz",   // installs as "dot."
    "blank .gz", // installs as "blank "
    "a\x01"
    "b.txt.gz",
    "a//b.txt.gz",
};
// Look-alikes that are ordinary names.
const std::vector<std::string> kLookAlikes = {"config/config.txt", "COM10", "a..b", ".hidden", "icon.png"};

} // namespace

// A list with every hostile form and the look-alikes: nothing is fetched for a hostile name,
// each refused one is logged and recorded, and the update fails before anything is moved.
TEST(HostileNames, InAnUpdateListNothingLeavesTheInstallationAndTheUpdateFails)
{
    TestSupport::TempDir www;
    HandRepository repo(www.path());
    repo.version("<UpdateVersion>1.1.0</UpdateVersion>");
    std::string list;
    std::set<std::string> goodPaths;
    for (const std::string& name : kLookAlikes) {
        const std::string line = repo.packed(name + ".gz", "content of " + name);
        list += line + "\n";
        goodPaths.insert("/mosslark_beta/coredownload/update/" + line + ".p");
    }
    const std::string deleteLine = repo.packed("deletefile.list.gz", "old.txt");
    list += deleteLine + "\n";
    goodPaths.insert("/mosslark_beta/coredownload/update/" + deleteLine + ".p");
    for (const std::vector<std::string>* names : {&kSkippedListNames, &kRefusedListNames}) {
        for (const std::string& name : *names)
            list += name + "," + md5Of("x") + ",100\n";
    }
    repo.list("1.1.0", "full.p", list);
    TestSupport::NginxServer server(www.path());
    Guarded g(server.baseUrl());
    writeFile(g.inst.file("inst/old.txt"), "an obsolete file");
    g.update();

    const std::string log = logSinceMark();
    EXPECT_EQ(g.inst.record().last(), AssetsManager::UPDATE_FAILED) << log;
    EXPECT_EQ(g.canariesNow(), g.canaries);
    EXPECT_EQ(readFile(g.inst.file("version.txt")), "ver=1.0.9");
    for (const std::string& name : kRefusedListNames)
        EXPECT_NE(log.find("unsafe name refused:" + name + "\n"), std::string::npos) << name;
    for (const std::string& name : kSkippedListNames)
        EXPECT_EQ(log.find("unsafe name refused:" + name + "\n"), std::string::npos) << name;

    // One FAIL_MOVE per refused name, each under the installation; nothing else failed.
    const std::map<std::string, int>& failed = g.inst.engine().failedFiles();
    EXPECT_EQ(failed.size(), kRefusedListNames.size());
    for (const auto& entry : failed) {
        EXPECT_EQ(entry.second, AssetsManager::FAIL_MOVE) << entry.first;
        EXPECT_EQ(entry.first.rfind("inst/", 0), 0u) << entry.first;
    }
    EXPECT_EQ(failed.count("inst/a?b.txt"), 1u);
    EXPECT_EQ(failed.count("inst/dot."), 1u);

    // Only the good names were asked for.
    for (const TestSupport::AccessLogEntry& hit : server.entries()) {
        if (hit.path.find("/coredownload/update/") != std::string::npos) {
            EXPECT_EQ(goodPaths.count(hit.path), 1u) << hit.path;
        }
    }

    // The update failed as a whole: nothing moved in, no old file removed.
    for (const std::string& name : kLookAlikes)
        EXPECT_FALSE(exists(g.inst.file("inst/" + name))) << name;
    EXPECT_EQ(readFile(g.inst.file("inst/old.txt")), "an obsolete file");
}

// Names that would share one path on Windows: "N" beside "N.gz" (which unpacks onto N's packed
// file) and names that differ in letter case only. Each is logged and recorded, none is fetched,
// and the update fails before anything is installed.
TEST(HostileNames, NamesSharingAPathOnWindowsFailTheUpdateBeforeAnyChange)
{
    TestSupport::TempDir www;
    HandRepository repo(www.path());
    repo.version("<UpdateVersion>1.1.0</UpdateVersion>");
    const std::vector<std::string> colliding = {"a.txt", "a.txt.gz", "Data/Readme.md.gz", "data/README.MD.gz"};
    std::string list;
    for (const std::string& name : colliding)
        list += repo.packed(name, "content of " + name) + "\n";
    const std::string good = repo.packed("good.txt.gz", "good");
    list += good + "\n";
    repo.list("1.1.0", "full.p", list);
    TestSupport::NginxServer server(www.path());
    Guarded g(server.baseUrl());
    writeFile(g.inst.file("inst/a"), "installed a");
    g.update();

    const std::string log = logSinceMark();
    EXPECT_EQ(g.inst.record().last(), AssetsManager::UPDATE_FAILED) << log;
    for (const std::string& name : colliding)
        EXPECT_NE(log.find("unsafe name refused:" + name + "\n"), std::string::npos) << name;
    std::map<std::string, int> expected;
    for (const char* path : {"inst/a", "inst/a.txt", "inst/Data/Readme.md", "inst/data/README.MD"})
        expected[path] = AssetsManager::FAIL_MOVE;
    EXPECT_EQ(g.inst.engine().failedFiles(), expected);
    for (const TestSupport::AccessLogEntry& hit : server.entries()) {
        if (hit.path.find("/coredownload/update/") != std::string::npos) {
            EXPECT_EQ(hit.path, "/mosslark_beta/coredownload/update/" + good + ".p");
        }
    }
    EXPECT_EQ(readFile(g.inst.file("inst/a")), "installed a");
    EXPECT_FALSE(exists(g.inst.file("inst/good.txt")));
    EXPECT_FALSE(exists(g.inst.file("inst/Data")));
    EXPECT_EQ(readFile(g.inst.file("version.txt")), "ver=1.0.9");
    EXPECT_EQ(g.canariesNow(), g.canaries);
}

// The look-alikes install as regular files under exactly their names, "\" in a list name is a
// folder separator, and a "deletefile.list" with every hostile form removes only the listed
// look-alikes: its refused names are logged, the files they would reach on Windows stay.
TEST(HostileNames, LookAlikesInstallAndTheDeleteListTouchesOnlyWhatItNames)
{
    TestSupport::TempDir www;
    TestSupport::NginxServer server(www.path());
    Guarded g(server.baseUrl());
    HandRepository repo(www.path());
    repo.version("<UpdateVersion>1.1.0</UpdateVersion>");
    std::string list;
    for (const std::string& name : kLookAlikes)
        list += repo.packed(name + ".gz", "content of " + name) + "\n";
    list += repo.packed("win\\sub\\file.txt.gz", "backslashes") + "\n";

    const std::vector<std::string> skipped = {
        "../canary.txt",
        "../canary/keep.txt",
        "..\\canary\\keep.txt",
        "../canary/sub",
        "a/../../canary.txt",
        ".. /canary.txt",
        "... \\canary.txt",
        "C:canary.txt",
        "\\canary.txt",
        "//canary.txt",
        "..",
        "../canary",
        g.inst.file("canary.txt"), // absolute
    };
    // Each refused name with the files it would reach on Windows, and its literal form on POSIX.
    const struct
    {
        std::string name;
        std::vector<std::string> mustStay;
    } refused[] = {
        {"victim.", {"victim", "victim."}},
        {"dir./x", {"dir/x", "dir./x"}},
        {"dir /x", {"dir/x", "dir /x"}},
        {"ab:stream", {"ab", "ab:stream"}},
        {"a?b", {"a?b"}},
        {"a*b", {"a*b"}},
        {"a<b", {"a<b"}},
        {"a>b", {"a>b"}},
        {"a\"b", {"a\"b"}},
        {"a|b", {"a|b"}},
        {"CON", {"CON"}},
        {"con.txt", {"con.txt"}},
        {"sub/NUL.dat", {"sub/NUL.dat"}},
        {"COM1", {"COM1"}},
        {"lpt9.log", {"lpt9.log"}},
        {"a\x01"
         "b",
         {"a\x01"
          "b"}},
        {"two//slashes", {"two/slashes"}},
        {".", {}},
    };
    std::string deleteList;
    for (const std::string& name : skipped)
        deleteList += name + ",\r\n";
    // The files that must stay, as far as this file system can hold their names (Windows has no
    // "a?b", and "victim." is "victim" there).
    std::set<std::pair<std::string, std::string>> created;
    for (const auto& row : refused) {
        deleteList += row.name + ",";
        for (const std::string& path : row.mustStay) {
            try {
                writeFile(g.inst.file("inst/" + path), "must stay");
                created.insert({row.name, path});
            } catch (const std::runtime_error&) {
            }
        }
    }
    for (const std::string& name : kLookAlikes) {
        deleteList += "old/" + name + ",";
        writeFile(g.inst.file("inst/old/" + name), "old");
    }
    deleteList += "old\\back.txt";
    writeFile(g.inst.file("inst/old/back.txt"), "old");
    list += repo.packed("deletefile.list.gz", deleteList) + "\n";
    repo.list("1.1.0", "full.p", list);
    g.update();

    const std::string log = logSinceMark();
    ASSERT_EQ(g.inst.record().last(), AssetsManager::FINISHED) << log;
    EXPECT_EQ(g.canariesNow(), g.canaries);
    EXPECT_EQ(readFile(g.inst.file("version.txt")), "ver=1.1.0");
    for (const std::string& name : kLookAlikes) {
        EXPECT_TRUE(isRegularFile(g.inst.file("inst/" + name))) << name;
        EXPECT_EQ(readFile(g.inst.file("inst/" + name)), "content of " + name);
        EXPECT_FALSE(exists(g.inst.file("inst/old/" + name))) << name;
    }
    EXPECT_EQ(readFile(g.inst.file("inst/win/sub/file.txt")), "backslashes");
    EXPECT_FALSE(exists(g.inst.file("inst/old/back.txt")));
    for (const auto& row : refused) {
        EXPECT_NE(log.find("unsafe name refused:" + row.name + "\n"), std::string::npos) << row.name;
        for (const std::string& path : row.mustStay) {
            if (created.count({row.name, path})) {
                EXPECT_EQ(readFile(g.inst.file("inst/" + path)), "must stay") << row.name << ": " << path;
            }
        }
    }
    for (const std::string& name : skipped)
        EXPECT_EQ(log.find("unsafe name refused:" + name + "\n"), std::string::npos) << name;
}

// Names with spaces, "#", "%" and letters beyond ASCII, published by the release builder: the
// file URLs are percent-encoded, nginx decodes them, and each file installs under its name.
TEST(Names, SpacesHashPercentAndUtf8InstallUnderExactlyTheirNames)
{
    const std::map<std::string, std::string> files = {
        {"Read Me.txt", "read me\n"},
        {kDonnees + "/\xc3\xa9tat #2.bin", TestSupport::randomBytes(3000, 5)},
        {"100%.txt", "one hundred per cent\n"},
        {"bin/app.dat", TestSupport::randomBytes(2000, 6)},
    };
    TestSupport::TempDir tree;
    for (const auto& file : files)
        writeFile(tree.file(file.first), file.second);
    TestSupport::TempDir www;
    std::string output;
    ASSERT_EQ(releaseRepository(www.path(), {{"1.1.0", tree.path()}}, &output), 0) << output;
    TestSupport::NginxServer server(www.path());
    Installation inst(server.baseUrl());
    AssetsManager& engine = inst.engine();
    engine.startCheck("");
    ASSERT_TRUE(inst.waitForCheck());
    engine.beginUpdate();
    ASSERT_TRUE(inst.waitForUpdateEnd());
    ASSERT_EQ(inst.record().last(), AssetsManager::FINISHED) << logSinceMark();

    // Apart from the launcher's own files, exactly the release.
    std::map<std::string, std::string> installed = snapshot(inst.dir());
    for (const char* own : {"version.txt", "deletefile.list", "update.lock"})
        installed.erase(own);
    EXPECT_EQ(installed, files);

    std::set<std::string> fetched;
    for (const TestSupport::AccessLogEntry& hit : server.entries()) {
        const std::size_t at = hit.path.find("/coredownload/update/");
        if (at != std::string::npos && hit.status == 200)
            fetched.insert(hit.path.substr(at + 21, hit.path.find(',') - at - 21));
    }
    EXPECT_EQ(fetched, (std::set<std::string>{"Read%20Me.txt.gz", "Donn%C3%A9es/%C3%A9tat%20%232.bin.gz",
                                              "100%25.txt.gz", "bin/app.dat.gz", "deletefile.list.gz"}));
}

// "a\b" and "a/b" are one file: the first line's unit stays, and its cached file installs.
TEST(Names, BackslashAndSlashNameOneUnit)
{
    Installation inst("http://h");
    writeFile(inst.file("version.txt"), "ver=1.0.3");
    inst.engine().readLocalVersion();
    inst.evaluateVersionDocument("<UpdateVersion>1.0.4</UpdateVersion>");
    const std::string packed = gzipBytes("first");
    writeFile(inst.file("caches/1.0.4/a/b.txt.gz"), packed);
    inst.planList(listLine("a\\b.txt.gz", packed) + "\n" + listLine("a/b.txt.gz", gzipBytes("second")) + "\n");
    EXPECT_EQ(readFile(inst.file("caches/1.0.4/a/b.txt.gz")), packed);
    // On Windows that name is the same path; elsewhere no file of that literal name was made.
    if (!TestSupport::windowsBuild()) {
        EXPECT_FALSE(exists(inst.file("caches/1.0.4/a\\b.txt.gz")));
    }
    inst.engine().applyUpdate();
    EXPECT_EQ(inst.record().last(), AssetsManager::FINISHED) << logSinceMark();
    EXPECT_EQ(readFile(inst.file("a/b.txt")), "first");
    ASSERT_EQ(inst.record().files.size(), 1u);
    EXPECT_EQ(inst.record().files[0].path, "a/b.txt");
}

// The server's version is one folder name by the same rule: one that Windows would read as
// another folder, or as a device, fails the check.
TEST(Names, ServerVersionIsOneSafeFolderName)
{
    for (const char* version : {"CON", "nul.1", "1.0.4.", "COM1.0.4", "1.0:4"}) {
        Installation inst("http://h");
        markLog();
        inst.evaluateVersionDocument(std::string("<UpdateVersion>") + version + "</UpdateVersion>");
        EXPECT_EQ(inst.record().last(), AssetsManager::VERSION_CHECK_FAILED) << version;
        EXPECT_NE(logSinceMark().find(std::string("invalid server version:") + version + "\n"), std::string::npos);
        EXPECT_FALSE(exists(inst.file(std::string("caches/") + version))) << version;
    }
    Installation inst("http://h");
    inst.evaluateVersionDocument("<UpdateVersion>COM10.0.4</UpdateVersion>");
    EXPECT_EQ(inst.record().last(), AssetsManager::VERSION_CHECKED);
}

// List names that spell the engine's own tags are units like any other: served, they download
// and install (a name without "." only downloads); missing, they fail the batch and nothing
// else. Either way the engine reports only the batch's own states and holds the installation's
// lock to the end. "@version.sig" installs where "@version" is packed, so the two go in lists of
// their own.
TEST(Names, EngineTagsAsListNamesAreOrdinaryUnits)
{
    const struct
    {
        std::vector<std::string> names;
        std::map<std::string, std::string> installed; // besides "readme.txt"
    } lists[] = {
        {{"@version", "@manifest", "@batch_update"}, {}},
        {{"@version.sig", "@manifest.sig"},
         {{"@version", "content of @version.sig"}, {"@manifest", "content of @manifest.sig"}}},
    };
    for (const auto& listed : lists)
        for (const bool served : {true, false}) {
            SCOPED_TRACE(listed.names.front() + (served ? " served" : " missing"));
            const std::vector<std::string>& names = listed.names;
            TestSupport::TempDir www;
            HandRepository repo(www.path());
            repo.version("<UpdateVersion>1.0.4</UpdateVersion>");
            std::string list = repo.packed("readme.txt.gz", "Mosslark 1.0.4\n") + "\n";
            for (const std::string& name : names)
                list += (served ? repo.packed(name, "content of " + name) : listLine(name, gzipBytes("none"))) + "\n";
            repo.list("1.0.4", "patch_1.0.3.p", list);
            TestSupport::NginxServer server(www.path());

            Installation inst(server.baseUrl());
            writeFile(inst.file("version.txt"), "ver=1.0.3");
            writeFile(inst.file("readme.txt"), "Mosslark 1.0.3\n");
            const auto before = productFiles(inst.dir());
            UpdateDriver driver(inst.config());
            bool lockFreed = false;
            driver.engine.setStateCallback([&](AssetsManager::State s) {
                // The check takes the lock after its first report; from then on every report but the
                // final one comes while the lock is held.
                if (s != AssetsManager::READY_TO_CHECK && s != AssetsManager::FINISHED)
                    lockFreed |= lockIsFree(inst.file("update.lock"));
                if (driver.states.empty() || driver.states.back() != s)
                    driver.states.push_back(s);
                if (s == AssetsManager::VERSION_CHECKED && driver.engine.needUpdate())
                    driver.engine.beginUpdate();
                if (s == AssetsManager::ASSETS_DOWNLOADED)
                    driver.engine.applyUpdate();
            });
            ASSERT_TRUE(driver.runCheck());
            // Nothing more comes once the batch has ended.
            TestSupport::waitUntil([] { return false; }, 300);
            EXPECT_FALSE(lockFreed);
            std::vector<AssetsManager::State> expected = {
                AssetsManager::READY_TO_CHECK,           AssetsManager::CHECKING,
                AssetsManager::VERSION_CHECKED,          AssetsManager::READY_TO_DOWNLOAD_MANIFEST,
                AssetsManager::DOWNLOADING_MANIFEST,     AssetsManager::MANIFEST_DOWNLOADED,
                AssetsManager::READY_TO_DOWNLOAD_ASSETS, AssetsManager::DOWNLOADING_ASSETS};
            if (served) {
                expected.insert(expected.end(), {AssetsManager::ASSETS_DOWNLOADED, AssetsManager::READY_TO_UPDATE,
                                                 AssetsManager::FINISHED});
                EXPECT_EQ(driver.states, expected) << logSinceMark();
                auto installed = listed.installed;
                installed.emplace("readme.txt", "Mosslark 1.0.4\n");
                EXPECT_EQ(productFiles(inst.dir()), installed);
                EXPECT_EQ(readFile(inst.file("version.txt")), "ver=1.0.4");
            } else {
                expected.push_back(AssetsManager::DOWNLOAD_FAILED);
                EXPECT_EQ(driver.states, expected) << logSinceMark();
                EXPECT_NE(logSinceMark().find("onSuccess:BATCH_UPDATE_ID _failedDownloadUnits.size:" +
                                              std::to_string(names.size()) + "\n"),
                          std::string::npos);
                EXPECT_TRUE(productFiles(inst.dir()) == before);
                EXPECT_FALSE(lockIsFree(inst.file("update.lock")));
            }
        }
}
