// bench_download LIST OUT_DIR: downloads every URL of LIST (one per line) as one Downloader batch
// with a range probe, the way the update engine does, into OUT_DIR/<last part of the URL>, and
// drains the MainThreadQueue until the batch has ended. Prints one line:
//   units N ok N failed N posted N
// Wall and CPU time are measured from outside (run.sh), the same way as for curl.

#include "autoupdate/Downloader.h"
#include "autoupdate/MainThreadQueue.h"

#include <chrono>
#include <cstdio>
#include <curl/curl.h>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_download LIST OUT_DIR\n");
        return 2;
    }
    curl_global_init(CURL_GLOBAL_ALL);

    AutoUpdate::Downloader::DownloadUnits units;
    std::ifstream list(argv[1]);
    std::string url;
    while (std::getline(list, url)) {
        if (url.empty())
            continue;
        AutoUpdate::Downloader::DownloadUnit unit;
        unit.url = url;
        unit.savePath = std::string(argv[2]) + "/" + url.substr(url.find_last_of('/') + 1);
        unit.tag = url;
        unit.resume = true;
        units.emplace(unit.tag, unit);
    }

    const auto downloader = AutoUpdate::Downloader::create();
    std::size_t ok = 0;
    std::size_t failed = 0;
    bool ended = false;
    downloader->successCallback = [&](const std::string& u, const std::string&, const std::string& tag,
                                      AutoUpdate::Downloader::Kind kind) {
        if (kind == AutoUpdate::Downloader::Kind::Batch && u.empty() && tag == "batch")
            ended = true;
        else
            ++ok;
    };
    downloader->errorCallback = [&](const AutoUpdate::Downloader::Error&) { ++failed; };
    downloader->startBatch(units, "batch", true);
    // The launcher drains every 200 ms; a shorter tick keeps the end-of-batch latency out of the
    // measurement without changing the work done.
    while (!ended) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        MainThreadQueue::instance().drain();
    }
    std::printf("units %zu ok %zu failed %zu posted %llu\n", units.size(), ok, failed,
                static_cast<unsigned long long>(MainThreadQueue::instance().postedCount()));
    curl_global_cleanup();
    return failed == 0 && ok == units.size() ? 0 : 1;
}
