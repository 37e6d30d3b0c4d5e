// The Downloader against real HTTP servers on loopback: nginx (answers ranges with 206),
// python3 -m http.server (answers ranges with 200) and our fault server (drops, stalls, errors,
// redirects). Every report is collected through the MainThreadQueue, as the launcher does.

#include "autoupdate/Downloader.h"
#include "TestSupport.h"
#include "autoupdate/MainThreadQueue.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

using AutoUpdate::Downloader;
using namespace TestSupport;

namespace {

// The update log is "auto_update_log.txt" in the current directory at its first line: move the
// whole test process into a folder of its own before anything logs.
const std::string& workDir()
{
    static TempDir* dir = [] {
        auto* d = new TempDir();
        QDir::setCurrent(QString::fromStdString(d->path()));
        return d;
    }();
    return dir->path();
}

std::string logText()
{
    return TestSupport::readTextFile(workDir() + "/auto_update_log.txt");
}

struct Event
{
    enum Kind
    {
        Progress,
        Success,
        Failure
    } kind;
    double total = 0;
    double downloaded = 0;
    std::string url;
    std::string savePath;
    std::string tag;
    Downloader::Error error;
    Downloader::Kind transfer = Downloader::Kind::Single;
};

// Collects every callback in the order the main thread receives them.
struct Recorder
{
    std::vector<Event> events;

    void attach(Downloader& downloader)
    {
        downloader.progressCallback = [this](double total, double downloaded, const std::string& url,
                                             const std::string& tag, Downloader::Kind transfer) {
            events.push_back({Event::Progress, total, downloaded, url, std::string(), tag, {}, transfer});
        };
        downloader.successCallback = [this](const std::string& url, const std::string& savePath, const std::string& tag,
                                            Downloader::Kind transfer) {
            events.push_back({Event::Success, 0, 0, url, savePath, tag, {}, transfer});
        };
        downloader.errorCallback = [this](const Downloader::Error& error) {
            events.push_back({Event::Failure, 0, 0, std::string(), std::string(), error.tag, error, error.kind});
        };
    }

    std::vector<Event> of(Event::Kind kind, const std::string& tag) const
    {
        std::vector<Event> out;
        for (const Event& e : events)
            if (e.kind == kind && e.tag == tag)
                out.push_back(e);
        return out;
    }

    bool batchEnded(const std::string& batchTag) const
    {
        for (const Event& e : events)
            if (e.kind == Event::Success && e.tag == batchTag && e.url.empty() && e.savePath.empty() &&
                e.transfer == Downloader::Kind::Batch)
                return true;
        return false;
    }

    bool finished(const std::string& tag) const
    {
        return !of(Event::Success, tag).empty() || !of(Event::Failure, tag).empty();
    }
};

Downloader::DownloadUnit unit(const std::string& url, const std::string& savePath, const std::string& tag,
                              bool resume = false, bool skip = false)
{
    Downloader::DownloadUnit u;
    u.url = url;
    u.savePath = savePath;
    u.tag = tag;
    u.resume = resume;
    u.skip = skip;
    return u;
}

bool exists(const std::string& path)
{
    return QFile::exists(QString::fromStdString(path));
}

// A GET through libcurl directly, for the fault server's request log.
std::string httpGet(const std::string& url)
{
    std::string body;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
            static_cast<std::string*>(out)->append(p, s * n);
            return s * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return body;
}

class DownloaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        workDir();
        downloader = Downloader::create();
        recorder.attach(*downloader);
    }

    void runBatch(const Downloader::DownloadUnits& units, bool probe, const std::string& batchTag = "batch",
                  int timeoutMs = 30000)
    {
        recorder.events.clear();
        downloader->startBatch(units, batchTag, probe);
        ASSERT_TRUE(waitUntil([&] { return recorder.batchEnded(batchTag); }, timeoutMs));
    }

    void runSingle(const std::string& url, const std::string& savePath, const std::string& tag)
    {
        recorder.events.clear();
        downloader->startDownload(url, savePath, tag);
        ASSERT_TRUE(waitUntil([&] { return recorder.finished(tag); }));
        // Nothing may follow the final report.
        waitUntil([] { return false; }, 100);
    }

    TempDir files;   // what the servers serve
    TempDir storage; // where downloads go
    std::shared_ptr<Downloader> downloader;
    Recorder recorder;
};

