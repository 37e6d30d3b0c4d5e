#pragma once

// Text in the images: outlines of DejaVu Sans (package fonts-dejavu-core) read from its files and
// filled like any other path, so the pixels depend neither on the machine's font configuration
// nor on its hinting or antialiasing settings. Main thread only, after QGuiApplication exists.

#include <QPainterPath>
#include <QPointF>
#include <QString>

namespace MosslarkSkin {

enum class FontWeight
{
    Regular,
    Bold
};

// Reads the font files. False, with `error` describing the missing file, when one cannot be read
// or is not a usable font.
bool loadSkinFonts(QString* error);

// The outline of `text` at `pixelSize`, unhinted and kerned, its baseline starting at `origin`.
// Empty before loadSkinFonts succeeded.
QPainterPath textPath(FontWeight weight, qreal pixelSize, const QString& text, const QPointF& origin);

// How far `text` advances the pen at `pixelSize`; 0 before loadSkinFonts succeeded.
qreal textAdvance(FontWeight weight, qreal pixelSize, const QString& text);

} // namespace MosslarkSkin
