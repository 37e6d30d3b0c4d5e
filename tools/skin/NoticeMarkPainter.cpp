#include "NoticeMarkPainter.h"

#include "PaintTools.h"

#include <QPainter>
#include <QPainterPathStroker>

namespace MosslarkSkin {

QImage paintNoticeMark(const QColor& colour, int size)
{
    QImage image = newImage(QSize(size, size));
    QPainter painter(&image);
    setUpPainter(painter);

    // The ring spans the upper ten pixels: the notice's text is centred four pixels above the
    // mark's label, so a mark centred in its image would sit below the text.
    const qreal unit = size / 16.0;
    const qreal radius = 5.25 * unit;
    const QPointF centre(size / 2.0, radius);
    QPainterPath ring;
    ring.addEllipse(centre, radius, radius);
    ring.addEllipse(centre, radius - 1.1 * unit, radius - 1.1 * unit);
    ring.setFillRule(Qt::OddEvenFill);
    painter.fillPath(ring, colour);

    // The "C": an arc open to the right, drawn as a path rather than a letter so it sits
    // exactly in the ring's centre.
    QPainterPath arc;
    const qreal arcRadius = 2.25 * unit;
    const QRectF bounds(centre.x() - arcRadius, centre.y() - arcRadius, 2 * arcRadius, 2 * arcRadius);
    arc.arcMoveTo(bounds, 50);
    arc.arcTo(bounds, 50, 260);
    QPainterPathStroker stroker;
    stroker.setWidth(1.2 * unit);
    stroker.setCapStyle(Qt::FlatCap);
    painter.fillPath(stroker.createStroke(arc), colour);
    return image;
}

} // namespace MosslarkSkin
