// The launcher window's welcome page: fetched from the product's wiki at every start, its wiki
// links made absolute, shown, and kept in group "welcome" of "qconfig.ini" for the next start.

#include "launcher/Launcher.h"

#include <QDesktopServices>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QTextBrowser>
#include <QUrl>

namespace Orvane {

namespace {

const QString kWelcomeKey = QStringLiteral("welcome/welcome");

} // namespace

void Launcher::requestWelcome()
{
    // Each catalog may name its own page, so the address goes through the translation.
    const QUrl url(tr(urls.welcomePageUrl.c_str()), QUrl::TolerantMode);
    network->get(QNetworkRequest(url)); // the reply comes back through finished()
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
    if (reply->error() != QNetworkReply::NoError) {
        // A failed fetch, an HTTP error status included, keeps the cached page.
        welcomeBrowser->setText(QString::fromStdString(getWelcome()));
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
        welcomeBrowser->setHtml(page);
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
