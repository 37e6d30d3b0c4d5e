#pragma once

// Drawing helpers the painters share. Every function is deterministic: the same arguments give
// the same pixels on every run.

#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPainterPath>
#include <QRectF>

class QPainter;

namespace MosslarkSkin {

// A fully transparent image of `size`, premultiplied ARGB (the raster engine's own format).
QImage newImage(const QSize& size);

// Prepares `painter` on an image: antialiased, smooth transforms.
void setUpPainter(QPainter& painter);

// `a` blended towards `b` by `t` (0: a, 1: b), alpha included.
QColor mix(const QColor& a, const QColor& b, qreal t);

// `colour` with the given alpha (0-255).
QColor withAlpha(const QColor& colour, int alpha);

// A rounded rectangle; radius 0 gives a plain one.
QPainterPath roundedRect(const QRectF& rect, qreal radius);

// A gradient from `topColour` at y = top to `bottomColour` at y = bottom.
QLinearGradient verticalGradient(qreal top, qreal bottom, const QColor& topColour, const QColor& bottomColour);

// A bevelled panel filling `rect`: a one-pixel border, a vertical gradient from `top` to
// `bottom` inside it and a one-pixel light line under the top border. A sunk panel is lit from
// below instead and carries a shadow line under its top border, the look of a pressed button.
void paintPanel(QPainter& painter, const QRectF& rect, qreal radius, const QColor& top, const QColor& bottom,
                const QColor& border, bool sunk);

} // namespace MosslarkSkin
