// The launcher window's update status: the state table, the progress reports, the transfer line,
// and the apply step as the window drives it, against a real update repository served by nginx.

#include "LauncherProbe.h"
#include "dialogs/MessageWnd.h"
#include "util/MD5.h"

#include <QFile>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QTextEdit>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

using AutoUpdate::AssetsManager;
using LauncherTest::InstallDir;
using Orvane::Launcher;
using Orvane::LauncherProbe;

namespace {

// Checks a Launcher from outside through a LauncherProbe, which reads the window's widgets and
// counters and hands it states, progress reports and timer ticks. Some tests let the first check
// fail against an unreachable server and then feed reports by hand; others build a Repository,
// wait for VERSION_CHECKED and let a real update run from there. SetUp resets the one shared
// install folder, so a test must write its version.txt after that and before it creates the
// window. Results are read back from the widgets and from the files in that folder.
class LauncherStatus : public ::testing::Test
{
protected:
    void SetUp() override { InstallDir::instance().reset(); }

    // A window whose first version check has failed against a closed port: nothing is pending
    // any more, so the test alone drives the state from here.
    std::unique_ptr<Launcher> settledWindow()
    {
        auto window = std::make_unique<Launcher>(LauncherTest::unreachableUrls());
        window->show();
        LauncherProbe probe(*window);
        // EXPECT, not ASSERT: a fatal assertion returns without a value, which does not compile in
        // a function that returns the window. After a timeout the caller therefore still gets a
        // window, only not a settled one.
        EXPECT_TRUE(
            TestSupport::waitUntil([&] { return probe.lastState() == AssetsManager::VERSION_CHECK_FAILED; }, 60000));
        return window;
    }
};

TEST_F(LauncherStatus, FirstCheckShowsReadyThenFailureWithRetry)
{
    Launcher window(LauncherTest::unreachableUrls());
    LauncherProbe probe(window);
    // Set during construction, before any event ran.
    EXPECT_EQ(probe.status(), "ready to check");
    EXPECT_EQ(window.windowTitle(), "Mosslark beta");
    EXPECT_EQ(window.size(), QSize(650, 435));
    EXPECT_TRUE(window.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);

    ASSERT_TRUE(
        TestSupport::waitUntil([&] { return probe.lastState() == AssetsManager::VERSION_CHECK_FAILED; }, 60000));
    EXPECT_EQ(probe.status(), "can not get version number from server");
    EXPECT_TRUE(probe.runButton()->isEnabled());
    EXPECT_FALSE(probe.updateButton()->isEnabled());
    EXPECT_TRUE(probe.folderButton()->isEnabled());
    EXPECT_EQ(probe.runText(), "Retry"); // nothing installed
    // The very first failure already counts, so tests that start from settledWindow() begin with
    // this counter at 1, not 0.
    EXPECT_EQ(probe.versionRetries(), 1);
}

TEST_F(LauncherStatus, SlotTableAndDragging)
{
    Launcher window(LauncherTest::unreachableUrls());
    const QMetaObject* meta = window.metaObject();
    EXPECT_STREQ(meta->className(), "Orvane::Launcher");
    QStringList names;
    // Starting at methodOffset() leaves out what the base classes declare. The names come in moc's
    // order, which follows the declarations, so adding, renaming or reordering a slot changes the
    // list below. A default argument would too, because moc lists the shorter call as a method of
    // its own.
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        EXPECT_EQ(meta->method(i).methodType(), QMetaMethod::Slot);
        EXPECT_EQ(meta->method(i).access(), QMetaMethod::Private);
        names << meta->method(i).name();
    }
    EXPECT_EQ(names, QStringList({"onHide", "onClose", "onTryUpdate", "onStart", "onUpdate", "onOpenFolder", "onConfig",
                                  "finished", "onOpenWebHome", "getWelcome", "setWelcome"}));

