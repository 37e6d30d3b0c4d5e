#include "BackgroundPainter.h"

#include "BackgroundLayout.h"
#include "IconPainter.h"
#include "PaintTools.h"
#include "SkinText.h"
#include "Theme.h"

#include <QPainter>
#include <QRadialGradient>

namespace MosslarkSkin {

namespace {

void paintBand(QPainter& painter, const Theme& theme, const BackgroundLayout& layout)
{
    const qreal width = layout.size.width();
    const QRectF band(0, 0, width, layout.bandHeight);
    painter.fillRect(band, verticalGradient(band.top(), band.bottom(), theme.bandTop, theme.bandBottom));
    if (layout.logoSize > 0) {
        const QPointF centre(layout.logo.x() + layout.logoSize / 2.0, layout.logo.y() + layout.logoSize / 2.0);
        QRadialGradient glow(centre, layout.bandHeight * 3.2);
        glow.setColorAt(0, theme.bandGlow);
        glow.setColorAt(1, withAlpha(theme.bandGlow, 0));
        painter.fillRect(band, glow);
    }
    painter.fillRect(QRectF(0, 1, width, 1), theme.bandHighlight);

    // The accent line fades out towards the right, where the window buttons sit.
    const QRectF line(0, layout.bandHeight, width, 2);
    QLinearGradient fade(0, 0, width, 0);
    fade.setColorAt(0, theme.accent);
    fade.setColorAt(0.55, theme.accentDark);
    fade.setColorAt(1, mix(theme.accentDark, theme.bodyTop, 0.7));
    painter.fillRect(line, fade);
    painter.fillRect(QRectF(0, layout.bandHeight + 2, width, 1), mix(theme.bodyTop, Qt::black, 0.4));
}

void paintName(QPainter& painter, const Theme& theme, const BackgroundLayout& layout)
{
    if (layout.namePixelSize <= 0)
        return;
    // The name in two tones, "Moss" and "lark", the second in the accent.
    const QString first = QStringLiteral("Moss");
    const QString second = QStringLiteral("lark");
    const qreal size = layout.namePixelSize;
    const QPointF origin = layout.nameBaseline;
    const QPointF secondOrigin = origin + QPointF(textAdvance(FontWeight::Bold, size, first), 0);
    const QPainterPath firstPath = textPath(FontWeight::Bold, size, first, origin);
    const QPainterPath secondPath = textPath(FontWeight::Bold, size, second, secondOrigin);
    const QColor shadow(0, 0, 0, 110);
    painter.fillPath(firstPath.translated(0, 1.5), shadow);
    painter.fillPath(secondPath.translated(0, 1.5), shadow);
    painter.fillPath(firstPath, theme.nameColour);
    painter.fillPath(secondPath, theme.nameAccentColour);
}

// A frame around `content`, which a white page covers: a soft shadow, a dark outer line, a lit
// inner line and one white pixel that joins the page.
void paintContentFrame(QPainter& painter, const Theme& theme, const QRect& content)
{
    if (content.isEmpty())
        return;
    const QRectF page(content);
    painter.fillPath(roundedRect(page.adjusted(-6, -5, 6, 6), 6), QColor(0, 0, 0, 40));
    painter.fillPath(roundedRect(page.adjusted(-4, -4, 4, 5), 4), QColor(0, 0, 0, 60));
    painter.fillRect(page.adjusted(-3, -3, 3, 3), theme.frameOuter);
    painter.fillRect(page.adjusted(-2, -2, 2, 2), theme.frameInner);
    painter.fillRect(page.adjusted(-1, -1, 1, 1), Qt::white);
}

void paintConsole(QPainter& painter, const Theme& theme, const QRect& console)
{
    if (console.isEmpty())
        return;
    const QRectF area(console);
    // Recessed: the shadow line sits along the top, the light one along the bottom.
    painter.fillPath(
        roundedRect(area, 7),
        verticalGradient(area.top(), area.bottom(), mix(theme.consoleFill, Qt::black, 0.5), theme.consoleBorder));
    painter.fillPath(roundedRect(area.adjusted(1, 1, -1, -1), 6), theme.consoleFill);
}

void paintNoticePlate(QPainter& painter, const Theme& theme, const QRect& plate)
{
    if (plate.isEmpty())
        return;
    const QRectF area(plate);
    painter.fillPath(roundedRect(area, 5), theme.plateBorder);
    const QRectF inner = area.adjusted(1, 1, -1, -1);
    painter.fillPath(roundedRect(inner, 4),
                     verticalGradient(inner.top(), inner.bottom(), theme.plateTop, theme.plateBottom));
}

} // namespace

QImage paintBackground(const Theme& theme, const BackgroundLayout& layout)
{
    QImage image = newImage(layout.size);
    // Opaque from the start: the body covers every pixel before anything else is drawn.
    image.fill(theme.bodyBottom);
    QPainter painter(&image);
    setUpPainter(painter);

    const QRectF whole(QPointF(0, 0), QSizeF(layout.size));
    painter.fillRect(whole, verticalGradient(layout.bandHeight, whole.bottom(), theme.bodyTop, theme.bodyBottom));
    paintBand(painter, theme, layout);
    if (layout.logoSize > 0)
        paintEmblem(painter, QRectF(layout.logo, QSizeF(layout.logoSize, layout.logoSize)), theme);
    paintName(painter, theme, layout);
    paintContentFrame(painter, theme, layout.content);
    paintConsole(painter, theme, layout.console);
    paintNoticePlate(painter, theme, layout.noticePlate);

    // A crisp outline keeps the frameless window's edge visible on any desktop.
    painter.setPen(QPen(theme.windowEdge, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(whole.adjusted(0.5, 0.5, -0.5, -0.5));
    painter.end();
    return image.convertToFormat(QImage::Format_RGB32);
}

} // namespace MosslarkSkin
