// Whole updates against a hostile server: one table of answers that are not what was asked for,
// on the version document, the update list and the packed files. Every row starts from an
// installation of 1.0.3 and checks the engine's final state, its log line and what became of the
// ".temp" file; that no wrong file was installed, "version.txt" is unchanged on a failure, memory
// and the cache folder stayed within the caps; and that the same installation then updates from
// a good server to the release, byte for byte.

#include "EngineFixture.h"

#include "autoupdate/MainThreadQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>

using AutoUpdate::AssetsManager;
using namespace EngineTest;
using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kMiB = 1 << 20;
// The engine's caps on its two documents.
constexpr std::int64_t kVersionDocumentCap = kMiB;
constexpr std::int64_t kUpdateListCap = 64 * kMiB;
// No hostile answer may be held in memory: the rows' largest bodies are the 65 MiB list and the
// endless ones, and holding either whole (or the 64 MiB of a list at its cap) passes this bound.
// What the engine needs for this small release (its list and units, libcurl's 100 KiB receive
// buffer per transfer, the test's own copies of two releases of under 1 MiB) stays far below.
constexpr std::int64_t kMemoryBound = 32 * kMiB;

const char* const kHttpError = "[curl error]HTTP response code said error";
const std::string kGoodVersion = "/plain/mosslark_beta/version";
const std::string kGoodHost = "/ranged/mosslark_beta/";

// Kilobytes of a "VmRSS:" or "VmHWM:" line of this process, in bytes.
std::int64_t processMemory(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::stoll(line.substr(field.size() + 1)) * 1024;
    return -1;
}

// Starts a new peak: Linux resets VmHWM to the current resident size on "5".
void resetMemoryPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// What a row leaves of a ".temp" file: of the version document, of the update list, or of the
// largest packed file.
enum class Temp
{
    VersionGone,
    ListGone,
    UnitGone,
    UnitEmpty,       // kept empty: nothing of the answer was the file
    UnitShort,       // kept for a resume, shorter than the listed size
    UnitUpToTheDrop, // kept for a resume, with every byte before the cut
};

// A row's variations.
constexpr int kGoodHostNext = 1;  // a good host follows the hostile one
constexpr int kSeedTemp = 2;      // the run starts with 100 good bytes in the ".temp" file
constexpr int kRetryFinishes = 4; // one retryFailed after the failed batch finishes the update
constexpr int kTakenAsEmpty = 8;  // taken as a version that changed no file (see below)

} // namespace

