// The engine under faults: a damaged packed file, a host with "," in its address, a version file
// replaced in one step, an answer that is not a list, requests while a batch runs, and two
// engines on one installation. Against nginx serving repositories made by the release builder,
// or written by hand.

#include "EngineFixture.h"

#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

using AutoUpdate::AssetsManager;
using namespace EngineTest;
using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

namespace fs = std::filesystem;

// Served slowly enough that a batch of the releases below lasts seconds: nginx sends a second's
// worth of each answer at once, and "data/big.bin" is three times that.
const char* const kSlowServer = "limit_rate 100k;";

void installTree(const TestSupport::TempDir& tree, Installation& inst, const std::string& version)
{
    for (const auto& file : productFiles(tree.path()))
        writeFile(inst.file(file.first), file.second);
    writeFile(inst.file("version.txt"), "ver=" + version);
}

int fullGets(const TestSupport::NginxServer& server, const std::string& part)
{
    int n = 0;
    for (const TestSupport::AccessLogEntry& h : server.entries())
        n += h.status == 200 && h.path.find(part) != std::string::npos;
    return n;
}

// Version 2.0.0 adds the one file "a.txt", served by nginx.
struct OneFileRelease
{
    OneFileRelease() : repo(www.path()), server(www.path())
    {
        repo.version("<UpdateVersion>2.0.0</UpdateVersion>");
        repo.list("2.0.0", "full.p", repo.packed("a.txt.gz", "alpha") + "\n");
    }
    TestSupport::TempDir www;
    HandRepository repo;
    TestSupport::NginxServer server;
};

// A folder in which no new name can be made while this lives, though its subfolders stay
// writable. Root is bound only by the immutable flag (which needs a file system that keeps it),
// any other user by the folder's mode.
class FolderWithoutNewNames
{
public:
    explicit FolderWithoutNewNames(const std::string& path) : _path(path)
    {
        if (::geteuid() != 0) {
            made = ::chmod(path.c_str(), 0555) == 0;
            refusal = EACCES;
            return;
        }
        refusal = EPERM;
        _fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        made = _fd >= 0 && ::ioctl(_fd, FS_IOC_GETFLAGS, &flags) == 0 &&
               ::ioctl(_fd, FS_IOC_SETFLAGS, &(flags |= FS_IMMUTABLE_FL)) == 0;
    }
    ~FolderWithoutNewNames()
    {
        if (::geteuid() != 0) {
            ::chmod(_path.c_str(), 0755);
        } else if (_fd >= 0) {
            int flags = 0;
            if (made && ::ioctl(_fd, FS_IOC_GETFLAGS, &flags) == 0)
                ::ioctl(_fd, FS_IOC_SETFLAGS, &(flags &= ~FS_IMMUTABLE_FL));
            ::close(_fd);
        }
    }

    bool made = false;
    int refusal = 0; // the error a new name meets

private:
    std::string _path;
    int _fd = -1;
};

} // namespace

