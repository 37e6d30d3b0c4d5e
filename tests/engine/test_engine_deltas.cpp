// Delta updates against nginx serving repositories made by the release builder: the large files
// that changed since the installed version arrive as deltas against their installed copies, and
// every way a delta can fail hands its file back to the packed file, never failing the update.

#include "EngineFixture.h"
#include "SignedRepository.h"

#include "autoupdate/DeltaApplier.h"
#include "autoupdate/DeltaList.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

using AutoUpdate::AssetsManager;
using namespace EngineTest;
using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1024 * 1024;

// `bytes` with `count` runs of 64 bytes replaced, spread over the whole.
std::string scattered(std::string bytes, int count, unsigned seed)
{
    const std::string noise = TestSupport::randomBytes(64 * static_cast<std::size_t>(count), seed);
    for (int i = 0; i < count && bytes.size() > 64; ++i)
        bytes.replace((bytes.size() - 64) / static_cast<std::size_t>(count) * static_cast<std::size_t>(i), 64,
                      noise.substr(64 * static_cast<std::size_t>(i), 64));
    return bytes;
}

void install(const std::map<std::string, std::string>& files, const std::string& version, const Installation& inst)
{
    for (const auto& file : files)
        writeFile(inst.file(file.first), file.second);
    writeFile(inst.file("version.txt"), "ver=" + version);
}

void writeTree(const TestSupport::TempDir& tree, const std::map<std::string, std::string>& files)
{
    for (const auto& file : files)
        writeFile(tree.file(file.first), file.second);
}

void checkAndUpdate(Installation& inst)
{
    inst.engine().startCheck("");
    ASSERT_TRUE(inst.waitForCheck());
    if (inst.record().last() == AssetsManager::VERSION_CHECKED && inst.engine().needUpdate()) {
        inst.engine().beginUpdate();
        ASSERT_TRUE(inst.waitForUpdateEnd());
    }
}

// Body bytes nginx sent in full answers for requests whose path contains `part` (the range probe
// of a batch's first file is left out).
int64_t bytesSent(const TestSupport::NginxServer& server, const std::string& part)
{
    int64_t bytes = 0;
    for (const TestSupport::AccessLogEntry& entry : server.entries())
        if (entry.status == 200 && entry.path.find(part) != std::string::npos)
            bytes += entry.bytes;
    return bytes;
}

// Two versions of a small product whose "data/pack.bin" changes as a case says.
struct DeltaReleases
{
    DeltaReleases(const std::string& oldPack, const std::string& newPack)
    {
        oldFiles = {{"data/pack.bin", oldPack}, {"readme.txt", "Mosslark 1.0.3\n"}, {"bin/same.dat", same()}};
        newFiles = {{"data/pack.bin", newPack}, {"readme.txt", "Mosslark 1.0.4\n"}, {"bin/same.dat", same()}};
        writeTree(tree3, oldFiles);
        writeTree(tree4, newFiles);
        std::string output;
        built = releaseRepository(www.path(), {{"1.0.3", tree3.path()}, {"1.0.4", tree4.path()}}, &output) == 0;
        EXPECT_TRUE(built) << output;
    }
    static std::string same() { return TestSupport::randomBytes(100000, 9); }
    std::string repo(const std::string& relative) const { return www.file("mosslark_beta/" + relative); }
    std::string deltaList() const { return repo("coredownload/1.0.4/list/delta_1.0.3.p"); }
    // The delta files in the repository.
    std::vector<std::string> deltaFiles() const
    {
        std::vector<std::string> out;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(repo("coredownload/delta"), error))
            out.push_back(entry.path().string());
        return out;
    }

    std::map<std::string, std::string> oldFiles;
    std::map<std::string, std::string> newFiles;
    TestSupport::TempDir tree3;
    TestSupport::TempDir tree4;
    TestSupport::TempDir www;
    bool built = false;
};

void expectInstalled(const std::map<std::string, std::string>& files, const Installation& inst)
{
    for (const auto& file : files)
        EXPECT_TRUE(readFile(inst.file(file.first)) == file.second) << file.first;
    EXPECT_EQ(readFile(inst.file("version.txt")), "ver=1.0.4");
    EXPECT_FALSE(exists(inst.file("caches")));
}