// --- batches without transfers ----------------------------------------------------------------

TEST_F(DownloaderTest, BatchWithoutTransfersReportsOnlyItsEnd)
{
    NginxServer nginx(files.path());
    writeFile(files.file("a.bin"), "aaaa");
    const std::string before = logText();

    struct Case
    {
        const char* name;
        Downloader::DownloadUnits units;
        bool probe;
    } cases[] = {
        {"empty map, probe asked", {}, true},
        {"only skipped units",
         {{"a", unit(nginx.baseUrl() + "/a.bin", storage.file("a.bin"), "a", true, true)},
          {"b", unit(nginx.baseUrl() + "/a.bin", storage.file("b.bin"), "b", false, true)}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runBatch(c.units, c.probe, "batch-end");
        waitUntil([] { return false; }, 100);
        ASSERT_EQ(recorder.events.size(), 1u);
        const Event& end = recorder.events[0];
        EXPECT_EQ(end.kind, Event::Success);
        EXPECT_EQ(end.url, "");
        EXPECT_EQ(end.savePath, "");
        EXPECT_EQ(end.tag, "batch-end");
    }
    EXPECT_TRUE(nginx.requests().empty());
    EXPECT_FALSE(exists(storage.file("a.bin.temp")));
    EXPECT_FALSE(exists(storage.file("b.bin.temp")));
    EXPECT_EQ(logText().find("check server download resuming", before.size()), std::string::npos);
}

// --- preparation failures ---------------------------------------------------------------------

TEST_F(DownloaderTest, PreparationFailureOfSingleDownloadIsReportedBeforeItReturns)
{
    struct Case
    {
        std::string savePath;
        Downloader::ErrorCode code;
        std::string message;
    } cases[] = {
        {"nofolder.bin", Downloader::StoragePathInvalid,
         "Invalid url or filename not exist error: http://127.0.0.1:9/x.bin"},
        {storage.file("missing/x.bin"), Downloader::FileCreateFailed,
         "Can not create file " + storage.file("missing/x.bin") + ".temp: errno 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.savePath);
        recorder.events.clear();
        downloader->startDownload("http://127.0.0.1:9/x.bin", c.savePath, "single");
        // Synchronous: no drain has run yet.
        ASSERT_EQ(recorder.events.size(), 1u);
        const Event& e = recorder.events[0];
        EXPECT_EQ(e.kind, Event::Failure);
        EXPECT_EQ(e.error.code, c.code);
        EXPECT_EQ(e.error.message, c.message);
        EXPECT_EQ(e.error.tag, "single");
        EXPECT_EQ(e.error.easyCode, 0);
        EXPECT_EQ(e.error.multiCode, 0);
        // No thread was started: nothing else ever arrives.
        waitUntil([] { return false; }, 300);
        EXPECT_EQ(recorder.events.size(), 1u);
    }
    EXPECT_FALSE(exists("nofolder.bin.temp"));
}

TEST_F(DownloaderTest, PreparationFailureInBatchIsPostedAndTheBatchGoesOn)
{
    NginxServer nginx(files.path());
    const std::string data = randomBytes(3000, 1);
    writeFile(files.file("ok.bin"), data);
    runBatch({{"bad", unit(nginx.baseUrl() + "/ok.bin", "nofolder.bin", "bad")},
              {"ok", unit(nginx.baseUrl() + "/ok.bin", storage.file("ok.bin"), "ok")}},
             false);
    const auto errors = recorder.of(Event::Failure, "bad");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].error.code, Downloader::StoragePathInvalid);
    EXPECT_TRUE(recorder.of(Event::Success, "bad").empty());
    EXPECT_EQ(recorder.of(Event::Success, "ok").size(), 1u);
    EXPECT_EQ(readFile(storage.file("ok.bin")), data);
}

// --- single downloads -------------------------------------------------------------------------

TEST_F(DownloaderTest, SingleDownloadOutcomes)
{
    const std::string data = randomBytes(5000, 2);
    writeFile(files.file("f.bin"), data);
    FaultServer fault(files.path());
    const std::string base = fault.baseUrl();

    struct Case
    {
        std::string path; // on the fault server, or a whole URL
        bool success;
        std::string content; // the final file's bytes when success
        int easyCode;        // when not success
    } cases[] = {
        {"/plain/f.bin", true, data, 0},
        {"/nolength/f.bin", true, data, 0},
        {"/empty", true, "", 0},
        // Single downloads follow no redirect, and an answer that is not 2xx is not the document:
        // a failure, whatever its body.
        {"/redirect/1/f.bin", false, "", CURLE_HTTP_RETURNED_ERROR},
        {"/moved/f.bin", false, "", CURLE_HTTP_RETURNED_ERROR},
        {"/goto?to=%2Fplain%2Ff.bin", false, "", CURLE_HTTP_RETURNED_ERROR}, // 302 without a body
        {"/status/404", false, "", CURLE_HTTP_RETURNED_ERROR},
        {"/status/500", false, "", CURLE_HTTP_RETURNED_ERROR},
        {"/drop/1000/f.bin", false, "", CURLE_PARTIAL_FILE},
        {"file:///etc/passwd", false, "", CURLE_UNSUPPORTED_PROTOCOL},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string url = c.path[0] == '/' ? base + c.path : c.path;
        const std::string target = storage.file("single" + std::to_string(++n) + ".bin");
        runSingle(url, target, "single");
        if (c.success) {
            const auto successes = recorder.of(Event::Success, "single");
            ASSERT_EQ(successes.size(), 1u);
            EXPECT_EQ(successes[0].url, url);
            EXPECT_EQ(successes[0].savePath, target);
            EXPECT_TRUE(recorder.of(Event::Failure, "single").empty());
            EXPECT_EQ(readFile(target), c.content);
            EXPECT_FALSE(exists(target + ".temp"));
            EXPECT_TRUE(exists(target));
        } else {
            const auto errors = recorder.of(Event::Failure, "single");
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].error.code, Downloader::EasyInterfaceFailed);
            EXPECT_EQ(errors[0].error.easyCode, c.easyCode);
            EXPECT_EQ(errors[0].error.multiCode, 0);
            EXPECT_EQ(errors[0].error.message, std::string("Unable to download file: [curl error]") +
                                                   curl_easy_strerror(static_cast<CURLcode>(c.easyCode)));
            EXPECT_TRUE(recorder.of(Event::Success, "single").empty());
            EXPECT_FALSE(exists(target + ".temp"));
            EXPECT_FALSE(exists(target));
        }
        // Progress only when the count changes, libcurl's own numbers, the last one complete.
        const auto progress = recorder.of(Event::Progress, "single");
        if (c.path == "/empty" || c.path == "/status/404") {
            EXPECT_TRUE(progress.empty());
        }
        double last = 0;
        for (const Event& p : progress) {
            EXPECT_GT(p.downloaded, last);
            last = p.downloaded;
        }
        if (c.success && !progress.empty()) {
            EXPECT_EQ(last, static_cast<double>(c.content.size()));
        }
        if (c.path == "/plain/f.bin") {
            ASSERT_FALSE(progress.empty());
            EXPECT_EQ(progress.back().total, 5000.0);
        }
    }
    EXPECT_NE(logText().find("prepare to download:" + base + "/plain/f.bin\n"), std::string::npos);
}

