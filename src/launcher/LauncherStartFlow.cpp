// The launcher window's main and "Update" buttons: start the installed client, repeat a failed
// step, begin an update or first ask whether to take the new version; and the client start.
// Skipped versions are remembered in group "version" of "qconfig.ini".

#include "launcher/Launcher.h"

#include "dialogs/VersionTipsWnd.h"
#include "launcher/OfflineTextDocument.h"
#include "platform/platform.h"
#include "util/StringUtils.h"
#include "util/UpdateLog.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTextEdit>

#include <vector>

namespace Orvane {

using AutoUpdate::AssetsManager;

namespace {

const char* const kClientProgram = "OrvaneClient.exe";

// The key of group "version" in "qconfig.ini" for a version string or a flag.
QString versionKey(const std::string& name)
{
    return QStringLiteral("version/") + QString::fromStdString(name);
}

} // namespace

void Launcher::onStart()
{
    if (settings->value(versionKey("skipall")).toBool()) {
        runClient();
        return;
    }
    if (lastState == AssetsManager::VERSION_CHECK_FAILED && versionRetries < maxRetries) {
        if (assetsManager->localVersionFileExists()) {
            runClient();
        } else {
            UpdateLog::instance().log("try to download version count:%d\n", versionRetries);
            assetsManager->startCheck(std::string());
        }
        return;
    }
    if (!assetsManager->localVersionFileExists()) {
        // Nothing installed yet: no question to ask.
        onTryUpdate();
        return;
    }
    if (assetsManager->needUpdate()) {
        if (settings->value(versionKey(assetsManager->serverVersion())).toBool())
            runClient();
        else
            showVersionTips();
        return;
    }
    runClient();
}

void Launcher::showVersionTips()
{
    if (!tipsWnd)
        tipsWnd = new VersionTipsWnd(this);
    tipsWnd->setWindowTitle(tr("Tips"));
    tipsWnd->ui.title->setText(
        tr("A new version v%1 is available to download.").arg(QString::fromStdString(assetsManager->serverVersion())));
    const QString question = tr("Your current version is v%1. Do you want to update now?")
                                 .arg(QString::fromStdString(assetsManager->curVersion()));
    OfflineTextDocument::showHtml(tipsWnd->ui.contentTxt, question);
    tipsWnd->ui.ok_btn->setFocus();
    tipsWnd->skipCallback = [this] { onTipsSkip(); };
    tipsWnd->okCallback = [this] { onTipsUpdateNow(); };
    // The prompt does not wait for the notes: they join the question if they come in time.
    requestReleaseNotes(question);
    // The answer travels through the callbacks; the result code means nothing.
    tipsWnd->exec();
    cancelReleaseNotes();
}

void Launcher::onTryUpdate()
{
    if (lastState == AssetsManager::MANIFEST_ERROR && manifestRetries < maxRetries) {
        UpdateLog::instance().log("try to download manifest count:%d\n", manifestRetries);
        assetsManager->beginUpdate();
    } else if (lastState == AssetsManager::DOWNLOAD_FAILED && assetsRetries < maxRetries) {
        UpdateLog::instance().log("try to download assets count:%d\n", assetsRetries);
        assetsManager->retryFailed();
    } else {
        assetsManager->beginUpdate(); // does nothing unless an update is needed
    }
}

std::string Launcher::clientArguments() const
{
    std::vector<std::string> pieces;
    splitString(urls.clientUpdateUrls, ';', pieces);
    std::string updateUrls;
    for (const std::string& url : pieces) {
        if (!url.empty())
            updateUrls += url + ";";
    }
    return "single=\"false\" noupdate=\"true\" vorn=\"true\" updateurl=\"" + updateUrls + "\"";
}

void Launcher::runClient()
{
    // A failed start is silent: the window stays and the user can press the button again.
    if (Platform::shellOpen(kClientProgram, clientArguments()) > 32)
        QApplication::exit(0);
}

void Launcher::onTipsUpdateNow()
{
    if (tipsWnd)
        tipsWnd->close();
    onTryUpdate();
}

void Launcher::onTipsSkip()
{
    const std::string version = assetsManager->serverVersion();
    settings->setValue(versionKey(version), true);
    if (tipsWnd)
        tipsWnd->close();
    runClient();
}

} // namespace Orvane