struct TreeCase
{
    const char* name;
    std::string oldPack;
    std::string newPack;
    // The installed copy, when the user changed it; empty: the old version's copy.
    std::string installedPack;
    bool deltaPublished;
    bool deltaUsed;
};

} // namespace

// Each case installs byte-identical to the new tree; a delta is published and used only where it
// pays, and then the bytes sent for the file are the delta's, not the packed file's.
TEST(DeltaUpdate, TableOfTrees)
{
    const std::string base = TestSupport::randomBytes(2 * kMiB, 21);
    const std::string unrelated = TestSupport::randomBytes(2 * kMiB, 22);
    const std::string small = TestSupport::randomBytes(600 * 1024, 23);
    const std::vector<TreeCase> cases = {
        {"changed in places", base, scattered(base, 40, 31), "", true, true},
        {"grown", base, base + TestSupport::randomBytes(300 * 1024, 32), "", true, true},
        {"shrunk", base, base.substr(512 * 1024, 1200 * 1024), "", true, true},
        {"truncated to 0", base, "", "", false, false},
        {"replaced by an unrelated file", base, unrelated, "", false, false},
        {"below the threshold", small, scattered(small, 4, 33), "", false, false},
        {"old copy changed by the user", base, scattered(base, 40, 34), scattered(base, 3, 35), true, false},
    };
    for (const TreeCase& c : cases) {
        SCOPED_TRACE(c.name);
        DeltaReleases r(c.oldPack, c.newPack);
        ASSERT_TRUE(r.built);
        EXPECT_EQ(exists(r.deltaList()), c.deltaPublished);
        TestSupport::NginxServer server(r.www.path());
        Installation inst(server.baseUrl());
        std::map<std::string, std::string> installed = r.oldFiles;
        if (!c.installedPack.empty())
            installed["data/pack.bin"] = c.installedPack;
        install(installed, "1.0.3", inst);
        markLog();
        checkAndUpdate(inst);
        const std::string log = logSinceMark();
        EXPECT_EQ(inst.record().last(), AssetsManager::FINISHED) << log;
        expectInstalled(r.newFiles, inst);
        EXPECT_EQ(log.find("delta failed"), std::string::npos) << log;

        const int64_t packedSent = bytesSent(server, "/coredownload/update/data/pack.bin.gz,");
        const int64_t deltaSent = bytesSent(server, "/coredownload/delta/");
        if (c.deltaUsed) {
            ASSERT_EQ(r.deltaFiles().size(), 1u);
            EXPECT_EQ(packedSent, 0);
            EXPECT_EQ(deltaSent, static_cast<int64_t>(fs::file_size(r.deltaFiles()[0])));
            EXPECT_LT(deltaSent, static_cast<int64_t>(c.newPack.size() / 4));
            EXPECT_NE(log.find("deltas planned:1 files"), std::string::npos) << log;
        } else {
            EXPECT_EQ(deltaSent, 0);
            EXPECT_GT(packedSent, 0);
            EXPECT_EQ(log.find("deltas planned"), std::string::npos) << log;
        }
        // The progress counted what was transferred: its last total is the bytes sent for files.
        ASSERT_FALSE(inst.record().progress.empty());
        EXPECT_DOUBLE_EQ(inst.record().progress.back().totalBytes,
                         static_cast<double>(bytesSent(server, "/coredownload/update/") + deltaSent));
    }
}

