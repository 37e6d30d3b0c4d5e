#include "launcher/OfflineTextDocument.h"

#include <QFile>
#include <QImage>
#include <QPointer>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QTextFragment>
#include <QUrl>

#include <vector>

namespace Orvane {

namespace {

// The name every foreign image is given: one of the launcher's own addresses, which names no
// file in its resources, answered with a transparent pixel.
const char* const kStandInImage = "qrc:/offline-text/stand-in.png";

QImage standInImage()
{
    QImage image(1, 1, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    return image;
}

} // namespace

OfflineTextDocument::OfflineTextDocument(QObject* parent) : QTextDocument(parent)
{
    addResource(ImageResource, QUrl(QString::fromLatin1(kStandInImage)), standInImage());
}

bool OfflineTextDocument::isOwnResource(const QUrl& url)
{
    return url.scheme().compare(QLatin1String("qrc"), Qt::CaseInsensitive) == 0 && url.host().isEmpty();
}

QVariant OfflineTextDocument::loadResource(int type, const QUrl& name)
{
    if (isOwnResource(name)) {
        // The resource tree is inside the executable: no path below ":/" reaches the disk.
        QFile file(QStringLiteral(":") + name.path());
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = file.readAll();
            QVariant value;
            QImage image;
            if (type != ImageResource)
                value = bytes;
            else if (image.loadFromData(bytes))
                value = image;
            if (!value.isNull()) {
                addResource(type, name, value);
                return value;
            }
        }
    }
    // Not null, not even for a style sheet: a null answer sends Qt to the disk for the name.
    if (type == ImageResource)
        return standInImage();
    return QByteArray(" ");
}

void OfflineTextDocument::replaceForeignImages()
{
    struct Foreign
    {
        int position;
        int length;
        QTextImageFormat format;
    };
    // Collected first: changing a format merges and splits the fragments being walked.
    std::vector<Foreign> foreign;
    for (QTextBlock block = begin(); block.isValid(); block = block.next()) {
        for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const QTextImageFormat image = fragment.charFormat().toImageFormat();
            if (image.isValid() && !isOwnResource(QUrl(image.name())))
                foreign.push_back({fragment.position(), fragment.length(), image});
        }
    }
    QTextCursor cursor(this);
    for (Foreign& image : foreign) {
        image.format.setName(QString::fromLatin1(kStandInImage));
        cursor.setPosition(image.position);
        cursor.setPosition(image.position + image.length, QTextCursor::KeepAnchor);
        cursor.setCharFormat(image.format);
    }
}

// The new document takes the view's font and margin, as the view's own document had them.
OfflineTextDocument* OfflineTextDocument::makeFor(QTextEdit* view)
{
    auto* document = new OfflineTextDocument(view);
    document->setDefaultFont(view->document()->defaultFont());
    document->setDocumentMargin(view->document()->documentMargin());
    return document;
}

void OfflineTextDocument::install(QTextEdit* view, OfflineTextDocument* document)
{
    // The view deletes a document it made itself; the previous one of these is deleted here.
    const QPointer<QTextDocument> previous = view->document();
    view->setDocument(document);
    if (previous && previous != document && previous->parent() == view &&
        qobject_cast<OfflineTextDocument*>(previous.data()))
        delete previous.data();
}

void OfflineTextDocument::showHtml(QTextEdit* view, const QString& html)
{
    OfflineTextDocument* document = makeFor(view);
    // Parsed while no view lays it out: no layout looks at an image name before it is replaced.
    document->setHtml(html);
    document->replaceForeignImages();
    install(view, document);
}

void OfflineTextDocument::showText(QTextEdit* view, const QString& text)
{
    if (Qt::mightBeRichText(text)) {
        showHtml(view, text);
        return;
    }
    OfflineTextDocument* document = makeFor(view);
    document->setPlainText(text);
    install(view, document);
}

} // namespace Orvane