    window.move(100, 100);
    const auto send = [&](QEvent::Type type, QPoint screen, Qt::MouseButton button, Qt::MouseButtons held) {
        // The local position is worked out from window.pos() at the moment of the call, since
        // earlier events may have moved the window. A move event names no button of its own; what
        // is held down travels in `held`. sendEvent delivers at once, so the position can be
        // checked on the next line.
        QMouseEvent event(type, QPointF(screen - window.pos()), QPointF(screen), button, held, Qt::NoModifier);
        QApplication::sendEvent(&window, &event);
    };
    send(QEvent::MouseButtonPress, QPoint(110, 120), Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseMove, QPoint(150, 170), Qt::NoButton, Qt::LeftButton);
    // The press at (110, 120) on a window at (100, 100) gives the offset (10, 20). The pointer at
    // (150, 170) less that offset puts the window at (140, 150).
    EXPECT_EQ(window.pos(), QPoint(140, 150));
    // Left and right held together: no move.
    send(QEvent::MouseMove, QPoint(300, 300), Qt::NoButton, Qt::LeftButton | Qt::RightButton);
    EXPECT_EQ(window.pos(), QPoint(140, 150));
    // A right press does not take a new offset.
    send(QEvent::MouseButtonPress, QPoint(400, 400), Qt::RightButton, Qt::RightButton);
    send(QEvent::MouseMove, QPoint(160, 170), Qt::NoButton, Qt::LeftButton);
    // Still the offset (10, 20) of the left press: (160, 170) less it is (150, 150). Had the right
    // press at (400, 400) been taken, the offset would be (260, 250) and the window would land at
    // (-100, -80).
    EXPECT_EQ(window.pos(), QPoint(150, 150));
}

TEST_F(LauncherStatus, WindowWidgetsInOrderWithTheirGeometryAndLook)
{
    Launcher window(LauncherTest::unreachableUrls());
    // The low bits hold the window type, not a hint; masking them out leaves the hints alone to
    // compare.
    EXPECT_EQ(int(window.windowFlags() & ~Qt::WindowType_Mask), 0x6800);
    EXPECT_EQ(window.minimumSize(), QSize(650, 435));
    EXPECT_EQ(window.maximumSize(), QSize(650, 435));

    struct Widget
    {
        const char* name;
        QRect geometry;
    };
    // In creation order, each above the earlier ones.
    const Widget expected[] = {
        {"backgroundLabel", {0, 0, 650, 435}},  {"configButton", {564, 5, 22, 22}},
        {"minimizeButton", {591, 5, 22, 22}},   {"closeButton", {618, 5, 22, 22}},
        {"noticeIcon", {33, 408, 16, 16}},      {"noticeLabel", {50, 400, 390, 24}},
        {"statusLabel", {35, 355, 413, 22}},    {"progressBackground", {35, 385, 390, 13}},
        {"progressBar", {37, 387, 386, 9}},     {"runButton", {425, 360, 128, 64}},
        {"updateButton", {555, 365, 64, 24}},   {"folderButton", {555, 395, 64, 24}},
        {"welcomeBrowser", {37, 66, 579, 276}},
    };
    QList<QWidget*> children;
    // Qt keeps children() in stacking order and moves an entry when a widget is raised or lowered,
    // so this compares the stacking as well as the creation order. Objects that are not widgets,
    // unnamed widgets and Qt's own "qt_" helpers are passed over; a new named child needs its own
    // row in the table.
    for (QObject* child : window.children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        if (widget && !widget->objectName().isEmpty() && !widget->objectName().startsWith("qt_"))
            children << widget;
    }
    // Fatal, because the loop below uses the same index for both lists and would read past the end
    // of `expected` if the window had more children.
    ASSERT_EQ(children.size(), int(sizeof expected / sizeof expected[0]));
    for (int i = 0; i < children.size(); ++i) {
        EXPECT_EQ(children[i]->objectName(), expected[i].name);
        // The bar lies two pixels inside its background on each side: 35 + 2 = 37 and 385 + 2 =
        // 387 for the corner, 390 - 4 = 386 and 13 - 4 = 9 for the size. Moving one of them means
        // moving the other.
        EXPECT_EQ(children[i]->geometry(), expected[i].geometry) << expected[i].name;
    }

    LauncherProbe probe(window);
    const auto* notice = window.findChild<QLabel*>("noticeLabel");
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->font().pixelSize(), 12);
    EXPECT_EQ(probe.statusLabel()->font().pixelSize(), 14);
    EXPECT_EQ(probe.statusLabel()->font().weight(), 75);
    // A palette holds a colour for each group, so a label set only for the active group would
    // change colour when the window loses focus or is disabled.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        EXPECT_EQ(notice->palette().color(group, QPalette::WindowText), QColor("#626262"));
        EXPECT_EQ(probe.statusLabel()->palette().color(group, QPalette::WindowText), QColor(Qt::white));
    }
    EXPECT_EQ(notice->alignment(), Qt::AlignLeft | Qt::AlignVCenter);
    EXPECT_EQ(probe.statusLabel()->alignment(), Qt::AlignLeft | Qt::AlignVCenter);
    EXPECT_FALSE(probe.progressBar()->isTextVisible());
    EXPECT_EQ(probe.progressBar()->minimum(), 0);
    EXPECT_EQ(probe.progressBar()->maximum(), 100);
    EXPECT_EQ(probe.runButton()->text(), "Run");
    EXPECT_EQ(probe.updateButton()->text(), "Update");
    EXPECT_EQ(probe.folderButton()->text(), "Folder");
}