// --- batch units ------------------------------------------------------------------------------

TEST_F(DownloaderTest, BatchUnitOutcomes)
{
    const std::string data = randomBytes(5000, 3);
    writeFile(files.file("f.bin"), data);
    FaultServer fault(files.path());
    const std::string base = fault.baseUrl();

    struct Case
    {
        std::string path;
        bool success;
        std::string content; // the final file's bytes on success, the ".temp" file's otherwise
    } cases[] = {
        {"/ranged/f.bin", true, data},
        {"/overlong/f.bin", true, data}, // only the announced length is stored
        {"/redirect/2/f.bin", true, data},
        {"/redirect/3/f.bin", false, ""},
        {"/empty", false, ""},            // no known size
        {"/nolength/f.bin", false, data}, // no known size, though every byte arrived
        {"/status/404", false, ""},
        {"/drop/1000/f.bin", false, data.substr(0, 1000)},
        // Nothing but http and https, not even behind a redirect: nothing local is read.
        {"file:///etc/passwd", false, ""},
        {"/goto?to=file%3A%2F%2F%2Fetc%2Fpasswd", false, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string url = c.path[0] == '/' ? base + c.path : c.path;
        const std::string target = storage.file("unit" + std::to_string(++n) + ".bin");
        runBatch({{"u", unit(url, target, "u")}}, false);
        const auto successes = recorder.of(Event::Success, "u");
        const auto errors = recorder.of(Event::Failure, "u");
        if (c.success) {
            ASSERT_EQ(successes.size(), 1u);
            EXPECT_EQ(successes[0].url, url);
            EXPECT_EQ(successes[0].savePath, target);
            EXPECT_TRUE(errors.empty());
            EXPECT_EQ(readFile(target), c.content);
            EXPECT_FALSE(exists(target + ".temp"));
            // Bodies of followed redirects count for nothing.
            for (const Event& p : recorder.of(Event::Progress, "u"))
                EXPECT_EQ(p.total, static_cast<double>(c.content.size()));
        } else {
            EXPECT_TRUE(successes.empty());
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].error.code, Downloader::TransferIncomplete);
            EXPECT_EQ(errors[0].error.message, "Unable to download file");
            EXPECT_EQ(errors[0].error.easyCode, 0);
            EXPECT_EQ(errors[0].error.multiCode, 0);
            // Kept for a later resume.
            EXPECT_TRUE(exists(target + ".temp"));
            EXPECT_EQ(readFile(target + ".temp"), c.content);
            EXPECT_FALSE(exists(target));
        }
        // The batch end comes after every report about its units.
        ASSERT_FALSE(recorder.events.empty());
        EXPECT_TRUE(recorder.events.back().url.empty() && recorder.events.back().tag == "batch");
    }
}

