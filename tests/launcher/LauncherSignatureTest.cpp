// The window with signature checks on: the keys and the channel it hands the engine, the newest
// accepted signing time it keeps in "qconfig.ini", and a tampered version document that leaves
// the installed client to run.

#include "LauncherProbe.h"
#include "SignedRepository.h"

#include "util/Signature.h"

#include <QSettings>
#include <gtest/gtest.h>

using AutoUpdate::AssetsManager;
using LauncherTest::InstallDir;
using LauncherTest::kNoQuit;
using Orvane::Launcher;
using Orvane::LauncherProbe;
using SignedRepository::TestKey;

namespace {

// Every version document signed here carries this time. The rows of kept times are placed around
// it: 20261130000000 is older, 20261202000000 newer.
const char* const kTime = "20261201120000";
// Compared as one string, so the order of the lines, the semicolon after the last address and the
// final newline all count.
const char* const kExpectedClientArgs = "single=false\n"
                                        "noupdate=true\n"
                                        "vorn=true\n"
                                        "updateurl=http://u1.test/tovik/coreupdate/;http://u2.test/;http://u3.test/;\n";

// The key is built at the first call and then shared, so the signature made by SignedVersionServer
// and the public key handed out by its urls() belong to the same pair.
const TestKey& publisher()
{
    static const TestKey key('\x51');
    return key;
}

// A server announcing 1.0.4 in channel `channel`, its version document signed by the publisher.
class SignedVersionServer
{
public:
    explicit SignedVersionServer(const std::string& channel = "mosslark_beta")
    {
        // The document is written before signDocument() runs, since that call gets its path and
        // not its bytes. Both are in place before nginx starts, so no request meets a channel
        // without its signature.
        TestSupport::writeFile(_root.file(channel + "/version"), "<UpdateVersion>1.0.4</UpdateVersion>");
        SignedRepository::signDocument(_root.file(channel), channel, "version", publisher(), kTime);
        _server = std::make_unique<TestSupport::NginxServer>(_root.path());
    }
    // The path starts at the served root and so includes the channel. A test that writes through
    // it after construction changes the document but leaves its signature as it was.
    std::string file(const std::string& relative) const { return _root.file(relative); }
    Orvane::LauncherUrls urls() const
    {
        // Only the key is set here. A server built for a channel other than the one in
        // serverUrls() needs updateChannel set by the caller as well.
        Orvane::LauncherUrls urls = LauncherTest::serverUrls(_server->baseUrl());
        urls.updatePublicKeys = publisher().publicBase64;
        return urls;
    }
    std::vector<std::string> requests() const { return _server->requests(); }

private:
    // Declared before the server, so destroyed after it: nginx is gone before the folder it
    // serves.
    TestSupport::TempDir _root;
    std::unique_ptr<TestSupport::NginxServer> _server;
};

class LauncherSignature : public ::testing::Test
{
protected:
    // The installation folder is one object shared by the tests, so each test starts by clearing
    // what the one before it left.
    void SetUp() override { InstallDir::instance().reset(); }
    std::string installFile(const std::string& name) const { return InstallDir::instance().file(name); }

    // Returns the window once its version check has ended, whichever way, and the caller asserts
    // which. After a time-out the failure is recorded and the window still returned, so the result
    // is never null.
    std::unique_ptr<Launcher> checkedWindow(const Orvane::LauncherUrls& urls)
    {
        auto window = std::make_unique<Launcher>(urls);
        window->show();
        LauncherProbe probe(*window);
        // Waiting for either end lets a refused document return as soon as it is refused, not
        // after the full time-out.
        EXPECT_TRUE(TestSupport::waitUntil([&] {
            return probe.lastState() == AssetsManager::VERSION_CHECKED ||
                   probe.lastState() == AssetsManager::VERSION_CHECK_FAILED;
        }));
        return window;
    }
};

} // namespace

TEST_F(LauncherSignature, TamperedVersionDocumentLeavesTheInstalledClientToRun)
{
    SignedVersionServer server;
    // Replaces the document after signing, so the signature beside it still covers the text
    // announcing 1.0.4.
    TestSupport::writeFile(server.file("mosslark_beta/version"), "<UpdateVersion>0.9.0</UpdateVersion>");
    TestSupport::writeFile(installFile("version.txt"), "ver=1.0.3");
    LauncherTest::writeStandInClient(InstallDir::instance().path());
    auto window = checkedWindow(server.urls());
    LauncherProbe probe(*window);
    EXPECT_EQ(probe.lastState(), AssetsManager::VERSION_CHECK_FAILED);
    EXPECT_EQ(probe.status(), "can not get version number from server");
    EXPECT_EQ(probe.runText(), "Run");
    // The version named by the refused document, 0.9.0, must not show through the engine.
    EXPECT_EQ(probe.engine().serverVersion(), "");

    // No prompt is expected. Should one open, closing it keeps its modal loop from holding up the
    // run, and seen() then reports it.
    LauncherTest::ModalWatcher watcher([](QWidget* modal) { modal->close(); });
    EXPECT_EQ(LauncherTest::runInEventLoop([&] { probe.start(); }), 0); // quit after starting the client
    EXPECT_FALSE(watcher.seen());
    EXPECT_EQ(LauncherTest::clientArgs(InstallDir::instance().path()), kExpectedClientArgs);
}

