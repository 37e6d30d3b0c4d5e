// The headless driver of the kill tests: updates the installation in INSTALL from the update
// server at BASE with the launcher's configuration and retries, and says how it ended.
//
//   killpoint_driver INSTALL BASE [TIMEOUT_MS [WINDOW_FILES]]
//
// BASE is scheme and host ("http://127.0.0.1:PORT"); the repository is at BASE/mosslark_beta/.
// WINDOW_FILES above 0 installs in windows of at most that many files instead of the engine's
// own bound.
// Prints each state the engine reports, one per line, and last "end: <outcome>". Exit code:
// 0 finished, 3 already up to date, 1 failed, 4 timed out, 2 wrong usage or no installation.
// Under the kill shim (killshim.c) it arms the shim once the installation is the current
// directory, before the engine exists, so only the engine's own work is counted; each report
// goes into the shim's trace as a marker.

#include "UpdateRun.h"

#include "platform/platform.h"
#include "util/FileUtils.h"

#include <QCoreApplication>
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using AutoUpdate::AssetsManager;

using ArmFunction = void (*)();
using MarkFunction = void (*)(const char*);

// The shim's marker function; null when the shim is not loaded.
MarkFunction g_mark = nullptr;

void armShim()
{
    const auto arm = reinterpret_cast<ArmFunction>(dlsym(RTLD_DEFAULT, "killshim_arm"));
    g_mark = reinterpret_cast<MarkFunction>(dlsym(RTLD_DEFAULT, "killshim_mark"));
    if (arm)
        arm();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr, "usage: %s INSTALL BASE [TIMEOUT_MS [WINDOW_FILES]]\n", argv[0]);
        return 2;
    }
    const std::string base = argv[2];
    const int timeoutMs = argc > 3 ? std::atoi(argv[3]) : 120000;
    const int windowFiles = argc > 4 ? std::atoi(argv[4]) : 0;

    // Before any thread starts, as the launcher's entry point does.
    curl_global_init(CURL_GLOBAL_ALL);
    QCoreApplication app(argc, argv);
    // Every relative path of the engine resolves against the installation, as in the launcher.
    if (!Platform::setCurrentDirectory(argv[1])) {
        std::fprintf(stderr, "cannot enter %s\n", argv[1]);
        return 2;
    }

    UpdateConfig config;
    config.versionUrl = base + "/mosslark_beta/version";
    config.versionFile = basePath() + "version.txt";
    config.hosts.push_back(base + "/mosslark_beta/");
    config.storagePath = basePath() + "caches";
    config.cleanupRoot = basePath();
    config.installRoot = basePath();

    armShim();
    AssetsManager::State last = AssetsManager::UNCHECKED;
    bool reported = false;
    UpdateRun::Outcome outcome;
    {
        UpdateRun update(config, [&](AssetsManager::State state) {
            // Progress repeats its state many times: one line per change.
            if (reported && state == last)
                return;
            reported = true;
            last = state;
            const std::string marker = std::string("state ") + UpdateRun::stateName(state);
            if (g_mark)
                g_mark(marker.c_str());
            std::printf("%s\n", UpdateRun::stateName(state));
            std::fflush(stdout);
        });
        if (windowFiles > 0)
            update.engine().setInstallWindow(int64_t(256) << 20, windowFiles);
        outcome = update.run(timeoutMs);
    }

    static const char* const names[] = {"finished", "up to date", "failed", "timed out"};
    static const int codes[] = {0, 3, 1, 4};
    const int index = static_cast<int>(outcome);
    std::printf("end: %s\n", names[index]);
    std::fflush(stdout);
    curl_global_cleanup();
    return codes[index];
}
