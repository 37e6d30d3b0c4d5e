#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <string>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;

namespace Orvane {

// What to fetch: the release notes of one version and, on a signed repository, their ".sig".
struct ReleaseNotesRequest
{
    QUrl url;                            // the notes; only http and https are fetched
    std::string channel;                 // the channel folder the signature names
    std::string path;                    // the notes' path below the channel folder
    std::vector<std::string> publicKeys; // raw keys; empty: unsigned repository, no ".sig" asked for
    std::string versionTime;             // with keys: the accepted version document's signing time
    std::string caBundle;                // PEM file that replaces Qt's trust store for https; "" keeps it
};

// Fetches a version's release notes for the new-version prompt, with caps of its own: a short
// time-out for the whole fetch, at most two redirects (never to another scheme or from https to
// http), only a 200 answer, the notes' size cap and text rules, and on a signed repository a
// ".sig" that verifies at the version document's time. Anything else, and a fetch that is
// cancelled or slow, reports nothing: the prompt simply shows no notes. UI thread only.
class ReleaseNotesFetcher : public QObject
{
    Q_OBJECT

public:
    using Done = std::function<void(const QString& notes)>;

    explicit ReleaseNotesFetcher(QObject* parent = nullptr);
    ~ReleaseNotesFetcher() override;

    // Starts fetching, after cancelling a fetch still running. `done` runs once, on the UI thread,
    // with the notes as text when they arrived whole, valid and verified within timeoutMs; never
    // otherwise. Notes fetched whole before for the same request are handed over at once.
    void fetch(const ReleaseNotesRequest& request, Done done);
    // Stops a running fetch; its `done` does not run. Nothing when none runs.
    void cancel();

    // The longest the notes may take, from fetch() to the last byte.
    int timeoutMs = 4000;

private:
    QNetworkReply* get(const QUrl& url, qint64 cap);
    void onReplyFinished();

    QNetworkAccessManager* network = nullptr; // made by the first fetch
    QPointer<QNetworkReply> notesReply;
    QPointer<QNetworkReply> signatureReply;
    QTimer deadline;
    ReleaseNotesRequest current;
    Done done;
    QUrl fetchedUrl; // the notes last handed over, for the same request again
    QString fetchedNotes;
};

} // namespace Orvane
