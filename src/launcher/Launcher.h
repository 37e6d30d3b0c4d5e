#pragma once

#include "autoupdate/AssetsManager.h"
#include "launcher/LauncherUrls.h"

#include <QMainWindow>
#include <memory>
#include <string>

class QCloseEvent;
class QLabel;
class QMouseEvent;
class QNetworkAccessManager;
class QNetworkReply;
class QProgressBar;
class QPushButton;
class QSettings;
class QTextBrowser;
class QTimer;
class QUrl;
class MessageWnd;
class VersionTipsWnd;

namespace Orvane {

class ConfigWnd;
class LauncherProbe;
class ReleaseNotesFetcher;

// The launcher's only main window: a fixed-size, frameless, skinned window with the welcome page,
// the status line, the progress bar, the main button that updates or starts the client, and the
// small buttons. It owns the update engine and drives it from its 200 ms timer. UI thread only.
//
// The work is split by duty: LauncherWindow.cpp (construction, widgets, dragging, small slots),
// LauncherStatus.cpp (engine set-up, timer, state presentation), LauncherStartFlow.cpp (main and
// "Update" buttons, the new-version prompt, the client start), LauncherReleaseNotes.cpp (the
// release notes in the prompt), LauncherWelcome.cpp (welcome page), LauncherConfig.cpp (the
// settings button).
class Launcher : public QMainWindow
{
    Q_OBJECT

public:
    // The window as the product builds it: server addresses from the build-time settings.
    // Opens "qconfig.ini" in the current directory, starts the first version check (reporting
    // READY_TO_CHECK) and the timer; the check's version request and the welcome-page request go
    // out on the first turn of the event loop (after show()).
    explicit Launcher(QWidget* parent = nullptr);
    // The same window talking to other servers; used by the tests to point it at loopback servers.
    explicit Launcher(const LauncherUrls& urls, QWidget* parent = nullptr);
    ~Launcher() override;

    // The executable's directory with its trailing separator; set by the entry point right after
    // construction (construction does not use it). Opened by the "Folder" button.
    std::string appDir;

private:
    QTimer* updateTimer = nullptr; // no Qt parent: deleted by the destructor
    QLabel* statusLabel = nullptr;
    QPushButton* runButton = nullptr;
    QPushButton* updateButton = nullptr;
    QPushButton* folderButton = nullptr;
    QProgressBar* progressBar = nullptr;
    QTextBrowser* welcomeBrowser = nullptr;
    QNetworkAccessManager* network = nullptr; // made by its first use (networkManager)
    VersionTipsWnd* tipsWnd = nullptr;
    ConfigWnd* configWnd = nullptr;
    MessageWnd* messageWnd = nullptr;
    ReleaseNotesFetcher* notesFetcher = nullptr; // made by the first prompt
    std::unique_ptr<AutoUpdate::AssetsManager> assetsManager;
    struct
    {
        int x = 0;
        int y = 0;
    } dragOffset;
    int versionRetries = 0;
    int manifestRetries = 0;
    int assetsRetries = 0;
    int maxRetries = 10;
    AutoUpdate::AssetsManager::State lastState = AutoUpdate::AssetsManager::UNCHECKED;
    float speedKBps = 0;
    float downloadedBytes = 0;
    float totalBytes = 0;
    float lastSampleBytes = 0;
    float sampleElapsedMs = 0;
    bool showTransfer = false;
    // The engine installs the update: its idle callback turns the event loop meanwhile.
    bool applying = false;
    // The engine's idle callback is turning the event loop: the engine is inside a step of its own.
    bool engineIdling = false;
    // The window was closed while the update installed: the launcher ends once the engine has
    // stopped after its current window of moves.
    bool closeAfterApply = false;
    QSettings* settings = nullptr;
    LauncherUrls urls;

private slots:
    void onHide();
    void onClose();
    void onTryUpdate();
    void onStart();
    void onUpdate();
    void onOpenFolder();
    void onConfig();
    void finished(QNetworkReply* reply);
    void onOpenWebHome();
    std::string getWelcome();
    void setWelcome(const std::string& s);

private:
    friend class LauncherProbe; // the widget tests

    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    // A close from the system (Alt+F4, the taskbar) ends the launcher as the close button does.
    void closeEvent(QCloseEvent* event) override;

    // LauncherWindow.cpp
    void createWidgets();
    // The version request of the first check, then the welcome request: what the first paint
    // does not need, run on the event loop's first turn.
    void startTransfers();
    // `network`, made and connected to finished() on first use.
    QNetworkAccessManager* networkManager();
    // LauncherStatus.cpp
    void setUpEngine();
    void onStateChanged(AutoUpdate::AssetsManager::State state);
    void onUpdateProgress(const std::string& url, double downloaded, double total, double fraction, double doneBytes,
                          double totalBytesOverall);
    void onFileUpdated(const std::string& relativePath, int index, int count);
    void refreshTransfer();
    void showFailedFiles();
    // LauncherStartFlow.cpp
    void showVersionTips();
    void runClient();
    void onTipsUpdateNow();
    void onTipsSkip();
    std::string clientArguments() const;
    // LauncherReleaseNotes.cpp
    // Fetches the server version's release notes for the open prompt; when they come in time,
    // the prompt shows `question` followed by them.
    void requestReleaseNotes(const QString& question);
    // Once the prompt is closed: notes still on their way are not shown.
    void cancelReleaseNotes();
    // LauncherWelcome.cpp
    void requestWelcome();
    void openWelcomeLink(const QUrl& url);
};

} // namespace Orvane