TEST(Hostile, ServerMatrix)
{
    TwoReleases r;
    ASSERT_TRUE(r.built);
    TestSupport::FaultServer server(r.www.path());
    const std::string base = server.baseUrl();

    // The largest packed file, its listed size, and the update list that names it.
    std::string bigUnit;
    std::int64_t bigSize = 0;
    for (const auto& entry : fs::directory_iterator(r.repo("coredownload/update/data")))
        if (entry.path().filename().string().rfind("big.bin.gz,", 0) == 0) {
            bigUnit = "coredownload/update/data/" + entry.path().filename().string();
            bigSize = static_cast<std::int64_t>(entry.file_size());
        }
    ASSERT_FALSE(bigUnit.empty());
    const std::string listPath = "coredownload/1.0.4/list/patch_1.0.3.p";
    std::int64_t listedSum = 0;
    for (const std::string& line : TestSupport::splitLines(readFile(r.repo(listPath))))
        if (!line.empty())
            listedSum += std::stoll(line.substr(line.rfind(',') + 1));
    std::int64_t releaseSum = 0;
    for (const auto& file : productFiles(r.tree4.path()))
        releaseSum += static_cast<std::int64_t>(file.second.size());
    const auto oldRelease = productFiles(r.tree3.path());
    const auto newRelease = productFiles(r.tree4.path());

    // A version document whose "FullUpdatePackUrl" names a file:// host holding a list of its own;
    // the engine must not read it, and its file must never arrive.
    HandRepository elsewhere(r.www.path() + "/elsewhere");
    elsewhere.list("1.0.4", "patch_1.0.3.p", elsewhere.packed("evil.txt.gz", "not from the release") + "\n");
    elsewhere.version(readFile(r.repo("version")) + "\n<FullUpdatePackUrl>file://" + elsewhere.root +
                      "coredownload/1.0.4/full.zip</FullUpdatePackUrl>\n");

    const auto overCap = [&](const std::string& host) {
        return "download exceeds " + std::to_string(bigSize) + " bytes:" + base + host + bigUnit + "\n";
    };
    const auto failedUnit = [&](const std::string& host) {
        return "failed to download:" + base + host + bigUnit + "\n";
    };
    const std::string endlessLength = "/on/update/endless/length/mosslark_beta/";
    const std::string endlessNoLength = "/on/update/endless/nolength/mosslark_beta/";
    const std::string repeated = "/on/update/repeat/1048576/mosslark_beta/";
    const std::string dropped = "/drop/100000/mosslark_beta/";
    const std::string stalled = "/on/update/stall/mosslark_beta/";
    const std::string files404 = "/on/update/status/404/mosslark_beta/";
    const std::string files500 = "/on/update/status/500/mosslark_beta/";
    const std::string toFile = "/on/update/scheme/file/mosslark_beta/";
    const std::string toFtp = "/on/update/scheme/ftp/mosslark_beta/";
    const std::string bigList = "/repeat/68157440/mosslark_beta/";
    const std::string ranged = "/ignorerange/mosslark_beta/";
    const std::string toList = std::string(kHttpError) + " @manifest\n";
    const std::string goodHostTaken = "valid host server:" + base + kGoodHost + "\n";

    using A = AssetsManager;
    struct Case
    {
        const char* name;
        std::string versionPath;
        std::string hostPath;
        A::State state; // where the hostile run ends (before a retry)
        std::string logged;
        Temp temp;
        int flags;
    };
    const Case cases[] = {
        // The version document.
        {"301 as the version document", "/moved/mosslark_beta/version", kGoodHost, A::VERSION_CHECK_FAILED,
         std::string(kHttpError) + " @version\n", Temp::VersionGone, 0},
        {"version document of 2 MiB", "/repeat/2097152/mosslark_beta/version", kGoodHost, A::VERSION_CHECK_FAILED,
         "download exceeds 1048576 bytes:" + base + "/repeat/2097152/mosslark_beta/version?dt=", Temp::VersionGone, 0},
        {"version document without end or length", "/endless/nolength", kGoodHost, A::VERSION_CHECK_FAILED,
         "download exceeds 1048576 bytes:" + base + "/endless/nolength?dt=", Temp::VersionGone, 0},
        {"FullUpdatePackUrl naming a file:// host", "/plain/elsewhere/mosslark_beta/version", kGoodHost, A::FINISHED,
         goodHostTaken, Temp::ListGone, 0},

        // The update list.
        {"empty 200 as the list", kGoodVersion, "/empty/", A::FINISHED, "onSuccess:MANIFEST_ID\n", Temp::ListGone,
         kTakenAsEmpty},
        {"HTML page as the list", kGoodVersion, "/html/", A::MANIFEST_ERROR,
         "update list without entries:" + base + "/html/\n", Temp::ListGone, 0},
        {"301 as the list", kGoodVersion, "/moved/mosslark_beta/", A::MANIFEST_ERROR, toList, Temp::ListGone, 0},
        {"301 as the list, then a good host", kGoodVersion, "/moved/mosslark_beta/", A::FINISHED, goodHostTaken,
         Temp::ListGone, kGoodHostNext},
        {"404 as the list", kGoodVersion, "/status/404/", A::MANIFEST_ERROR, toList, Temp::ListGone, 0},
        {"404 as the list, then a good host", kGoodVersion, "/status/404/", A::FINISHED, goodHostTaken, Temp::ListGone,
         kGoodHostNext},
        {"500 as the list", kGoodVersion, "/status/500/", A::MANIFEST_ERROR, toList, Temp::ListGone, 0},
        {"list of 65 MiB", kGoodVersion, bigList, A::MANIFEST_ERROR,
         "download exceeds 67108864 bytes:" + base + bigList + listPath + "\n", Temp::ListGone, 0},
        {"list of 65 MiB, then a good host", kGoodVersion, bigList, A::FINISHED,
         "download exceeds 67108864 bytes:" + base + bigList + listPath + "\n", Temp::ListGone, kGoodHostNext},
        {"list dropped", kGoodVersion, "/drop/20/mosslark_beta/", A::MANIFEST_ERROR,
         "[curl error]Transferred a partial file @manifest\n", Temp::ListGone, 0},
        {"list stalled", kGoodVersion, "/stall/mosslark_beta/", A::MANIFEST_ERROR,
         "[curl error]Timeout was reached @manifest\n", Temp::ListGone, 0},

        // The packed files.
        {"wrong bytes at the right size", kGoodVersion, "/on/big.bin/garble/mosslark_beta/", A::UPDATE_FAILED,
         "failed to compare md5 file: caches/1.0.4/data/big.bin.gz \n", Temp::UnitGone, 0},
        {"200 to a ranged request", kGoodVersion, ranged, A::DOWNLOAD_FAILED,
         "prepare to resume download:100 " + base + ranged + bigUnit + "\n", Temp::UnitGone,
         kSeedTemp | kRetryFinishes},
        {"without end, with a length", kGoodVersion, endlessLength, A::DOWNLOAD_FAILED, overCap(endlessLength),
         Temp::UnitGone, 0},
        {"without end or length", kGoodVersion, endlessNoLength, A::DOWNLOAD_FAILED, overCap(endlessNoLength),
         Temp::UnitGone, 0},
        {"longer than listed", kGoodVersion, repeated, A::DOWNLOAD_FAILED, overCap(repeated), Temp::UnitGone, 0},
        {"dropped", kGoodVersion, dropped, A::DOWNLOAD_FAILED, failedUnit(dropped), Temp::UnitUpToTheDrop,
         kRetryFinishes},
        {"stalled", kGoodVersion, stalled, A::DOWNLOAD_FAILED, failedUnit(stalled), Temp::UnitShort, 0},
        {"404", kGoodVersion, files404, A::DOWNLOAD_FAILED, failedUnit(files404), Temp::UnitEmpty, 0},
        {"500", kGoodVersion, files500, A::DOWNLOAD_FAILED, failedUnit(files500), Temp::UnitEmpty, 0},
        {"redirected to file:// (the right bytes there)", kGoodVersion, toFile, A::DOWNLOAD_FAILED, failedUnit(toFile),
         Temp::UnitEmpty, 0},
        {"redirected to ftp://", kGoodVersion, toFtp, A::DOWNLOAD_FAILED, failedUnit(toFtp), Temp::UnitEmpty, 0},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installation inst(base);
        for (const auto& file : oldRelease)
            writeFile(inst.file(file.first), file.second);
        writeFile(inst.file("version.txt"), "ver=1.0.3");
        const std::string temp = c.temp == Temp::VersionGone ? "caches/version.manifest.temp"
                                 : c.temp == Temp::ListGone  ? "caches/project.manifest.temp"
                                                             : "caches/1.0.4/data/big.bin.gz.temp";
        if (c.flags & kSeedTemp)
            writeFile(inst.file(temp), readFile(r.repo(bigUnit)).substr(0, 100));

        UpdateConfig hostile = inst.config();
        hostile.versionUrl = base + c.versionPath;
        hostile.hosts = {base + c.hostPath};
        if (c.flags & kGoodHostNext)
            hostile.hosts.push_back(base + kGoodHost);
        resetMemoryPeak();
        const std::int64_t idle = processMemory("VmRSS");
        auto driver = std::make_unique<UpdateDriver>(hostile);
        ASSERT_TRUE(driver->runCheck());
        EXPECT_EQ(driver->last(), c.state) << logSinceMark();
        EXPECT_NE(logSinceMark().find(c.logged), std::string::npos) << logSinceMark();
        // What became of the ".temp" file.
        const std::uintmax_t tempSize = exists(inst.file(temp)) ? fs::file_size(inst.file(temp)) : UINTMAX_MAX;
        switch (c.temp) {
        case Temp::VersionGone:
        case Temp::ListGone:
        case Temp::UnitGone:
            EXPECT_EQ(tempSize, UINTMAX_MAX) << temp;
            break;
        case Temp::UnitEmpty:
            EXPECT_EQ(tempSize, 0u) << temp;
            break;
        case Temp::UnitShort:
            EXPECT_LT(tempSize, std::uintmax_t(bigSize)) << temp;
            break;
        case Temp::UnitUpToTheDrop:
            EXPECT_EQ(tempSize, 100000u) << temp;
            break;
        }
        // A unit that failed its download or its digest never leaves a packed file to install.
        if (c.temp >= Temp::UnitGone && c.state != AssetsManager::FINISHED) {
            EXPECT_FALSE(exists(inst.file("caches/1.0.4/data/big.bin.gz")));
        }
        if (c.flags & kRetryFinishes) {
            driver->states.clear();
            driver->engine.retryFailed();
            ASSERT_TRUE(driver->wait());
            EXPECT_EQ(driver->last(), AssetsManager::FINISHED) << logSinceMark();
        }
        const std::int64_t peak = processMemory("VmHWM") - idle;
        EXPECT_LT(peak, kMemoryBound) << "peak resident memory above the idle engine";

        // The cache holds each document within its cap, and no more than the packed files at their
        // listed sizes and the files unpacked from them.
        std::int64_t cached = 0;
        if (exists(inst.file("caches")))
            for (const auto& entry : fs::recursive_directory_iterator(inst.file("caches"))) {
                if (!entry.is_regular_file())
                    continue;
                const std::string name = entry.path().filename().string();
                const auto size = static_cast<std::int64_t>(entry.file_size());
                if (name.rfind("version.manifest", 0) == 0)
                    EXPECT_LE(size, kVersionDocumentCap);
                else if (name.rfind("project.manifest", 0) == 0)
                    EXPECT_LE(size, kUpdateListCap);
                else
                    cached += size;
            }
        EXPECT_LE(cached, listedSum + releaseSum);

        // Every product file is one release's file under its name; a failure changed nothing.
        const auto installed = productFiles(inst.dir());
        for (const auto& file : installed) {
            const auto old = oldRelease.find(file.first);
            const auto now = newRelease.find(file.first);
            EXPECT_TRUE((old != oldRelease.end() && old->second == file.second) ||
                        (now != newRelease.end() && now->second == file.second))
                << "wrong file installed: " << file.first;
        }
        const bool finished = driver->last() == AssetsManager::FINISHED;
        if (!finished) {
            EXPECT_EQ(readFile(inst.file("version.txt")), "ver=1.0.3");
            EXPECT_TRUE(installed == oldRelease)
                << "the installation is still the old release, obsolete files included";
        }
        if (c.state == AssetsManager::VERSION_CHECK_FAILED) {
            EXPECT_EQ(std::count(driver->states.begin(), driver->states.end(), AssetsManager::VERSION_CHECKED), 0);
            EXPECT_FALSE(driver->engine.needUpdate());
            EXPECT_EQ(driver->engine.serverVersion(), "");
            EXPECT_FALSE(exists(inst.file("caches/version.manifest")));
        }
        if (c.state == AssetsManager::MANIFEST_ERROR) {
            EXPECT_FALSE(std::count(driver->states.begin(), driver->states.end(), AssetsManager::MANIFEST_DOWNLOADED));
            EXPECT_FALSE(exists(inst.file("caches/project.manifest")));
        }
        if (c.state == AssetsManager::UPDATE_FAILED) {
            EXPECT_EQ(driver->engine.failedFiles(),
                      (std::map<std::string, int>{{"data/big.bin", AssetsManager::FAIL_DIGEST}}));
        }
        // An empty list means a version that changed nothing (a publisher may serve one): it is
        // recorded as such, and the next check finds nothing to do. Without signatures a host's
        // empty answer cannot be told from it.
        const bool emptyListTaken = (c.flags & kTakenAsEmpty) != 0;
        if (finished) {
            EXPECT_EQ(readFile(inst.file("version.txt")), "ver=1.0.4");
            EXPECT_EQ(installed == oldRelease, emptyListTaken);
        }

        // The same installation against a good server, as the launcher's next start.
        driver.reset();
        MainThreadQueue::instance().drain();
        UpdateConfig good = inst.config();
        good.versionUrl = base + kGoodVersion;
        good.hosts = {base + kGoodHost};
        UpdateDriver next(good);
        ASSERT_TRUE(next.runCheck());
        if (emptyListTaken) {
            EXPECT_FALSE(next.engine.needUpdate());
            continue;
        }
        EXPECT_TRUE(next.last() == AssetsManager::FINISHED || (finished && !next.engine.needUpdate()))
            << logSinceMark();
        EXPECT_TRUE(productFiles(inst.dir()) == newRelease);
        EXPECT_EQ(readFile(inst.file("version.txt")), "ver=1.0.4");
    }
}
