#pragma once

// The window background: a top band with the logo and the product name, an accent line under
// it, a body, a frame around the content area, and the optional console and notice plate.

#include <QImage>

namespace MosslarkSkin {

struct BackgroundLayout;
struct Theme;

// The background for `layout`, fully opaque: the window is translucent, so any transparent
// pixel would show black or the desktop through it.
QImage paintBackground(const Theme& theme, const BackgroundLayout& layout);

} // namespace MosslarkSkin