// One packed file served with wrong bytes at the right size: the digest pass finds it before
// anything changes, so the installation stays the old release, obsolete file included. Its
// packed file goes, and the next attempt downloads it afresh and installs everything.
TEST(Reliability, DamagedPackedFileChangesNothingAndIsFetchedAgain)
{
    TwoReleases r;
    ASSERT_TRUE(r.built);
    const std::string packed = r.packedFile("data/big.bin");
    ASSERT_FALSE(packed.empty());
    const std::string good = readFile(packed);
    writeFile(packed, TestSupport::randomBytes(good.size(), 99));
    TestSupport::NginxServer server(r.www.path());
    Installation inst(server.baseUrl());
    installTree(r.tree3, inst, "1.0.3");
    const auto before = productFiles(inst.dir());
    UpdateDriver driver(inst.config());

    markLog();
    ASSERT_TRUE(driver.runCheck());
    EXPECT_EQ(driver.last(), AssetsManager::UPDATE_FAILED) << logSinceMark();
    EXPECT_TRUE(productFiles(inst.dir()) == before);
    EXPECT_EQ(readFile(inst.file("version.txt")), "ver=1.0.3");
    EXPECT_EQ(driver.engine.failedFiles(), (std::map<std::string, int>{{"data/big.bin", AssetsManager::FAIL_DIGEST}}));
    EXPECT_FALSE(exists(inst.file("caches/1.0.4/data/big.bin.gz")));
    EXPECT_TRUE(exists(inst.file("caches/1.0.4/readme.txt.gz")));
    EXPECT_NE(logSinceMark().find("failed to compare md5 file: caches/1.0.4/data/big.bin.gz \n"), std::string::npos);
    EXPECT_TRUE(lockIsFree(inst.file("update.lock")));

    writeFile(packed, good);
    ASSERT_TRUE(driver.runCheck());
    EXPECT_EQ(driver.last(), AssetsManager::FINISHED) << logSinceMark();
    EXPECT_TRUE(productFiles(inst.dir()) == productFiles(r.tree4.path()));
    EXPECT_EQ(readFile(inst.file("version.txt")), "ver=1.0.4");
    EXPECT_EQ(fullGets(server, "/data/big.bin.gz,"), 2);
    EXPECT_EQ(fullGets(server, "/readme.txt.gz,"), 1); // intact in the cache, kept
}

// The host comes from the version document and holds ",": the digest fields of each file URL are
// still found, from the right.
TEST(Reliability, HostWithCommaInstalls)
{
    TwoReleases r;
    ASSERT_TRUE(r.built);
    fs::create_directory_symlink(r.www.file("mosslark_beta"), r.www.file("mirror,one"));
    TestSupport::NginxServer server(r.www.path());
    const std::string version = r.www.file("mosslark_beta/version");
    writeFile(version, readFile(version) + "\n<FullUpdatePackUrl>" + server.baseUrl() +
                           "/mirror,one/coredownload/1.0.4/full.zip</FullUpdatePackUrl>\n");
    Installation inst(server.baseUrl());
    UpdateDriver driver(inst.config());
    ASSERT_TRUE(driver.runCheck());
    EXPECT_EQ(driver.last(), AssetsManager::FINISHED) << logSinceMark();
    EXPECT_EQ(driver.engine.hosts().front(), server.baseUrl() + "/mirror,one/");
    EXPECT_GT(fullGets(server, "/mirror,one/coredownload/update/"), 0);
    EXPECT_EQ(fullGets(server, "/mosslark_beta/coredownload/update/"), 0);
    EXPECT_TRUE(productFiles(inst.dir()) == productFiles(r.tree4.path()));
}

