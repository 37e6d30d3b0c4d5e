// Whole updates as the launcher runs them: the engine and its Downloader against nginx serving a
// repository made by the release builder, the queue drained as the window's timer does, and
// applyUpdate called from the state callback on ASSETS_DOWNLOADED.

#include "EngineFixture.h"

#include "platform/platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <regex>

using AutoUpdate::AssetsManager;
using namespace EngineTest;
using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

using Hit = TestSupport::AccessLogEntry;

// The requests nginx answered, with their status.
std::vector<Hit> hits(const TestSupport::NginxServer& server)
{
    return server.entries();
}

// Full answers (200) for paths containing `part`.
int fullGets(const TestSupport::NginxServer& server, const std::string& part)
{
    // The whole conjunction is evaluated first and added as 0 or 1. A 404, a 500 or a partial
    // answer is not counted, so a result of 0 means that no complete answer was given, not that
    // nothing was asked; use requested() for that.
    int n = 0;
    for (const Hit& h : hits(server))
        n += h.status == 200 && h.path.find(part) != std::string::npos;
    return n;
}

// Matches the whole logged path, query string included, and ignores the status: a request answered
// with 404 counts as made. The fallback tests rely on this to see that a host without the list was
// asked.
bool requested(const TestSupport::NginxServer& server, const std::string& path)
{
    for (const Hit& h : hits(server))
        if (h.path == path)
            return true;
    return false;
}

// Two releases of a small installation: 1.0.4 changes one file, adds one and drops one.
struct Releases
{
    // A constructor cannot use gtest's ASSERT macros, so the outcome is kept in `built` and the
    // tests assert it before they go on. The two trees get three files from the same arguments,
    // and differ in readme.txt, data/old.cfg and data/new.cfg alone.
    Releases()
    {
        // The literal is split because a hex escape takes in the hex digits that follow it:
        // written in one piece, the E of ELF would become part of \x7f. The file is 5004 bytes
        // long, 4 of magic and 5000 generated.
        const std::string client = std::string("\x7f"
                                               "ELF",
                                               4) +
                                   TestSupport::randomBytes(5000, 3);
        for (TestSupport::TempDir* tree : {&tree3, &tree4}) {
            writeFile(tree->file("bin/app.dat"), TestSupport::randomBytes(300000, 1));
            writeFile(tree->file("data/textures/stone.bin"), TestSupport::randomBytes(40000, 2));
            writeFile(tree->file("OrvaneClient.exe"), client);
        }
        writeFile(tree3.file("readme.txt"), "Mosslark 1.0.3\n");
        writeFile(tree3.file("data/old.cfg"), "dropped in 1.0.4\n");
        writeFile(tree4.file("readme.txt"), "Mosslark 1.0.4\n");
        writeFile(tree4.file("data/new.cfg"), "new in 1.0.4\n");
        std::string output;
        // Zero means success here. The builder's output is kept so that a failed build explains
        // itself in the test report.
        built = releaseRepository(www.path(), {{"1.0.3", tree3.path()}, {"1.0.4", tree4.path()}}, &output) == 0;
        EXPECT_TRUE(built) << output;
    }
    // With an empty argument this gives the repository's root with its trailing slash.
    std::string repo(const std::string& relative) const { return www.file("mosslark_beta/" + relative); }
    // The packed file of `name` in the repository's update folder.
    std::string packedFile(const std::string& name) const
    {
        // The packed name goes on after the comma with a part the test does not know, so the entry
        // is found by prefix: rfind(prefix, 0) == 0 is a starts-with test. For "data/new.cfg" it
        // looks in update/data/ for a name beginning "new.cfg.gz,". For "readme.txt" the parent
        // path is empty and update/ itself is listed. Without a match the result is an empty
        // string, which callers assert against; a missing folder throws.
        for (const auto& entry : std::filesystem::directory_iterator(
                 repo("coredownload/update") + "/" + std::filesystem::path(name).parent_path().string()))
            if (entry.path().filename().string().rfind(std::filesystem::path(name).filename().string() + ".gz,", 0) ==
                0)
                return entry.path().string();
        return std::string();
    }

