// The main and "Update" buttons: the start decisions, the new-version prompt with "qconfig.ini",
// the bounded retries, and the client start with its command line.

#include "LauncherProbe.h"
#include "dialogs/VersionTipsWnd.h"

#include <QTest>
#include <QTextEdit>
#include <gtest/gtest.h>

using AutoUpdate::AssetsManager;
using LauncherTest::InstallDir;
using LauncherTest::kNoQuit;
using LauncherTest::runInEventLoop;
using Orvane::Launcher;
using Orvane::LauncherProbe;

namespace {

const char* const kExpectedClientArgs = "single=false\n"
                                        "noupdate=true\n"
                                        "vorn=true\n"
                                        "updateurl=http://u1.test/tovik/coreupdate/;http://u2.test/;http://u3.test/;\n";

// An update server that announces `version` (and serves nothing else).
class VersionServer
{
public:
    // The folder is handed to the server here, so _root has to be declared before _server: members
    // are built in that order and destroyed in reverse, which ends the server before its folder
    // goes.
    VersionServer() { _server = std::make_unique<TestSupport::NginxServer>(_root.path()); }
    void announce(const std::string& version)
    {
        // The file is written under the running server's root, so a second call changes the answer
        // for the next window. PromptSkipIsRememberedPerVersion moves from 1.0.4 to 1.0.5 this
        // way.
        TestSupport::writeFile(_root.file("mosslark_beta/version"), "<UpdateVersion>" + version + "</UpdateVersion>");
    }
    std::string baseUrl() const { return _server->baseUrl(); }
    std::vector<std::string> requests() const { return _server->requests(); }

private:
    TestSupport::TempDir _root;
    std::unique_ptr<TestSupport::NginxServer> _server;
};

// Puts the window into a known start situation and presses its main button. A test first writes
// files into InstallDir, then calls checkedWindow(), then pressRun(): the window takes its
// installed version and settings from those files, and the decision depends on how the version
// check ended.
class StartFlow : public ::testing::Test
{
protected:
    // InstallDir is one instance shared by the tests, so without the reset a version file, a
    // skipped version or a client from an earlier test would decide the next one.
    void SetUp() override { InstallDir::instance().reset(); }
    std::string dir() const { return InstallDir::instance().path(); }
    std::string installFile(const std::string& name) const { return InstallDir::instance().file(name); }

    // Gives "ver=1.0.3" with no line end, the same form an update leaves behind in version.txt.
    void install(const std::string& version) { TestSupport::writeFile(installFile("version.txt"), "ver=" + version); }

    // A window whose version check has ended (checked against `server`, or failed).
    std::unique_ptr<Launcher> checkedWindow(const Orvane::LauncherUrls& urls)
    {
        auto window = std::make_unique<Launcher>(urls);
        window->show(); // as the entry point does: closing a prompt then leaves a window open
        LauncherProbe probe(*window);
        // Both ways a check can end are accepted, and the caller knows which one its addresses
        // lead to. EXPECT is used because gtest's ASSERT macros cannot stand in a function that
        // returns a value.
        EXPECT_TRUE(TestSupport::waitUntil([&] {
            return probe.lastState() == AssetsManager::VERSION_CHECKED ||
                   probe.lastState() == AssetsManager::VERSION_CHECK_FAILED;
        }));
        return window;
    }