// What "qconfig.ini" holds before the start, whether the document is taken, and what it holds
// after: the channel's own time and digest, the legacy key of earlier launchers read while the
// channel has none and dropped once it has, and another channel's keys left alone.
TEST_F(LauncherSignature, AcceptedTimeAndDigestAreKeptPerChannel)
{
    // Must match byte for byte what SignedVersionServer writes, because the digest the launcher
    // stores is compared with this one.
    const std::string document = "<UpdateVersion>1.0.4</UpdateVersion>";
    const std::string digest = Signature::documentDigest(document.data(), document.size());
    // Differs from the real digest, so the equal-time row that uses it can be refused on the
    // digest alone.
    const std::string otherDigest(64, 'a');
    // A kept newer time refuses the document, and an equal time with a kept digest takes only that
    // same document. The channel's own time goes before the legacy one: with 20261130000000 of its
    // own and 20261202000000 under the legacy key, the document of 20261201120000 is taken. A
    // refused row expects the same values after as before.
    const struct
    {
        const char* name;
        std::string before; // "qconfig.ini"
        bool taken;
        std::string time;   // signature.mosslark_beta/time afterwards ("" : absent)
        std::string digest; // signature.mosslark_beta/digest afterwards
        std::string legacy; // signature/time afterwards
    } rows[] = {
        {"nothing kept", "", true, kTime, digest, ""},
        {"legacy newer time", "[signature]\ntime=20261202000000\n", false, "", "", "20261202000000"},
        {"legacy equal time", std::string("[signature]\ntime=") + kTime + "\n", true, kTime, digest, ""},
        {"legacy older time", "[signature]\ntime=20261130000000\n", true, kTime, digest, ""},
        {"channel's newer time", "[signature.mosslark_beta]\ntime=20261202000000\ndigest=" + otherDigest + "\n", false,
         "20261202000000", otherDigest, ""},
        {"channel's equal time, another document",
         std::string("[signature.mosslark_beta]\ntime=") + kTime + "\ndigest=" + otherDigest + "\n", false, kTime,
         otherDigest, ""},
        {"channel's equal time, same document",
         std::string("[signature.mosslark_beta]\ntime=") + kTime + "\ndigest=" + digest + "\n", true, kTime, digest,
         ""},
        {"channel's own time before the legacy one",
         "[signature]\ntime=20261202000000\n[signature.mosslark_beta]\ntime=20261130000000\n", true, kTime, digest, ""},
        {"another channel's newer time", "[signature.mosslark_stable]\ntime=20270101000000\n", true, kTime, digest, ""},
    };
    // One server serves all rows with the same document and time, so the outcome depends only on
    // "qconfig.ini".
    SignedVersionServer server;
    TestSupport::writeFile(installFile("version.txt"), "ver=1.0.3");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Overwrites the whole file, which clears the keys of the previous row, and does so before
        // the window that will read them exists.
        TestSupport::writeFile(installFile("qconfig.ini"), row.before);
        auto window = checkedWindow(server.urls());
        LauncherProbe probe(*window);
        EXPECT_EQ(probe.lastState(), row.taken ? AssetsManager::VERSION_CHECKED : AssetsManager::VERSION_CHECK_FAILED);
        EXPECT_EQ(probe.engine().serverVersion(), row.taken ? "1.0.4" : "");
        QSettings* settings = probe.settings();
        // An absent key yields an invalid QVariant, which converts to an empty string; that is how
        // "" in a row matches a missing key.
        EXPECT_EQ(settings->value("signature.mosslark_beta/time").toString().toStdString(), row.time);
        EXPECT_EQ(settings->value("signature.mosslark_beta/digest").toString().toStdString(), row.digest);
        EXPECT_EQ(settings->value("signature/time").toString().toStdString(), row.legacy);
        EXPECT_FALSE(settings->contains("version/time"));
        // Only this row puts a time under the other channel. Converting to std::string compares
        // the text and not the pointers.
        if (std::string(row.name) == "another channel's newer time") {
            EXPECT_EQ(settings->value("signature.mosslark_stable/time").toString().toStdString(), "20270101000000");
        }
    }
}

TEST_F(LauncherSignature, ChannelNamesTheVersionUrlAndTheSignedMessage)
{
    // Only the mosslark_stable folder exists on this server, so a check that asked for another
    // channel would find no document.
    SignedVersionServer server("mosslark_stable");
    Orvane::LauncherUrls urls = server.urls();
    urls.updateChannel = "mosslark_stable";
    TestSupport::writeFile(installFile("version.txt"), "ver=1.0.3");
    auto window = checkedWindow(urls);
    LauncherProbe probe(*window);
    EXPECT_EQ(probe.lastState(), AssetsManager::VERSION_CHECKED);
    EXPECT_EQ(probe.engine().hosts().back(), urls.updateHost + "/mosslark_stable/");
    // The welcome page's request comes from the same server: only the channel's are compared.
    std::vector<std::string> channel;
    // The list is rebuilt on each try because requests() returns the whole log again. The
    // assertion also guards the two index accesses below.
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] {
            channel.clear();
            for (const std::string& request : server.requests())
                if (request.rfind("GET /mosslark_", 0) == 0)
                    channel.push_back(request);
            return channel.size() >= 2;
        },
        10000));
    // rfind() with position 0 tests for a prefix, so the value after "dt=" is left open. The order
    // matters: the document is requested first, its signature second.
    EXPECT_EQ(channel[0].rfind("GET /mosslark_stable/version?dt=", 0), 0u) << channel[0];
    EXPECT_EQ(channel[1].rfind("GET /mosslark_stable/version.sig?dt=", 0), 0u) << channel[1];
}
