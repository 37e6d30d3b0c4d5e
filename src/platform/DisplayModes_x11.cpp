// Placeholder: being implemented.
#include "platform/DisplayModes.h"

namespace Platform {
std::vector<DisplayMode> displayModes()
{
    return {};
}
} // namespace Platform