    // Presses the main button inside the event loop; records whether a prompt showed (and
    // closes it, running no callback). Returns the loop's quit code.
    int pressRun(Launcher& window, bool* prompted)
    {
        // The watcher has to exist before the press: a modal prompt runs its own loop inside
        // start(), and nothing after that call would run until the prompt is closed.
        LauncherTest::ModalWatcher watcher([](QWidget* modal) { modal->close(); });
        // The press happens inside a running loop because a quit request has an effect only there.
        // The code is 0 when the launcher quit and kNoQuit when it stayed open.
        const int code = runInEventLoop([&] { LauncherProbe(window).start(); });
        *prompted = watcher.seen();
        return code;
    }
};

// With a failed check and nothing installed, the button would otherwise repeat the check, so a
// started client can only be due to skipall.
TEST_F(StartFlow, SkipAllStartsTheClientAtOnceWithItsCommandLine)
{
    LauncherTest::writeStandInClient(dir());
    TestSupport::writeFile(installFile("qconfig.ini"), "[version]\nskipall=true\n");
    auto window = checkedWindow(LauncherTest::unreachableUrls()); // the check failed, nothing installed
    bool prompted = false;
    EXPECT_EQ(pressRun(*window, &prompted), 0); // the launcher quit after starting the client
    EXPECT_FALSE(prompted);
    EXPECT_EQ(LauncherTest::clientArgs(dir()), kExpectedClientArgs);
}

TEST_F(StartFlow, SkipAllTextsReadTheQtWay)
{
    struct Case
    {
        const char* value;
        bool starts;
    };
    // This is how QVariant turns text into a bool: empty text, "0" and "false" in any letter case
    // are false, and other text is true. So "yes" skips the update just as "TRUE" does.
    const Case cases[] = {{"TRUE", true}, {"1", true}, {"yes", true}, {"0", false}, {"False", false}, {"", false}};
    VersionServer server;
    server.announce("1.0.4");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Each value gets a fresh directory, so the settings and the recorded client start of the
        // case before cannot influence this one.
        InstallDir::instance().reset();
        LauncherTest::writeStandInClient(dir());
        install("1.0.3");
        TestSupport::writeFile(installFile("qconfig.ini"), std::string("[version]\nskipall=") + c.value + "\n");
        auto window = checkedWindow(LauncherTest::serverUrls(server.baseUrl()));
        bool prompted = false;
        // 1.0.3 is installed and 1.0.4 announced. A true value starts the client and quits with 0;
        // a false one opens the prompt, and closing that neither starts the client nor quits.
        EXPECT_EQ(pressRun(*window, &prompted), c.starts ? 0 : kNoQuit);
        EXPECT_EQ(prompted, !c.starts); // otherwise the update is offered
    }
}

TEST_F(StartFlow, FirstRunGoesStraightToTheUpdate)
{
    VersionServer server;
    server.announce("1.0.4");
    auto window = checkedWindow(LauncherTest::serverUrls(server.baseUrl()));
    LauncherProbe probe(*window);
    ASSERT_EQ(probe.lastState(), AssetsManager::VERSION_CHECKED);
    // Without a version.txt the current version is "0". There is no working version to stay with,
    // so the button skips the question.
    EXPECT_EQ(probe.engine().curVersion(), "0");
    bool prompted = false;
    EXPECT_EQ(pressRun(*window, &prompted), kNoQuit);
    EXPECT_FALSE(prompted);
    // The update list was requested (and, with no list on this server, failed).
    EXPECT_TRUE(TestSupport::waitUntil([&] { return probe.lastState() == AssetsManager::MANIFEST_ERROR; }));
}

