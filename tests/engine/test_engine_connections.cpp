// Whole updates with several transfers in flight: the same requests, failures, retries and
// installed tree as with one connection, against our fault server (drops and missing files) and
// nginx.

#include "EngineFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

using AutoUpdate::AssetsManager;
using namespace EngineTest;
using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

namespace fs = std::filesystem;

// The fault server's host for the release: the packed files whose path holds "snap" are cut
// after this many bytes (a resumed request from there on is answered whole).
constexpr int kDropAt = 60000;

// One release of many files: "snap" ones larger than the cut, "zgone" ones whose packed file can
// be taken away from the repository (404), and plain ones.
struct ManyFiles
{
    ManyFiles()
    {
        for (int i = 0; i < 30; ++i) {
            const std::string name = i % 7 == 3   ? "data/snap" + std::to_string(i) + ".bin"
                                     : i % 9 == 5 ? "data/zgone" + std::to_string(i) + ".bin"
                                                  : "files/f" + std::to_string(i) + ".dat";
            const std::size_t size = name.find("snap") != std::string::npos ? 90000 + 1000 * i : 2000 + 3000 * i;
            writeFile(tree.file(name), TestSupport::randomBytes(size, 300 + i));
        }
        std::string output;
        built = releaseRepository(www.path(), {{"1.0.0", tree.path()}}, &output) == 0;
        EXPECT_TRUE(built) << output;
        for (const auto& entry : fs::recursive_directory_iterator(www.file("mosslark_beta/coredownload/update")))
            if (entry.path().filename().string().find("zgone") != std::string::npos)
                gone.push_back(entry.path().string());
        EXPECT_EQ(gone.size(), 3u);
    }

    // Takes the "zgone" packed files away, or puts them back.
    void hide(bool away) const
    {
        for (const std::string& path : gone)
            fs::rename(away ? path : path + ".away", away ? path + ".away" : path);
    }

    TestSupport::TempDir tree;
    TestSupport::TempDir www;
    std::vector<std::string> gone;
    bool built = false;
};

// What one run through the faults showed.
struct Outcome
{
    std::vector<std::string> firstFailed; // "failed to download:" paths after the first batch
    std::vector<std::string> retryFailed; // the same after the retry
    std::vector<std::string> requests;    // every request the server saw, sorted
    std::map<std::string, std::string> installed;
    AssetsManager::State afterRetry = AssetsManager::UNCHECKED;
    AssetsManager::State last = AssetsManager::UNCHECKED;
};

std::vector<std::string> failedUrls(const std::string& log)
{
    std::vector<std::string> urls;
    const std::string prefix = "failed to download:";
    for (const std::string& line : TestSupport::splitLines(log)) {
        // After the line's time stamp; from the packed file's path on, since every run has a
        // server of its own.
        const std::size_t at = line.find(prefix);
        if (at != std::string::npos)
            urls.push_back(line.substr(line.find("/coredownload/", at)));
    }
    std::sort(urls.begin(), urls.end());
    return urls;
}

