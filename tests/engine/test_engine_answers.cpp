// Whole updates against our fault server when its answers are not the documents asked for: a
// redirect, an error status or a body past its cap as the version document or the update list, a
// packed file longer than its listed size, and a resumed request answered with the whole file.

#include "EngineFixture.h"

#include <gtest/gtest.h>

using AutoUpdate::AssetsManager;
using namespace EngineTest;
using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

constexpr const char* kHttpError = "HTTP response code said error";

// Version 1.0.4 with one changed file, for an installation at 1.0.3. The version document and
// every list line take 64 bytes, so a repetition of them to a multiple of 64 stays well formed.
struct Repository
{
    Repository() : repo(www.path())
    {
        std::string document = "<UpdateVersion>1.0.4</UpdateVersion>";
        document += std::string(63 - document.size(), ' ') + "\n";
        repo.version(document);
        packed = gzipBytes(content);
        std::string line = listLine("readme.txt.gz", packed);
        writeFile(repo.root + "coredownload/update/" + line + ".p", packed);
        line += std::string(63 - line.size(), ' ') + "\n";
        repo.list("1.0.4", "patch_1.0.3.p", line);
    }

    TestSupport::TempDir www;
    HandRepository repo;
    const std::string content = TestSupport::randomBytes(3000, 21); // the new "readme.txt"
    std::string packed;
};

// An installation of 1.0.3 whose version document and hosts are paths on the fault server.
struct OldInstallation
{
    OldInstallation(const TestSupport::FaultServer& server, const std::string& versionPath,
                    const std::vector<std::string>& hostPaths)
    {
        writeFile(inst.file("version.txt"), "ver=1.0.3");
        writeFile(inst.file("readme.txt"), "old");
        inst.config().versionUrl = server.baseUrl() + versionPath;
        inst.config().hosts.clear();
        for (const std::string& path : hostPaths)
            inst.config().hosts.push_back(server.baseUrl() + path);
    }

    // Checks, and updates when the check succeeded; false when an end state did not come.
    bool run()
    {
        inst.engine().startCheck("");
        if (!inst.waitForCheck())
            return false;
        if (inst.record().last() != AssetsManager::VERSION_CHECKED)
            return true;
        inst.engine().beginUpdate();
        return inst.waitForUpdateEnd();
    }

    void expectUnchanged() const
    {
        EXPECT_EQ(readFile(inst.file("version.txt")), "ver=1.0.3");
        EXPECT_EQ(readFile(inst.file("readme.txt")), "old");
    }

    Installation inst;
};

const std::string kGoodVersion = "/plain/mosslark_beta/version";
const std::string kGoodHost = "/plain/mosslark_beta/";

} // namespace

// A version document is the body of a 2xx answer of at most 1 MiB; anything else is a failed
// check, and nothing of it is read. An empty 200 is a document without a version, as before.
TEST(Answers, VersionDocument)
{
    Repository r;
    TestSupport::FaultServer server(r.www.path());
    struct Case
    {
        const char* name;
        std::string path;
        AssetsManager::State state;
        std::string serverVersion;
        std::string logged;
    } cases[] = {
        {"whole", kGoodVersion, AssetsManager::VERSION_CHECKED, "1.0.4", ""},
        {"1 MiB", "/repeat/1048576/mosslark_beta/version", AssetsManager::VERSION_CHECKED, "1.0.4", ""},
        {"301 to the document", "/moved/mosslark_beta/version", AssetsManager::VERSION_CHECK_FAILED, "",
         std::string("onError:Unable to download file: [curl error]") + kHttpError + " @version\n"},
        {"404", "/status/404", AssetsManager::VERSION_CHECK_FAILED, "",
         std::string("onError:Unable to download file: [curl error]") + kHttpError + " @version\n"},
        {"2 MiB", "/repeat/2097152/mosslark_beta/version", AssetsManager::VERSION_CHECK_FAILED, "",
         "download exceeds 1048576 bytes:" + server.baseUrl() + "/repeat/2097152/mosslark_beta/version?dt="},
        {"empty 200", "/empty", AssetsManager::VERSION_CHECKED, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OldInstallation old(server, c.path, {kGoodHost});
        AssetsManager& engine = old.inst.engine();
        engine.startCheck("");
        ASSERT_TRUE(old.inst.waitForCheck());
        EXPECT_EQ(old.inst.record().last(), c.state) << logSinceMark();
        EXPECT_EQ(engine.serverVersion(), c.serverVersion);
        if (c.state == AssetsManager::VERSION_CHECK_FAILED) {
            EXPECT_FALSE(old.inst.record().saw(AssetsManager::VERSION_CHECKED));
            EXPECT_FALSE(exists(old.inst.file("caches/version.manifest")));
            EXPECT_NE(logSinceMark().find(c.logged), std::string::npos) << logSinceMark();
        }
        old.expectUnchanged();
    }
}

// An update list is the body of a 2xx answer of at most 64 MiB. Anything else is a failed list
// download: the next host, and after the last one MANIFEST_ERROR with the installation untouched.
TEST(Answers, UpdateList)
{
    Repository r;
    TestSupport::FaultServer server(r.www.path());
    const std::string listPath = "coredownload/1.0.4/list/patch_1.0.3.p";
    struct Case
    {
        const char* name;
        std::string host;
        std::string logged;
    } cases[] = {
        {"301 to the list", "/moved/mosslark_beta/", std::string("[curl error]") + kHttpError + " @manifest\n"},
        {"404", "/status/404/", std::string("[curl error]") + kHttpError + " @manifest\n"},
        {"65 MiB of good lines", "/repeat/68157440/mosslark_beta/",
         "download exceeds 67108864 bytes:" + server.baseUrl() + "/repeat/68157440/mosslark_beta/" + listPath + "\n"},
    };
    for (const Case& c : cases) {
        for (const bool goodHostNext : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (goodHostNext ? ", then a good host" : ", the only host"));
            std::vector<std::string> hosts = {c.host};
            if (goodHostNext)
                hosts.push_back(kGoodHost);
            OldInstallation old(server, kGoodVersion, hosts);
            ASSERT_TRUE(old.run());
            const std::string log = logSinceMark();
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
            if (goodHostNext) {
                EXPECT_EQ(old.inst.record().last(), AssetsManager::FINISHED) << log;
                EXPECT_NE(log.find("valid host server:" + server.baseUrl() + kGoodHost + "\n"), std::string::npos);
                EXPECT_EQ(readFile(old.inst.file("version.txt")), "ver=1.0.4");
                EXPECT_EQ(readFile(old.inst.file("readme.txt")), r.content);
            } else {
                EXPECT_EQ(old.inst.record().last(), AssetsManager::MANIFEST_ERROR) << log;
                EXPECT_FALSE(old.inst.record().saw(AssetsManager::MANIFEST_DOWNLOADED));
                old.expectUnchanged();
            }
        }
    }
}

