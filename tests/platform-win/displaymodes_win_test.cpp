// Test program for the Win32 display modes, cross-compiled with mingw-w64 and run under wine by
// scripts/test-wine. Without a display wine may know no mode or only a default one, so the list
// is printed and only its form is checked. Ends with "N passed, M failed"; the exit code is 0
// only when every check passed.

#include "WineCheck.h"
#include "platform/DisplayModes.h"

#include <cstdio>
#include <string>
#include <vector>

int main()
{
    using WineCheck::check;
    const std::vector<Platform::DisplayMode> modes = Platform::displayModes();
    std::printf("displayModes: %zu modes\n", modes.size());
    bool sane = true;
    for (const Platform::DisplayMode& mode : modes) {
        std::printf("  %d x %d, %d bits, %d Hz\n", mode.width, mode.height, mode.bitsPerPixel, mode.refreshHz);
        sane = sane && mode.width > 0 && mode.height > 0 && mode.bitsPerPixel > 0 && mode.refreshHz > 1;
    }
    // 0 and 1 mean "the hardware's default rate", which the list gives as 60 Hz.
    check(sane, "every mode has a size, a colour depth and a refresh rate");
    check(Platform::displayModes().size() == modes.size(), "a second enumeration gives as many modes");

    return WineCheck::summary();
}
