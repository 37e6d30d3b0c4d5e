// The version document against our fault server at the edges of what is a document: a body at
// its cap, an error status, an empty answer. The hostile answers (redirects, bodies past a cap,
// lists and packed files that are not what was asked for) are the table of
// test_engine_hostile.cpp.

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
        {"404", "/status/404", AssetsManager::VERSION_CHECK_FAILED, "",
         std::string("onError:Unable to download file: [curl error]") + kHttpError + " @version\n"},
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
