#pragma once

#include <string>

namespace Orvane {

// One display resolution offered in the settings dialog's list.
struct ResolutionEntry
{
    int width = 0;     // pixels
    int height = 0;    // pixels
    std::string label; // the text shown in the list box, e.g. "1280 x 720  (16:9)"
};

} // namespace Orvane