    TestSupport::TempDir tree3;
    TestSupport::TempDir tree4;
    // The tests create the Releases before the server, so on leaving the test the server is
    // destroyed first and the folder it serves afterwards.
    TestSupport::TempDir www;
    bool built = false;
};

// Compares every file of `tree` with the installation.
void expectInstalled(const TestSupport::TempDir& tree, const Installation& inst)
{
    // The comparison goes one way, from the release to the installation. A file that should have
    // been deleted is not noticed here, so tests of dropped files check for it themselves. The
    // count keeps an empty tree from passing as a match.
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree.path())) {
        if (!entry.is_regular_file())
            continue;
        const std::string relative = std::filesystem::relative(entry.path(), tree.path()).string();
        EXPECT_EQ(readFile(inst.file(relative)), readFile(entry.path().string())) << relative;
        ++files;
    }
    EXPECT_GT(files, 0);
}

} // namespace

TEST(Update, FirstInstallFetchesTheFullList)
{
    Releases r;
    ASSERT_TRUE(r.built);
    TestSupport::NginxServer server(r.www.path());
    Installation inst(server.baseUrl());
    AssetsManager& engine = inst.engine();
    // Taken before the check starts, to be compared below with the time in the version request.
    const std::time_t before = std::time(nullptr);
    engine.startCheck("");
    ASSERT_TRUE(inst.waitForCheck());
    ASSERT_EQ(inst.record().last(), AssetsManager::VERSION_CHECKED);
    EXPECT_EQ(inst.record().states.front(), AssetsManager::READY_TO_CHECK);
    // Without a version.txt the installed version reads "0", which is what leads to the full list
    // instead of a patch.
    EXPECT_EQ(engine.curVersion(), "0");
    EXPECT_EQ(engine.serverVersion(), "1.0.4");
    EXPECT_FALSE(engine.localVersionFileExists());
    ASSERT_TRUE(engine.needUpdate());

    // The version request carries the local time as 14 digits. nginx writes its log line just
    // after the answer, so a busy machine may show the answer first.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return !hits(server).empty(); }, 10000));
    const std::vector<Hit> first = hits(server);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(first[0].path, m, std::regex("/mosslark_beta/version\\?dt=(\\d{14})")))
        << first[0].path;
    std::tm local{};
    Platform::localTime(before, local);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H", &local);
    // Of the 14 digits just the first 8, the date, are compared. The hour, minute and second may
    // have moved on between taking the time and sending the request.
    EXPECT_EQ(m[1].str().substr(0, 8), std::string(stamp).substr(0, 8));

    engine.beginUpdate();
    ASSERT_TRUE(inst.waitForUpdateEnd());
    const Record& rec = inst.record();
    EXPECT_EQ(rec.last(), AssetsManager::FINISHED) << logSinceMark();
    EXPECT_TRUE(requested(server, "/mosslark_beta/coredownload/1.0.4/list/full.p"));
    expectInstalled(r.tree4, inst);
    // No release tree contains a version.txt, so the engine wrote this one itself, without a line
    // end.
    EXPECT_EQ(readFile(inst.file("version.txt")), "ver=1.0.4");
    // The cache is cleared away once the update has finished; the files were moved or unpacked out
    // of it before.
    EXPECT_FALSE(exists(inst.file("caches")));
    EXPECT_TRUE(engine.localVersionFileExists());
    // expectInstalled compares contents and cannot see permissions, so the owner's right to
    // execute the client is checked separately.
    EXPECT_TRUE(QFile::permissions(QString::fromStdString(inst.file("OrvaneClient.exe"))) & QFile::ExeOwner);

    // The states in order, and the overall progress ending at the whole size.
    std::size_t previous = 0;
    // For each state the first occurrence is looked up, and its index must be greater than that of
    // the state before it. Repeats and other states in between do no harm. Starting `previous` at
    // 0 works because index 0 was shown above to be READY_TO_CHECK, so VERSION_CHECKED has to come
    // at 1 or later.
    for (AssetsManager::State s :
         {AssetsManager::VERSION_CHECKED, AssetsManager::READY_TO_DOWNLOAD_MANIFEST, AssetsManager::MANIFEST_DOWNLOADED,
          AssetsManager::READY_TO_DOWNLOAD_ASSETS, AssetsManager::DOWNLOADING_ASSETS, AssetsManager::ASSETS_DOWNLOADED,
          AssetsManager::READY_TO_UPDATE, AssetsManager::FINISHED}) {
        const auto at = std::find(rec.states.begin(), rec.states.end(), s);
        ASSERT_NE(at, rec.states.end()) << s;
        const std::size_t position = static_cast<std::size_t>(at - rec.states.begin());
        EXPECT_GT(position, previous) << s;
        previous = position;
    }
    ASSERT_FALSE(rec.progress.empty());
    // Both figures come from the same last report, so the bytes done must have reached the total
    // exactly, with no rounding allowed; the fraction is compared as a float with gtest's small
    // tolerance.
    EXPECT_EQ(rec.progress.back().doneBytes, rec.progress.back().totalBytes);
    EXPECT_FLOAT_EQ(static_cast<float>(rec.progress.back().fraction), 1.0f);
    // The searched texts include the newline, so a longer host address or a failure count such as
    // 01 or 05 cannot match by its beginning.
    const std::string log = logSinceMark();
    EXPECT_NE(log.find("check host server:" + server.baseUrl() + "/mosslark_beta/\n"), std::string::npos);
    EXPECT_NE(log.find("valid host server:" + server.baseUrl() + "/mosslark_beta/\n"), std::string::npos);
    EXPECT_NE(log.find("onSuccess:BATCH_UPDATE_ID _failedDownloadUnits.size:0\n"), std::string::npos);
}

