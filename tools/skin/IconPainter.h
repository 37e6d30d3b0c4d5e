#pragma once

// The product's emblem: a lark in flight, white on a tile of the skin's accent colour. It is the
// window icon and the logo in the background's top band.

#include <QImage>
#include <QRectF>

class QPainter;

namespace MosslarkSkin {

struct Theme;

// Draws the emblem filling `square` (its width is used for both sides).
void paintEmblem(QPainter& painter, const QRectF& square, const Theme& theme);

// The window icon: the emblem on a transparent `size` × `size` image.
QImage paintIcon(const Theme& theme, int size);

} // namespace MosslarkSkin
