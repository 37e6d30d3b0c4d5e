#pragma once

// One update of an installation taken to its end the way the launcher window drives the engine:
// a version check, then the update list, the batch and the installation, with the window's
// retries (startCheck after VERSION_CHECK_FAILED, beginUpdate after MANIFEST_ERROR, retryFailed
// after DOWNLOAD_FAILED), each kind at most maxRetries times. Headless: the engine's reports
// arrive through the MainThreadQueue, which run() drains.

#include "autoupdate/AssetsManager.h"

#include <functional>
#include <string>

class UpdateRun
{
public:
    enum class Outcome
    {
        Finished, // the update ended in FINISHED
        UpToDate, // the check found nothing to update
        Failed,   // UPDATE_FAILED, or a step failed more often than the retries allow
        TimedOut  // no end within the time limit
    };

    // `config` as the launcher builds it. `onState` (may be empty) sees every report first.
    UpdateRun(const UpdateConfig& config, std::function<void(AutoUpdate::AssetsManager::State)> onState);

    // Checks, updates and retries until an outcome; at most `timeoutMs`. Main thread.
    Outcome run(int timeoutMs);

    static const char* stateName(AutoUpdate::AssetsManager::State state);

    // The engine, for settings made before run(). Main thread.
    AutoUpdate::AssetsManager& engine() { return _engine; }

    int maxRetries = 10;

private:
    // The window's answer to a state that waits for it; false when the run has ended.
    bool answer(AutoUpdate::AssetsManager::State state);

    AutoUpdate::AssetsManager _engine;
    std::function<void(AutoUpdate::AssetsManager::State)> _onState;
    AutoUpdate::AssetsManager::State _waiting = AutoUpdate::AssetsManager::UNCHECKED;
    bool _hasWaiting = false;
    Outcome _outcome = Outcome::TimedOut;
    int _versionRetries = 0;
    int _manifestRetries = 0;
    int _assetsRetries = 0;
};
