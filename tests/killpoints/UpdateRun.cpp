/*
 * Takes the update engine through one update by answering its reports. The state callback either
 * starts the installation at once or parks the state in _waiting; the loop in run() picks it up
 * and lets answer() make the next engine call or set the outcome. Reports arrive while run()
 * drains the queue, so nothing moves on unless that loop keeps turning.
 */
#include "UpdateRun.h"

#include "autoupdate/MainThreadQueue.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

using AutoUpdate::AssetsManager;

// The callback captures this, so the object must stay at its address while the engine can report.
UpdateRun::UpdateRun(const UpdateConfig& config, std::function<void(AssetsManager::State)> onState)
    : _engine(config), _onState(std::move(onState))
{
    _engine.setStateCallback([this](AssetsManager::State state) {
        if (_onState)
            _onState(state);
        switch (state) {
        case AssetsManager::ASSETS_DOWNLOADED:
            // As the window does: installed from inside the report, which nests the apply
            // step's own reports in this call.
            _engine.applyUpdate();
            // Nothing is stored after applyUpdate, so a state parked by a nested report survives.
            break;
        case AssetsManager::VERSION_CHECKED:
        case AssetsManager::VERSION_CHECK_FAILED:
        case AssetsManager::MANIFEST_ERROR:
        case AssetsManager::DOWNLOAD_FAILED:
        case AssetsManager::FINISHED:
        case AssetsManager::UPDATE_FAILED:
            // Answered after the report, as a click on the window's button would be.
            _waiting = state;
            // There is one slot: a later waiting state replaces one not yet answered.
            _hasWaiting = true;
            break;
        default:
            break;
        }
    });
}

// Meant for one call per object, as the retry counters and _outcome are not reset. The time limit
// is tested between rounds, so a long engine call can overrun it.
UpdateRun::Outcome UpdateRun::run(int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    _engine.startCheck(std::string());
    while (clock.elapsed() < timeoutMs) {
        if (_hasWaiting) {
            // Cleared before answering: a report made inside the engine call may fill the slot
            // again, and clearing afterwards would lose it.
            _hasWaiting = false;
            if (!answer(_waiting))
                return _outcome;
            continue;
        }
        QCoreApplication::processEvents();
        MainThreadQueue::instance().drain();
        // Sleeps only when no state waits, which keeps the loop from spinning without delaying an
        // answer.
        if (!_hasWaiting)
            QThread::msleep(20);
    }
    return Outcome::TimedOut;
}

bool UpdateRun::answer(AssetsManager::State state)
{
    switch (state) {
    case AssetsManager::VERSION_CHECKED:
        if (!_engine.needUpdate()) {
            _outcome = Outcome::UpToDate;
            return false;
        }
        _engine.beginUpdate();
        return true;
    case AssetsManager::VERSION_CHECK_FAILED:
        // The old count is compared: with maxRetries 10, the tenth failure sees 9 and is retried,
        // the eleventh sees 10 and ends as Failed. A success in between does not reset the count.
        if (_versionRetries++ >= maxRetries)
            break;
        _engine.startCheck(std::string());
        return true;
    case AssetsManager::MANIFEST_ERROR:
        if (_manifestRetries++ >= maxRetries)
            break;
        _engine.beginUpdate();
        return true;
    case AssetsManager::DOWNLOAD_FAILED:
        if (_assetsRetries++ >= maxRetries)
            break;
        _engine.retryFailed();
        return true;
    case AssetsManager::FINISHED:
        _outcome = Outcome::Finished;
        return false;
    // UPDATE_FAILED lands here and is not retried.
    default:
        break;
    }
    _outcome = Outcome::Failed;
    return false;
}

// The table must follow the order of AssetsManager::State. The driver writes these names into the
// trace, where readTrace looks for VERSION_CHECKED and READY_TO_UPDATE, so changing those two
// would break the phases.
const char* UpdateRun::stateName(AssetsManager::State state)
{
    static const char* const names[] = {"UNCHECKED",
                                        "READY_TO_CHECK",
                                        "CHECKING",
                                        "VERSION_CHECKED",
                                        "VERSION_CHECK_FAILED",
                                        "READY_TO_DOWNLOAD_MANIFEST",
                                        "DOWNLOADING_MANIFEST",
                                        "MANIFEST_DOWNLOADED",
                                        "MANIFEST_ERROR",
                                        "READY_TO_DOWNLOAD_ASSETS",
                                        "DOWNLOADING_ASSETS",
                                        "ASSETS_DOWNLOADED",
                                        "DOWNLOAD_FAILED",
                                        "READY_TO_UPDATE",
                                        "UPDATING",
                                        "FINISHED",
                                        "UPDATE_FAILED"};
    const int index = static_cast<int>(state);
    return index >= 0 && index <= AssetsManager::UPDATE_FAILED ? names[index] : "?";
}