TEST_F(LauncherStatus, FailedCheckWithInstalledVersionOffersRun)
{
    // The only difference from the first test: with a version on disk the same failed check offers
    // "Run" instead of "Retry", as there is something to start.
    TestSupport::writeFile(InstallDir::instance().file("version.txt"), "ver=1.0.3");
    auto window = settledWindow();
    LauncherProbe probe(*window);
    EXPECT_EQ(probe.status(), "can not get version number from server");
    EXPECT_EQ(probe.runText(), "Run");
    EXPECT_EQ(probe.versionRetries(), 1);
}

// Expected look after a state report. -1 in a button column: left as it was; -1 progress: kept.
struct Row
{
    AssetsManager::State state;
    const char* status; // null: left as it was
    // 1 is enabled and 0 is disabled.
    int run, update, folder;
    int progress;
    const char* runText;
};

// VERSION_CHECKED and ASSETS_DOWNLOADED have no row. The text of the first depends on the versions
// found, and the second goes on to the apply step, so both are reached through a real repository
// in the tests further down.
const Row kRows[] = {
    {AssetsManager::UNCHECKED, "uncheck", 0, 0, 0, -1, "Run"},
    {AssetsManager::READY_TO_CHECK, "ready to check", 0, 0, -1, -1, "Run"},
    {AssetsManager::CHECKING, "checking", -1, -1, -1, -1, "Run"},
    {AssetsManager::VERSION_CHECK_FAILED, "can not get version number from server", 1, 0, 1, -1, "Retry"},
    {AssetsManager::READY_TO_DOWNLOAD_MANIFEST, "ready to download manifest", 0, 0, 1, -1, "Run"},
    {AssetsManager::DOWNLOADING_MANIFEST, "downloading manifest", -1, -1, -1, -1, "Run"},
    {AssetsManager::MANIFEST_DOWNLOADED, "manifest downloaded", -1, -1, -1, -1, "Run"},
    {AssetsManager::MANIFEST_ERROR, "manifest error", 1, 0, 1, -1, "Retry"},
    {AssetsManager::READY_TO_DOWNLOAD_ASSETS, "ready to download assets", 0, 0, 0, -1, "Run"},
    {AssetsManager::DOWNLOADING_ASSETS, "downloading assets", -1, -1, -1, -1, "Run"},
    {AssetsManager::DOWNLOAD_FAILED, "failed download", 1, 0, 1, -1, "Retry"},
    {AssetsManager::READY_TO_UPDATE, "ready to update", 0, 0, -1, 0, "Run"},
    {AssetsManager::UPDATING, "updating", -1, -1, -1, -1, "Run"},
    {AssetsManager::FINISHED, "finished", 1, 0, 1, 100, "Run"},
    {AssetsManager::UPDATE_FAILED, "failed update", 1, 0, 1, -1, "Retry"}, // no failed files: no dialog
};

