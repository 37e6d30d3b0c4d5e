// A version check in two steps, as the window runs its first one: prepareCheck reports at once
// and sends nothing; sendPreparedCheck sends the request once, and only while the prepared
// check still waits for it.

#include "EngineFixture.h"

#include <gtest/gtest.h>

#include <memory>

using namespace EngineTest;
using AutoUpdate::AssetsManager;
using TestSupport::writeFile;

namespace {

int versionRequests(const TestSupport::NginxServer& server)
{
    int n = 0;
    for (const TestSupport::AccessLogEntry& entry : server.entries())
        n += entry.path.rfind("/mosslark_beta/version?", 0) == 0;
    return n;
}

// Drains the queue for a while, so that a request sent by mistake would have reached the server.
void settle()
{
    TestSupport::waitUntil([] { return false; }, 300);
}

// A repository with only the version document, version 1.0.4, served by nginx.
struct Server
{
    Server() : www(withVersionDocument()), server(www->path()) {}
    static std::unique_ptr<TestSupport::TempDir> withVersionDocument()
    {
        auto dir = std::make_unique<TestSupport::TempDir>();
        HandRepository(dir->path()).version("<UpdateVersion>1.0.4</UpdateVersion>");
        return dir;
    }
    std::unique_ptr<TestSupport::TempDir> www;
    TestSupport::NginxServer server;
};

TEST(CheckSteps, PreparedCheckReportsAtOnceAndSendsOnceWhenAsked)
{
    Server s;
    Installation inst(s.server.baseUrl());
    writeFile(inst.file("version.txt"), "ver=1.0.3");
    AssetsManager& engine = inst.engine();

    engine.prepareCheck("");
    EXPECT_EQ(inst.record().states, std::vector<AssetsManager::State>{AssetsManager::READY_TO_CHECK});
    EXPECT_EQ(engine.curVersion(), "1.0.3"); // the local version is read by the first step
    EXPECT_TRUE(engine.localVersionFileExists());
    settle();
    EXPECT_EQ(versionRequests(s.server), 0);

    engine.sendPreparedCheck();
    ASSERT_TRUE(inst.waitForCheck());
    EXPECT_EQ(inst.record().last(), AssetsManager::VERSION_CHECKED);
    EXPECT_EQ(engine.serverVersion(), "1.0.4");

    // Sent already: a second call sends nothing and reports nothing.
    const std::size_t reported = inst.record().states.size();
    engine.sendPreparedCheck();
    settle();
    EXPECT_EQ(inst.record().states.size(), reported);
    EXPECT_EQ(versionRequests(s.server), 1);
}

// A check started in full after the prepared one has sent its own request: the late second
// step finds nothing waiting.
TEST(CheckSteps, StartCheckBeforeTheSecondStepLeavesItNothingToSend)
{
    Server s;
    Installation inst(s.server.baseUrl());
    AssetsManager& engine = inst.engine();
    engine.prepareCheck("");
    engine.startCheck("");
    ASSERT_TRUE(inst.waitForCheck());
    engine.sendPreparedCheck();
    settle();
    EXPECT_EQ(inst.record().countOf(AssetsManager::READY_TO_CHECK), 2);
    EXPECT_EQ(inst.record().countOf(AssetsManager::VERSION_CHECKED), 1);
    EXPECT_EQ(versionRequests(s.server), 1);
}

// The first step of a second engine on the same installation finds the lock held: it reports a
// failed check, and its second step sends nothing. The first engine's request still goes out.
TEST(CheckSteps, PreparedCheckThatFoundTheInstallationBusySendsNothing)
{
    Server s;
    Installation inst(s.server.baseUrl());
    AssetsManager& first = inst.engine();
    first.prepareCheck("");

    UpdateDriver second(inst.config());
    second.engine.prepareCheck("");
    EXPECT_EQ(second.states,
              (std::vector<AssetsManager::State>{AssetsManager::READY_TO_CHECK, AssetsManager::VERSION_CHECK_FAILED}));
    second.engine.sendPreparedCheck();
    settle();
    EXPECT_EQ(versionRequests(s.server), 0);
    EXPECT_EQ(second.states.size(), 2u);

    first.sendPreparedCheck();
    ASSERT_TRUE(inst.waitForCheck());
    EXPECT_EQ(inst.record().last(), AssetsManager::VERSION_CHECKED);
    EXPECT_EQ(versionRequests(s.server), 1);
}

} // namespace