// "version.txt" is written under another name and moved over the old one: a kill leaves one of
// the two versions recorded. A file left under that other name by such a kill is never read, and
// a version file that cannot be replaced fails the update.
TEST(Reliability, VersionFileIsReplacedInOneStep)
{
    struct Case
    {
        const char* what;
        const char* versionFile; // nullptr: none
        const char* leftover;    // an earlier "version.txt.new"; nullptr: none
        bool folderInTheWay;     // "version.txt" is a folder
        AssetsManager::State expected;
    };
    const Case cases[] = {
        {"first install", nullptr, nullptr, false, AssetsManager::FINISHED},
        {"replaces the old version", "ver=1.0.3", nullptr, false, AssetsManager::FINISHED},
        {"a leftover is overwritten", "ver=1.0.3", "ver=9.9.9\njunk that is longer", false, AssetsManager::FINISHED},
        {"cannot be replaced", nullptr, nullptr, true, AssetsManager::UPDATE_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation inst;
        if (c.versionFile)
            writeFile(inst.file("version.txt"), c.versionFile);
        if (c.leftover)
            writeFile(inst.file("version.txt.new"), c.leftover);
        if (c.folderInTheWay)
            writeFile(inst.file("version.txt/inside"), "x");
        AssetsManager& engine = inst.engine();
        engine.readLocalVersion();
        EXPECT_EQ(engine.curVersion(), c.versionFile ? "1.0.3" : "0");
        inst.evaluateVersionDocument("<UpdateVersion>1.0.4</UpdateVersion>");
        const std::string app = gzipBytes("app");
        writeFile(inst.file("caches/1.0.4/app.dat.gz"), app);
        inst.planList(listLine("app.dat.gz", app) + "\n");
        engine.applyUpdate();
        EXPECT_EQ(inst.record().last(), c.expected);
        EXPECT_FALSE(exists(inst.file("version.txt.new")));
        if (c.expected == AssetsManager::FINISHED)
            EXPECT_EQ(readFile(inst.file("version.txt")), "ver=1.0.4");
        else
            EXPECT_EQ(readFile(inst.file("version.txt/inside")), "x");
    }
}

// An answer that has lines but no entry is not a list: the next host is asked, and after the
// last one the list counts as failed. A list of blank lines only is a version without changes.
TEST(Reliability, AnswerWithoutEntriesIsNotAList)
{
    struct Case
    {
        const char* what;
        std::string firstHostList;
        bool secondHostIsGood; // otherwise it answers the same
        AssetsManager::State expected;
        int listRequests;
    };
    const std::string html = "<!DOCTYPE html>\n<html><head><title>Moved</title></head>\n"
                             "<body><a href=\"/new/\">here</a>, or there.</body></html>\n";
    const Case cases[] = {
        {"HTML page, good second host", html, true, AssetsManager::FINISHED, 2},
        {"HTML page on every host", html, false, AssetsManager::MANIFEST_ERROR, 2},
        {"soft 404 on every host", "Not Found\n", false, AssetsManager::MANIFEST_ERROR, 2},
        {"only unusable lines", "../x.gz,0123456789abcdef0123456789abcdef,5\ntwo,fields\n", false,
         AssetsManager::MANIFEST_ERROR, 2},
        {"blank lines only", " \r\n\n\t\n", false, AssetsManager::FINISHED, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestSupport::TempDir www;
        HandRepository good(www.path());
        good.version("<UpdateVersion>2.0.0</UpdateVersion>");
        good.list("2.0.0", "full.p", good.packed("a.txt.gz", "alpha") + "\n");
        HandRepository bad(www.path() + "/bad");
        bad.list("2.0.0", "full.p", c.firstHostList);
        HandRepository second(www.path() + "/second");
        second.list("2.0.0", "full.p", c.firstHostList);
        TestSupport::NginxServer server(www.path());
        Installation inst(server.baseUrl());
        writeFile(inst.file("version.txt"), "ver=1.0.4");
        inst.config().hosts = {server.baseUrl() + "/bad/mosslark_beta/",
                               c.secondHostIsGood ? server.baseUrl() + "/mosslark_beta/"
                                                  : server.baseUrl() + "/second/mosslark_beta/"};
        if (c.listRequests == 1)
            inst.config().hosts.pop_back();
        UpdateDriver driver(inst.config());
        markLog();
        ASSERT_TRUE(driver.runCheck());
        EXPECT_EQ(driver.last(), c.expected) << logSinceMark();
        EXPECT_EQ(std::count(driver.states.begin(), driver.states.end(), AssetsManager::READY_TO_DOWNLOAD_MANIFEST),
                  c.listRequests);
        EXPECT_EQ(readFile(inst.file("version.txt")),
                  c.expected == AssetsManager::FINISHED ? "ver=2.0.0" : "ver=1.0.4");
        EXPECT_EQ(exists(inst.file("a.txt")), c.secondHostIsGood);
        if (c.expected == AssetsManager::MANIFEST_ERROR) {
            EXPECT_TRUE(driver.engine.needUpdate()) << "the update is still known to be needed";
            EXPECT_NE(logSinceMark().find("update list without entries:" + server.baseUrl() + "/bad/mosslark_beta/\n"),
                      std::string::npos);
        }
    }
}

// While a batch of this engine runs, a new check, a new update and a retry are refused with a log
// line and leave the batch to finish.
TEST(Reliability, RequestsWhileABatchRunsAreIgnored)
{
    TwoReleases r;
    ASSERT_TRUE(r.built);
    TestSupport::NginxServer server(r.www.path(), kSlowServer);
    Installation inst(server.baseUrl());
    AssetsManager& engine = inst.engine();
    engine.startCheck("");
    ASSERT_TRUE(inst.waitForCheck());
    engine.beginUpdate();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return inst.record().saw(AssetsManager::DOWNLOADING_ASSETS); }, 20000));
    ASSERT_FALSE(inst.record().saw(AssetsManager::ASSETS_DOWNLOADED)) << "the batch ended too soon for the test";

    markLog();
    const std::size_t reported = inst.record().states.size();
    engine.startCheck("");
    engine.beginUpdate();
    engine.retryFailed();
    EXPECT_EQ(inst.record().states.size(), reported);
    const std::string log = logSinceMark();
    for (const char* request : {"startCheck", "beginUpdate", "retryFailed"})
        EXPECT_NE(log.find(std::string("busy, request ignored:") + request + "\n"), std::string::npos) << request;
    EXPECT_TRUE(exists(inst.file("caches/version.manifest")));

    ASSERT_TRUE(inst.waitForUpdateEnd());
    EXPECT_EQ(inst.record().last(), AssetsManager::FINISHED) << logSinceMark();
    EXPECT_EQ(inst.record().countOf(AssetsManager::READY_TO_CHECK), 1);
    EXPECT_EQ(fullGets(server, "/mosslark_beta/version?"), 1);
    EXPECT_TRUE(productFiles(inst.dir()) == productFiles(r.tree4.path()));

    // Once the batch has ended, requests are taken again.
    inst.record().states.clear();
    engine.beginUpdate(); // nothing needed: nothing happens, and nothing is logged as busy
    engine.startCheck("");
    EXPECT_EQ(inst.record().states.front(), AssetsManager::READY_TO_CHECK);
}