TEST_F(LauncherStatus, StateTable)
{
    auto window = settledWindow();
    LauncherProbe probe(*window);
    bool dialogShown = false;
    for (const Row& row : kRows) {
        // Both presets, so that "left as it was" is told apart from "set".
        for (const bool preset : {true, false}) {
            SCOPED_TRACE(std::string(row.status) + (preset ? " (buttons on)" : " (buttons off)"));
            // Puts the window in another state first, so that the report under test is a real
            // change and not a repeat, which would leave the status text alone. FINISHED serves
            // for every row but its own. This must come before the presets, because the state
            // writes the buttons, the bar and the run text itself.
            probe.state(AssetsManager::FINISHED == row.state ? AssetsManager::UNCHECKED : AssetsManager::FINISHED);
            probe.runButton()->setEnabled(preset);
            probe.updateButton()->setEnabled(preset);
            probe.folderButton()->setEnabled(preset);
            // 37 is neither of the values a row can set (0 and 100), so a kept bar cannot be
            // mistaken for a written one. "stale" does the same for the run text, which every row
            // must overwrite.
            probe.progressBar()->setValue(37);
            probe.runButton()->setText("stale");

            // Closes a dialog that should not appear, as a modal one could otherwise hold up the
            // test inside the state report. The sighting is kept and fails the test after the
            // loop.
            LauncherTest::ModalWatcher watcher([](QWidget* modal) { modal->close(); });
            probe.state(row.state);
            dialogShown |= watcher.seen();

            EXPECT_EQ(probe.lastState(), row.state);
            EXPECT_EQ(probe.status(), row.status);
            EXPECT_EQ(probe.runButton()->isEnabled(), row.run < 0 ? preset : row.run == 1);
            EXPECT_EQ(probe.updateButton()->isEnabled(), row.update < 0 ? preset : row.update == 1);
            EXPECT_EQ(probe.folderButton()->isEnabled(), row.folder < 0 ? preset : row.folder == 1);
            EXPECT_EQ(probe.progressBar()->value(), row.progress < 0 ? 37 : row.progress);
            EXPECT_EQ(probe.runText(), row.runText);
        }
    }
    EXPECT_FALSE(dialogShown);
}

TEST_F(LauncherStatus, RepeatedProgressStatesWriteTextOnceAndResetTheirCounter)
{
    auto window = settledWindow();
    LauncherProbe probe(*window);
    struct Case
    {
        AssetsManager::State failure, progress;
        // A function rather than a number, because the counter is read again after each report and
        // each kind of failure has its own.
        std::function<int()> counter;
    };
    const Case cases[] = {
        {AssetsManager::VERSION_CHECK_FAILED, AssetsManager::CHECKING, [&] { return probe.versionRetries(); }},
        {AssetsManager::MANIFEST_ERROR, AssetsManager::DOWNLOADING_MANIFEST, [&] { return probe.manifestRetries(); }},
        {AssetsManager::DOWNLOAD_FAILED, AssetsManager::DOWNLOADING_ASSETS, [&] { return probe.assetsRetries(); }},
    };
    for (const Case& c : cases) {
        const int before = c.counter();
        probe.state(c.failure);
        probe.state(c.failure);
        // Unlike a repeated progress state, a repeated failure counts each time. The version
        // counter starts at 1 from settledWindow() and reaches 3 here, hence the comparison with
        // `before`.
        EXPECT_EQ(c.counter(), before + 2);
        probe.state(c.progress);
        EXPECT_EQ(c.counter(), 0);
        EXPECT_TRUE(probe.showTransfer());
        probe.statusLabel()->setText("transfer line");
        probe.state(c.progress); // the same state again: the text stays, the flag is set again
        EXPECT_EQ(probe.status(), "transfer line");
        EXPECT_TRUE(probe.showTransfer());
        probe.state(c.failure);
        // 1 and not 3: the progress state in between started the count afresh. The failure also
        // clears the flag, which keeps later ticks from writing a transfer line over the error
        // text.
        EXPECT_EQ(c.counter(), 1);
        EXPECT_FALSE(probe.showTransfer());
    }
}

TEST_F(LauncherStatus, ProgressReports)
{
    auto window = settledWindow();
    LauncherProbe probe(*window);
    // The log already holds lines from the window's start; searching from this mark finds only
    // what the report below adds.
    const std::size_t mark = InstallDir::instance().logSize();
    probe.progress("http://h/a.p", 10.9, 20.2, 0.567, 100, 1000);
    // Fractions are cut off, not rounded: 0.567 gives 56, and the log line shows 10.9 and 20.2 as
    // 10/20.
    EXPECT_EQ(probe.progressBar()->value(), 56);
    EXPECT_NE(InstallDir::instance().logFrom(mark).find("downloading:10/20 http://h/a.p\n"), std::string::npos);

    probe.fileUpdated("readme.txt", 3, 120);
    EXPECT_EQ(probe.status(), "updatereadme.txt (3/120)");
    // 3 of 120 is 2.5 percent, cut to 2.
    EXPECT_EQ(probe.progressBar()->value(), 2);
    probe.fileUpdated("empty", 0, 0);
    EXPECT_EQ(probe.status(), "updateempty (0/0)");
    // With a total of 0 there is no percentage to work out, so the bar stays at 2 while the text
    // is still written.
    EXPECT_EQ(probe.progressBar()->value(), 2);
}

