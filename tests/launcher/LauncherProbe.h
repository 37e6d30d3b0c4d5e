#pragma once

// Test access to the launcher window's private state, and the helpers the launcher tests share:
// an installation folder as current directory, server addresses, and running the event loop.

#include "TestSupport.h"
#include "launcher/Launcher.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTextBrowser>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>

class MessageWnd;
class VersionTipsWnd;
class QNetworkAccessManager;

namespace Orvane {

// Reaches into the window as the engine's callbacks and the timer would.
class LauncherProbe
{
public:
    explicit LauncherProbe(Launcher& window) : w(window) {}

    void state(AutoUpdate::AssetsManager::State s) { w.onStateChanged(s); }
    void progress(const std::string& url, double downloaded, double total, double fraction, double doneBytes,
                  double totalBytes)
    {
        w.onUpdateProgress(url, downloaded, total, fraction, doneBytes, totalBytes);
    }
    void fileUpdated(const std::string& path, int index, int count) { w.onFileUpdated(path, index, count); }
    void tick() { w.onUpdate(); }
    void stopTimer() { w.updateTimer->stop(); }
    void start() { w.onStart(); }
    void tryUpdate() { w.onTryUpdate(); }
    void runClient() { w.runClient(); }
    void config() { w.onConfig(); }

    QLabel* statusLabel() const { return w.statusLabel; }
    QPushButton* runButton() const { return w.runButton; }
    QPushButton* updateButton() const { return w.updateButton; }
    QPushButton* folderButton() const { return w.folderButton; }
    QProgressBar* progressBar() const { return w.progressBar; }
    QTextBrowser* welcomeBrowser() const { return w.welcomeBrowser; }
    // The window makes its network access manager on first use; asking for it is one.
    QNetworkAccessManager* network() const { return w.networkManager(); }
    bool networkMade() const { return w.network != nullptr; }
    QSettings* settings() const { return w.settings; }
    VersionTipsWnd* tipsWnd() const { return w.tipsWnd; }
    MessageWnd* messageWnd() const { return w.messageWnd; }
    ConfigWnd* configWnd() const { return w.configWnd; }
    AutoUpdate::AssetsManager& engine() const { return *w.assetsManager; }
    AutoUpdate::AssetsManager::State lastState() const { return w.lastState; }
    int versionRetries() const { return w.versionRetries; }
    int manifestRetries() const { return w.manifestRetries; }
    int assetsRetries() const { return w.assetsRetries; }
    bool showTransfer() const { return w.showTransfer; }

    QString status() const { return w.statusLabel->text(); }
    QString runText() const { return w.runButton->text(); }

private:
    Launcher& w;
};

} // namespace Orvane

namespace LauncherTest {

// One installation folder per test program, the current directory of every test: the update
// log is opened once per process, relative to the current directory of its first line.
// reset() empties it for the next test, keeping only the log.
class InstallDir
{
public:
    static InstallDir& instance()
    {
        static InstallDir dir;
        return dir;
    }
    std::string path() const { return _dir.path(); }
    std::string file(const std::string& name) const { return _dir.file(name); }

    void reset()
    {
        QDir::setCurrent(QString::fromStdString(_dir.path()));
        QDir dir(QString::fromStdString(_dir.path()));
        for (const QFileInfo& entry : dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
            if (entry.fileName() == QLatin1String("auto_update_log.txt"))
                continue;
            if (entry.isDir() && !entry.isSymLink())
                QDir(entry.filePath()).removeRecursively();
            else
                QFile::remove(entry.filePath());
        }
    }

    // The update log's bytes from `offset` on.
    std::string logFrom(std::size_t offset) const
    {
        const std::string log = TestSupport::readFile(file("auto_update_log.txt"));
        return offset < log.size() ? log.substr(offset) : std::string();
    }
    std::size_t logSize() const { return TestSupport::readFile(file("auto_update_log.txt")).size(); }

private:
    InstallDir() { reset(); }
    TestSupport::TempDir _dir;
};

// Server addresses on a loopback port that nobody listens on: every request fails at once.
inline Orvane::LauncherUrls unreachableUrls()
{
    const std::string host = "http://127.0.0.1:" + std::to_string(TestSupport::freePort());
    Orvane::LauncherUrls urls;
    urls.updateHost = host;
    urls.welcomePageUrl = host + "/twiki/bin/view/Main/Welcome?skin=plain";
    urls.wikiBaseUrl = host;
    urls.webHomeUrl = host + "/";
    urls.clientUpdateUrls = "http://u1.test/tovik/coreupdate/;http://u2.test/;http://u3.test/";
    return urls;
}

// Server addresses on one real test server.
inline Orvane::LauncherUrls serverUrls(const std::string& baseUrl)
{
    Orvane::LauncherUrls urls = unreachableUrls();
    urls.updateHost = baseUrl;
    urls.welcomePageUrl = baseUrl + "/twiki/bin/view/Main/Welcome?skin=plain";
    urls.wikiBaseUrl = baseUrl;
    return urls;
}

constexpr int kNoQuit = 77;

// Runs `action` inside the application's event loop. Returns the code the loop was quit with
// (0 from the launcher's own quit), or kNoQuit when nothing quit it within `timeoutMs` after
// `action` returned. The wait starts only then, so that a slow action (a modal prompt, a slow
// process start) that quits the loop is never overtaken by the time-out; a separate generous
// limit ends an action that hangs in a modal loop of its own.
inline int runInEventLoop(const std::function<void()>& action, int timeoutMs = 1500)
{
    const auto noQuit = [] { QApplication::exit(kNoQuit); };
    QTimer hang;
    hang.setSingleShot(true);
    QObject::connect(&hang, &QTimer::timeout, noQuit);
    QTimer settle;
    settle.setSingleShot(true);
    QObject::connect(&settle, &QTimer::timeout, noQuit);
    QTimer::singleShot(0, [&] {
        hang.start(120000);
        action();
        settle.start(timeoutMs);
    });
    return QApplication::exec();
}

// While it lives, calls `handler` once with the first modal dialog that shows (polling the
// event loop every 10 ms); destroyed at the end of the test's scope, so none outlives its test.
class ModalWatcher
{
public:
    explicit ModalWatcher(std::function<void(QWidget*)> handler) : _handler(std::move(handler))
    {
        QObject::connect(&_poll, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (modal && modal->isVisible()) {
                _poll.stop();
                _seen = true;
                _handler(modal);
            }
        });
        _poll.start(10);
    }
    bool seen() const { return _seen; }

private:
    std::function<void(QWidget*)> _handler;
    QTimer _poll;
    bool _seen = false;
};

// A stand-in client: a script named "OrvaneClient.exe" in the current directory that writes each
// argument it receives on a line of "client-args.txt". The record appears whole (written aside,
// then renamed), so a reader never sees part of it.
inline void writeStandInClient(const std::string& dir)
{
    const std::string path = dir + "/OrvaneClient.exe";
    TestSupport::writeFile(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > client-args.tmp\n"
                                 "mv client-args.tmp client-args.txt\n");
    QFile::setPermissions(QString::fromStdString(path),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// Waits for the stand-in client's record; empty when it did not run.
inline std::string clientArgs(const std::string& dir)
{
    const std::string path = dir + "/client-args.txt";
    TestSupport::waitUntil([&] { return QFile::exists(QString::fromStdString(path)); }, 30000);
    return TestSupport::readFile(path);
}

} // namespace LauncherTest
