// The launcher window's welcome page: fetched from the product's wiki at every start, its wiki
// links made absolute, shown, and kept in group "welcome" of "qconfig.ini" for the next start.

#include "launcher/Launcher.h"

#include "launcher/OfflineTextDocument.h"

#include <QDesktopServices>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QTextBrowser>
#include <QTimer>
#include <QUrl>

namespace Orvane {

namespace {

const QString kWelcomeKey = QStringLiteral("welcome/welcome");

// A welcome page is a few kilobytes: an answer past this is not one, and reading on would let a
// server fill the memory.
constexpr qint64 kMaxWelcomeBytes = 1024 * 1024;
// The whole fetch, however slowly the bytes arrive; after it the cached page simply stays.
constexpr int kWelcomeTimeoutMs = 20000;
// Enough for a wiki that moved a page once or twice, never a loop.
constexpr int kMaxWelcomeRedirects = 2;

} // namespace

void Launcher::requestWelcome()
{
    // Each catalog may name its own page, so the address goes through the translation.
    const QUrl url(tr(urls.welcomePageUrl.c_str()), QUrl::TolerantMode);
    QNetworkRequest request(url);
    // Redirects lead only to http or https, never from https down to http, and a few at most.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(kMaxWelcomeRedirects);
    QNetworkReply* reply = networkManager()->get(request); // the reply comes back through finished()

    // An aborted reply finishes with an error, which keeps the cached page. The body is looked at
    // as each block arrives (progress reports come at most every 100 ms, by when a fast server
    // has sent far more), and an announced length past the cap stops it before the first block.
    connect(reply, &QNetworkReply::metaDataChanged, reply, [reply] {
        if (reply->header(QNetworkRequest::ContentLengthHeader).toLongLong() > kMaxWelcomeBytes)
            reply->abort();
    });
    connect(reply, &QNetworkReply::readyRead, reply, [reply] {
        if (reply->bytesAvailable() > kMaxWelcomeBytes)
            reply->abort();
    });
    QTimer::singleShot(kWelcomeTimeoutMs, reply, [reply] { reply->abort(); });
}

std::string Launcher::getWelcome()
{
    const QString fallback = tr("<h3>Mosslark is a free movie making tool for everyone. </h3>");
    const QString cached = settings->value(kWelcomeKey).toString();
    return (cached.isEmpty() ? fallback : cached).toStdString();
}

void Launcher::setWelcome(const std::string& s)
{
    settings->setValue(kWelcomeKey, QString::fromStdString(s));
}

void Launcher::finished(QNetworkReply* reply)
{
    // A failed fetch keeps the cached page: a network error, an abort, and any answer other than
    // 200, a redirect that was not followed included (its body is the server's redirect page).
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || status != 200 || reply->bytesAvailable() > kMaxWelcomeBytes) {
        OfflineTextDocument::showText(welcomeBrowser, QString::fromStdString(getWelcome()));
    } else {
        QByteArray body = reply->readAll();
        const int zero = body.indexOf('\0');
        if (zero >= 0)
            body.truncate(zero);
        QString page = QString::fromUtf8(body);
        // Only the wiki's own relative links, written exactly so, are made absolute.
        page.replace(QStringLiteral("<a href=\"/twiki"),
                     QStringLiteral("<a href=\"") + QString::fromStdString(urls.wikiBaseUrl) + QStringLiteral("/twiki"),
                     Qt::CaseSensitive);
        OfflineTextDocument::showHtml(welcomeBrowser, page);
        setWelcome(page.toStdString());
    }
    reply->deleteLater();
}

// The page comes from the network: a link may name any scheme, and local files or custom URL
// handlers must not be reachable from it. Web addresses open in the system's browser, links to
// a place in the page scroll there, everything else is ignored.
void Launcher::openWelcomeLink(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
        QDesktopServices::openUrl(url);
        return;
    }
    if (url.scheme().isEmpty() && url.path().isEmpty() && url.hasFragment())
        welcomeBrowser->scrollToAnchor(url.fragment());
}

} // namespace Orvane
