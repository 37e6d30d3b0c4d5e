#pragma once

#include <QTextDocument>

class QTextEdit;
class QUrl;

namespace Orvane {

// A rich-text document for HTML that comes from a server (the welcome page, the release notes):
// it loads nothing from the disk, a network share or the network. Images, style sheets and
// every other resource its HTML names come only from the launcher's own "qrc:" resources; any
// other reference (a file: URL, an absolute or relative path, "//host/share", http) gets an
// empty stand-in, so the text still shows and nothing outside the launcher is opened. Links are
// left to the view that shows it. UI thread only.
class OfflineTextDocument : public QTextDocument
{
    Q_OBJECT

public:
    explicit OfflineTextDocument(QObject* parent = nullptr);

    // Shows `html` in `view` in a new OfflineTextDocument owned by the view; the view's previous
    // document goes if it was one of these. The view's font and text options carry over.
    static void showHtml(QTextEdit* view, const QString& html);
    // The same for a text that may be rich or plain, told apart as QTextEdit::setText does.
    static void showText(QTextEdit* view, const QString& text);

    // True for the only references the document loads: "qrc:" URLs without a host.
    static bool isOwnResource(const QUrl& url);

protected:
    // Never null: a refused or missing resource gets the empty stand-in of its type, since a null
    // answer makes Qt look for the name on the disk itself.
    QVariant loadResource(int type, const QUrl& name) override;

private:
    // Renames every image that is not one of the launcher's own to the stand-in, before a layout
    // can look for a high-resolution variant of its name on the disk.
    void replaceForeignImages();
    static OfflineTextDocument* makeFor(QTextEdit* view);
    static void install(QTextEdit* view, OfflineTextDocument* document);
};

} // namespace Orvane
