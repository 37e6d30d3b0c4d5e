// Whole updates from signed repositories: the release builder's repository signed with a test
// key, served by nginx, and the engine configured with the keys as the launcher configures it.

#include "EngineFixture.h"

#include "SignedRepository.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "util/Signature.h"

using AutoUpdate::AssetsManager;
using namespace EngineTest;
using SignedRepository::TestKey;
using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

// Runs complete updates over HTTP against a repository built from two small file trees. A test
// prepares the repository, spoils or re-signs parts of it, starts the server and lets
// checkAndUpdate run the check and the update. It then looks at four things: the last recorded
// state, the installed files, the server's requests and the log. An installation that was filled
// with the 1.0.3 tree gets the patch list, and an empty one gets the full list. Keys, channel and
// hosts must be configured before the engine is first used.
const char* const kTime = "20261201120000";

// One shared key both signs the repositories and is configured by signingOn, so the two sides
// match without passing it around.
const TestKey& publisher()
{
    static const TestKey key('\x41');
    return key;
}

// Two releases: 1.0.4 changes "readme.txt" and adds "data/new.cfg". Signed unless told otherwise.
struct Releases
{
    // Builds both trees, then the repository, then signs it. The signatures come last because they
    // cover the finished documents.
    explicit Releases(bool sign = true)
    {
        // Both trees get these files with the same arguments, so a patch from 1.0.3 has no need to
        // carry them.
        for (TestSupport::TempDir* tree : {&tree3, &tree4}) {
            writeFile(tree->file("bin/app.dat"), TestSupport::randomBytes(30000, 1));
            writeFile(tree->file("OrvaneClient.exe"), TestSupport::randomBytes(5000, 3));
        }
        writeFile(tree3.file("readme.txt"), "Mosslark 1.0.3\n");
        writeFile(tree4.file("readme.txt"), "Mosslark 1.0.4\n");
        writeFile(tree4.file("data/new.cfg"), "new in 1.0.4\n");
        std::string output;
        // A constructor cannot use the ASSERT macros, which return from the function. The result
        // is kept in `built` instead, and each test asserts it before using the repository.
        built = releaseRepository(www.path(), {{"1.0.3", tree3.path()}, {"1.0.4", tree4.path()}}, &output) == 0;
        EXPECT_TRUE(built) << output;
        if (built && sign)
            SignedRepository::signRepository(channelDir(www), "mosslark_beta", publisher(), kTime);
    }
    // Takes the root as a parameter so that it also serves for copies of the repository, which
    // some tests sign differently.
    static std::string channelDir(const TestSupport::TempDir& root) { return root.file("mosslark_beta"); }
    std::string repo(const std::string& relative) const { return www.file("mosslark_beta/" + relative); }

    TestSupport::TempDir tree3;
    TestSupport::TempDir tree4;
    TestSupport::TempDir www;
    bool built = false;
};

// An installation of `tree` at version `version`.
void install(const TestSupport::TempDir& tree, const std::string& version, const Installation& inst)
{
    // Directories are skipped, and each file keeps its path relative to the tree, so
    // "data/new.cfg" lands in the same subfolder of the installation.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree.path()))
        if (entry.is_regular_file())
            writeFile(inst.file(std::filesystem::relative(entry.path(), tree.path()).string()),
                      readFile(entry.path().string()));
    // Written after the tree's files and without a line end. The tests compare the whole content
    // with "ver=1.0.3" or "ver=1.0.4".
    writeFile(inst.file("version.txt"), "ver=" + version);
}

// Goes through the tree and not through the installation, so the caches and "version.txt" may lie
// beside the compared files without failing the test.
void expectInstalled(const TestSupport::TempDir& tree, const Installation& inst)
{
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree.path()))
        if (entry.is_regular_file()) {
            const std::string relative = std::filesystem::relative(entry.path(), tree.path()).string();
            EXPECT_EQ(readFile(inst.file(relative)), readFile(entry.path().string())) << relative;
        }
}

