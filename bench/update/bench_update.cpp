// bench_update: the update engine measured from outside by bench/update/run.sh.
//
//   bench_update update INSTALL_DIR BASE_URL [CONNECTIONS]
//       A whole update as the launcher runs it, in INSTALL_DIR (the current directory for the run):
//       version check, list, planning, the batch with CONNECTIONS transfers at a time (default 1,
//       the launcher's default), and applyUpdate on ASSETS_DOWNLOADED with the event loop turning
//       through the engine's idle callback, as in the launcher. Prints "state S seconds T check C
//       download D apply A hwm_kib H connections N stall X", X the longest time in seconds the
//       event loop did not turn while the update installed (a 1 ms timer of this thread measures
//       it), and "steps NAME=T,...", the engine's time of each step of the update (UpdateStepTimes),
//       and exits 0 on FINISHED.
//   bench_update plan LIST WORK_DIR
//       Plans the update list LIST against the empty cache of WORK_DIR and prints
//       "entries N seconds T".
//   bench_update start LIST WORK_DIR [HOST_LENGTH]
//       Planning plus the batch start of LIST against the empty cache of WORK_DIR, as the engine
//       runs them when the list has arrived, until the first unit's transfer begins at a server
//       of this program's own; with HOST_LENGTH, below a host of that many characters named by
//       the version document. Prints "entries N seconds T idle_kib I peak_kib P" and exits.

#include "autoupdate/AssetsManager.h"
#include "autoupdate/MainThreadQueue.h"
#include "util/FileUtils.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <fstream>
#include <functional>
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
long statusKiB(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0)
            return std::stol(line.substr(length));
    }
    return -1;
}

long peakResidentKiB()
{
    return statusKiB("VmHWM:");
}

UpdateConfig launcherConfig(const std::string& base, int connections = 1)
{
    UpdateConfig config;
    config.downloadConnections = connections;
    config.versionUrl = base + "/mosslark_beta/version";
    config.versionFile = "version.txt";
    config.hosts = {base + "/mosslark_beta/"};
    config.storagePath = "caches";
    return config;
}

