// Display modes on Windows: the settings of the current display device (no device name), numbered
// from 0 until the system has no more.

#include "platform/DisplayModes.h"

#include <windows.h>

namespace Platform {

// Windows reports 0 or 1 Hz for "the hardware's default rate" (virtual and remote displays, wine
// on an X server whose modes carry no timing). Such a mode counts as 60 Hz, as an untimed mode
// does on X11 and as Qt takes such a screen, rather than being left out of every list.
constexpr int kDefaultRefreshHz = 60;

// The record the call is documented with: no later extensions, no driver data after it.
static_assert(sizeof(DEVMODEA) == 156, "DEVMODEA is not the 156-byte record");

std::vector<DisplayMode> displayModes()
{
    std::vector<DisplayMode> modes;
    DEVMODEA mode;
    for (DWORD i = 0;; ++i) {
        // The record is cleared before every call: the system fills only the fields it knows,
        // and reads dmSize and dmDriverExtra to learn how much room there is (no driver data).
        ZeroMemory(&mode, sizeof mode);
        mode.dmSize = sizeof mode;
        mode.dmDriverExtra = 0;
        if (!EnumDisplaySettingsA(nullptr, i, &mode))
            break;
        const int refresh =
            mode.dmDisplayFrequency <= 1 ? kDefaultRefreshHz : static_cast<int>(mode.dmDisplayFrequency);
        modes.push_back({static_cast<int>(mode.dmPelsWidth), static_cast<int>(mode.dmPelsHeight),
                         static_cast<int>(mode.dmBitsPerPel), refresh});
    }
    return modes;
}

} // namespace Platform
