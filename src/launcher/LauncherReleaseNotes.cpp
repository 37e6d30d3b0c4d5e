// The launcher window's release notes: the publisher's notes of the offered version, shown in the
// new-version prompt below its question when they arrive in time.

#include "launcher/Launcher.h"

#include "BuildConfig.h"
#include "dialogs/VersionTipsWnd.h"
#include "launcher/OfflineTextDocument.h"
#include "launcher/ReleaseNotesFetcher.h"
#include "launcher/WebLinkOpener.h"
#include "util/ReleaseNotes.h"
#include "util/Signature.h"

#include <QTextDocument>
#include <QTextEdit>

namespace Orvane {

namespace {

// The question, a rule, then the notes: HTML as the publisher wrote it, plain text with its
// line breaks (but not the blank lines around it).
QString questionWithNotes(const QString& question, const QString& notes)
{
    const QString body =
        Qt::mightBeRichText(notes) ? notes : Qt::convertFromPlainText(notes.trimmed(), Qt::WhiteSpaceNormal);
    return QStringLiteral("<p>") + question.toHtmlEscaped() + QStringLiteral("</p><hr/>") + body;
}

} // namespace

void Launcher::requestReleaseNotes(const QString& question)
{
    const std::vector<std::string>& hosts = assetsManager->hosts();
    if (hosts.empty())
        return;
    ReleaseNotesRequest request;
    if (!urls.updatePublicKeys.empty()) {
        std::string problem;
        // Keys that do not decode verify nothing: no notes rather than unchecked ones.
        if (!Signature::decodePublicKeyList(urls.updatePublicKeys, request.publicKeys, problem))
            return;
        request.versionTime = assetsManager->versionSignatureTime();
    }
    // From the host the update lists come from first; the path below it is the signed path.
    request.channel = urls.updateChannel;
    request.path = ReleaseNotes::pathFor(assetsManager->serverVersion());
    request.url = QUrl(QString::fromStdString(hosts.front() + request.path), QUrl::StrictMode);
    request.caBundle = BuildConfig::caBundle;
    if (!notesFetcher)
        notesFetcher = new ReleaseNotesFetcher(this);
    notesFetcher->fetch(request, [this, question](const QString& notes) {
        if (!tipsWnd)
            return;
        OfflineTextDocument::showHtml(tipsWnd->ui.contentTxt, questionWithNotes(question, notes));
        WebLinkOpener::attach(tipsWnd->ui.contentTxt);
    });
}

void Launcher::cancelReleaseNotes()
{
    if (notesFetcher)
        notesFetcher->cancel();
}

} // namespace Orvane