TEST_F(LauncherStatus, TransferLineCadence)
{
    auto window = settledWindow();
    LauncherProbe probe(*window);
    // Without this the window's own timer would add ticks between the manual ones and the counts
    // below would drift.
    probe.stopTimer(); // the test ticks by hand

    probe.state(AssetsManager::DOWNLOADING_ASSETS);
    probe.progress("u", 0, 0, 0.1, 3.5 * 1024 * 1024, 120.0 * 1024 * 1024);
    for (int tick = 1; tick <= 6; ++tick) {
        probe.tick();
        EXPECT_EQ(probe.status(), "downloading assets") << "tick " << tick;
    }
    probe.tick(); // the seventh: 1200 ms since the counter started
    // The first tick only starts the counter, so six intervals of 200 ms have passed. 3.5 MB is
    // 3584 KB, and over 1.2 s that makes 2986.7 KB/S.
    EXPECT_EQ(probe.status(), "3.5/120.0MB(2986.7KB/S)");

    probe.progress("u", 0, 0, 0.2, 4.7 * 1024 * 1024, 120.0 * 1024 * 1024);
    for (int tick = 1; tick <= 5; ++tick) {
        probe.tick();
        EXPECT_EQ(probe.status(), "3.5/120.0MB(2986.7KB/S)") << "tick " << tick;
    }
    probe.tick(); // every sixth from now on
    // The speed covers only what arrived since the last line: 4.7 - 3.5 = 1.2 MB, or 1228.8 KB,
    // over 1.2 s is 1024.0 KB/S.
    EXPECT_EQ(probe.status(), "4.7/120.0MB(1024.0KB/S)");

    // A report that clears the flag freezes the counter; the downloading state carries on from it.
    probe.state(AssetsManager::DOWNLOADING_ASSETS);
    probe.tick();
    probe.tick();
    probe.state(AssetsManager::MANIFEST_DOWNLOADED);
    for (int tick = 0; tick < 10; ++tick)
        probe.tick();
    EXPECT_EQ(probe.status(), "manifest downloaded");
    probe.state(AssetsManager::DOWNLOADING_ASSETS);
    EXPECT_EQ(probe.status(), "downloading assets");
    for (int tick = 1; tick <= 3; ++tick)
        probe.tick();
    EXPECT_EQ(probe.status(), "downloading assets");
    probe.tick();
    // Two ticks before the freeze and four after it make the six; the ten in between did not
    // count. No bytes were reported since the last line, so the speed is 0.0.
    EXPECT_EQ(probe.status(), "4.7/120.0MB(0.0KB/S)");
}

// A real repository: the version document, one full list and raw (unpacked) files.
class Repository
{
public:
    Repository(const std::string& version, const std::string& name, const std::string& content)
        : Repository(version, {{name, content}})
    {
    }
    // Each file is named by its path, MD5 and size: "alpha\n" under a.txt.gz becomes
    // "a.txt.gz,<md5>,6" in the list, and the same text with ".p" added is its path under update/.
    // Both must be built from the same values, or the launcher would ask for a file the server
    // does not have.
    Repository(const std::string& version, const std::vector<std::pair<std::string, std::string>>& files)
    {
        std::string list;
        for (const auto& file : files) {
            const std::string md5 = md5Hex(file.second.data(), static_cast<int64_t>(file.second.size()));
            const std::string size = std::to_string(file.second.size());
            list += file.first + "," + md5 + "," + size + "\n";
            TestSupport::writeFile(
                _root.file("mosslark_beta/coredownload/update/" + file.first + "," + md5 + "," + size + ".p"),
                file.second);
        }
        TestSupport::writeFile(_root.file("mosslark_beta/version"), "<UpdateVersion>" + version + "</UpdateVersion>");
        TestSupport::writeFile(_root.file("mosslark_beta/coredownload/" + version + "/list/full.p"), list);
        // Started last, when the files it is to serve are all in place.
        _server = std::make_unique<TestSupport::NginxServer>(_root.path());
    }
    std::string baseUrl() const { return _server->baseUrl(); }

private:
    // Declared before the server: members are destroyed in reverse order, so nginx goes before the
    // folder it serves.
    TestSupport::TempDir _root;
    std::unique_ptr<TestSupport::NginxServer> _server;
};