namespace {

struct HostileCase
{
    const char* name;
    // Changes the repository; returns the problem the log must name.
    std::function<std::string(DeltaReleases&)> spoil;
};

// Replaces the delta list's line by one naming `delta` (a file put into the repository) with
// the line's source and result.
void listOtherDelta(DeltaReleases& r, const std::string& delta)
{
    std::vector<AutoUpdate::DeltaEntry> entries = AutoUpdate::DeltaList::parse(readFile(r.deltaList()));
    ASSERT_EQ(entries.size(), 1u);
    AutoUpdate::DeltaEntry& e = entries[0];
    e.md5 = md5Of(delta);
    e.size = static_cast<int64_t>(delta.size());
    writeFile(r.repo("coredownload/" + e.fileName()), delta);
    writeFile(r.deltaList(), e.name + "," + e.md5 + "," + std::to_string(e.size) + "," + e.sourceMd5 + "," +
                                 std::to_string(e.sourceSize) + "," + e.resultMd5 + "," + std::to_string(e.resultSize) +
                                 "\n");
}

// A zstd frame of `bytes`, made by the zstd tool, with `reference` as its patch-from reference
// when given.
std::string zstdFrame(const std::string& bytes, const std::string& reference)
{
    TestSupport::TempDir dir;
    writeFile(dir.file("in"), bytes);
    // No checksum: the engine's own digest of the result must catch a wrong one.
    std::vector<std::string> args = {"-q", "-f", "-3", "--no-check", dir.file("in"), "-o", dir.file("out")};
    if (!reference.empty()) {
        writeFile(dir.file("ref"), reference);
        args.push_back("--patch-from=" + dir.file("ref"));
    }
    std::string output;
    EXPECT_EQ(TestSupport::runProcess("zstd", args, &output), 0) << output;
    return readFile(dir.file("out"));
}

} // namespace

// Deltas that must never install: each falls back to the packed file in the same update, which
// then installs byte-identical, and no result of the delta is left behind.
TEST(DeltaUpdate, HostileDeltasFallBackToThePackedFile)
{
    const std::string base = TestSupport::randomBytes(2 * kMiB, 41);
    const std::string changed = scattered(base, 40, 42);
    const std::vector<HostileCase> cases = {
        {"wrong bytes at the right size",
         [](DeltaReleases& r) {
             const std::string delta = r.deltaFiles().at(0);
             writeFile(delta, TestSupport::randomBytes(fs::file_size(delta), 43));
             return std::string("damaged delta");
         }},
        {"a delta for another source",
         [&](DeltaReleases& r) {
             // Made from the old copy turned around its middle: applied to the real one, every
             // match copies other bytes.
             listOtherDelta(r, zstdFrame(changed, base.substr(base.size() / 2) + base.substr(0, base.size() / 2)));
             return std::string("wrong result");
         }},
        {"an endless body",
         [](DeltaReleases& r) {
             const std::string delta = r.deltaFiles().at(0);
             writeFile(delta, readFile(delta) + TestSupport::randomBytes(4 * kMiB, 45));
             return std::string("download failed");
         }},
        {"a zstd bomb",
         [](DeltaReleases& r) {
             listOtherDelta(r, zstdFrame(std::string(256 * kMiB, '\0'), ""));
             return std::string("result larger than listed");
         }},
        {"missing",
         [](DeltaReleases& r) {
             fs::remove(r.deltaFiles().at(0));
             return std::string("download failed");
         }},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        DeltaReleases r(base, changed);
        ASSERT_TRUE(r.built);
        ASSERT_EQ(r.deltaFiles().size(), 1u);
        const std::string problem = c.spoil(r);
        TestSupport::NginxServer server(r.www.path());
        Installation inst(server.baseUrl());
        install(r.oldFiles, "1.0.3", inst);
        markLog();
        checkAndUpdate(inst);
        const std::string log = logSinceMark();
        EXPECT_EQ(inst.record().last(), AssetsManager::FINISHED) << log;
        expectInstalled(r.newFiles, inst);
        EXPECT_NE(log.find("delta failed, packed file instead:data/pack.bin.gz " + problem), std::string::npos) << log;
        EXPECT_GT(bytesSent(server, "/coredownload/update/data/pack.bin.gz,"), 0);
        EXPECT_FALSE(inst.record().saw(AssetsManager::DOWNLOAD_FAILED));
    }
}