// Three windows follow each other over the same install directory, which is not reset in between:
// the first stores the choice, the second finds it, the third meets another version.
TEST_F(StartFlow, PromptSkipIsRememberedPerVersion)
{
    VersionServer server;
    server.announce("1.0.4");
    install("1.0.3");
    LauncherTest::writeStandInClient(dir());
    {
        auto window = checkedWindow(LauncherTest::serverUrls(server.baseUrl()));
        LauncherProbe probe(*window);
        QString windowTitle, heading, question;
        // Both flags start at the opposite of what is expected, so the checks fail if the
        // watcher's function never ran.
        bool okFocused = false, skipFocusable = true;
        LauncherTest::ModalWatcher watcher([&](QWidget* modal) {
            auto* tips = qobject_cast<VersionTipsWnd*>(modal);
            ASSERT_NE(tips, nullptr);
            windowTitle = tips->windowTitle();
            heading = tips->ui.title->text();
            question = tips->ui.contentTxt->toPlainText();
            okFocused = tips->focusWidget() == tips->ui.ok_btn;
            skipFocusable = tips->ui.skip_btn->focusPolicy() != Qt::NoFocus;
            // The texts and the focus are read before this click, because it ends the prompt and
            // lets start() go on to the client.
            tips->ui.skip_btn->click();
        });
        EXPECT_EQ(runInEventLoop([&] { probe.start(); }), 0); // skipped, client started, launcher quits
        EXPECT_EQ(windowTitle, "Tips");
        EXPECT_EQ(heading, "A new version v1.0.4 is available to download.");
        EXPECT_EQ(question, "Your current version is v1.0.3. Do you want to update now?");
        EXPECT_TRUE(okFocused);
        EXPECT_FALSE(skipFocusable);
        EXPECT_FALSE(probe.tipsWnd()->isVisible());
        EXPECT_EQ(LauncherTest::clientArgs(dir()), kExpectedClientArgs);
    }
    // The skip is stored under the server's version as key, here 1.0.4=true, in the same [version]
    // group that holds skipall.
    QSettings written(QString::fromStdString(installFile("qconfig.ini")), QSettings::IniFormat);
    EXPECT_TRUE(written.value("version/1.0.4").toBool());

    // The next run with the same server version starts the client without asking.
    QFile::remove(QString::fromStdString(installFile("client-args.txt")));
    {
        auto window = checkedWindow(LauncherTest::serverUrls(server.baseUrl()));
        bool prompted = false;
        EXPECT_EQ(pressRun(*window, &prompted), 0);
        EXPECT_FALSE(prompted);
        // The first run's record was removed above, so a matching text proves that this window
        // started the client itself.
        EXPECT_EQ(LauncherTest::clientArgs(dir()), kExpectedClientArgs);
    }

    // A newer server version asks again.
    server.announce("1.0.5");
    {
        auto window = checkedWindow(LauncherTest::serverUrls(server.baseUrl()));
        bool prompted = false;
        // There is no key for 1.0.5, and the one for 1.0.4 does not count for it. The prompt is
        // closed without a choice, so the launcher stays open.
        EXPECT_EQ(pressRun(*window, &prompted), kNoQuit);
        EXPECT_TRUE(prompted);
    }
}

TEST_F(StartFlow, PromptUpdateClosesAndFetchesTheList)
{
    VersionServer server;
    server.announce("1.0.4");
    install("1.0.3");
    auto window = checkedWindow(LauncherTest::serverUrls(server.baseUrl()));
    LauncherProbe probe(*window);
    bool closed = false;
    LauncherTest::ModalWatcher watcher([&](QWidget* modal) {
        auto* tips = qobject_cast<VersionTipsWnd*>(modal);
        ASSERT_NE(tips, nullptr);
        QTest::keyClick(tips->ui.ok_btn, Qt::Key_Return); // Enter on the focused "Update"
        // Read straight after the key press, still inside the watcher: the prompt has to be hidden
        // by its own button handler, not by later cleanup.
        closed = !tips->isVisible();
    });
    EXPECT_EQ(runInEventLoop([&] { probe.start(); }), kNoQuit);
    EXPECT_TRUE(closed);
    // The patch list was asked for (the request runs on a download thread, and nginx logs it
    // once it has answered); the version was not marked as skipped.
    EXPECT_TRUE(TestSupport::waitUntil([&] {
        for (const std::string& request : server.requests()) {
            // The folder is the announced version and the file name carries the installed one:
            // going from 1.0.3 to 1.0.4 asks for 1.0.4/list/patch_1.0.3.p. The server has no such
            // file, so only the request in its log is checked.
            if (request.find("/mosslark_beta/coredownload/1.0.4/list/patch_1.0.3.p") != std::string::npos)
                return true;
        }
        return false;
    }));
    // The window is destroyed first, so that anything it still writes to its settings on the way
    // out is covered by the check below.
    window.reset();
    EXPECT_FALSE(
        QSettings(QString::fromStdString(installFile("qconfig.ini")), QSettings::IniFormat).contains("version/1.0.4"));
}