TEST_F(LauncherStatus, VersionCheckedShowsBothVersionsOrTheLatest)
{
    Repository repo("1.0.4", "a.txt.gz", "alpha\n");
    struct Case
    {
        const char* installed;
        const char* status;
        int progress;
        bool update;
    };
    const Case cases[] = {
        {"ver=1.0.3", "cur version(v 1.0.3) latest version(v 1.0.4)", 0, true},
        {"ver=1.0.4", "version(v 1.0.4)", 100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.installed);
        // SetUp runs once for the whole test, so each case has to clear what the one before left
        // in the install folder.
        InstallDir::instance().reset();
        TestSupport::writeFile(InstallDir::instance().file("version.txt"), c.installed);
        Launcher window(LauncherTest::serverUrls(repo.baseUrl()));
        LauncherProbe probe(window);
        ASSERT_TRUE(TestSupport::waitUntil([&] { return probe.lastState() == AssetsManager::VERSION_CHECKED; }));
        EXPECT_EQ(probe.status(), c.status);
        EXPECT_EQ(probe.progressBar()->value(), c.progress);
        EXPECT_EQ(probe.updateButton()->isEnabled(), c.update);
        EXPECT_TRUE(probe.runButton()->isEnabled());
        EXPECT_TRUE(probe.folderButton()->isEnabled());
        EXPECT_EQ(probe.runText(), "Run");
    }
}

TEST_F(LauncherStatus, FirstRunUpdatesAndFinishes)
{
    Repository repo("1.0.4", "docs/a.txt.gz", "alpha\n");
    Launcher window(LauncherTest::serverUrls(repo.baseUrl()));
    LauncherProbe probe(window);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return probe.lastState() == AssetsManager::VERSION_CHECKED; }));
    probe.start(); // nothing installed: straight to the update
    ASSERT_TRUE(TestSupport::waitUntil([&] { return probe.lastState() == AssetsManager::FINISHED; }));
    EXPECT_EQ(probe.status(), "finished");
    EXPECT_EQ(probe.progressBar()->value(), 100);
    EXPECT_EQ(probe.runText(), "Run");
    // The list says docs/a.txt.gz, but the file is installed without ".gz", in a subfolder the
    // update had to create. Its content arrives unchanged, since the repository serves it
    // unpacked.
    EXPECT_EQ(TestSupport::readFile(InstallDir::instance().file("docs/a.txt")), "alpha\n");
    EXPECT_EQ(TestSupport::readFile(InstallDir::instance().file("version.txt")), "ver=1.0.4");
}

// The installation of five files, one a window, closed by `close` once the first is in place.
void installsUntilClosed(const std::function<void(Launcher&)>& close)
{
    std::vector<std::pair<std::string, std::string>> files;
    for (const char* name : {"a", "b", "c", "d", "e"})
        files.push_back({std::string(name) + ".txt.gz", std::string(name) + "\n"});
    Repository repo("1.0.4", files);
    // An older version than the repository's, so that the check ends with the update button
    // enabled for the click below.
    TestSupport::writeFile(InstallDir::instance().file("version.txt"), "ver=1.0.3");
    Launcher window(LauncherTest::serverUrls(repo.baseUrl()));
    window.show();
    LauncherProbe probe(window);
    // One file a window: every window is a turn of the event loop away from the next.
    probe.engine().setInstallWindow(int64_t(1) << 40, 1);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return probe.lastState() == AssetsManager::VERSION_CHECKED; }));

    int ticksWhileInstalling = 0;
    bool buttonsOn = false;
    bool closed = false;
    // Declared after the flags, the probe and the window that its handler refers to, so it is
    // destroyed before them even if a fatal assertion leaves the function early.
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        // The state stays READY_TO_UPDATE while files are moved into place, so only ticks that
        // fall within the installation are counted.
        if (probe.lastState() != AssetsManager::READY_TO_UPDATE)
            return;
        ++ticksWhileInstalling;
        buttonsOn = buttonsOn || probe.runButton()->isEnabled() || probe.updateButton()->isEnabled();
        // Compares the content and not just the presence of a.txt, and closes only once, as later
        // ticks would find the file again.
        if (!closed && TestSupport::readFile(InstallDir::instance().file("a.txt")) == "a\n") {
            closed = true;
            close(window);
        }
    });
    ticker.start(0);
    probe.updateButton()->click();
    // Waits for either ending, so an installation that ignores the close fails the checks below at
    // once instead of running into the timeout.
    ASSERT_TRUE(TestSupport::waitUntil([&] {
        return probe.lastState() == AssetsManager::FINISHED || probe.lastState() == AssetsManager::UPDATE_FAILED;
    }));
    ticker.stop();

    EXPECT_GT(ticksWhileInstalling, 0);
    EXPECT_FALSE(buttonsOn);
    EXPECT_TRUE(closed);
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(probe.lastState(), AssetsManager::UPDATE_FAILED);
    // A stopped installation ends in the same state as a failed one, but no file is to blame, so
    // there is nothing to list in a dialog.
    EXPECT_TRUE(probe.engine().failedFiles().empty());
    EXPECT_EQ(TestSupport::readFile(InstallDir::instance().file("version.txt")), "ver=1.0.3");
    EXPECT_FALSE(QFile::exists(QString::fromStdString(InstallDir::instance().file("e.txt"))));
    // How far the installation got is not fixed, so a file in the middle may be missing; one that
    // is there must be complete. Dropping three characters turns "a.txt.gz" into the installed
    // name "a.txt".
    for (const auto& file : files) {
        const std::string installed = InstallDir::instance().file(file.first.substr(0, file.first.size() - 3));
        if (QFile::exists(QString::fromStdString(installed))) {
            EXPECT_EQ(TestSupport::readFile(installed), file.second) << installed;
        }
    }
}

