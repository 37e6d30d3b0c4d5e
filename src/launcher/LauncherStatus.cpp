// The launcher window's update status: the engine's set-up, the 200 ms timer that delivers its
// reports, and what the window shows for each state, for the download progress and for the
// files installed one by one.

#include "launcher/Launcher.h"

#include "BuildConfig.h"

#include "autoupdate/MainThreadQueue.h"
#include "dialogs/MessageWnd.h"
#include "util/FileUtils.h"
#include "util/StringUtils.h"
#include "util/UpdateLog.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTimer>

#include <limits>

namespace Orvane {

using AutoUpdate::AssetsManager;

namespace {

// Group "signature.CHANNEL" of "qconfig.ini" (group "version" holds version strings as keys):
// per channel the signing time and the digest of the version document accepted last, so that a
// launcher of another channel in the same installation starts from its own. A group of its own
// per channel, because removing the legacy key removes every key below it too. Launchers before
// that kept one time for every channel under the legacy key: it stands in for a channel that
// has none yet, so that an upgrade keeps the installation's protection against a replayed
// document, and is dropped once the channel's own are written.
const QString kLegacySignatureTimeKey = QStringLiteral("signature/time");

QString signatureKey(const std::string& channel, const char* name)
{
    return QStringLiteral("signature.") + QString::fromStdString(channel) + QLatin1Char('/') + QLatin1String(name);
}

enum Toggle : signed char
{
    Keep = -1,
    Off = 0,
    On = 1
};

// What the window shows for one state. A status text that is written "only if changed" belongs
// to a state the engine reports again with every progress step of its download.
struct StateRow
{
    const char* status; // source text in the window's context; null: written by the handler
    bool statusOnlyIfChanged;
    Toggle run;
    Toggle update;
    Toggle folder;
    int progress; // -1 keeps the bar as it is
    bool retry;   // the main button reads "Retry" instead of "Run"
};

#define LAUNCHER_TEXT(text) QT_TRANSLATE_NOOP("Orvane::Launcher", text)

// Indexed by AssetsManager::State.
const StateRow kStateRows[] = {
    {LAUNCHER_TEXT("uncheck"), false, Off, Off, Off, -1, false},                             // UNCHECKED
    {LAUNCHER_TEXT("ready to check"), false, Off, Off, Keep, -1, false},                     // READY_TO_CHECK
    {LAUNCHER_TEXT("checking"), true, Keep, Keep, Keep, -1, false},                          // CHECKING
    {nullptr, false, On, On, On, -1, false},                                                 // VERSION_CHECKED
    {LAUNCHER_TEXT("can not get version number from server"), false, On, Off, On, -1, true}, // VERSION_CHECK_FAILED
    {LAUNCHER_TEXT("ready to download manifest"), false, Off, Off, On, -1, false}, // READY_TO_DOWNLOAD_MANIFEST
    {LAUNCHER_TEXT("downloading manifest"), true, Keep, Keep, Keep, -1, false},    // DOWNLOADING_MANIFEST
    {LAUNCHER_TEXT("manifest downloaded"), false, Keep, Keep, Keep, -1, false},    // MANIFEST_DOWNLOADED
    {LAUNCHER_TEXT("manifest error"), false, On, Off, On, -1, true},               // MANIFEST_ERROR
    {LAUNCHER_TEXT("ready to download assets"), false, Off, Off, Off, -1, false},  // READY_TO_DOWNLOAD_ASSETS
    {LAUNCHER_TEXT("downloading assets"), true, Keep, Keep, Keep, -1, false},      // DOWNLOADING_ASSETS
    {LAUNCHER_TEXT("assets downloaded"), false, Keep, Keep, Keep, -1, false},      // ASSETS_DOWNLOADED
    {LAUNCHER_TEXT("failed download"), false, On, Off, On, -1, true},              // DOWNLOAD_FAILED
    {LAUNCHER_TEXT("ready to update"), false, Off, Off, Keep, 0, false},           // READY_TO_UPDATE
    {LAUNCHER_TEXT("updating"), false, Keep, Keep, Keep, -1, false},               // UPDATING
    {LAUNCHER_TEXT("finished"), false, On, Off, On, 100, false},                   // FINISHED
    {LAUNCHER_TEXT("failed update"), false, On, Off, On, -1, true},                // UPDATE_FAILED
};
static_assert(sizeof(kStateRows) / sizeof(kStateRows[0]) == AssetsManager::UPDATE_FAILED + 1, "one row per state");

void apply(QPushButton* button, Toggle toggle)
{
    if (toggle != Keep)
        button->setEnabled(toggle == On);
}

// Truncation toward zero, kept inside the int range so that a huge count cannot overflow.
int truncated(double value)
{
    if (!(value > std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    if (value >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    return static_cast<int>(value);
}

} // namespace

void Launcher::setUpEngine()
{
    UpdateConfig config;
    config.versionUrl = urls.updateHost + "/" + urls.updateChannel + "/version";
    config.versionFile = basePath() + "version.txt";
    config.hosts.push_back(urls.updateHost + "/" + urls.updateChannel + "/");
    config.storagePath = basePath() + "caches";
    config.cleanupRoot = basePath();
    config.installRoot = basePath();
    // A relative CA file is taken below installRoot: the one shipped with the installation.
    config.caBundle = BuildConfig::caBundle;
    std::vector<std::string> keys;
    splitString(urls.updatePublicKeys, ',', keys);
    for (const std::string& key : keys)
        if (!key.empty())
            config.publicKeys.push_back(key);
    config.channel = urls.updateChannel;
    // The newest version document accepted so far: an older one is a replayed document, and one
    // of the same time another document than that.
    const QString timeKey = signatureKey(config.channel, "time");
    const QString digestKey = signatureKey(config.channel, "digest");
    if (settings->contains(timeKey)) {
        config.acceptedSignatureTime = settings->value(timeKey).toString().toStdString();
        config.acceptedDocumentDigest = settings->value(digestKey).toString().toStdString();
    } else {
        config.acceptedSignatureTime = settings->value(kLegacySignatureTimeKey).toString().toStdString();
    }
    config.maxSignatureAgeDays = urls.updateMaxAgeDays;
    config.downloadConnections = urls.downloadConnections;

    assetsManager = std::make_unique<AssetsManager>(config);
    assetsManager->setProgressCallback([this](const std::string& url, double downloaded, double total, double fraction,
                                              double doneBytes, double totalBytesOverall) {
        onUpdateProgress(url, downloaded, total, fraction, doneBytes, totalBytesOverall);
    });
    assetsManager->setFileProgressCallback(
        [this](const std::string& relativePath, int index, int count) { onFileUpdated(relativePath, index, count); });
    assetsManager->setStateCallback([this](AssetsManager::State state) { onStateChanged(state); });
    // While the update installs (and while deltas are digested or applied), the window keeps
    // repainting and answering; closing it stops an installation after its current window of moves.
    assetsManager->setIdleCallback([this] {
        engineIdling = true;
        QCoreApplication::processEvents();
        engineIdling = false;
        return !closeAfterApply;
    });
    assetsManager->setSignatureTimeCallback(
        [this, timeKey, digestKey](const std::string& time, const std::string& digest) {
            settings->setValue(timeKey, QString::fromStdString(time));
            settings->setValue(digestKey, QString::fromStdString(digest));
            settings->remove(kLegacySignatureTimeKey);
        });

    // Reports READY_TO_CHECK at once, so the status line is set before the window first shows.
    // The version request itself (the engine's transfer thread) waits for the event loop's first
    // turn, after the window has shown (startTransfers).
    assetsManager->prepareCheck(std::string());

    updateTimer = new QTimer;
    connect(updateTimer, &QTimer::timeout, this, &Launcher::onUpdate);
    updateTimer->start(200);
}

void Launcher::onUpdate()
{
    // The Downloader's workers post every report here; draining runs the engine's handlers and
    // through them the callbacks below on this thread. Not from inside the engine's idle
    // callback (the update installing, or deltas digested or applied): this tick then runs
    // inside a drain already, whose remaining tasks must keep their order, and the engine is busy.
    if (!engineIdling)
        MainThreadQueue::instance().drain();
    refreshTransfer();
}

void Launcher::onStateChanged(AssetsManager::State state)
{
    showTransfer = false;
    const bool changed = state != lastState;
    lastState = state;
    if (state < AssetsManager::UNCHECKED || state > AssetsManager::UPDATE_FAILED)
        return;

    const StateRow& row = kStateRows[state];
    if (row.status && (changed || !row.statusOnlyIfChanged))
        statusLabel->setText(tr(row.status));
    apply(runButton, row.run);
    apply(updateButton, row.update);
    apply(folderButton, row.folder);
    if (row.progress >= 0)
        progressBar->setValue(row.progress);

    switch (state) {
    case AssetsManager::CHECKING:
        showTransfer = true;
        versionRetries = 0;
        break;
    case AssetsManager::VERSION_CHECKED:
        if (assetsManager->needUpdate()) {
            statusLabel->setText(QString::asprintf(
                "%s(v %s) %s(v %s)", tr("cur version").toUtf8().constData(), assetsManager->curVersion().c_str(),
                tr("latest version").toUtf8().constData(), assetsManager->serverVersion().c_str()));
            progressBar->setValue(0);
        } else {
            statusLabel->setText(QString::asprintf("%s(v %s)", tr("version").toUtf8().constData(),
                                                   assetsManager->serverVersion().c_str()));
            updateButton->setEnabled(false);
            progressBar->setValue(100);
        }
        break;
    case AssetsManager::VERSION_CHECK_FAILED:
        ++versionRetries;
        break;
    case AssetsManager::DOWNLOADING_MANIFEST:
        showTransfer = true;
        manifestRetries = 0;
        break;
    case AssetsManager::MANIFEST_ERROR:
        ++manifestRetries;
        break;
    case AssetsManager::DOWNLOADING_ASSETS:
        showTransfer = true;
        assetsRetries = 0;
        break;
    case AssetsManager::ASSETS_DOWNLOADED:
        // The apply step reports READY_TO_UPDATE, the installed files and FINISHED or
        // UPDATE_FAILED through the same callbacks, nested inside this call; the main button's
        // text below is set after them. The event loop turns meanwhile (the idle callback).
        applying = true;
        assetsManager->applyUpdate();
        applying = false;
        if (closeAfterApply) {
            QApplication::exit(0);
            return;
        }
        break;
    case AssetsManager::DOWNLOAD_FAILED:
        ++assetsRetries;
        break;
    case AssetsManager::UPDATE_FAILED:
        // A window closed during the installation asks nothing more.
        if (!closeAfterApply)
            showFailedFiles();
        break;
    default:
        break;
    }

    runButton->setText(row.retry ? tr("Retry") : tr("Run"));
    // With a version installed, a failed check leaves the main button starting that version.
    if (state == AssetsManager::VERSION_CHECK_FAILED && assetsManager->localVersionFileExists())
        runButton->setText(tr("Run"));
}

void Launcher::showFailedFiles()
{
    const std::map<std::string, int>& failed = assetsManager->failedFiles();
    if (failed.empty())
        return;
    std::string list;
    for (const auto& entry : failed) {
        if (!list.empty())
            list += "<br/>";
        list += entry.first;
    }
    if (!messageWnd)
        messageWnd = new MessageWnd(this);
    messageWnd->setMessage(list);
    messageWnd->exec();
}

void Launcher::onUpdateProgress(const std::string& url, double downloaded, double total, double fraction,
                                double doneBytes, double totalBytesOverall)
{
    progressBar->setValue(truncated(fraction * 100));
    downloadedBytes = static_cast<float>(doneBytes);
    totalBytes = static_cast<float>(totalBytesOverall);
    UpdateLog::instance().log("downloading:%d/%d %s\n", truncated(downloaded), truncated(total), url.c_str());
}

void Launcher::onFileUpdated(const std::string& relativePath, int index, int count)
{
    statusLabel->setText(
        QString::asprintf("%s%s (%d/%d)", tr("update").toUtf8().constData(), relativePath.c_str(), index, count));
    if (count > 0)
        progressBar->setValue(index * 100 / count);
}

// The megabytes and the speed, sampled over at least 1200 ms: the elapsed counter advances by one
// timer interval per tick while a download runs and must pass 1000.
void Launcher::refreshTransfer()
{
    if (!showTransfer)
        return;
    if (sampleElapsedMs > 1000) {
        speedKBps = (downloadedBytes - lastSampleBytes) / 1024.0f / sampleElapsedMs * 1000.0f;
        sampleElapsedMs = 0;
        lastSampleBytes = downloadedBytes;
        statusLabel->setText(QString::asprintf("%.1f/%.1fMB(%.1fKB/S)", downloadedBytes / 1024.0f / 1024.0f,
                                               totalBytes / 1024.0f / 1024.0f, speedKBps));
    }
    sampleElapsedMs += 200;
}

} // namespace Orvane
