// What the window's construction leaves to the event loop: it reports READY_TO_CHECK at once,
// while the version request and the network access manager wait for the loop's first turn.

#include "LauncherProbe.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

using AutoUpdate::AssetsManager;
using LauncherTest::InstallDir;
using Orvane::Launcher;
using Orvane::LauncherProbe;

namespace {

TEST(LauncherStartup, VersionRequestAndNetworkManagerWaitForTheEventLoop)
{
    InstallDir::instance().reset();
    QTcpServer updateHost;
    ASSERT_TRUE(updateHost.listen(QHostAddress::LocalHost));
    Orvane::LauncherUrls urls = LauncherTest::unreachableUrls();
    urls.updateHost = "http://127.0.0.1:" + std::to_string(updateHost.serverPort());

    Launcher window(urls);
    LauncherProbe probe(window);
    EXPECT_EQ(probe.status(), "ready to check");
    EXPECT_EQ(probe.lastState(), AssetsManager::READY_TO_CHECK);
    EXPECT_FALSE(probe.networkMade());
    // Blocks without running the event loop: a request sent during construction would arrive.
    EXPECT_FALSE(updateHost.waitForNewConnection(500));

    ASSERT_TRUE(TestSupport::waitUntil([&] { return updateHost.hasPendingConnections(); }, 30000));
    EXPECT_TRUE(probe.networkMade());
    // Closed without an answer: the check fails at once instead of waiting for a time-out.
    delete updateHost.nextPendingConnection();
    ASSERT_TRUE(
        TestSupport::waitUntil([&] { return probe.lastState() == AssetsManager::VERSION_CHECK_FAILED; }, 60000));
}

} // namespace