TEST_F(StartFlow, ClientStartsWhenUpToDateOrWhenTheCheckFailedWithAVersionInstalled)
{
    VersionServer server;
    server.announce("1.0.3");
    // Two roads to the same start: the server confirms 1.0.3 as the latest version, or it gives no
    // answer and the installed 1.0.3 is used as it is.
    const Orvane::LauncherUrls cases[] = {LauncherTest::serverUrls(server.baseUrl()), LauncherTest::unreachableUrls()};
    for (const Orvane::LauncherUrls& urls : cases) {
        InstallDir::instance().reset();
        install("1.0.3");
        LauncherTest::writeStandInClient(dir());
        auto window = checkedWindow(urls);
        // A failed check reads "Run" here and not "Retry" because a version is installed.
        EXPECT_EQ(LauncherProbe(*window).runText(), "Run");
        bool prompted = false;
        EXPECT_EQ(pressRun(*window, &prompted), 0);
        EXPECT_FALSE(prompted);
        EXPECT_EQ(LauncherTest::clientArgs(dir()), kExpectedClientArgs);
    }
}

TEST_F(StartFlow, MissingClientChangesNothing)
{
    install("1.0.3");
    auto window = checkedWindow(LauncherTest::unreachableUrls());
    LauncherProbe probe(*window);
    // Taken before the press, so the comparison shows that a start without a client file leaves
    // even the status text alone.
    const QString status = probe.status();
    bool prompted = false;
    EXPECT_EQ(pressRun(*window, &prompted), kNoQuit);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(probe.status(), status);
    EXPECT_EQ(probe.lastState(), AssetsManager::VERSION_CHECK_FAILED);
}

TEST_F(StartFlow, FailedVersionCheckIsRetriedTenTimesWhenNothingIsInstalled)
{
    auto window = checkedWindow(LauncherTest::unreachableUrls());
    LauncherProbe probe(*window);
    probe.stopTimer(); // the retried checks' answers stay queued: the test alone drives the state
    for (int failures = 1; failures <= 10; ++failures) {
        probe.state(AssetsManager::VERSION_CHECK_FAILED);
        // The count is read back instead of taken from the loop, because the window's own failed
        // check has already made it 1; the first pass therefore sees 2.
        const int retries = probe.versionRetries();
        // The log keeps growing over the tests, so only the text written after this mark may count
        // for the press.
        const std::size_t mark = InstallDir::instance().logSize();
        probe.start();
        const std::string log = InstallDir::instance().logFrom(mark);
        // The line end belongs to the search text: without it "count:1" would also be found in
        // "count:10".
        const std::string line = "try to download version count:" + std::to_string(retries) + "\n";
        if (retries < 10) {
            EXPECT_NE(log.find(line), std::string::npos) << log;
            EXPECT_EQ(probe.lastState(), AssetsManager::READY_TO_CHECK); // checked again
        } else {
            // Searched for without a number, so that a retry with any count would be noticed. A
            // count of 9 still starts a check, a count of 10 does not.
            EXPECT_EQ(log.find("try to download version"), std::string::npos) << log;
            EXPECT_EQ(probe.lastState(), AssetsManager::VERSION_CHECK_FAILED); // nothing needed, nothing done
        }
    }
}

TEST_F(StartFlow, FailedListAndBatchAreRetriedTenTimes)
{
    struct Case
    {
        AssetsManager::State failure;
        AssetsManager::State inProgress;
        const char* line;
    };
    // Each failure is paired with the progress state that sets its counter back to zero, and with
    // the start of the log line its retry writes.
    const Case cases[] = {
        {AssetsManager::MANIFEST_ERROR, AssetsManager::DOWNLOADING_MANIFEST, "try to download manifest count:"},
        {AssetsManager::DOWNLOAD_FAILED, AssetsManager::DOWNLOADING_ASSETS, "try to download assets count:"}};
    auto window = checkedWindow(LauncherTest::unreachableUrls());
    LauncherProbe probe(*window);
    probe.stopTimer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        probe.state(c.inProgress); // the counter starts from zero
        // Failures 1 to 9 each log a retry with their own number, so a retry must not reset the
        // counter. The tenth logs none, and the eleventh shows that the limit also holds beyond
        // that point.
        for (int failures = 1; failures <= 11; ++failures) {
            probe.state(c.failure);
            const std::size_t mark = InstallDir::instance().logSize();
            probe.tryUpdate();
            const std::string log = InstallDir::instance().logFrom(mark);
            if (failures < 10)
                EXPECT_NE(log.find(c.line + std::to_string(failures) + "\n"), std::string::npos) << log;
            else
                EXPECT_EQ(log.find(c.line), std::string::npos) << log;
        }
    }
}

} // namespace