TEST_F(DownloaderTest, StalledTransferAndProbeEndAtTheLowSpeedLimit)
{
    writeFile(files.file("slow.bin"), randomBytes(200, 4));
    FaultServer fault(files.path());
    const std::string url = fault.baseUrl() + "/stall/slow.bin";
    QElapsedTimer timer;
    timer.start();
    // Both the probe and the transfer trickle at 2 B/s: each must give up after 5 s instead of
    // taking the 100 s the whole answer would need (the limit leaves room for a slow machine).
    runBatch({{"slow", unit(url, storage.file("slow.bin"), "slow", true)}}, true, "batch", 90000);
    EXPECT_LT(timer.elapsed(), 60000);
    const auto errors = recorder.of(Event::Failure, "slow");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].error.code, Downloader::TransferIncomplete);
    EXPECT_TRUE(recorder.of(Event::Success, "slow").empty());
    EXPECT_NE(logText().find("check server download resuming support:0\n"), std::string::npos);
}

// --- resuming ---------------------------------------------------------------------------------

// A unit whose ".temp" file holds the first 1000 of 5000 bytes: it continues only when the probe
// found the server answering ranges (nginx), and starts over otherwise (python's server).
TEST_F(DownloaderTest, ProbeDecidesWhetherAUnitResumes)
{
    const std::string data = randomBytes(5000, 5);
    writeFile(files.file("f.bin"), data);

    for (const bool ranged : {true, false}) {
        SCOPED_TRACE(ranged ? "nginx" : "python3 -m http.server");
        std::unique_ptr<ServerProcess> server;
        if (ranged)
            server = std::make_unique<NginxServer>(files.path());
        else
            server = std::make_unique<PythonHttpServer>(files.path());
        const std::string url = server->baseUrl() + "/f.bin";
        const std::string target = storage.file(ranged ? "ranged.bin" : "unranged.bin");
        // Something else in the first 1000 bytes, so a resumed file keeps it and a restart does not.
        const std::string partial = ranged ? data.substr(0, 1000) : std::string(1000, 'x');
        writeFile(target + ".temp", partial);

        runBatch({{"f", unit(url, target, "f", true)}}, true);

        const std::string log = logText();
        EXPECT_NE(log.find("check server download resuming responseCode:" + std::string(ranged ? "206 " : "200 ") +
                           url + "\n"),
                  std::string::npos);
        EXPECT_NE(log.find(std::string("check server download resuming support:") + (ranged ? "1" : "0") + "\n"),
                  std::string::npos);
        const auto progress = recorder.of(Event::Progress, "f");
        ASSERT_FALSE(progress.empty());
        for (const Event& p : progress) {
            EXPECT_EQ(p.total, 5000.0);
            if (ranged) {
                EXPECT_GE(p.downloaded, 1000.0);
            }
        }
        EXPECT_EQ(progress.back().downloaded, 5000.0);
        if (ranged) {
            EXPECT_NE(log.find("prepare to resume download:1000 " + url + "\n"), std::string::npos);
            // Only the missing 4000 bytes went over the wire.
            const std::string access = static_cast<NginxServer*>(server.get())->accessLog();
            EXPECT_NE(access.find("\"GET /f.bin HTTP/1.1\" 206 4000 "), std::string::npos) << access;
        } else {
            // Started over: the 'x' bytes are gone.
            EXPECT_NE(log.find("prepare to download:" + url + "\n"), std::string::npos);
        }
        // The success follows the progress report that completes the unit.
        ASSERT_EQ(recorder.of(Event::Success, "f").size(), 1u);
        std::size_t successAt = 0;
        for (std::size_t i = 0; i < recorder.events.size(); ++i)
            if (recorder.events[i].kind == Event::Success && recorder.events[i].tag == "f")
                successAt = i;
        ASSERT_GT(successAt, 0u);
        EXPECT_EQ(recorder.events[successAt - 1].kind, Event::Progress);
        EXPECT_EQ(recorder.events[successAt - 1].downloaded, 5000.0);
        EXPECT_EQ(readFile(target), data);
        EXPECT_FALSE(exists(target + ".temp"));
    }
}