TEST(Update, PatchFetchesOnlyChangedFilesAndRemovesDroppedOnes)
{
    Releases r;
    ASSERT_TRUE(r.built);
    TestSupport::NginxServer server(r.www.path());
    Installation inst(server.baseUrl());
    // Makes the folder a complete 1.0.3 installation: the old release's files plus the version.txt
    // written below, which the trees do not contain. Both must be in place before startCheck.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(r.tree3.path()))
        if (entry.is_regular_file())
            writeFile(inst.file(std::filesystem::relative(entry.path(), r.tree3.path()).string()),
                      readFile(entry.path().string()));
    writeFile(inst.file("version.txt"), "ver=1.0.3");
    AssetsManager& engine = inst.engine();
    engine.startCheck("");
    ASSERT_TRUE(inst.waitForCheck());
    EXPECT_TRUE(engine.localVersionFileExists());
    engine.beginUpdate();
    ASSERT_TRUE(inst.waitForUpdateEnd());
    EXPECT_EQ(inst.record().last(), AssetsManager::FINISHED) << logSinceMark();

    EXPECT_TRUE(requested(server, "/mosslark_beta/coredownload/1.0.4/list/patch_1.0.3.p"));
    // The changed and the added file are fetched once. The unchanged files under bin/ and
    // data/textures/ give no full answer at all, and still match 1.0.4 below because they were
    // copied in from 1.0.3 with the same bytes.
    EXPECT_EQ(fullGets(server, "/coredownload/update/readme.txt.gz,"), 1);
    EXPECT_EQ(fullGets(server, "/coredownload/update/data/new.cfg.gz,"), 1);
    EXPECT_EQ(fullGets(server, "/coredownload/update/bin/"), 0);
    EXPECT_EQ(fullGets(server, "/coredownload/update/data/textures/"), 0);
    expectInstalled(r.tree4, inst);
    // The release tree no longer has this file, so expectInstalled above would pass even if it
    // were still there.
    EXPECT_FALSE(exists(inst.file("data/old.cfg")));
    EXPECT_EQ(readFile(inst.file("version.txt")), "ver=1.0.4");
}

