/*
 * Turns text into vector outlines and pen widths, using the bytes of two font files held in
 * memory. loadSkinFonts fills one buffer per weight, and textPath and textAdvance each build a
 * fresh QRawFont from it at the size asked for. Until a buffer is filled its font is invalid, and
 * both give an empty result.
 */
#include "SkinText.h"

#include <QFile>
#include <QRawFont>
#include <QVector>

namespace MosslarkSkin {

namespace {

// The files scripts/setup installs; reading them directly keeps fontconfig's choice of family
// out of the pixels.
const char* const kFontDir = "/usr/share/fonts/truetype/dejavu/";
const char* const kRegularFile = "DejaVuSans.ttf";
const char* const kBoldFile = "DejaVuSans-Bold.ttf";

// The reference leads to static storage, so readFont writes the very buffer that rawFont later
// reads.
QByteArray& fontData(FontWeight weight)
{
    static QByteArray regular;
    static QByteArray bold;
    return weight == FontWeight::Bold ? bold : regular;
}

bool readFont(const char* fileName, QByteArray& data, QString* error)
{
    const QString path = QString::fromLatin1(kFontDir) + QString::fromLatin1(fileName);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the font %1 (package fonts-dejavu-core)").arg(path);
        return false;
    }
    data = file.readAll();
    // The size 12 serves only this trial parse; the drawing size reaches rawFont later.
    if (!QRawFont(data, 12, QFont::PreferNoHinting).isValid()) {
        *error = QStringLiteral("%1 is not a usable font").arg(path);
        data.clear();
        return false;
    }
    return true;
}

// Hinting would snap outlines and advances to the pixel grid in ways that depend on the
// FreeType build's settings; unhinted outlines are the same everywhere.
QRawFont rawFont(FontWeight weight, qreal pixelSize)
{
    return QRawFont(fontData(weight), pixelSize, QFont::PreferNoHinting);
}

} // namespace

bool loadSkinFonts(QString* error)
{
    // A failed regular face stops the bold one from being read, so `error` keeps the first
    // failure.
    return readFont(kRegularFile, fontData(FontWeight::Regular), error) &&
           readFont(kBoldFile, fontData(FontWeight::Bold), error);
}

QPainterPath textPath(FontWeight weight, qreal pixelSize, const QString& text, const QPointF& origin)
{
    QPainterPath path;
    const QRawFont font = rawFont(weight, pixelSize);
    if (!font.isValid())
        return path;
    const QVector<quint32> glyphs = font.glyphIndexesForString(text);
    const QVector<QPointF> advances = font.advancesForGlyphIndexes(glyphs, QRawFont::KernedAdvances);
    QPointF pen = origin;
    // Each glyph outline starts at its own origin and is moved to the pen: from x = 5 with
    // advances 10 and 8, glyphs land at 5 and 15.
    for (int i = 0; i < glyphs.size(); ++i) {
        path.addPath(font.pathForGlyph(glyphs[i]).translated(pen));
        pen += advances[i];
    }
    return path;
}

qreal textAdvance(FontWeight weight, qreal pixelSize, const QString& text)
{
    const QRawFont font = rawFont(weight, pixelSize);
    if (!font.isValid())
        return 0;
    qreal width = 0;
    const QVector<quint32> glyphs = font.glyphIndexesForString(text);
    // These are the same kerned advances textPath steps by, so the sum is the pen's travel, not
    // the width of the ink.
    for (const QPointF& advance : font.advancesForGlyphIndexes(glyphs, QRawFont::KernedAdvances))
        width += advance.x();
    return width;
}

} // namespace MosslarkSkin