// Has to run before the engine is first used. A test that leaves it out runs with signing off.
void signingOn(Installation& inst)
{
    inst.config().publicKeys = {publisher().publicBase64};
    inst.config().channel = "mosslark_beta";
}

// Matches any part of a recorded request. A space at the end of `part` marks the end of the path,
// which tells "full.p " from "full.p.sig ".
bool anyRequestContains(const TestSupport::NginxServer& server, const std::string& part)
{
    for (const std::string& request : server.requests())
        if (request.find(part) != std::string::npos)
            return true;
    return false;
}

// Runs a check and, when it finds an update, the update.
void checkAndUpdate(Installation& inst)
{
    // An ASSERT that fails in here leaves only this helper, and the calling test goes on to its
    // own checks.
    inst.engine().startCheck("");
    ASSERT_TRUE(inst.waitForCheck());
    // After a failed check no update is started, so the last recorded state is still that of the
    // check. The tests for refused version documents rely on this.
    if (inst.record().last() == AssetsManager::VERSION_CHECKED && inst.engine().needUpdate()) {
        inst.engine().beginUpdate();
        ASSERT_TRUE(inst.waitForUpdateEnd());
    }
}

} // namespace

TEST(SignedUpdate, SignedRepositoryUpdates)
{
    Releases r;
    ASSERT_TRUE(r.built);
    TestSupport::NginxServer server(r.www.path());
    // Nothing is installed beforehand, so the engine asks for the full list and not for a patch
    // list.
    Installation inst(server.baseUrl());
    signingOn(inst);
    std::vector<std::string> reported;
    inst.engine().setSignatureTimeCallback(
        [&](const std::string& time, const std::string&) { reported.push_back(time); });
    checkAndUpdate(inst);
    EXPECT_EQ(inst.record().last(), AssetsManager::FINISHED) << logSinceMark();
    expectInstalled(r.tree4, inst);
    EXPECT_EQ(readFile(inst.file("version.txt")), "ver=1.0.4");
    // Compares the whole vector: the time must be reported exactly once during the check and the
    // update together.
    EXPECT_EQ(reported, std::vector<std::string>{kTime});

    // The ".sig" of the version document carries the document's own time stamp; the list's
    // comes from the host that served the list.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return server.requests().size() >= 4; }, 10000));
    // Copied after waiting for at least four requests, so the indexes 0 to 3 below exist. Their
    // order is part of the test: version document, its ".sig", list, its ".sig".
    const std::vector<std::string> requests = server.requests();
    std::smatch version;
    std::smatch sig;
    ASSERT_TRUE(std::regex_search(requests[0], version, std::regex("^GET /mosslark_beta/version\\?dt=(\\d{14}) ")))
        << requests[0];
    ASSERT_TRUE(std::regex_search(requests[1], sig, std::regex("^GET /mosslark_beta/version\\.sig\\?dt=(\\d{14}) ")))
        << requests[1];
    // The two captured 14-digit stamps must be equal. A stamp made anew for the ".sig" could fall
    // into the next second.
    EXPECT_EQ(version[1].str(), sig[1].str());
    // rfind with position 0 tests for a prefix only. The space after the path also shows that the
    // list is asked for without a query.
    EXPECT_EQ(requests[2].rfind("GET /mosslark_beta/coredownload/1.0.4/list/full.p ", 0), 0u) << requests[2];
    EXPECT_EQ(requests[3].rfind("GET /mosslark_beta/coredownload/1.0.4/list/full.p.sig ", 0), 0u) << requests[3];

    // Both ".sig" downloads report progress in the states of their documents.
    bool versionSigProgress = false;
    bool listSigProgress = false;
    // Collects over all progress records, because a download may report several times and the
    // order does not matter here.
    for (const Record::Progress& p : inst.record().progress) {
        versionSigProgress |= p.url.find("/version.sig?dt=") != std::string::npos;
        listSigProgress |= p.url.find("/full.p.sig") != std::string::npos;
    }
    EXPECT_TRUE(versionSigProgress);
    EXPECT_TRUE(listSigProgress);
}