int runUpdate(const std::string& installDir, const std::string& base, int connections)
{
    if (!QDir::setCurrent(QString::fromStdString(installDir))) {
        std::fprintf(stderr, "cannot enter %s\n", installDir.c_str());
        return 2;
    }
    AssetsManager engine(launcherConfig(base, connections));
    AssetsManager::State last = AssetsManager::UNCHECKED;
    Clock::time_point downloadStart;
    Clock::time_point applyStart;
    // The event loop's turns while the update installs: the longest gap between two ticks of a
    // timer that is due at every turn, from the start of the installation to its end.
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(1);
    bool installing = false;
    Clock::time_point lastTurn;
    double stall = 0;
    const auto turned = [&] {
        const Clock::time_point now = Clock::now();
        stall = std::max(stall, std::chrono::duration<double>(now - lastTurn).count());
        lastTurn = now;
    };
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (installing)
            turned();
    });
    tick.start();
    engine.setIdleCallback([] {
        QCoreApplication::processEvents();
        return true;
    });
    engine.setStateCallback([&](AssetsManager::State s) {
        last = s;
        if (s == AssetsManager::READY_TO_DOWNLOAD_MANIFEST && downloadStart == Clock::time_point())
            downloadStart = Clock::now();
        if (s == AssetsManager::ASSETS_DOWNLOADED) {
            applyStart = Clock::now();
            lastTurn = applyStart;
            installing = true;
            engine.applyUpdate();
            turned();
            installing = false;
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
    std::printf("state %d seconds %.3f check %.3f download %.3f apply %.3f hwm_kib %ld connections %d stall %.3f "
                "steps %s\n",
                static_cast<int>(last), total, check, download, apply, peakResidentKiB(), connections, stall,
                engine.stepTimes().summary().c_str());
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
    engine.onSuccess("", "", AssetsManager::VERSION_ID, AutoUpdate::Downloader::Kind::Single);
    writeTextFile("caches/project.manifest", list.str());
    const Clock::time_point start = Clock::now();
    engine.parseUpdateList();
    std::printf("entries %zu seconds %.3f\n", entries, secondsSince(start));
    return 0;
}

// Lines of a file, counted through a small buffer so that the count costs no memory.
std::size_t countLines(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return 0;
    std::size_t lines = 0;
    char block[65536];
    for (std::size_t got; (got = std::fread(block, 1, sizeof block, file)) > 0;) {
        for (std::size_t i = 0; i < got; ++i)
            lines += block[i] == '\n';
    }
    std::fclose(file);
    return lines;
}

// A loopback HTTP server on its own thread: answers the range probe with 206 and, at the first
// other request (the first unit's transfer), prints the figures and ends the process.
class FirstTransferServer
{
public:
    bool listenOnLoopback()
    {
        _socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (_socket < 0 || ::bind(_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(_socket, 8) != 0 || ::getsockname(_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return false;
        port = ntohs(address.sin_port);
        return true;
    }

    void serve(std::function<void()> onFirstTransfer)
    {
        std::thread([this, onFirstTransfer]() {
            for (;;) {
                const int client = ::accept(_socket, nullptr, nullptr);
                if (client < 0)
                    return;
                std::string request;
                char buffer[4096];
                for (;;) {
                    const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
                    if (got <= 0)
                        break;
                    request.append(buffer, static_cast<std::size_t>(got));
                    const std::size_t end = request.find("\r\n\r\n");
                    if (end == std::string::npos)
                        continue;
                    const std::string head = request.substr(0, end);
                    request.erase(0, end + 4);
                    if (head.find("Range: bytes=0-1") == std::string::npos)
                        onFirstTransfer();
                    const std::string answer =
                        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-1/2\r\nContent-Length: 2\r\n\r\nok";
                    if (::send(client, answer.data(), answer.size(), 0) < 0)
                        break;
                }
                ::close(client);
            }
        }).detach();
    }

    int port = 0;

private:
    int _socket = -1;
};

// `hostLength` > 0: the version document names a "FullUpdatePackUrl" whose host (everything
// before "coredownload/") is that many characters long, and the list is planned below it, as a
// publisher's CDN address with a long path would have it.
int runStart(const std::string& listPath, const std::string& workDir, std::size_t hostLength)
{
    const std::size_t entries = countLines(listPath);
    const QString absoluteList = QFileInfo(QString::fromStdString(listPath)).absoluteFilePath();
    if (!QDir().mkpath(QString::fromStdString(workDir)) || !QDir::setCurrent(QString::fromStdString(workDir))) {
        std::fprintf(stderr, "cannot enter %s\n", workDir.c_str());
        return 2;
    }
    FirstTransferServer server;
    if (!server.listenOnLoopback()) {
        std::fprintf(stderr, "cannot listen on loopback\n");
        return 2;
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port);
    AssetsManager engine(launcherConfig(base));
    std::string document = "<UpdateVersion>9.0.0</UpdateVersion>";
    if (hostLength > 0) {
        std::string host = base + "/";
        while (host.size() + 1 < hostLength)
            host += host.size() % 64 == 63 ? '/' : 'p';
        host += '/';
        document += "<FullUpdatePackUrl>" + host + "coredownload/full</FullUpdatePackUrl>";
    }
    writeTextFile("caches/version.manifest", document);
    engine.onSuccess("", "", AssetsManager::VERSION_ID, AutoUpdate::Downloader::Kind::Single);
    if (hostLength > 0 && engine.hosts().front().size() != hostLength) {
        std::fprintf(stderr, "the version document's host was not taken\n");
        return 2;
    }
    // The list arrives as the Downloader leaves it: a file in the cache, copied without passing
    // through this process's memory.
    QFile::remove("caches/project.manifest");
    if (!QFile::copy(absoluteList, "caches/project.manifest")) {
        std::fprintf(stderr, "cannot copy %s\n", listPath.c_str());
        return 2;
    }
    const long idle = statusKiB("VmRSS:");
    const Clock::time_point start = Clock::now();
    server.serve([&entries, start, idle]() {
        const double seconds = secondsSince(start);
        std::printf("entries %zu seconds %.3f idle_kib %ld peak_kib %ld\n", entries, seconds, idle, peakResidentKiB());
        std::fflush(stdout);
        // The figures are taken: the other units do not matter, and neither does a clean end.
        std::_Exit(0);
    });
    // What the engine does when the list has arrived: plan it, then start the batch.
    engine.onSuccess("", "", AssetsManager::MANIFEST_ID, AutoUpdate::Downloader::Kind::Single);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        MainThreadQueue::instance().drain();
        if (secondsSince(start) > 120) {
            std::fprintf(stderr, "no transfer began within 120 s\n");
            return 1;
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    int connections = 1;
    if (mode == "update" && argc == 5) {
        char* end = nullptr;
        const long value = std::strtol(argv[4], &end, 10);
        connections = *end == '\0' && value >= 1 && value <= 16 ? static_cast<int>(value) : 0;
    }
    std::size_t hostLength = 0;
    if (mode == "start" && argc == 5)
        hostLength = static_cast<std::size_t>(std::strtoul(argv[4], nullptr, 10));
    if ((argc != 4 && !((mode == "update" || mode == "start") && argc == 5)) || connections == 0) {
        std::fprintf(stderr,
                     "usage: bench_update update INSTALL_DIR BASE_URL [CONNECTIONS 1-16] | plan LIST WORK_DIR | "
                     "start LIST WORK_DIR [HOST_LENGTH]\n");
        return 2;
    }
    // The event loop the update's timer and idle callback run in.
    QCoreApplication app(argc, argv);
    curl_global_init(CURL_GLOBAL_ALL);
    int rc = 2;
    if (mode == "update")
        rc = runUpdate(argv[2], argv[3], connections);
    else if (mode == "plan")
        rc = runPlan(argv[2], argv[3]);
    else if (mode == "start")
        rc = runStart(argv[2], argv[3], hostLength);
    curl_global_cleanup();
    return rc;
}
