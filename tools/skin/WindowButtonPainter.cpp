#include "WindowButtonPainter.h"

#include "PaintTools.h"
#include "Theme.h"

#include <QPainter>
#include <QPainterPathStroker>

#include <cmath>

namespace MosslarkSkin {

namespace {

// The cross and the cog are laid out on a 22-pixel grid and scaled to the button.
constexpr qreal kGrid = 22;

QPainterPath crossGlyph()
{
    QPainterPath strokes;
    strokes.moveTo(7, 7);
    strokes.lineTo(15, 15);
    strokes.moveTo(15, 7);
    strokes.lineTo(7, 15);
    QPainterPathStroker stroker;
    stroker.setWidth(2);
    stroker.setCapStyle(Qt::RoundCap);
    return stroker.createStroke(strokes);
}

// The bar is laid out in whole pixels at every size, so its edges stay sharp.
QPainterPath minimizeGlyph(int size)
{
    const int inset = (size * 3 + 5) / 11; // 6 at 22 pixels, 5 at 20
    QPainterPath bar;
    bar.addRect(QRectF(inset, size / 2 - 1, size - 2 * inset, 2));
    return bar;
}

// A cog with eight teeth around a hole.
QPainterPath settingsGlyph()
{
    constexpr int kTeeth = 8;
    constexpr qreal kPi = 3.14159265358979323846;
    const QPointF centre(11, 11);
    const qreal outer = 7.6;
    const qreal root = 5.5;
    QPolygonF rim;
    for (int tooth = 0; tooth < kTeeth; ++tooth) {
        const qreal middle = 2 * kPi * tooth / kTeeth;
        // The tooth is narrower at its tip than at its root, as on a real cog.
        const qreal halfTip = 0.20;
        const qreal halfRoot = 0.30;
        const qreal half = kPi / kTeeth;
        auto at = [&](qreal angle, qreal radius) {
            return centre + QPointF(std::cos(angle) * radius, std::sin(angle) * radius);
        };
        rim << at(middle - half, root) << at(middle - halfRoot, root) << at(middle - halfTip, outer)
            << at(middle + halfTip, outer) << at(middle + halfRoot, root);
    }
    QPainterPath cog;
    cog.setFillRule(Qt::OddEvenFill);
    cog.addPolygon(rim);
    cog.closeSubpath();
    cog.addEllipse(centre, 2.5, 2.5);
    return cog;
}

// The glyph in the button's pixels.
QPainterPath glyphPath(WindowGlyph glyph, int size)
{
    QTransform toButton;
    toButton.scale(size / kGrid, size / kGrid);
    switch (glyph) {
    case WindowGlyph::Close:
        return toButton.map(crossGlyph());
    case WindowGlyph::Minimize:
        return minimizeGlyph(size);
    case WindowGlyph::Settings:
        return toButton.map(settingsGlyph());
    }
    return QPainterPath();
}

} // namespace

QImage paintWindowButton(const Theme& theme, WindowGlyph glyph, ButtonLook look, int size)
{
    QImage image = newImage(QSize(size, size));
    QPainter painter(&image);
    setUpPainter(painter);

    const bool close = glyph == WindowGlyph::Close;
    const QRectF plate(0, 0, size, size);
    const qreal radius = size * 0.2;
    QColor fill;
    QColor border;
    switch (look) {
    case ButtonLook::Normal:
        fill = QColor(255, 255, 255, 16);
        border = QColor(255, 255, 255, 34);
        break;
    case ButtonLook::Hover:
        fill = close ? theme.closeHover : QColor(255, 255, 255, 60);
        border = close ? mix(theme.closeHover, Qt::white, 0.3) : QColor(255, 255, 255, 110);
        break;
    case ButtonLook::Pressed:
        fill = close ? mix(theme.closeHover, Qt::black, 0.35) : QColor(0, 0, 0, 110);
        border = QColor(0, 0, 0, 150);
        break;
    }
    // The border is a ring, so a translucent fill does not show it through.
    const QPainterPath inside = roundedRect(plate.adjusted(1, 1, -1, -1), radius - 1);
    QPainterPath ring = roundedRect(plate, radius);
    ring.addPath(inside);
    ring.setFillRule(Qt::OddEvenFill);
    painter.fillPath(ring, border);
    painter.fillPath(inside, fill);

    QPainterPath path = glyphPath(glyph, size);
    if (look == ButtonLook::Pressed) {
        path.translate(0, 1); // the glyph sinks with the plate and loses its shadow
    } else {
        painter.fillPath(path.translated(0, 1), QColor(0, 0, 0, 90));
    }
    painter.fillPath(path, look == ButtonLook::Normal ? theme.glyph : theme.glyphActive);
    return image;
}

} // namespace MosslarkSkin