TEST(SignedUpdate, TamperedListWithRecomputedDigestsEndsInManifestError)
{
    Releases r;
    ASSERT_TRUE(r.built);
    // The attacker's "readme.txt": a packed file under its own MD5 and size, listed in place of
    // the publisher's, with the list's ".sig" left as it was.
    HandRepository hand(r.www.path());
    // The patch list is the one to change, since the installation below starts at 1.0.3.
    const std::string listPath = r.repo("coredownload/1.0.4/list/patch_1.0.3.p");
    const std::string list = readFile(listPath);
    const std::regex readmeLine("readme\\.txt\\.gz,[0-9a-f]{32},\\d+");
    // Makes sure that the pattern occurs in the list. Without a match the replacement would change
    // nothing, and the signature would still be valid.
    ASSERT_TRUE(std::regex_search(list, readmeLine)) << list;
    writeFile(listPath, std::regex_replace(list, readmeLine, hand.packed("readme.txt.gz", "evil\n")));

    TestSupport::NginxServer server(r.www.path());
    Installation inst(server.baseUrl());
    signingOn(inst);
    install(r.tree3, "1.0.3", inst);
    checkAndUpdate(inst);
    EXPECT_EQ(inst.record().last(), AssetsManager::MANIFEST_ERROR) << logSinceMark();
    // The last state alone would not show whether the list had been taken for a moment before the
    // error.
    EXPECT_FALSE(inst.record().saw(AssetsManager::MANIFEST_DOWNLOADED));
    expectInstalled(r.tree3, inst);
    EXPECT_EQ(readFile(inst.file("version.txt")), "ver=1.0.3");
    // No packed file may be requested: the list has to be refused before the engine acts on its
    // entries.
    EXPECT_FALSE(anyRequestContains(server, "/coredownload/update/"));
    EXPECT_NE(logSinceMark().find("signature check failed:"), std::string::npos);
}

TEST(SignedUpdate, BadSignatureOnTheFirstHostLeadsToTheSecond)
{
    Releases r;
    ASSERT_TRUE(r.built);
    TestSupport::TempDir bad;
    // Copied after signing, so both servers offer the same documents. Only the ".sig" of the full
    // list is then replaced, by one from a key that is not configured.
    TestSupport::copyTree(r.www.path(), bad.path());
    const TestKey stranger('\x42');
    SignedRepository::signDocument(Releases::channelDir(bad), "mosslark_beta", "coredownload/1.0.4/list/full.p",
                                   stranger, kTime);
    TestSupport::NginxServer badServer(bad.path());
    TestSupport::NginxServer goodServer(r.www.path());

    // The version document comes from the good server. The order of the hosts set below makes the
    // bad one the first to be asked for the list.
    Installation inst(goodServer.baseUrl());
    signingOn(inst);
    inst.config().hosts = {badServer.baseUrl() + "/mosslark_beta/", goodServer.baseUrl() + "/mosslark_beta/"};
    checkAndUpdate(inst);
    EXPECT_EQ(inst.record().last(), AssetsManager::FINISHED) << logSinceMark();
    expectInstalled(r.tree4, inst);
    EXPECT_NE(logSinceMark().find("signature check failed:"), std::string::npos);
    // The log line must name the address that failed, so that the refusal can be traced to the
    // first host and not to the second.
    EXPECT_NE(logSinceMark().find(badServer.baseUrl() + "/mosslark_beta/coredownload/1.0.4/list/full.p.sig\n"),
              std::string::npos);
    // A refused list also rules its host out for the files: they have to come from the server
    // whose list was accepted.
    EXPECT_FALSE(anyRequestContains(badServer, "/coredownload/update/"));
    EXPECT_TRUE(anyRequestContains(goodServer, "/coredownload/update/"));
}