// A first install through drops and 404s, a retry (the drops resume and succeed, the 404s fail
// again), then a retry with the missing files back.
Outcome runThroughFaults(const ManyFiles& release, int connections)
{
    Outcome out;
    TestSupport::FaultServer server(release.www.path());
    const std::string base = server.baseUrl();
    Installation inst(base);
    inst.config().versionUrl = base + "/plain/mosslark_beta/version";
    inst.config().hosts = {base + "/on/snap/drop/" + std::to_string(kDropAt) + "/mosslark_beta/"};
    inst.config().downloadConnections = connections;
    UpdateDriver driver(inst.config());

    release.hide(true);
    markLog();
    EXPECT_TRUE(driver.runCheck());
    EXPECT_EQ(driver.last(), AssetsManager::DOWNLOAD_FAILED) << logSinceMark();
    out.firstFailed = failedUrls(logSinceMark());

    markLog();
    driver.states.clear();
    driver.engine.retryFailed();
    EXPECT_TRUE(driver.wait());
    out.afterRetry = driver.last();
    out.retryFailed = failedUrls(logSinceMark());

    release.hide(false);
    driver.states.clear();
    driver.engine.retryFailed();
    EXPECT_TRUE(driver.wait());
    out.last = driver.last();
    out.installed = productFiles(inst.dir());

    // What the server log holds after the engine's requests.
    std::string body;
    EXPECT_EQ(TestSupport::runProcess("curl", {"-s", base + "/requests"}, &body), 0);
    out.requests = TestSupport::splitLines(body);
    out.requests.erase(std::remove(out.requests.begin(), out.requests.end(), std::string()), out.requests.end());
    // The version request carries the time of day.
    for (std::string& r : out.requests)
        if (r.find("/version?dt=") != std::string::npos)
            r = r.substr(0, r.find("?dt="));
    std::sort(out.requests.begin(), out.requests.end());
    return out;
}

} // namespace

TEST(Connections, FaultsEndTheSameWithFourConnectionsAsWithOne)
{
    ManyFiles release;
    ASSERT_TRUE(release.built);
    const Outcome one = runThroughFaults(release, 1);
    const Outcome four = runThroughFaults(release, 4);

    // The run is the one intended: four cut files and three missing ones fail at first, the cut
    // ones are resumed by the retry, and everything installs once the missing files are back.
    ASSERT_EQ(one.firstFailed.size(), 7u);
    EXPECT_EQ(std::count_if(one.firstFailed.begin(), one.firstFailed.end(),
                            [](const std::string& u) { return u.find("/data/snap") != std::string::npos; }),
              4);
    EXPECT_EQ(one.afterRetry, AssetsManager::DOWNLOAD_FAILED);
    ASSERT_EQ(one.retryFailed.size(), 3u);
    for (const std::string& url : one.retryFailed)
        EXPECT_NE(url.find("zgone"), std::string::npos) << url;
    EXPECT_EQ(one.last, AssetsManager::FINISHED);
    EXPECT_TRUE(one.installed == productFiles(release.tree.path()));
    EXPECT_EQ(std::count_if(one.requests.begin(), one.requests.end(),
                            [](const std::string& r) { return r.find("range=bytes=60000-") != std::string::npos; }),
              4);

    // Four connections change none of it: the same failures, retries, requests and files.
    EXPECT_EQ(four.firstFailed, one.firstFailed);
    EXPECT_EQ(four.afterRetry, one.afterRetry);
    EXPECT_EQ(four.retryFailed, one.retryFailed);
    EXPECT_EQ(four.last, one.last);
    EXPECT_EQ(four.requests, one.requests);
    EXPECT_TRUE(four.installed == one.installed);
}

TEST(Connections, CleanUpdateWithFourConnectionsInstallsTheRelease)
{
    ManyFiles release;
    ASSERT_TRUE(release.built);
    TestSupport::NginxServer server(release.www.path(), "limit_rate 200k;");
    Installation inst(server.baseUrl());
    inst.config().downloadConnections = 4;
    UpdateDriver driver(inst.config());
    ASSERT_TRUE(driver.runCheck());
    EXPECT_EQ(driver.last(), AssetsManager::FINISHED) << logSinceMark();
    EXPECT_TRUE(productFiles(inst.dir()) == productFiles(release.tree.path()));
    EXPECT_EQ(readFile(inst.file("version.txt")), "ver=1.0.0");
    // Each packed file fetched once, whole.
    std::map<std::string, int> fetched;
    for (const TestSupport::AccessLogEntry& hit : server.entries())
        if (hit.path.find("/coredownload/update/") != std::string::npos && hit.status == 200)
            ++fetched[hit.path];
    EXPECT_EQ(fetched.size(), 31u); // and the list of files to delete
    for (const auto& f : fetched)
        EXPECT_EQ(f.second, 1) << f.first;
}