TEST(Update, UpToDateReportsNoUpdate)
{
    Releases r;
    ASSERT_TRUE(r.built);
    TestSupport::NginxServer server(r.www.path());
    Installation inst(server.baseUrl());
    // The installation holds nothing except this version number. It equals the server's, and that
    // alone makes the check report no update; the absent files are not looked for.
    writeFile(inst.file("version.txt"), "ver=1.0.4");
    AssetsManager& engine = inst.engine();
    engine.startCheck("");
    ASSERT_TRUE(inst.waitForCheck());
    EXPECT_EQ(inst.record().last(), AssetsManager::VERSION_CHECKED);
    EXPECT_FALSE(engine.needUpdate());
    EXPECT_EQ(engine.compareVersion(), AssetsManager::UPDATE_NONE);
    // Drops the states of the check, so that a state set by beginUpdate would stand out in the
    // empty list.
    inst.record().states.clear();
    engine.beginUpdate();
    // The condition is never true, so this waits out the full time and gives a wrongly started
    // update the chance to show itself in the states or in the server's log.
    TestSupport::waitUntil([] { return false; }, 300);
    EXPECT_TRUE(inst.record().states.empty());
    // The single request is the one for the version document; no list was asked for.
    EXPECT_EQ(hits(server).size(), 1u);
    // The folder for the server's version is there although no update ran. Finishing an update is
    // what removes it, as the first install shows.
    EXPECT_TRUE(exists(inst.file("caches/1.0.4")));
}

TEST(Update, ListFallsBackToTheNextHost)
{
    Releases r;
    ASSERT_TRUE(r.built);
    TestSupport::NginxServer server(r.www.path());
    Installation inst(server.baseUrl());
    const std::string missing = server.baseUrl() + "/missing/";
    // The empty host goes to the front, so it is tried first both for the version and for the
    // list. The hosts are set before engine() is first called.
    inst.config().hosts.insert(inst.config().hosts.begin(), missing);
    AssetsManager& engine = inst.engine();
    engine.startCheck("");
    ASSERT_TRUE(inst.waitForCheck());
    engine.beginUpdate();
    ASSERT_TRUE(inst.waitForUpdateEnd());
    EXPECT_EQ(inst.record().last(), AssetsManager::FINISHED) << logSinceMark();
    // The state is set once for each host asked for the list: once for the missing path, which
    // answers 404, and once for the real repository.
    EXPECT_EQ(inst.record().countOf(AssetsManager::READY_TO_DOWNLOAD_MANIFEST), 2);
    const std::string log = logSinceMark();
    const std::size_t firstHost = log.find("check host server:" + missing + "\n");
    const std::size_t secondHost = log.find("check host server:" + server.baseUrl() + "/mosslark_beta/\n");
    EXPECT_NE(firstHost, std::string::npos);
    EXPECT_NE(secondHost, std::string::npos);
    // Comparing the positions in the log proves the order of the hosts, not just that both were
    // tried.
    EXPECT_LT(firstHost, secondHost);
    EXPECT_TRUE(requested(server, "/missing/coredownload/1.0.4/list/full.p"));
    expectInstalled(r.tree4, inst);
}

TEST(Update, ListErrorOnTheLastHostIsReported)
{
    TestSupport::TempDir www;
    HandRepository repo(www.path());
    // The version document announces 1.0.4, but no list is published for it, so both hosts answer
    // the list request with 404. As nothing is installed, it is the full list that fails and there
    // is no other list to fall back to.
    repo.version("<UpdateVersion>1.0.4</UpdateVersion>");
    TestSupport::NginxServer server(www.path());
    Installation inst(server.baseUrl());
    // Added at the end, so the version check succeeds on the first host and the second comes into
    // play with the list.
    inst.config().hosts.push_back(server.baseUrl() + "/other/");
    AssetsManager& engine = inst.engine();
    engine.startCheck("");
    ASSERT_TRUE(inst.waitForCheck());
    engine.beginUpdate();
    ASSERT_TRUE(inst.waitForUpdateEnd());
    // A failed list moves on while a host is left; the error state is reported after the last one,
    // hence the two requests counted below.
    EXPECT_EQ(inst.record().last(), AssetsManager::MANIFEST_ERROR);
    EXPECT_EQ(inst.record().countOf(AssetsManager::READY_TO_DOWNLOAD_MANIFEST), 2);
}

