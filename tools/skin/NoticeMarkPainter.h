#pragma once

// The copyright mark beside the legal notice: a ringed "C" in the notice's grey, on a
// transparent ground, for a light backdrop.

#include <QColor>
#include <QImage>

namespace MosslarkSkin {

// The mark on a `size` × `size` image in `colour`.
QImage paintNoticeMark(const QColor& colour, int size);

} // namespace MosslarkSkin