// The installed copy changes after the delta list was planned: the delta is not applied to it.
TEST(DeltaUpdate, InstalledCopyChangedBeforeTheDeltaIsApplied)
{
    const std::string base = TestSupport::randomBytes(2 * kMiB, 51);
    DeltaReleases r(base, scattered(base, 40, 52));
    ASSERT_TRUE(r.built);
    TestSupport::NginxServer server(r.www.path());
    Installation inst(server.baseUrl());
    install(r.oldFiles, "1.0.3", inst);
    bool changed = false;
    inst.engine().setProgressCallback([&](const std::string& url, double, double, double, double, double) {
        if (!changed && url.find("/coredownload/delta/") != std::string::npos) {
            changed = true;
            rewriteLater(inst.file("data/pack.bin"), scattered(base, 2, 53));
        }
    });
    markLog();
    checkAndUpdate(inst);
    const std::string log = logSinceMark();
    EXPECT_TRUE(changed);
    EXPECT_EQ(inst.record().last(), AssetsManager::FINISHED) << log;
    expectInstalled(r.newFiles, inst);
    EXPECT_NE(log.find("delta failed, packed file instead:data/pack.bin.gz installed file changed"), std::string::npos)
        << log;
}

// Digesting an installed copy and applying its delta each take a while for a large file: the
// caller's event loop turns during both (its idle callback is called before each one's log line).
TEST(DeltaUpdate, EventLoopTurnsWhileDeltasAreDigestedAndApplied)
{
    const std::string base = TestSupport::randomBytes(48 * kMiB, 61);
    DeltaReleases r(base, scattered(base, 40, 62));
    ASSERT_TRUE(r.built);
    TestSupport::NginxServer server(r.www.path());
    Installation inst(server.baseUrl());
    install(r.oldFiles, "1.0.3", inst);
    int whileDigesting = 0;
    int whileApplying = 0;
    markLog();
    inst.engine().setIdleCallback([&] {
        const std::string log = logSinceMark();
        if (log.find("deltas planned:") == std::string::npos)
            ++whileDigesting;
        else if (log.find("delta applied:") == std::string::npos)
            ++whileApplying;
        return true;
    });
    checkAndUpdate(inst);
    const std::string log = logSinceMark();
    EXPECT_EQ(inst.record().last(), AssetsManager::FINISHED) << log;
    expectInstalled(r.newFiles, inst);
    EXPECT_NE(log.find("delta applied:"), std::string::npos) << log;
    EXPECT_GT(whileDigesting, 0);
    EXPECT_GT(whileApplying, 0);
}

// The applier on its own: the exact result, and a result size other than the delta's.
TEST(DeltaApplier, ResultMustHaveTheListedSize)
{
    TestSupport::TempDir dir;
    const std::string old = TestSupport::randomBytes(300000, 61);
    const std::string target = scattered(old, 10, 62) + "tail";
    writeFile(dir.file("old"), old);
    writeFile(dir.file("delta"), zstdFrame(target, old));
    using AutoUpdate::DeltaApplier;
    const auto good =
        DeltaApplier::apply(dir.file("old"), dir.file("delta"), dir.file("new"), static_cast<int64_t>(target.size()));
    ASSERT_TRUE(good.ok) << good.problem;
    EXPECT_EQ(good.resultMd5, md5Of(target));
    EXPECT_EQ(good.deltaMd5, md5Of(readFile(dir.file("delta"))));
    EXPECT_TRUE(readFile(dir.file("new")) == target);
    for (const int64_t size :
         {static_cast<int64_t>(target.size()) - 1, static_cast<int64_t>(target.size()) + 1, int64_t(0)}) {
        const auto bad = DeltaApplier::apply(dir.file("old"), dir.file("delta"), dir.file("new"), size);
        EXPECT_FALSE(bad.ok) << size;
        EXPECT_FALSE(exists(dir.file("new"))) << size;
    }
    // An empty old file (a plain frame), and an empty result.
    writeFile(dir.file("empty"), "");
    writeFile(dir.file("plain"), zstdFrame(target, ""));
    const auto fromEmpty =
        DeltaApplier::apply(dir.file("empty"), dir.file("plain"), dir.file("new"), static_cast<int64_t>(target.size()));
    EXPECT_TRUE(fromEmpty.ok && fromEmpty.resultMd5 == md5Of(target)) << fromEmpty.problem;
    writeFile(dir.file("nothing"), zstdFrame("", ""));
    const auto toEmpty = DeltaApplier::apply(dir.file("old"), dir.file("nothing"), dir.file("new"), 0);
    EXPECT_TRUE(toEmpty.ok && toEmpty.resultMd5 == md5Of("")) << toEmpty.problem;
    EXPECT_TRUE(exists(dir.file("new")) && readFile(dir.file("new")).empty());
    // Data after the frame, and a frame cut short.
    const std::string delta = readFile(dir.file("delta"));
    for (const std::string& spoilt : {delta + "x", delta.substr(0, delta.size() - 10)}) {
        writeFile(dir.file("delta"), spoilt);
        EXPECT_FALSE(DeltaApplier::apply(dir.file("old"), dir.file("delta"), dir.file("new"),
                                         static_cast<int64_t>(target.size()))
                         .ok);
        EXPECT_FALSE(exists(dir.file("new")));
    }
}

