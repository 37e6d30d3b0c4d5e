/*
 * Makes the blank images, colours, paths and gradients that the skin's painters draw with, and
 * draws one composite shape, the bevelled panel. Nothing is kept between calls except the settings
 * made on the caller's painter. A painter function calls newImage, opens a QPainter on the result
 * and passes it to setUpPainter before drawing. paintPanel combines the other helpers, stacking
 * rounded paths filled with mixed colours and gradients.
 */
#include "PaintTools.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace MosslarkSkin {

QImage newImage(const QSize& size)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised memory, so without this fill stray pixels would show
    // wherever nothing is drawn.
    image.fill(Qt::transparent);
    return image;
}

void setUpPainter(QPainter& painter)
{
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.setPen(Qt::NoPen);
}

QColor mix(const QColor& a, const QColor& b, qreal t)
{
    // Integer channels rounded once, so the result does not drift with floating-point detail.
    auto channel = [t](int from, int to) { return static_cast<int>(std::lround(from + (to - from) * t)); };
    return QColor(channel(a.red(), b.red()), channel(a.green(), b.green()), channel(a.blue(), b.blue()),
                  channel(a.alpha(), b.alpha()));
}

QColor withAlpha(const QColor& colour, int alpha)
{
    QColor result = colour;
    result.setAlpha(alpha);
    return result;
}

QPainterPath roundedRect(const QRectF& rect, qreal radius)
{
    QPainterPath path;
    if (radius <= 0)
        path.addRect(rect);
    else
        path.addRoundedRect(rect, radius, radius);
    return path;
}

QLinearGradient verticalGradient(qreal top, qreal bottom, const QColor& topColour, const QColor& bottomColour)
{
    QLinearGradient gradient(0, top, 0, bottom);
    gradient.setColorAt(0, topColour);
    gradient.setColorAt(1, bottomColour);
    return gradient;
}

void paintPanel(QPainter& painter, const QRectF& rect, qreal radius, const QColor& top, const QColor& bottom,
                const QColor& border, bool sunk)
{
    painter.fillPath(roundedRect(rect, radius), border);
    const QRectF inner = rect.adjusted(1, 1, -1, -1);
    // One less than the border's radius keeps the corners concentric; the clamp covers radii below
    // 1.
    const qreal innerRadius = std::max<qreal>(0, radius - 1);
    // Both branches fill the inner area, then cover all but its top strip with the gradient. With
    // rect from y 0 to 24, inner starts at 1 and the gradient at 3 when sunk, at 2 when raised.
    if (sunk) {
        painter.fillPath(roundedRect(inner, innerRadius), mix(bottom, Qt::black, 0.45));
        const QRectF lit = inner.adjusted(0, 2, 0, 0);
        painter.fillPath(roundedRect(lit, innerRadius), verticalGradient(lit.top(), lit.bottom(), bottom, top));
    } else {
        painter.fillPath(roundedRect(inner, innerRadius), mix(top, Qt::white, 0.35));
        const QRectF lit = inner.adjusted(0, 1, 0, 0);
        painter.fillPath(roundedRect(lit, innerRadius), verticalGradient(lit.top(), lit.bottom(), top, bottom));
    }
}

} // namespace MosslarkSkin