// The engine's retry: a batch whose transfer broke off after 3000 bytes, then a batch without a
// probe that continues the ".temp" file from there and ends with the server's exact bytes.
TEST_F(DownloaderTest, RetryBatchContinuesABrokenTransferWithoutANewProbe)
{
    const std::string data = randomBytes(8000, 6);
    writeFile(files.file("big.bin"), data);
    FaultServer fault(files.path());
    const std::string url = fault.baseUrl() + "/drop/3000/big.bin";
    const std::string target = storage.file("big.bin");

    runBatch({{"big", unit(url, target, "big", true)}}, true);
    ASSERT_EQ(recorder.of(Event::Failure, "big").size(), 1u);
    EXPECT_EQ(readFile(target + ".temp"), data.substr(0, 3000));
    EXPECT_NE(logText().find("prepare to download:" + url + "\n"), std::string::npos);
    const std::size_t firstRequests = TestSupport::splitLines(httpGet(fault.baseUrl() + "/requests")).size();

    runBatch({{"big", unit(url, target, "big", true)}}, false);
    EXPECT_TRUE(recorder.of(Event::Failure, "big").empty());
    EXPECT_EQ(recorder.of(Event::Success, "big").size(), 1u);
    EXPECT_EQ(readFile(target), data);
    EXPECT_FALSE(exists(target + ".temp"));
    EXPECT_NE(logText().find("prepare to resume download:3000 " + url + "\n"), std::string::npos);

    const auto requests = TestSupport::splitLines(httpGet(fault.baseUrl() + "/requests"));
    ASSERT_EQ(firstRequests, 2u); // the probe and the broken transfer
    EXPECT_EQ(requests[0], "/drop/3000/big.bin range=bytes=0-1");
    // The retry sent one request, for the rest only, and no probe.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2], "/drop/3000/big.bin range=bytes=3000-");
}

// A ".temp" file that already holds the whole file (the launcher stopped between the last byte
// and the rename): the server has nothing to send from its end, so the unit fails once and the
// next batch downloads it afresh instead of failing the same way for ever.
TEST_F(DownloaderTest, CompleteTempFileStartsOverInTheNextBatch)
{
    const std::string data = randomBytes(5000, 10);
    writeFile(files.file("f.bin"), data);
    NginxServer nginx(files.path());
    const std::string url = nginx.baseUrl() + "/f.bin";
    const std::string target = storage.file("f.bin");
    writeFile(target + ".temp", data);

    runBatch({{"f", unit(url, target, "f", true)}}, true);
    ASSERT_EQ(recorder.of(Event::Failure, "f").size(), 1u);
    EXPECT_FALSE(exists(target + ".temp"));
    runBatch({{"f", unit(url, target, "f", true)}}, false);
    EXPECT_EQ(recorder.of(Event::Success, "f").size(), 1u);
    EXPECT_EQ(readFile(target), data);
}