// The version document re-signed at a new time beside lists still signed at the old one (a
// superseded release's lists, replayed or left behind): each such list is a list error.
TEST(SignedUpdate, ListSignedAtAnotherTimeThanTheVersionDocumentIsAListError)
{
    const char* const kNewTime = "20261202120000";
    Releases r;
    ASSERT_TRUE(r.built);
    TestSupport::TempDir stale;
    // The copy has to be made before the repository is signed again. It keeps its lists at kTime
    // and gets only a new version document, while the original gets the new time throughout.
    TestSupport::copyTree(r.www.path(), stale.path());
    SignedRepository::signDocument(Releases::channelDir(stale), "mosslark_beta", "version", publisher(), kNewTime);
    SignedRepository::signRepository(Releases::channelDir(r.www), "mosslark_beta", publisher(), kNewTime);
    TestSupport::NginxServer staleServer(stale.path());
    TestSupport::NginxServer freshServer(r.www.path());

    // The first pass has nowhere else to go and ends in an error. The second adds a host whose
    // lists carry the new time, and the same start leads to a finished update.
    for (const bool freshSecond : {false, true}) {
        SCOPED_TRACE(freshSecond ? "stale host, then a current one" : "stale host only");
        Installation inst(staleServer.baseUrl());
        signingOn(inst);
        inst.config().hosts = {staleServer.baseUrl() + "/mosslark_beta/"};
        if (freshSecond)
            inst.config().hosts.push_back(freshServer.baseUrl() + "/mosslark_beta/");
        install(r.tree3, "1.0.3", inst);
        // Set anew in each pass, so that the second cannot find the log line of the first.
        markLog();
        checkAndUpdate(inst);
        const std::string log = logSinceMark();
        // The expected line holds both times and the ".sig" address. It shows that the list was
        // refused for its time, as its signature is by the configured key.
        EXPECT_NE(log.find("signature check failed:list signed at " + std::string(kTime) +
                           ", the version document at " + kNewTime + " " + staleServer.baseUrl() +
                           "/mosslark_beta/coredownload/1.0.4/list/patch_1.0.3.p.sig\n"),
                  std::string::npos)
            << log;
        // The server runs through both passes and its requests add up, so this also holds for the
        // passes before.
        EXPECT_FALSE(anyRequestContains(staleServer, "/coredownload/update/"));
        if (freshSecond) {
            EXPECT_EQ(inst.record().last(), AssetsManager::FINISHED) << log;
            expectInstalled(r.tree4, inst);
        } else {
            EXPECT_EQ(inst.record().last(), AssetsManager::MANIFEST_ERROR) << log;
            EXPECT_FALSE(inst.record().saw(AssetsManager::MANIFEST_DOWNLOADED));
            expectInstalled(r.tree3, inst);
            EXPECT_EQ(readFile(inst.file("version.txt")), "ver=1.0.3");
        }
    }
}

TEST(SignedUpdate, TamperedVersionDocumentFailsTheCheck)
{
    Releases r;
    ASSERT_TRUE(r.built);
    const std::string document = readFile(r.repo("version"));
    // Appends a second pack URL and leaves the ".sig" alone. The original text is still there in
    // full, so only the added bytes can make the check fail.
    writeFile(
        r.repo("version"),
        document +
            "<FullUpdatePackUrl>http://evil.test/mosslark_beta/coredownload/1.0.4/list/full.p</FullUpdatePackUrl>");
    TestSupport::NginxServer server(r.www.path());
    Installation inst(server.baseUrl());
    signingOn(inst);
    install(r.tree3, "1.0.3", inst);
    checkAndUpdate(inst);
    EXPECT_EQ(inst.record().last(), AssetsManager::VERSION_CHECK_FAILED) << logSinceMark();
    // An empty version and a single host show that neither the original part of the document nor
    // the added URL was used.
    EXPECT_EQ(inst.engine().serverVersion(), "");
    EXPECT_EQ(inst.engine().hosts().size(), 1u);
    EXPECT_NE(logSinceMark().find("signature check failed:"), std::string::npos);
}

