#pragma once

// The progress bar: a recessed track (shown in a label) and the chunk the style sheet tiles
// along the bar inside it. The bar lies two pixels inside the track on every side.

#include <QImage>
#include <QSize>

namespace MosslarkSkin {

struct Theme;

// The track of `size`; its inner area, inset by two pixels, has the colour of the chunks' gap.
QImage paintProgressTrack(const Theme& theme, const QSize& size);

// One chunk of `size`: a lit accent segment and a one-pixel gap in the track's colour on its
// right, so the tiled bar reads as segments.
QImage paintProgressChunk(const Theme& theme, const QSize& size);

} // namespace MosslarkSkin
