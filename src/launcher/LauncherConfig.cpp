// The settings button of the launcher window.

#include "launcher/Launcher.h"

#include "settings/ConfigWnd.h"

namespace Orvane {

// The dialog is made on first use and kept: it reads the configuration file once per run, and a
// later opening shows the controls as they were left. Its answer is the file it writes, so the
// result of exec() is not read.
void Launcher::onConfig()
{
    if (!configWnd)
        configWnd = new ConfigWnd(this);
    configWnd->exec();
}

} // namespace Orvane