// Offsets past 2 GiB: the ".temp" file (sparse) holds all but the last 4000 bytes of a file
// slightly larger than 2 GiB.
TEST_F(DownloaderTest, ResumeOffsetsBeyondTwoGigabytes)
{
    const int64_t size = (int64_t(1) << 31) + 5000;
    const std::string tail = randomBytes(4000, 7);
    {
        QFile f(QString::fromStdString(files.file("huge.bin")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(size - 4000));
        ASSERT_TRUE(f.seek(size - 4000));
        ASSERT_EQ(f.write(tail.data(), 4000), 4000);
    }
    const std::string target = storage.file("huge.bin");
    {
        QFile f(QString::fromStdString(target + ".temp"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(size - 4000));
    }
    NginxServer nginx(files.path());
    const std::string url = nginx.baseUrl() + "/huge.bin";

    runBatch({{"huge", unit(url, target, "huge", true)}}, true);
    EXPECT_TRUE(recorder.of(Event::Failure, "huge").empty());
    ASSERT_EQ(recorder.of(Event::Success, "huge").size(), 1u);
    const auto progress = recorder.of(Event::Progress, "huge");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().total, static_cast<double>(size));
    EXPECT_NE(logText().find("prepare to resume download:" + std::to_string(size - 4000) + " " + url + "\n"),
              std::string::npos);
    QFile f(QString::fromStdString(target));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.size(), size);
    ASSERT_TRUE(f.seek(size - 4000));
    const QByteArray got = f.read(4000);
    EXPECT_EQ(std::string(got.constData(), got.size()), tail);
}

// A ".temp" file resumed on a server that ignores the range (the probe was answered 206, the
// resumed request 200): libcurl refuses to append a whole file, so the unit fails; its ".temp"
// file goes, and the next batch starts over and ends with the server's bytes.
TEST_F(DownloaderTest, ResumeAnsweredWithTheWholeFileStartsOverInTheNextBatch)
{
    const std::string data = randomBytes(5000, 11);
    writeFile(files.file("f.bin"), data);
    FaultServer fault(files.path());
    const std::string url = fault.baseUrl() + "/ignorerange/f.bin";
    const std::string target = storage.file("f.bin");
    writeFile(target + ".temp", data.substr(0, 1000));

    runBatch({{"f", unit(url, target, "f", true)}}, true);
    EXPECT_NE(logText().find("prepare to resume download:1000 " + url + "\n"), std::string::npos);
    ASSERT_EQ(recorder.of(Event::Failure, "f").size(), 1u);
    EXPECT_EQ(recorder.of(Event::Failure, "f")[0].error.code, Downloader::TransferIncomplete);
    EXPECT_FALSE(exists(target + ".temp"));
    EXPECT_FALSE(exists(target));

    runBatch({{"f", unit(url, target, "f", true)}}, false);
    EXPECT_TRUE(recorder.of(Event::Failure, "f").empty());
    EXPECT_EQ(recorder.of(Event::Success, "f").size(), 1u);
    EXPECT_EQ(readFile(target), data);
    const auto requests = TestSupport::splitLines(httpGet(fault.baseUrl() + "/requests"));
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1], "/ignorerange/f.bin range=bytes=1000-");
    EXPECT_EQ(requests[2], "/ignorerange/f.bin range=-");
}

// --- size caps --------------------------------------------------------------------------------

