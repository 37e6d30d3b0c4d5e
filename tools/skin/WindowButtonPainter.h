#pragma once

// The small square buttons of the top band: close (×), minimise (−) and settings (a cog). Their
// plate is translucent, so the band shows through at rest; hover lights it, pressing sinks it.

#include "ButtonLook.h"

#include <QImage>

namespace MosslarkSkin {

struct Theme;

enum class WindowGlyph
{
    Close,
    Minimize,
    Settings
};

// One look of a window button, `size` × `size` pixels.
QImage paintWindowButton(const Theme& theme, WindowGlyph glyph, ButtonLook look, int size);

} // namespace MosslarkSkin
