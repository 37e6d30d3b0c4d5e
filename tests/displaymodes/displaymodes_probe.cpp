// Prints what Platform::displayModes() returns on the Qt platform the environment selects, for
// the display-mode tests: first "platform NAME" and "screen W H RATIO DEPTH" (the primary
// QScreen's geometry, device-pixel ratio and depth, or "screen none"), then one
// "mode W H BITS HZ" line per mode.

#include "platform/DisplayModes.h"

#include <QGuiApplication>
#include <QScreen>

#include <cstdio>

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    std::printf("platform %s\n", qPrintable(QGuiApplication::platformName()));
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        std::printf("screen %d %d %g %d\n", screen->geometry().width(), screen->geometry().height(),
                    screen->devicePixelRatio(), screen->depth());
    else
        std::printf("screen none\n");
    for (const Platform::DisplayMode& mode : Platform::displayModes())
        std::printf("mode %d %d %d %d\n", mode.width, mode.height, mode.bitsPerPixel, mode.refreshHz);
    return 0;
}
