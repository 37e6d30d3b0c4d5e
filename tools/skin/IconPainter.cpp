#include "IconPainter.h"

#include "PaintTools.h"
#include "Theme.h"

#include <QPainter>

namespace MosslarkSkin {

namespace {

// The bird in unit coordinates, seen from the front: two arched wings whose tips hang lower
// than the shoulders, meeting in the body.
QPainterPath larkPath()
{
    QPainterPath wings;
    wings.moveTo(0.08, 0.62);
    wings.cubicTo(0.17, 0.34, 0.38, 0.26, 0.50, 0.50);
    wings.cubicTo(0.62, 0.26, 0.83, 0.34, 0.92, 0.62);
    wings.cubicTo(0.80, 0.46, 0.63, 0.44, 0.50, 0.70);
    wings.cubicTo(0.37, 0.44, 0.20, 0.46, 0.08, 0.62);
    wings.closeSubpath();
    return wings;
}

} // namespace

void paintEmblem(QPainter& painter, const QRectF& square, const Theme& theme)
{
    const qreal side = square.width();
    painter.save();
    paintPanel(painter, square, side * 0.22, theme.accent, theme.accentDark, mix(theme.accentDark, Qt::black, 0.55),
               false);

    QTransform toSquare;
    toSquare.translate(square.left(), square.top());
    toSquare.scale(side, side);
    const QPainterPath bird = toSquare.map(larkPath());

    painter.fillPath(bird.translated(0, side * 0.045), QColor(0, 0, 0, 80));
    // The far wing is tinted so the bird reads as turning, not as a flat sign.
    const QRectF nearHalf(square.left(), square.top(), side / 2, side);
    painter.setClipRect(nearHalf);
    painter.fillPath(bird, Qt::white);
    painter.setClipRect(nearHalf.translated(side / 2, 0));
    painter.fillPath(bird, mix(Qt::white, theme.accentLight, 0.35));
    painter.restore();
}

QImage paintIcon(const Theme& theme, int size)
{
    QImage image = newImage(QSize(size, size));
    QPainter painter(&image);
    setUpPainter(painter);
    paintEmblem(painter, QRectF(0, 0, size, size), theme);
    return image;
}

} // namespace MosslarkSkin
