// bench_update: the update engine measured from outside by bench/update/run.sh.
//
//   bench_update update INSTALL_DIR BASE_URL
//       A whole update as the launcher runs it, in INSTALL_DIR (the current directory for the run):
//       version check, list, planning, the batch, and applyUpdate on ASSETS_DOWNLOADED. Prints
//       "state S seconds T check C download D apply A hwm_kib H" and exits 0 on FINISHED.
//   bench_update plan LIST WORK_DIR
//       Plans the update list LIST against the empty cache of WORK_DIR and prints
//       "entries N seconds T".

#include "autoupdate/AssetsManager.h"
#include "autoupdate/MainThreadQueue.h"
#include "util/FileUtils.h"

#include <QDir>
#include <QString>
#include <chrono>
#include <cstdio>
#include <curl/curl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using AutoUpdate::AssetsManager;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Peak resident memory of this process in KiB, from the kernel's own bookkeeping.
long peakResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmHWM:") == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

UpdateConfig launcherConfig(const std::string& base)
{
    UpdateConfig config;
    config.versionUrl = base + "/mosslark_beta/version";
    config.versionFile = "version.txt";
    config.hosts = {base + "/mosslark_beta/"};
    config.storagePath = "caches";
    return config;
}

int runUpdate(const std::string& installDir, const std::string& base)
{
    if (!QDir::setCurrent(QString::fromStdString(installDir))) {
        std::fprintf(stderr, "cannot enter %s\n", installDir.c_str());
        return 2;
    }
    AssetsManager engine(launcherConfig(base));
    AssetsManager::State last = AssetsManager::UNCHECKED;
    Clock::time_point downloadStart;
    Clock::time_point applyStart;
    engine.setStateCallback([&](AssetsManager::State s) {
        last = s;
        if (s == AssetsManager::READY_TO_DOWNLOAD_MANIFEST && downloadStart == Clock::time_point())
            downloadStart = Clock::now();
        if (s == AssetsManager::ASSETS_DOWNLOADED) {
            applyStart = Clock::now();
            engine.applyUpdate();
        }
    });
    auto waitFor = [&](std::initializer_list<AssetsManager::State> ends) {
        for (;;) {
            for (AssetsManager::State e : ends)
                if (last == e)
                    return;
            // The launcher drains every 200 ms; a shorter tick keeps that latency out of the
            // measurement without changing the work done.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            MainThreadQueue::instance().drain();
        }
    };

    const Clock::time_point start = Clock::now();
    engine.startCheck("");
    waitFor({AssetsManager::VERSION_CHECKED, AssetsManager::VERSION_CHECK_FAILED});
    const double check = secondsSince(start);
    if (last == AssetsManager::VERSION_CHECKED && engine.needUpdate()) {
        engine.beginUpdate();
        waitFor({AssetsManager::MANIFEST_ERROR, AssetsManager::DOWNLOAD_FAILED, AssetsManager::FINISHED,
                 AssetsManager::UPDATE_FAILED});
    }
    const double total = secondsSince(start);
    const double download =
        applyStart == Clock::time_point() ? 0 : std::chrono::duration<double>(applyStart - downloadStart).count();
    const double apply = applyStart == Clock::time_point() ? 0 : secondsSince(applyStart);
    std::printf("state %d seconds %.3f check %.3f download %.3f apply %.3f hwm_kib %ld\n", static_cast<int>(last),
                total, check, download, apply, peakResidentKiB());
    return last == AssetsManager::FINISHED ? 0 : 1;
}

int runPlan(const std::string& listPath, const std::string& workDir)
{
    if (!QDir().mkpath(QString::fromStdString(workDir)) || !QDir::setCurrent(QString::fromStdString(workDir))) {
        std::fprintf(stderr, "cannot enter %s\n", workDir.c_str());
        return 2;
    }
    std::ifstream in(listPath, std::ios::binary);
    std::stringstream list;
    list << in.rdbuf();
    std::size_t entries = 0;
    for (const char c : list.str())
        entries += c == '\n';

    AssetsManager engine(launcherConfig("http://127.0.0.1:9"));
    writeTextFile("caches/version.manifest", "<UpdateVersion>9.0.0</UpdateVersion>");
    engine.onSuccess("", "", AssetsManager::VERSION_ID);
    writeTextFile("caches/project.manifest", list.str());
    const Clock::time_point start = Clock::now();
    engine.parseUpdateList();
    std::printf("entries %zu seconds %.3f\n", entries, secondsSince(start));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_update update INSTALL_DIR BASE_URL | plan LIST WORK_DIR\n");
        return 2;
    }
    curl_global_init(CURL_GLOBAL_ALL);
    const std::string mode = argv[1];
    int rc = 2;
    if (mode == "update")
        rc = runUpdate(argv[2], argv[3]);
    else if (mode == "plan")
        rc = runPlan(argv[2], argv[3]);
    curl_global_cleanup();
    return rc;
}