// The write function refuses the block that would take a file past its cap, the resume offset
// included. A single download then fails with libcurl's write error and deletes its ".temp"
// file; a batch unit fails as incomplete and its ".temp" file goes too, since its content broke
// the contract. A ".temp" file already past the cap is not resumed.
TEST_F(DownloaderTest, SizeCaps)
{
    const std::string data = randomBytes(5000, 12);
    writeFile(files.file("f.bin"), data);
    FaultServer fault(files.path());
    const std::string base = fault.baseUrl();
    constexpr int64_t kMiB = 1 << 20;

    struct Case
    {
        const char* name;
        bool batch;
        std::string path;
        int64_t maxBytes;
        std::string tempBefore; // the ".temp" file's bytes before a resumed batch; none when empty
        bool success;           // with `data` as the final file
    } cases[] = {
        {"single at its cap", false, "/plain/f.bin", 5000, "", true},
        {"single one byte past", false, "/plain/f.bin", 4999, "", false},
        {"single without end, with a length", false, "/endless/length", kMiB, "", false},
        {"single without end, without a length", false, "/endless/nolength", kMiB, "", false},
        {"unit at its cap", true, "/ranged/f.bin", 5000, "", true},
        {"unit one byte past", true, "/ranged/f.bin", 4999, "", false},
        {"unit without end, with a length", true, "/endless/length", kMiB, "", false},
        {"unit without end, without a length", true, "/endless/nolength", kMiB, "", false},
        {"resumed unit at its cap", true, "/ranged/f.bin", 5000, data.substr(0, 1000), true},
        {"resumed unit one byte past", true, "/ranged/f.bin", 4999, data.substr(0, 1000), false},
        {"a .temp past the cap starts over", true, "/ranged/f.bin", 5000, std::string(6000, 'x'), true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = base + c.path;
        const std::string target = storage.file("capped" + std::to_string(++n) + ".bin");
        const std::size_t logBefore = logText().size();
        recorder.events.clear();
        if (!c.tempBefore.empty())
            writeFile(target + ".temp", c.tempBefore);
        if (c.batch) {
            Downloader::DownloadUnit u = unit(url, target, "u", true);
            u.maxBytes = c.maxBytes;
            // The probe makes resuming possible; it reads at most 64 KiB of an endless answer.
            runBatch({{"u", u}}, true, "batch", 20000);
        } else {
            downloader->startDownload(url, target, "u", c.maxBytes);
            ASSERT_TRUE(waitUntil([&] { return recorder.finished("u"); }, 20000));
        }
        const std::string log = logText().substr(logBefore);
        const std::string exceeds = "download exceeds " + std::to_string(c.maxBytes) + " bytes:" + url + "\n";
        const auto errors = recorder.of(Event::Failure, "u");
        if (c.success) {
            EXPECT_TRUE(errors.empty());
            EXPECT_EQ(readFile(target), data);
            EXPECT_EQ(log.find(exceeds), std::string::npos);
            if (!c.tempBefore.empty()) {
                EXPECT_NE(log.find((c.tempBefore.size() > 5000 ? "prepare to download:"
                                                               : "prepare to resume download:1000 ") +
                                   url + "\n"),
                          std::string::npos)
                    << log;
            }
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].error.code, c.batch ? Downloader::TransferIncomplete : Downloader::EasyInterfaceFailed);
            if (!c.batch) {
                EXPECT_EQ(errors[0].error.easyCode, CURLE_WRITE_ERROR);
            }
            EXPECT_NE(log.find(exceeds), std::string::npos) << log;
            EXPECT_FALSE(exists(target));
        }
        EXPECT_FALSE(exists(target + ".temp"));
    }
}

// The range probe reads at most 64 KiB of its answer and still takes the status: an answer
// without end (at about 6 MB/s the fault server's would last 80 s) does not hold the batch.
TEST_F(DownloaderTest, RangeProbeStopsReadingAfter64KiB)
{
    FaultServer fault(files.path());
    for (const char* path : {"/endless/length", "/endless/nolength"}) {
        SCOPED_TRACE(path);
        const std::string url = fault.baseUrl() + path;
        const std::size_t logBefore = logText().size();
        QElapsedTimer timer;
        timer.start();
        // Only the probe talks to the server: the unit is present already.
        runBatch({{"u", unit(url, storage.file("probed.bin"), "u", true, true)}}, true, "batch", 30000);
        EXPECT_LT(timer.elapsed(), 10000);
        const std::string log = logText().substr(logBefore);
        EXPECT_NE(log.find("check server download resuming responseCode:200 " + url + "\n"), std::string::npos) << log;
        EXPECT_NE(log.find("check server download resuming support:0\n"), std::string::npos);
    }
}