// While the update installs, the window's event loop turns (a timer of the test ticks), the
// buttons stay off, and closing the window (its close button, or the system's close: Alt+F4,
// the taskbar) stops the installation after its current window of moves: the files before are
// in place, the rest waits in the cache, the old version stays.
TEST_F(LauncherStatus, WindowAnswersWhileInstallingAndCloseStopsAfterTheWindow)
{
    const std::vector<std::pair<const char*, std::function<void(Launcher&)>>> closes = {
        {"close button",
         [](Launcher& window) { window.findChild<QPushButton*>(QStringLiteral("closeButton"))->click(); }},
        {"system close", [](Launcher& window) { window.close(); }},
    };
    for (const auto& close : closes) {
        SCOPED_TRACE(close.first);
        InstallDir::instance().reset();
        // A fatal assertion in the helper leaves only the helper, so the second way of closing is
        // still tried.
        installsUntilClosed(close.second);
    }
}

TEST_F(LauncherStatus, FailedApplyListsTheFilesAndEndsWithRun)
{
    Repository repo("1.0.4", "b.txt.gz", "beta\n");
    // A non-empty folder where the file belongs: it cannot be replaced.
    TestSupport::writeFile(InstallDir::instance().file("b.txt/keep"), "x");
    Launcher window(LauncherTest::serverUrls(repo.baseUrl()));
    window.show();
    LauncherProbe probe(window);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return probe.lastState() == AssetsManager::VERSION_CHECKED; }));

    QString listed;
    QString title;
    // The text is copied before the dialog is closed. Another modal window would be closed too,
    // but leaves `listed` empty, so it cannot pass for the expected one.
    LauncherTest::ModalWatcher watcher([&](QWidget* modal) {
        auto* dialog = qobject_cast<MessageWnd*>(modal);
        if (dialog) {
            listed = dialog->ui.textEdit->toPlainText();
            title = dialog->windowTitle();
        }
        modal->close();
    });
    probe.start();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return !listed.isEmpty(); }));
    EXPECT_EQ(listed, "b.txt");
    EXPECT_EQ(title, "Message");
    // `listed` is filled while the dialog is still open; the handlers that opened it finish only
    // after it has closed, and the checks below need their last writes.
    TestSupport::waitUntil([&] { return QApplication::activeModalWidget() == nullptr; }, 30000);

    // The nested apply step ended in UPDATE_FAILED; the outer ASSETS_DOWNLOADED handler wrote "Run" last.
    EXPECT_EQ(probe.lastState(), AssetsManager::UPDATE_FAILED);
    EXPECT_EQ(probe.status(), "failed update");
    EXPECT_TRUE(probe.runButton()->isEnabled());
    EXPECT_FALSE(probe.updateButton()->isEnabled());
    EXPECT_TRUE(probe.folderButton()->isEnabled());
    // The state table gives "Retry" for UPDATE_FAILED when it is reported alone; only the full
    // path through the apply step ends with "Run".
    EXPECT_EQ(probe.runText(), "Run");
    EXPECT_NE(probe.messageWnd(), nullptr);
}

} // namespace