// Two engines on one installation, the second started 0.3 s after the first: it finds the
// installation's lock held, reports a failed check and touches nothing; the first one's update
// is complete. Once that has ended, a check on that installation goes ahead.
TEST(Reliability, SecondEngineOnOneInstallationFindsItBusy)
{
    TwoReleases r;
    ASSERT_TRUE(r.built);
    TestSupport::NginxServer server(r.www.path(), kSlowServer);
    Installation inst(server.baseUrl());
    installTree(r.tree3, inst, "1.0.3");
    UpdateDriver first(inst.config());
    UpdateDriver second(inst.config());

    first.engine.startCheck("");
    TestSupport::waitUntil([] { return false; }, 300);
    ASSERT_FALSE(first.ended()) << "the first update ended too soon for the test";
    EXPECT_FALSE(lockIsFree(inst.file("update.lock")));
    const std::string listBefore = readFile(inst.file("caches/project.manifest"));
    markLog();
    second.engine.startCheck("");
    EXPECT_EQ(second.states,
              (std::vector<AssetsManager::State>{AssetsManager::READY_TO_CHECK, AssetsManager::VERSION_CHECK_FAILED}));
    EXPECT_NE(logSinceMark().find("installation busy:update.lock\n"), std::string::npos);
    EXPECT_TRUE(second.engine.localVersionFileExists());
    EXPECT_EQ(readFile(inst.file("caches/project.manifest")), listBefore);

    ASSERT_TRUE(TestSupport::waitUntil([&] { return first.ended(); }, 60000));
    EXPECT_EQ(first.last(), AssetsManager::FINISHED) << logSinceMark();
    EXPECT_TRUE(productFiles(inst.dir()) == productFiles(r.tree4.path()));
    EXPECT_EQ(readFile(inst.file("version.txt")), "ver=1.0.4");
    EXPECT_TRUE(lockIsFree(inst.file("update.lock")));

    // That user's launcher started again (the finished update removed the cache folder, which
    // only a new engine makes again).
    UpdateDriver again(inst.config());
    ASSERT_TRUE(again.runCheck());
    EXPECT_EQ(again.last(), AssetsManager::VERSION_CHECKED);
    EXPECT_FALSE(again.engine.needUpdate());
    EXPECT_TRUE(lockIsFree(inst.file("update.lock")));
}

