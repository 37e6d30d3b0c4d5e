#pragma once

// The display modes of the current display, for the settings dialog's resolution list. A seam of
// its own, apart from platform.h: it needs the windowing system (X11 and XRandR here, the Win32
// display settings on Windows), which the core library must not link. No OS header is included.

#include <vector>

namespace Platform {

struct DisplayMode
{
    int width = 0;        // pixels
    int height = 0;       // pixels
    int bitsPerPixel = 0; // 32 for a true-colour display of depth 24
    int refreshHz = 0;    // rounded to whole hertz
};

// Every mode of the current display in the order the system reports them; empty when none can
// be read. UI thread, while the QApplication exists.
std::vector<DisplayMode> displayModes();

} // namespace Platform
