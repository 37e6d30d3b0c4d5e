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
// be read. Windows: the settings of the current display device, as EnumDisplaySettingsA numbers
// them. X11 (Qt platform "xcb"): the modes of the primary output, or of the first connected
// one, as XRandR 1.2 or later lists them. Elsewhere, or when XRandR cannot answer: the one
// current mode of the primary QScreen, in device pixels. UI thread, while the QApplication exists.
std::vector<DisplayMode> displayModes();

// Refresh rate in whole hertz of a mode's timing: pixel clock / (horizontal total × vertical
// total), doubled for an interlaced and halved for a double-scan mode, rounded to the nearest
// hertz (59.94 gives 60). 60 when the clock or a total is 0, as virtual X servers report: the
// rate Qt assumes for such a screen. Defined by the X11 implementation only. Pure, any thread.
int refreshHzOfTiming(unsigned long pixelClockHz, unsigned hTotal, unsigned vTotal, bool interlaced, bool doubleScan);

} // namespace Platform
