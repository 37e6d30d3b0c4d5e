// Display modes on Windows: the settings of the current display device (no device name), numbered
// from 0 until the system has no more.

#include "platform/DisplayModes.h"

#include <windows.h>

namespace Platform {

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
        modes.push_back({static_cast<int>(mode.dmPelsWidth), static_cast<int>(mode.dmPelsHeight),
                         static_cast<int>(mode.dmBitsPerPel), static_cast<int>(mode.dmDisplayFrequency)});
    }
    return modes;
}

} // namespace Platform