// A signed repository: the delta list is taken only with a ".sig" that verifies at the version
// document's signing time; without one the update goes on with the packed file.
TEST(DeltaUpdate, SignedDeltaListIsTakenOnlyWhenItVerifies)
{
    const char* const kTime = "20261201120000";
    static const SignedRepository::TestKey publisher('\x41');
    const std::string base = TestSupport::randomBytes(2 * kMiB, 71);
    const std::string deltaList = "coredownload/1.0.4/list/delta_1.0.3.p";
    struct Row
    {
        const char* name;
        std::function<void(DeltaReleases&)> sign;
        bool deltaUsed;
    };
    const std::vector<Row> rows = {
        {"signed with the release", [](DeltaReleases&) {}, true},
        {"signed at another time",
         [&](DeltaReleases& r) {
             SignedRepository::signDocument(r.repo(""), "mosslark_beta", deltaList, publisher, "20261202120000");
         },
         false},
        {"no signature", [&](DeltaReleases& r) { fs::remove(r.repo(deltaList + ".sig")); }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DeltaReleases r(base, scattered(base, 40, 72));
        ASSERT_TRUE(r.built);
        SignedRepository::signRepository(r.repo(""), "mosslark_beta", publisher, kTime);
        row.sign(r);
        TestSupport::NginxServer server(r.www.path());
        Installation inst(server.baseUrl());
        inst.config().publicKeys = {publisher.publicBase64};
        inst.config().channel = "mosslark_beta";
        install(r.oldFiles, "1.0.3", inst);
        markLog();
        checkAndUpdate(inst);
        const std::string log = logSinceMark();
        EXPECT_EQ(inst.record().last(), AssetsManager::FINISHED) << log;
        expectInstalled(r.newFiles, inst);
        EXPECT_EQ(bytesSent(server, "/coredownload/delta/") > 0, row.deltaUsed) << log;
        EXPECT_EQ(bytesSent(server, "/coredownload/update/data/pack.bin.gz,") > 0, !row.deltaUsed) << log;
    }
}

namespace {

// Kilobytes of a "VmRSS:" or "VmHWM:" line of this process, in bytes.
int64_t processMemory(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::stoll(line.substr(field.size() + 1)) * 1024;
    return -1;
}

} // namespace

// The fault server's hostile answers on the delta list (files whose path holds "delta_") and on
// the delta files (".zst"): every row ends with the new release installed byte for byte, through
// the packed file where the delta could not be had, the memory and the cache within bounds, and
// no delta result left in the cache.
TEST(DeltaUpdate, HostileServerMatrix)
{
    const std::string base = TestSupport::randomBytes(2 * kMiB, 81);
    DeltaReleases r(base, scattered(base, 40, 82));
    ASSERT_TRUE(r.built);
    TestSupport::FaultServer server(r.www.path());
    struct Row
    {
        const char* name;
        std::string host; // below the server, ending in the channel folder
        bool deltaUsed;
    };
    const std::vector<Row> rows = {
        {"the delta list a 404", "/on/delta_/status/404/mosslark_beta/", false},
        {"the delta list a 500", "/on/delta_/status/500/mosslark_beta/", false},
        {"the delta list an HTML page", "/on/delta_/html/mosslark_beta/", false},
        {"the delta list without end or length", "/on/delta_/endless/nolength/mosslark_beta/", false},
        {"the delta list garbled", "/on/delta_/garble/mosslark_beta/", false},
        {"the delta garbled", "/on/.zst/garble/mosslark_beta/", false},
        {"the delta without end, with a length", "/on/.zst/endless/length/mosslark_beta/", false},
        {"the delta without end or length", "/on/.zst/endless/nolength/mosslark_beta/", false},
        {"the delta longer than listed", "/on/.zst/repeat/1048576/mosslark_beta/", false},
        {"the delta dropped", "/on/.zst/drop/100/mosslark_beta/", false},
        {"the delta redirected to file://", "/on/.zst/scheme/file/mosslark_beta/", false},
        {"the delta a 404", "/on/.zst/status/404/mosslark_beta/", false},
        {"a good server", "/ranged/mosslark_beta/", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Installation inst(server.baseUrl());
        inst.config().versionUrl = server.baseUrl() + "/plain/mosslark_beta/version";
        inst.config().hosts = {server.baseUrl() + row.host};
        install(r.oldFiles, "1.0.3", inst);
        bool cacheChecked = false;
        int64_t cached = 0;
        UpdateDriver driver(inst.config());
        driver.engine.setStateCallback([&](AssetsManager::State s) {
            driver.states.push_back(s);
            if (s == AssetsManager::VERSION_CHECKED && driver.engine.needUpdate())
                driver.engine.beginUpdate();
            if (s == AssetsManager::ASSETS_DOWNLOADED) {
                // Before the installation: the cache holds the new files and at most one delta each.
                cacheChecked = true;
                for (const auto& entry : fs::recursive_directory_iterator(inst.file("caches")))
                    if (entry.is_regular_file() &&
                        entry.path().filename().string().find("manifest") == std::string::npos)
                        cached += static_cast<int64_t>(entry.file_size());
                driver.engine.applyUpdate();
            }
        });
        std::ofstream("/proc/self/clear_refs") << "5";
        const int64_t idle = processMemory("VmRSS");
        markLog();
        ASSERT_TRUE(driver.runCheck());
        const std::string log = logSinceMark();
        EXPECT_EQ(driver.last(), AssetsManager::FINISHED) << log;
        expectInstalled(r.newFiles, inst);
        EXPECT_EQ(log.find("delta applied") != std::string::npos, row.deltaUsed) << log;
        EXPECT_TRUE(cacheChecked);
        // The new files whole, plus a packed file each: a delta's result never stays beside it.
        int64_t bound = 0;
        for (const auto& file : r.newFiles)
            bound += 2 * static_cast<int64_t>(file.second.size()) + 4096;
        EXPECT_LE(cached, bound);
        EXPECT_LT(processMemory("VmHWM") - idle, int64_t(48) << 20);
    }
}

// No room on the disk for the result: the delta is not applied, and the update ends as it would
// without deltas (here the packed file cannot be unpacked either), the installation unchanged.
TEST(DeltaUpdate, NoRoomForTheResultIsLeftToThePackedFile)
{
    const std::string base = TestSupport::randomBytes(2 * kMiB, 91);
    DeltaReleases r(base, scattered(base, 40, 92));
    ASSERT_TRUE(r.built);
    TestSupport::NginxServer server(r.www.path());
    Installation inst(server.baseUrl());
    install(r.oldFiles, "1.0.3", inst);
    inst.engine().setDiskReserve(static_cast<int64_t>(fs::space(inst.dir()).available) + (int64_t(1) << 30));
    markLog();
    checkAndUpdate(inst);
    const std::string log = logSinceMark();
    EXPECT_EQ(inst.record().last(), AssetsManager::UPDATE_FAILED) << log;
    EXPECT_NE(log.find("delta failed, packed file instead:data/pack.bin.gz no room on the disk"), std::string::npos)
        << log;
    for (const auto& file : r.oldFiles)
        EXPECT_TRUE(readFile(inst.file(file.first)) == file.second) << file.first;
    EXPECT_EQ(readFile(inst.file("version.txt")), "ver=1.0.3");
}