// A packed file is capped at its listed size: a server that sends more fails the unit, and its
// ".temp" file goes (without the cap the unit would pass and only installation would notice).
TEST(Answers, PackedFileLongerThanListed)
{
    Repository r;
    const std::string line = "readme.txt.gz," + md5Of(r.packed) + ",100";
    writeFile(r.repo.root + "coredownload/update/" + line + ".p", r.packed);
    r.repo.list("1.0.4", "patch_1.0.3.p", line + "\n");
    TestSupport::FaultServer server(r.www.path());
    OldInstallation old(server, kGoodVersion, {kGoodHost});
    ASSERT_TRUE(old.run());
    EXPECT_EQ(old.inst.record().last(), AssetsManager::DOWNLOAD_FAILED) << logSinceMark();
    EXPECT_NE(logSinceMark().find("download exceeds 100 bytes:" + server.baseUrl() + kGoodHost +
                                  "coredownload/update/" + line + ".p\n"),
              std::string::npos)
        << logSinceMark();
    EXPECT_FALSE(exists(old.inst.file("caches/1.0.4/readme.txt.gz.temp")));
    EXPECT_FALSE(exists(old.inst.file("caches/1.0.4/readme.txt.gz")));
    old.expectUnchanged();
}

// A ".temp" file left by an earlier run, resumed on a host that answers the range probe but sends
// the whole file to the resumed request: the unit fails once and loses its ".temp" file, and the
// launcher's retry downloads it afresh and finishes the update.
TEST(Answers, ResumeAnsweredWithTheWholeFileFinishesOnRetry)
{
    Repository r;
    TestSupport::FaultServer server(r.www.path());
    OldInstallation old(server, kGoodVersion, {"/ignorerange/mosslark_beta/"});
    const std::string temp = old.inst.file("caches/1.0.4/readme.txt.gz.temp");
    writeFile(temp, r.packed.substr(0, 100));
    ASSERT_TRUE(old.run());
    EXPECT_EQ(old.inst.record().last(), AssetsManager::DOWNLOAD_FAILED) << logSinceMark();
    EXPECT_NE(logSinceMark().find("check server download resuming support:1\n"), std::string::npos);
    EXPECT_NE(logSinceMark().find("prepare to resume download:100 "), std::string::npos);
    EXPECT_FALSE(exists(temp));
    old.expectUnchanged();

    old.inst.record().states.clear();
    old.inst.engine().retryFailed();
    ASSERT_TRUE(old.inst.waitForUpdateEnd());
    EXPECT_EQ(old.inst.record().last(), AssetsManager::FINISHED) << logSinceMark();
    EXPECT_EQ(readFile(old.inst.file("readme.txt")), r.content);
    EXPECT_EQ(readFile(old.inst.file("version.txt")), "ver=1.0.4");
}