// An installation folder where the caches can be written but "update.lock" cannot be made: no
// lock is possible, which is not a busy installation. The check and the update's list go on
// without it, after a log line that says why; nothing of the lock file appears.
TEST(Reliability, LockThatCannotBeMadeIsNoBusyInstallation)
{
    OneFileRelease release;
    Installation inst(release.server.baseUrl());
    writeFile(inst.file("version.txt"), "ver=1.0.0");
    AssetsManager& engine = inst.engine(); // makes "caches" while the folder still takes names
    FolderWithoutNewNames sealed(inst.dir());
    if (!sealed.made)
        GTEST_SKIP() << "this file system keeps no immutable flag";

    markLog();
    engine.startCheck("");
    ASSERT_TRUE(inst.waitForCheck());
    EXPECT_EQ(inst.record().last(), AssetsManager::VERSION_CHECKED) << logSinceMark();
    EXPECT_TRUE(engine.needUpdate());
    const std::string line = "installation lock cannot be made, going on without it:update.lock (" +
                             Platform::systemErrorText(static_cast<unsigned long>(sealed.refusal)) + ")\n";
    EXPECT_NE(logSinceMark().find(line), std::string::npos) << logSinceMark();
    EXPECT_EQ(logSinceMark().find("installation busy"), std::string::npos);
    EXPECT_FALSE(exists(inst.file("update.lock")));

    engine.beginUpdate();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return inst.record().saw(AssetsManager::MANIFEST_DOWNLOADED); }, 20000))
        << logSinceMark();
    EXPECT_FALSE(inst.record().saw(AssetsManager::MANIFEST_ERROR));
    // The new file cannot be installed into this folder; the update ends there, as any other.
    ASSERT_TRUE(inst.waitForUpdateEnd());
    EXPECT_EQ(inst.record().last(), AssetsManager::UPDATE_FAILED) << logSinceMark();
}

// The lock is held from the check for as long as an update is under way, and released at every
// end: a failed check, a check that needs nothing, a finished update.
TEST(Reliability, LockIsHeldUntilAnEndState)
{
    OneFileRelease release;

    {
        Installation inst; // no server: the check fails
        inst.engine().startCheck("");
        EXPECT_FALSE(lockIsFree(inst.file("update.lock")));
        ASSERT_TRUE(inst.waitForCheck());
        EXPECT_EQ(inst.record().last(), AssetsManager::VERSION_CHECK_FAILED);
        EXPECT_TRUE(lockIsFree(inst.file("update.lock")));
    }
    {
        Installation inst(release.server.baseUrl());
        writeFile(inst.file("version.txt"), "ver=2.0.0");
        inst.engine().startCheck("");
        ASSERT_TRUE(inst.waitForCheck());
        EXPECT_FALSE(inst.engine().needUpdate());
        EXPECT_TRUE(lockIsFree(inst.file("update.lock")));
    }
    {
        Installation inst(release.server.baseUrl());
        AssetsManager& engine = inst.engine();
        engine.startCheck("");
        ASSERT_TRUE(inst.waitForCheck());
        ASSERT_TRUE(engine.needUpdate());
        EXPECT_FALSE(lockIsFree(inst.file("update.lock"))) << "held while the update waits to begin";
        engine.beginUpdate();
        ASSERT_TRUE(inst.waitForUpdateEnd());
        EXPECT_EQ(inst.record().last(), AssetsManager::FINISHED);
        EXPECT_TRUE(lockIsFree(inst.file("update.lock")));
    }
}
