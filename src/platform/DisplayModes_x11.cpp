// Display modes on X11, read through XRandR from a connection of our own to the display Qt uses.
// Where there is no X display (Wayland, the offscreen platform) or XRandR cannot answer, the one
// current mode of the primary QScreen stands in: the resolution list then offers at least the
// resolution the user runs.

#include "platform/DisplayModes.h"

#include <QGuiApplication>
#include <QLatin1String>
#include <QScreen>
#include <QSize>
#include <QString>
#include <QtGlobal>

#include <cmath>
#include <memory>

// Xlib defines macros such as None, Bool and Status that clash with Qt's names, so the X headers
// come after every Qt header and stay in this file.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace Platform {

namespace {

// What a mode without timing counts as; Qt assumes the same rate for such a screen.
constexpr int kUntimedRefreshHz = 60;

using ScreenResources = std::unique_ptr<XRRScreenResources, decltype(&XRRFreeScreenResources)>;
using OutputInfo = std::unique_ptr<XRROutputInfo, decltype(&XRRFreeOutputInfo)>;

// Xlib's default error handler ends the process. A request the server refuses (an output that
// vanished between two requests, say) must only make this lookup come back short.
int ignoreXError(Display*, XErrorEvent*)
{
    return 0;
}

bool atLeast(int major, int minor, int wantedMajor, int wantedMinor)
{
    return major > wantedMajor || (major == wantedMajor && minor >= wantedMinor);
}

// The X server stores a pixel of the root depth in its pixmap format's bits: 32 for depth 24 on
// every common server, 16 for depth 15. Without a matching format, depth 24 still means 32.
int bitsPerPixelOfDepth(Display* display, int depth)
{
    int bits = depth == 24 ? 32 : depth;
    int count = 0;
    XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
    for (int i = 0; i < count; ++i) {
        if (formats[i].depth == depth) {
            bits = formats[i].bits_per_pixel;
            break;
        }
    }
    if (formats)
        XFree(formats);
    return bits;
}

OutputInfo outputInfo(Display* display, XRRScreenResources* resources, RROutput output)
{
    return OutputInfo(XRRGetOutputInfo(display, resources, output), &XRRFreeOutputInfo);
}

// The primary output when one is set (the request exists from RandR 1.3), else the first
// connected output; 0 when there is neither.
RROutput chosenOutput(Display* display, Window root, XRRScreenResources* resources, bool hasPrimary)
{
    if (hasPrimary) {
        const RROutput primary = XRRGetOutputPrimary(display, root);
        if (primary != 0)
            return primary;
    }
    for (int i = 0; i < resources->noutput; ++i) {
        const OutputInfo info = outputInfo(display, resources, resources->outputs[i]);
        if (info && info->connection == RR_Connected)
            return resources->outputs[i];
    }
    return 0;
}

// The output's modes in its own order (preferred first), each looked up among the screen's
// mode records, which carry the sizes and timings.
std::vector<DisplayMode> modesOfOutput(Display* display, XRRScreenResources* resources, RROutput output,
                                       int bitsPerPixel)
{
    std::vector<DisplayMode> modes;
    const OutputInfo info = outputInfo(display, resources, output);
    if (!info)
        return modes;
    for (int i = 0; i < info->nmode; ++i) {
        for (int k = 0; k < resources->nmode; ++k) {
            const XRRModeInfo& mode = resources->modes[k];
            if (mode.id != info->modes[i])
                continue;
            const int refresh =
                refreshHzOfTiming(mode.dotClock, mode.hTotal, mode.vTotal, (mode.modeFlags & RR_Interlace) != 0,
                                  (mode.modeFlags & RR_DoubleScan) != 0);
            modes.push_back({static_cast<int>(mode.width), static_cast<int>(mode.height), bitsPerPixel, refresh});
            break;
        }
    }
    return modes;
}

std::vector<DisplayMode> xrandrModesOf(Display* display)
{
    // Xlib's own query, not XRRQueryExtension: that one prints a warning when the extension is missing.
    int opcode = 0;
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    if (!XQueryExtension(display, RANDR_NAME, &opcode, &eventBase, &errorBase) ||
        !XRRQueryVersion(display, &major, &minor) || !atLeast(major, minor, 1, 2))
        return {};
    const bool hasCurrent = atLeast(major, minor, 1, 3);
    const Window root = DefaultRootWindow(display);
    const int bitsPerPixel = bitsPerPixelOfDepth(display, DefaultDepth(display, DefaultScreen(display)));

    // The "current" resources are what the server already knows; asking for the plain ones makes
    // it probe every output again, which can take a noticeable time and make some screens
    // flicker. The probe is only worth it on a 1.2 server, which has no other request, or when
    // the server has not looked at its outputs yet and knows no modes.
    const auto read = [&](bool probe) {
        const ScreenResources resources(probe ? XRRGetScreenResources(display, root)
                                              : XRRGetScreenResourcesCurrent(display, root),
                                        &XRRFreeScreenResources);
        if (!resources)
            return std::vector<DisplayMode>();
        const RROutput output = chosenOutput(display, root, resources.get(), hasCurrent);
        if (output == 0)
            return std::vector<DisplayMode>();
        return modesOfOutput(display, resources.get(), output, bitsPerPixel);
    };
    std::vector<DisplayMode> modes = read(!hasCurrent);
    if (modes.empty() && hasCurrent)
        modes = read(true);
    return modes;
}

// Qt's xcb platform connects to $DISPLAY (the launcher passes no -display option), so opening it
// the same way reaches the same server.
std::vector<DisplayMode> xrandrModes()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return {};
    const auto previousHandler = XSetErrorHandler(ignoreXError);
    std::vector<DisplayMode> modes = xrandrModesOf(display);
    // Errors of our requests arrive before the old handler is back.
    XSync(display, False);
    XSetErrorHandler(previousHandler);
    XCloseDisplay(display);
    return modes;
}

std::vector<DisplayMode> primaryScreenMode()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return {};
    // The geometry is in device-independent pixels; a display mode is counted in device pixels.
    const QSize size = screen->geometry().size();
    const qreal ratio = screen->devicePixelRatio();
    // Qt reports the colour depth, which for true colour (24) is stored in 32 bits like the X
    // server's own pixmaps.
    const int depth = screen->depth();
    return {{qRound(size.width() * ratio), qRound(size.height() * ratio), depth == 24 ? 32 : depth,
             qRound(screen->refreshRate())}};
}

} // namespace

int refreshHzOfTiming(unsigned long pixelClockHz, unsigned hTotal, unsigned vTotal, bool interlaced, bool doubleScan)
{
    if (pixelClockHz == 0 || hTotal == 0 || vTotal == 0)
        return kUntimedRefreshHz;
    double hz = static_cast<double>(pixelClockHz) / (static_cast<double>(hTotal) * static_cast<double>(vTotal));
    // The totals count a whole frame: an interlaced mode draws two fields per frame, a
    // double-scan mode sends every line twice.
    if (interlaced)
        hz *= 2;
    if (doubleScan)
        hz /= 2;
    return static_cast<int>(std::lround(hz));
}

std::vector<DisplayMode> displayModes()
{
    // Only Qt's xcb platform runs on an X server; under Wayland a reachable $DISPLAY would be
    // XWayland, whose modes are not the display's.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        std::vector<DisplayMode> modes = xrandrModes();
        if (!modes.empty())
            return modes;
    }
    return primaryScreenMode();
}

} // namespace Platform