TEST(SignedUpdate, SigningOnAgainstAnUnsignedRepositoryFailsTheCheck)
{
    // Built without any ".sig", so the request for the version document's signature fails at the
    // download and not at the verification.
    Releases r(false);
    ASSERT_TRUE(r.built);
    TestSupport::NginxServer server(r.www.path());
    Installation inst(server.baseUrl());
    signingOn(inst);
    install(r.tree3, "1.0.3", inst);
    checkAndUpdate(inst);
    EXPECT_EQ(inst.record().last(), AssetsManager::VERSION_CHECK_FAILED) << logSinceMark();
    EXPECT_EQ(inst.engine().serverVersion(), "");
    // The expected text stops after "dt=", because the stamp that follows depends on the time of
    // the run.
    EXPECT_NE(logSinceMark().find("signature check failed:download failed " + server.baseUrl() +
                                  "/mosslark_beta/version.sig?dt="),
              std::string::npos)
        << logSinceMark();
    expectInstalled(r.tree3, inst);
}

TEST(SignedUpdate, SigningOffUpdatesAsBeforeAndAsksForNoSignature)
{
    for (const bool signedRepository : {false, true}) {
        SCOPED_TRACE(signedRepository ? "signed repository" : "unsigned repository");
        Releases r(signedRepository);
        ASSERT_TRUE(r.built);
        TestSupport::NginxServer server(r.www.path());
        Installation inst(server.baseUrl());
        // Neither keys nor a channel are configured in this test, so a signed repository must be
        // treated like an unsigned one.
        install(r.tree3, "1.0.3", inst);
        checkAndUpdate(inst);
        EXPECT_EQ(inst.record().last(), AssetsManager::FINISHED) << logSinceMark();
        expectInstalled(r.tree4, inst);
        EXPECT_EQ(readFile(inst.file("version.txt")), "ver=1.0.4");
        // Waits until the file downloads show up among the requests. They come after the version
        // document and the list, so a request for a ".sig" would have been made by then.
        EXPECT_TRUE(TestSupport::waitUntil([&] { return anyRequestContains(server, "/coredownload/update/"); }, 10000));
        EXPECT_FALSE(anyRequestContains(server, ".sig")) << server.accessLog();
    }
}

// The release builder signs with a key it made; the engine, trusting that key, installs the patch.
TEST(SignedUpdate, RepositorySignedByTheReleaseBuilderUpdates)
{
    // Only the two trees are used from here. The repository that is served is built below by the
    // release tool itself.
    Releases r(false);
    ASSERT_TRUE(r.built);
    TestSupport::TempDir keys;
    std::string output;
    ASSERT_EQ(TestSupport::runProcess(MOSSLARK_RELEASE_TOOL, {"--gen-key", keys.file("publisher.pem")}, &output), 0)
        << output;
    std::string publicKey;
    // Derives the public half from the key file the tool wrote, so the test also covers that the
    // tool's key format can be read. The bytes are encoded as base64 before they go into the
    // configuration.
    ASSERT_TRUE(Signature::publicKeyOfPrivateKey(readFile(keys.file("publisher.pem")), publicKey));
    TestSupport::TempDir www;
    // "--previous" names the older tree, from which the tool makes the patch list for
    // installations at 1.0.3.
    ASSERT_EQ(TestSupport::runProcess(MOSSLARK_RELEASE_TOOL,
                                      {"--version", "1.0.4", "--tree", r.tree4.path(), "--previous",
                                       "1.0.3=" + r.tree3.path(), "--out", www.path(), "--sign-key",
                                       keys.file("publisher.pem")},
                                      &output),
              0)
        << output;

    TestSupport::NginxServer server(www.path());
    Installation inst(server.baseUrl());
    inst.config().publicKeys = {Signature::base64Encode(publicKey)};
    inst.config().channel = "mosslark_beta";
    install(r.tree3, "1.0.3", inst);
    checkAndUpdate(inst);
    EXPECT_EQ(inst.record().last(), AssetsManager::FINISHED) << logSinceMark();
    expectInstalled(r.tree4, inst);
    // A finished update alone would not prove that signatures were in use, so the test also looks
    // for the request for the patch list's ".sig".
    EXPECT_TRUE(anyRequestContains(server, "/coredownload/1.0.4/list/patch_1.0.3.p.sig "));
}
