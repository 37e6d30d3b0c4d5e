/*
 * Paints the two images of the progress bar, the recessed track and the chunk repeated inside it.
 * Both fill with the same trackFill colour, so the gaps between chunks look like the bare track.
 */
#include "ProgressPainter.h"

#include "PaintTools.h"
#include "Theme.h"

#include <QPainter>

namespace MosslarkSkin {

QImage paintProgressTrack(const Theme& theme, const QSize& size)
{
    QImage image = newImage(size);
    QPainter painter(&image);
    setUpPainter(painter);

    const QRectF outer(0, 0, size.width(), size.height());
    // Shadowed above and lit below: the track is cut into the surface.
    painter.fillPath(roundedRect(outer, 3),
                     verticalGradient(outer.top(), outer.bottom(), theme.trackShadow, theme.trackEdgeLight));
    painter.fillPath(roundedRect(outer.adjusted(1, 1, -1, -1), 2), theme.trackShadow);
    // Two one-pixel rings are now in place. A 390 by 13 track leaves 386 by 9 inside, the height
    // of an 8 by 9 chunk.
    const QRectF inner = outer.adjusted(2, 2, -2, -2);
    painter.fillRect(inner, theme.trackFill);
    painter.fillRect(QRectF(inner.left(), inner.top(), inner.width(), 1), mix(theme.trackFill, theme.trackShadow, 0.6));
    return image;
}

QImage paintProgressChunk(const Theme& theme, const QSize& size)
{
    QImage image = newImage(size);
    QPainter painter(&image);
    setUpPainter(painter);

    const qreal height = size.height();
    // Fills the full width first, because the segment leaves the last column uncovered: with a
    // width of 8, columns 0 to 6 are lit and column 7 keeps this colour.
    painter.fillRect(QRectF(0, 0, size.width(), height), theme.trackFill);
    const QRectF segment(0, 0, size.width() - 1, height);
    QLinearGradient lit(0, 0, 0, height);
    lit.setColorAt(0, mix(theme.accentLight, Qt::white, 0.3));
    lit.setColorAt(0.15, theme.accentLight);
    lit.setColorAt(0.55, theme.accent);
    lit.setColorAt(1, theme.accentDark);
    painter.fillRect(segment, lit);
    return image;
}

} // namespace MosslarkSkin
