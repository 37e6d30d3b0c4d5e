// The settings button of the launcher window.

#include "launcher/Launcher.h"

namespace Orvane {

// The settings dialog (configWnd) is created here on first need once it exists; until then the
// settings button opens nothing.
void Launcher::onConfig() {}

} // namespace Orvane
