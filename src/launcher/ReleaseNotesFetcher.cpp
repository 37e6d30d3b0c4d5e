#include "launcher/ReleaseNotesFetcher.h"

#include "util/ReleaseNotes.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>

namespace Orvane {

namespace {

// A ".sig" file is a few lines per key.
constexpr qint64 kMaxSignatureBytes = 64 * 1024;
constexpr int kMaxRedirects = 2;
const char* const kCapProperty = "mosslarkCap";

// The whole body of a finished reply, when it is a 200 answer within its cap; false otherwise.
bool wholeBody(QNetworkReply* reply, std::string& body)
{
    if (!reply || !reply->isFinished() || reply->error() != QNetworkReply::NoError ||
        reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
        return false;
    const qint64 cap = reply->property(kCapProperty).toLongLong();
    if (reply->bytesAvailable() > cap)
        return false;
    body = reply->readAll().toStdString();
    return true;
}

} // namespace

ReleaseNotesFetcher::ReleaseNotesFetcher(QObject* parent) : QObject(parent)
{
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, this, &ReleaseNotesFetcher::cancel);
}

ReleaseNotesFetcher::~ReleaseNotesFetcher()
{
    cancel();
}

void ReleaseNotesFetcher::fetch(const ReleaseNotesRequest& request, Done onDone)
{
    cancel();
    const QString scheme = request.url.scheme().toLower();
    if (!request.url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return;
    if (!fetchedNotes.isEmpty() && fetchedUrl == request.url) {
        onDone(fetchedNotes);
        return;
    }
    current = request;
    done = std::move(onDone);
    if (!network)
        network = new QNetworkAccessManager(this);
    notesReply = get(request.url, static_cast<qint64>(ReleaseNotes::kMaxBytes));
    if (!request.publicKeys.empty())
        signatureReply = get(QUrl(request.url.toString() + QStringLiteral(".sig")), kMaxSignatureBytes);
    deadline.start(timeoutMs);
}

QNetworkReply* ReleaseNotesFetcher::get(const QUrl& url, qint64 cap)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(kMaxRedirects);
    if (!current.caBundle.empty()) {
        // The same authorities as the update transfers, which libcurl reads from this file.
        QSslConfiguration tls = request.sslConfiguration();
        tls.setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(current.caBundle)));
        request.setSslConfiguration(tls);
    }
    QNetworkReply* reply = network->get(request);
    reply->setProperty(kCapProperty, cap);
    // An answer past its cap is stopped where it is seen: announced, or as its blocks arrive.
    connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, cap] {
        if (reply->header(QNetworkRequest::ContentLengthHeader).toLongLong() > cap)
            reply->abort();
    });
    connect(reply, &QNetworkReply::readyRead, reply, [reply, cap] {
        if (reply->bytesAvailable() > cap)
            reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, &ReleaseNotesFetcher::onReplyFinished);
    return reply;
}

void ReleaseNotesFetcher::onReplyFinished()
{
    const bool signing = !current.publicKeys.empty();
    if (!notesReply || !notesReply->isFinished() || (signing && (!signatureReply || !signatureReply->isFinished())))
        return; // the other one is still on its way
    std::string notes;
    std::string signature;
    bool ok = wholeBody(notesReply, notes) && (!signing || wholeBody(signatureReply, signature)) &&
              ReleaseNotes::contentProblem(notes).empty();
    if (ok && signing)
        ok = ReleaseNotes::signatureProblem(notes, signature, current.channel, current.path, current.publicKeys,
                                            current.versionTime)
                 .empty();
    Done report = std::move(done);
    cancel();
    if (!ok || !report)
        return;
    fetchedUrl = current.url;
    fetchedNotes = QString::fromUtf8(notes.data(), static_cast<int>(notes.size()));
    report(fetchedNotes);
}

void ReleaseNotesFetcher::cancel()
{
    deadline.stop();
    done = nullptr;
    for (QPointer<QNetworkReply>* reply : {&notesReply, &signatureReply}) {
        if (QNetworkReply* r = reply->data()) {
            *reply = nullptr;
            r->disconnect(this);
            r->abort();
            r->deleteLater();
        }
    }
}

} // namespace Orvane