// --- existing final files ---------------------------------------------------------------------

TEST_F(DownloaderTest, ExistingFinalFileIsNotReplaced)
{
    const std::string data = randomBytes(2000, 8);
    writeFile(files.file("f.bin"), data);
    NginxServer nginx(files.path());
    const std::string url = nginx.baseUrl() + "/f.bin";

    for (const bool batch : {false, true}) {
        SCOPED_TRACE(batch ? "batch unit" : "single download");
        const std::string target = storage.file(batch ? "batch.bin" : "single.bin");
        writeFile(target, "old");
        if (batch)
            runBatch({{"f", unit(url, target, "f")}}, false);
        else
            runSingle(url, target, "f");
        EXPECT_EQ(recorder.of(Event::Success, "f").size(), 1u);
        EXPECT_TRUE(recorder.of(Event::Failure, "f").empty());
        EXPECT_EQ(readFile(target), "old");
        EXPECT_EQ(readFile(target + ".temp"), data);
    }
}

// A ".temp" file whose last bytes cannot be stored (a full disk: here /dev/full behind a link)
// fails, although every byte arrived: the buffered tail only reaches the disk at the close.
TEST_F(DownloaderTest, DataThatCannotBeStoredIsAFailure)
{
    if (!TestSupport::wineVersion().empty())
        GTEST_SKIP() << TestSupport::wineVersion()
                     << " reports writes through a link to /dev/full (the full disk here) as done";
    writeFile(files.file("f.bin"), randomBytes(1000, 9));
    NginxServer nginx(files.path());
    const std::string url = nginx.baseUrl() + "/f.bin";

    for (const bool batch : {false, true}) {
        SCOPED_TRACE(batch ? "batch unit" : "single download");
        const std::string target = storage.file(batch ? "full-batch.bin" : "full-single.bin");
        TestSupport::hostSymlink("/dev/full", target + ".temp");
        if (batch)
            runBatch({{"f", unit(url, target, "f")}}, false);
        else
            runSingle(url, target, "f");
        EXPECT_TRUE(recorder.of(Event::Success, "f").empty() || batch); // a batch unit's success comes first
        const std::vector<Event> failures = recorder.of(Event::Failure, "f");
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].error.code, batch ? Downloader::TransferIncomplete : Downloader::EasyInterfaceFailed);
        if (!batch) {
            EXPECT_EQ(failures[0].error.easyCode, CURLE_WRITE_ERROR);
        }
        EXPECT_FALSE(exists(target));
        QFile::remove(QString::fromStdString(target + ".temp"));
    }
}

// --- lifetime ---------------------------------------------------------------------------------

// Released while its transfers run: the workers finish on their own, and every task they posted
// does nothing when drained.
TEST_F(DownloaderTest, TasksDrainedAfterTheDownloaderIsGoneDoNothing)
{
    const std::string data = randomBytes(200000, 9);
    writeFile(files.file("f.bin"), data);
    NginxServer nginx(files.path(), "limit_rate 400k;");
    const std::string url = nginx.baseUrl() + "/f.bin";

    int calls = 0;
    downloader->progressCallback = [&](double, double, const std::string&, const std::string&, Downloader::Kind) {
        ++calls;
    };
    downloader->successCallback = [&](const std::string&, const std::string&, const std::string&, Downloader::Kind) {
        ++calls;
    };
    downloader->errorCallback = [&](const Downloader::Error&) { ++calls; };
    downloader->startDownload(url, storage.file("single.bin"), "single");
    downloader->startBatch({{"a", unit(url, storage.file("a.bin"), "a")}, {"b", unit(url, storage.file("b.bin"), "b")}},
                           "batch", true);
    const std::weak_ptr<Downloader> weak = downloader;
    downloader.reset();
    EXPECT_TRUE(weak.expired());

    // The workers still run to their end.
    ASSERT_TRUE(waitUntil(
        [&] {
            return exists(storage.file("single.bin")) && exists(storage.file("a.bin")) && exists(storage.file("b.bin"));
        },
        30000));
    waitUntil([] { return false; }, 300);
    MainThreadQueue::instance().drain();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(readFile(storage.file("b.bin")), data);
}

} // namespace