// A release published without a patch from the installed version: when every host answers the
// patch list with 404, the full list of the same version is fetched from the first host on, and
// the update goes on. Every other failure of the patch list ends in MANIFEST_ERROR as it always
// has, and the full list is never asked for.
TEST(Update, PatchListMissingOnEveryHostFallsBackToTheFullList)
{
    struct Case
    {
        const char* name;
        bool removePatchList;  // the repository lacks it: 404
        bool mirror;           // a second host, first in line, that holds nothing: 404 everywhere
        const char* nginx;     // more server configuration
        const char* patchText; // the patch list's bytes, unless empty
        // The final state also tells whether a fallback is expected: FINISHED means that the full
        // list was used.
        AssetsManager::State end;
    };
    // The fallback needs a 404 from all hosts. In the last case the mirror answers 500 and the
    // main repository 404, and the one answer that is not a 404 is enough to end in
    // MANIFEST_ERROR. The page that is no list arrives with status 200, so there it is the content
    // that fails, not the request.
    const std::vector<Case> cases = {
        {"missing on the only host", true, false, "", "", AssetsManager::FINISHED},
        {"missing on every host", true, true, "", "", AssetsManager::FINISHED},
        {"answered with 500", false, false, "location ~ /patch_ { return 500; }", "", AssetsManager::MANIFEST_ERROR},
        {"a page that is no list", false, false, "", "<html><body>Not here</body></html>\n",
         AssetsManager::MANIFEST_ERROR},
        {"404 on one host, 500 on the other", true, true, "location /mirror/ { return 500; }", "",
         AssetsManager::MANIFEST_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, since the cases delete or overwrite the patch list.
        Releases r;
        ASSERT_TRUE(r.built);
        const std::string patchList = r.repo("coredownload/1.0.4/list/patch_1.0.3.p");
        // Removed after the repository was built, so the version document still announces 1.0.4
        // and the full list is still there to fall back to.
        if (c.removePatchList)
            std::filesystem::remove(patchList);
        // Tests the first character: an empty string leaves the builder's own patch list in place.
        if (*c.patchText)
            writeFile(patchList, c.patchText);
        TestSupport::NginxServer server(r.www.path(), c.nginx);
        Installation inst(server.baseUrl());
        // No mirror folder exists under the served root. Placed first, the mirror also fails the
        // version request, and the check has to get past it to the real host.
        if (c.mirror)
            inst.config().hosts.insert(inst.config().hosts.begin(), server.baseUrl() + "/mirror/");
        for (const auto& entry : std::filesystem::recursive_directory_iterator(r.tree3.path()))
            if (entry.is_regular_file())
                writeFile(inst.file(std::filesystem::relative(entry.path(), r.tree3.path()).string()),
                          readFile(entry.path().string()));
        writeFile(inst.file("version.txt"), "ver=1.0.3");
        AssetsManager& engine = inst.engine();
        engine.startCheck("");
        ASSERT_TRUE(inst.waitForCheck());
        engine.beginUpdate();
        ASSERT_TRUE(inst.waitForUpdateEnd());
        const std::string log = logSinceMark();
        EXPECT_EQ(inst.record().last(), c.end) << log;
        // Holds in every case, also with the mirror in front: neither a 404 nor a 500 from the
        // first host keeps the second from being asked.
        EXPECT_TRUE(requested(server, "/mosslark_beta/coredownload/1.0.4/list/patch_1.0.3.p"));
        const bool fellBack = c.end == AssetsManager::FINISHED;
        // Compared with the expected value instead of just being true, so the failing cases also
        // prove that the full list was not requested and the fallback message not logged.
        EXPECT_EQ(requested(server, "/mosslark_beta/coredownload/1.0.4/list/full.p"), fellBack);
        EXPECT_EQ(log.find("patch list not found on any host, fetching the full list:") != std::string::npos, fellBack);
        if (fellBack) {
            expectInstalled(r.tree4, inst);
            EXPECT_FALSE(exists(inst.file("data/old.cfg"))) << "the full list's deletefile.list applies";
            EXPECT_EQ(readFile(inst.file("version.txt")), "ver=1.0.4");
        } else {
            // After a failed list the old version number stays, so the installation still counts
            // as 1.0.3 and the update can be tried again.
            EXPECT_EQ(readFile(inst.file("version.txt")), "ver=1.0.3");
        }
        // The full list is asked for on every host in turn, as any list is.
        if (fellBack && c.mirror) {
            EXPECT_TRUE(requested(server, "/mirror/coredownload/1.0.4/list/full.p"));
        }
        // The launcher's retry begins with the patch list again.
        if (!fellBack) {
            // Counts requests with whatever status, as the answers here are 404, 500 or 200
            // depending on the case; fullGets would miss the first two. A mirror's request has
            // another path and is not included.
            const auto patchRequests = [&] {
                int n = 0;
                for (const Hit& h : hits(server))
                    n += h.path == "/mosslark_beta/coredownload/1.0.4/list/patch_1.0.3.p";
                return n;
            };
            const int before = patchRequests();
            engine.beginUpdate();
            ASSERT_TRUE(inst.waitForUpdateEnd());
            EXPECT_EQ(inst.record().last(), AssetsManager::MANIFEST_ERROR);
            // One request more on the main host shows that the second run starts from the patch
            // list, and that the earlier failure is not remembered as a reason to skip it.
            EXPECT_EQ(patchRequests(), before + 1);
        }
    }
}

TEST(Update, PackUrlPutsItsHostFirst)
{
    Releases r;
    ASSERT_TRUE(r.built);
    // A mirror of the same repository under another path, named by the version document.
    TestSupport::hostSymlink(r.repo(""), r.www.file("mirror"));
    TestSupport::NginxServer server(r.www.path());
    // The part of the URL before coredownload/ is taken as a host:
    // ".../mirror/coredownload/1.0.4/full.zip" yields ".../mirror/". The zip itself is not created
    // here, and the update finishes without it. This is written after the server has started
    // because the text needs its address.
    writeFile(r.repo("version"), readFile(r.repo("version")) + "\n<FullUpdatePackUrl>" + server.baseUrl() +
                                     "/mirror/coredownload/1.0.4/full.zip</FullUpdatePackUrl>\n");
    Installation inst(server.baseUrl());
    AssetsManager& engine = inst.engine();
    engine.startCheck("");
    ASSERT_TRUE(inst.waitForCheck());
    // The host from the version document is put before the configured one, which stays in the list
    // as the second.
    ASSERT_EQ(engine.hosts().size(), 2u);
    EXPECT_EQ(engine.hosts()[0], server.baseUrl() + "/mirror/");
    engine.beginUpdate();
    ASSERT_TRUE(inst.waitForUpdateEnd());
    EXPECT_EQ(inst.record().last(), AssetsManager::FINISHED) << logSinceMark();
    EXPECT_TRUE(requested(server, "/mirror/coredownload/1.0.4/list/full.p"));
    // The configured host answered the version request, before the mirror was known. From the list
    // on everything came from the mirror, so the configured one delivered no packed file.
    EXPECT_EQ(fullGets(server, "/mosslark_beta/coredownload/update/"), 0);
    EXPECT_GT(fullGets(server, "/mirror/coredownload/update/"), 0);
}

TEST(Update, IntactCachedFileIsKeptAndDamagedOneReplaced)
{
    Releases r;
    ASSERT_TRUE(r.built);
    TestSupport::NginxServer server(r.www.path());
    Installation inst(server.baseUrl());
    const std::string app = r.packedFile("bin/app.dat");
    const std::string readme = r.packedFile("readme.txt");
    ASSERT_FALSE(app.empty());
    ASSERT_FALSE(readme.empty());
    // In the cache a packed file is called name.gz in the folder of the server's version, without
    // the comma and what follows it in the repository.
    writeFile(inst.file("caches/1.0.4/bin/app.dat.gz"), readFile(app));
    // Left by an older download, with the wrong bytes: planning must clear it for the new one.
    writeFile(inst.file("caches/1.0.4/readme.txt.gz"), "damaged");
    AssetsManager& engine = inst.engine();
    engine.startCheck("");
    ASSERT_TRUE(inst.waitForCheck());
    engine.beginUpdate();
    ASSERT_TRUE(inst.waitForUpdateEnd());
    EXPECT_EQ(inst.record().last(), AssetsManager::FINISHED) << logSinceMark();
    // Both cached files exist, so the difference lies in their bytes: the intact one is not
    // fetched, the damaged one is fetched once.
    EXPECT_EQ(fullGets(server, "/coredownload/update/bin/app.dat.gz,"), 0);
    EXPECT_EQ(fullGets(server, "/coredownload/update/readme.txt.gz,"), 1);
    expectInstalled(r.tree4, inst);
    // The cached file counted as downloaded from the first unit's report on.
    const auto& progress = inst.record().progress;
    // The list's own progress reports are skipped by looking for the update folder in the URL,
    // which leaves the first report about a packed file.
    const auto unit = std::find_if(progress.begin(), progress.end(), [](const Record::Progress& p) {
        return p.url.find("/coredownload/update/") != std::string::npos;
    });
    ASSERT_NE(unit, progress.end());
    // The packed app.dat holds 300000 random bytes, which gzip cannot shrink noticeably, while the
    // other files come to roughly 45000. Downloads alone could therefore not reach this figure;
    // the cached size must be included.
    EXPECT_GE(unit->doneBytes, static_cast<double>(readFile(app).size()));
}

TEST(Update, FailedUnitIsFetchedAgainByRetry)
{
    Releases r;
    ASSERT_TRUE(r.built);
    TestSupport::NginxServer server(r.www.path());
    const std::string readme = r.packedFile("readme.txt");
    ASSERT_FALSE(readme.empty());
    // The list still names the file while the server now answers 404 for it, so exactly one unit
    // fails and the rest can be downloaded.
    ASSERT_TRUE(QFile::rename(QString::fromStdString(readme), QString::fromStdString(readme + ".away")));
    Installation inst(server.baseUrl());
    AssetsManager& engine = inst.engine();
    engine.startCheck("");
    ASSERT_TRUE(inst.waitForCheck());
    engine.beginUpdate();
    ASSERT_TRUE(inst.waitForUpdateEnd());
    ASSERT_EQ(inst.record().last(), AssetsManager::DOWNLOAD_FAILED);
    EXPECT_NE(logSinceMark().find("failed to download:" + server.baseUrl() +
                                  "/mosslark_beta/coredownload/update/readme.txt.gz,"),
              std::string::npos);
    // The version number is not written while a file is missing, so the installation does not pass
    // for 1.0.4.
    EXPECT_FALSE(exists(inst.file("version.txt")));

    ASSERT_TRUE(QFile::rename(QString::fromStdString(readme + ".away"), QString::fromStdString(readme)));
    // Cleared so that the first state recorded next belongs to the retry, and the wait below does
    // not see the old end state.
    inst.record().states.clear();
    engine.retryFailed();
    ASSERT_TRUE(inst.waitForUpdateEnd());
    // The retry starts with the assets; the list is not fetched again.
    EXPECT_EQ(inst.record().states.front(), AssetsManager::READY_TO_DOWNLOAD_ASSETS);
    EXPECT_EQ(inst.record().last(), AssetsManager::FINISHED) << logSinceMark();
    expectInstalled(r.tree4, inst);
    // Counted over both rounds: the file that arrived in the first is not downloaded a second
    // time.
    EXPECT_EQ(fullGets(server, "/coredownload/update/bin/app.dat.gz,"), 1);
    EXPECT_EQ(readFile(inst.file("version.txt")), "ver=1.0.4");
}

TEST(Update, EmptyListGoesStraightToFinished)
{
    TestSupport::TempDir www;
    HandRepository repo(www.path());
    repo.version("<UpdateVersion>2.0.0</UpdateVersion>");
    // The list exists but has no entries, which is a valid list and not an error.
    repo.list("2.0.0", "full.p", "");
    TestSupport::NginxServer server(www.path());
    Installation inst(server.baseUrl());
    writeFile(inst.file("version.txt"), "ver=1.0.4");
    AssetsManager& engine = inst.engine();
    engine.startCheck("");
    ASSERT_TRUE(inst.waitForCheck());
    inst.record().states.clear();
    engine.beginUpdate();
    ASSERT_TRUE(inst.waitForUpdateEnd());
    // The exact sequence is compared. DOWNLOADING_ASSETS, present in a first install, is absent
    // because there is nothing to download, yet ASSETS_DOWNLOADED still comes, and applyUpdate is
    // called on that state.
    const std::vector<AssetsManager::State> expected = {AssetsManager::READY_TO_DOWNLOAD_MANIFEST,
                                                        AssetsManager::MANIFEST_DOWNLOADED,
                                                        AssetsManager::READY_TO_DOWNLOAD_ASSETS,
                                                        AssetsManager::ASSETS_DOWNLOADED,
                                                        AssetsManager::READY_TO_UPDATE,
                                                        AssetsManager::FINISHED};
    EXPECT_EQ(inst.record().states, expected);
    // The new version is recorded even though no file was delivered; otherwise the next check
    // would offer the same update again.
    EXPECT_EQ(readFile(inst.file("version.txt")), "ver=2.0.0");
}

TEST(Update, HandWrittenListWithTraversalAndVersionFileEntry)
{
    TestSupport::TempDir www;
    HandRepository repo(www.path());
    // The spaces around the number are not part of the version: the list is published under plain
    // 1.1.0 and is found.
    repo.version("<UpdateVersion> 1.1.0 </UpdateVersion>");
    std::string list;
    // One entry ends in CRLF and the others in LF, and both forms must be read. A carriage return
    // left on the line would become part of the entry.
    list += repo.packed("a.txt.gz", "alpha") + "\r\n";
    list += repo.packed("version.txt.gz", "ver=1.1.0\r\n") + "\n";
    // This file really is in the repository, so its absence later comes from the engine passing
    // over the entry, not from a failed download. The update finishes all the same.
    list += repo.packed("../escape.txt.gz", "must not arrive") + "\n";
    // The names to delete are separated by commas. The first lies inside the installation and is
    // removed; the other two point out of it.
    list += repo.packed("deletefile.list.gz", "old.txt,../outside.txt,C:/x") + "\n";
    repo.list("1.1.0", "full.p", list);
    TestSupport::NginxServer server(www.path());
    Installation inst(server.baseUrl());
    writeFile(inst.file("version.txt"), "ver=1.0.9");
    writeFile(inst.file("old.txt"), "obsolete");
    AssetsManager& engine = inst.engine();
    engine.startCheck("");
    ASSERT_TRUE(inst.waitForCheck());
    engine.beginUpdate();
    ASSERT_TRUE(inst.waitForUpdateEnd());
    EXPECT_EQ(inst.record().last(), AssetsManager::FINISHED) << logSinceMark();
    EXPECT_EQ(readFile(inst.file("a.txt")), "alpha");
    // The delivered version.txt keeps its line end. Had the engine written its own text over it,
    // as it does when the list has no such file, the CRLF would be gone.
    EXPECT_EQ(readFile(inst.file("version.txt")), "ver=1.1.0\r\n");
    EXPECT_FALSE(exists(inst.file("old.txt")));
    EXPECT_FALSE(exists(inst.file("../escape.txt")));
    // Where the packed file would land if the name were simply appended:
    // caches/1.1.0/../escape.txt.gz is caches/escape.txt.gz.
    EXPECT_FALSE(exists(inst.file("caches/escape.txt.gz")));
    EXPECT_EQ(fullGets(server, "escape"), 0);
}

TEST(Update, InvalidServerVersionStopsTheCheck)
{
    TestSupport::TempDir www;
    HandRepository repo(www.path());
    // The version becomes a folder name under caches/ and part of the list's URL, so a value with
    // "../" would lead out of both. The pack URL stands before it in the document, to show that a
    // rejected document has no effect by its other elements either.
    repo.version("<FullUpdatePackUrl>http://127.0.0.1:1/coredownload/x</FullUpdatePackUrl>"
                 "<UpdateVersion>../../x</UpdateVersion>");
    TestSupport::NginxServer server(www.path());
    Installation inst(server.baseUrl());
    AssetsManager& engine = inst.engine();
    engine.startCheck("");
    ASSERT_TRUE(inst.waitForCheck());
    EXPECT_EQ(inst.record().last(), AssetsManager::VERSION_CHECK_FAILED);
    EXPECT_EQ(engine.serverVersion(), "");
    // Still the configured host alone: the one named by the pack URL was not taken over.
    EXPECT_EQ(engine.hosts().size(), 1u);
    EXPECT_NE(logSinceMark().find("invalid server version:../../x\n"), std::string::npos);
}
