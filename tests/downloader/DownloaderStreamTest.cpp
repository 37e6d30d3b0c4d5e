// A batch's stream consumer and its transfers in flight at the same time: what the consumer sees
// of every unit (against nginx, which answers ranges, and our fault server), and how several
// connections share a batch.

#include "TestSupport.h"
#include "autoupdate/Downloader.h"
#include "autoupdate/MainThreadQueue.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>

using AutoUpdate::Downloader;
using AutoUpdate::StreamConsumer;
using namespace TestSupport;

namespace {

// The update log goes to the current directory at its first line: a folder of its own.
void enterWorkDir()
{
    static TempDir dir;
    static const bool entered = QDir::setCurrent(QString::fromStdString(dir.path()));
    ASSERT_TRUE(entered);
}

// Records every call on the worker thread. Read only after the batch end has been drained on
// the main thread, which the queue orders after every call.
class RecordingConsumer : public StreamConsumer
{
public:
    struct Unit
    {
        std::string bytes;
        std::string calls; // "started", "bytes" (once per run of consume calls), "finished", "failed"
        std::string savePath;
    };

    void started(std::size_t unit) override
    {
        Unit& u = units[unit];
        u.bytes.clear();
        note(u, "started");
        open.insert(unit);
        mostOpen = std::max(mostOpen, open.size());
    }
    void consume(std::size_t unit, const char* data, std::size_t size) override
    {
        Unit& u = units[unit];
        if (!open.count(unit))
            misplaced = true;
        u.bytes.append(data, size);
        if (u.calls.size() < 5 || u.calls.compare(u.calls.size() - 5, 5, "bytes") != 0)
            note(u, "bytes");
    }
    void finished(std::size_t unit, const std::string& savePath) override
    {
        Unit& u = units[unit];
        u.savePath = savePath;
        // The file is under its final name when the consumer hears of it.
        if (!QFile::exists(QString::fromStdString(savePath)))
            misplaced = true;
        end(unit, "finished");
    }
    void failed(std::size_t unit) override { end(unit, "failed"); }

    std::map<std::size_t, Unit> units;
    std::vector<std::size_t> ends; // units in the order their end was told
    std::size_t mostOpen = 0;      // most units between started and their end at one time
    bool misplaced = false;        // bytes outside started..end, or finished before the rename

private:
    void note(Unit& u, const char* call)
    {
        if (!u.calls.empty())
            u.calls += ' ';
        u.calls += call;
    }
    void end(std::size_t unit, const char* call)
    {
        note(units[unit], call);
        open.erase(unit);
        ends.push_back(unit);
    }
    std::set<std::size_t> open;
};

class DownloaderStreamTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        enterWorkDir();
        downloader = Downloader::create();
        downloader->successCallback = [this](const std::string& url, const std::string& savePath,
                                             const std::string& tag, Downloader::Kind kind) {
            if (kind == Downloader::Kind::Batch && url.empty() && savePath.empty() && tag == "batch")
                ended = true;
            else
                successes[tag]++;
        };
        downloader->errorCallback = [this](const Downloader::Error& error) {
            failures[error.tag]++;
            messages[error.tag] = error.message;
        };
    }

    // Runs the batch with a fresh consumer, up to its end.
    void run(const Downloader::DownloadBatch& units, bool probe, int connections = 1, int timeoutMs = 60000)
    {
        consumer = std::make_shared<RecordingConsumer>();
        successes.clear();
        failures.clear();
        messages.clear();
        ended = false;
        downloader->connections = connections;
        downloader->startBatch(std::make_shared<const Downloader::DownloadBatch>(units), "batch", probe, consumer);
        ASSERT_TRUE(waitUntil([&] { return ended; }, timeoutMs));
    }

    static Downloader::DownloadUnit unit(const std::string& url, const std::string& savePath, bool resume = true)
    {
        Downloader::DownloadUnit u;
        u.url = url;
        u.savePath = savePath;
        u.tag = savePath.substr(savePath.find_last_of('/') + 1);
        u.resume = resume;
        return u;
    }

    TempDir files;
    TempDir storage;
    std::shared_ptr<Downloader> downloader;
    std::shared_ptr<RecordingConsumer> consumer;
    std::map<std::string, int> successes;
    std::map<std::string, int> failures;
    std::map<std::string, std::string> messages; // each failed tag's last message
    bool ended = false;
};

// A resumed unit's consumer first gets the bytes already in the ".temp" file, read back from disk
// (here more than one read block), then the transfer's: together the whole file, whatever the
// offset.
TEST_F(DownloaderStreamTest, ConsumerSeesTheWholeFileForAnyResumeOffset)
{
    const std::string data = randomBytes(2500000, 21);
    writeFile(files.file("f.bin"), data);
    NginxServer nginx(files.path());
    const std::string url = nginx.baseUrl() + "/f.bin";
    const std::size_t offsets[] = {0, 1, 7, 1300000, data.size() - 1}; // 0: no ".temp" file
    for (const std::size_t offset : offsets) {
        SCOPED_TRACE(offset);
        const std::string target = storage.file("f" + std::to_string(offset) + ".bin");
        if (offset > 0)
            writeFile(target + ".temp", data.substr(0, offset));
        run({unit(url, target)}, true);
        EXPECT_EQ(successes["f" + std::to_string(offset) + ".bin"], 1);
        EXPECT_TRUE(failures.empty());
        EXPECT_EQ(readFile(target), data);
        const RecordingConsumer::Unit& u = consumer->units[0];
        EXPECT_EQ(u.calls, "started bytes finished");
        EXPECT_TRUE(u.bytes == data) << "consumer got " << u.bytes.size() << " bytes";
        EXPECT_EQ(u.savePath, target);
        EXPECT_FALSE(consumer->misplaced);
        EXPECT_EQ(consumer->mostOpen, 1u);
    }
    // Only the missing byte went over the wire for the last offset.
    EXPECT_NE(nginx.accessLog().find("\"GET /f.bin HTTP/1.1\" 206 1 "), std::string::npos);
}

// The calls a unit gets for each outcome: a failure of any kind ends with failed, a unit that
// never opened its ".temp" file gets failed alone, a skipped unit nothing. Positions count the
// skipped units too.
TEST_F(DownloaderStreamTest, EveryOutcomeEndsWithOneCall)
{
    const std::string data = randomBytes(5000, 22);
    writeFile(files.file("f.bin"), data);
    FaultServer fault(files.path());
    const std::string base = fault.baseUrl();
    writeFile(storage.file("existing.bin"), "old");

    Downloader::DownloadUnit capped = unit(base + "/ranged/f.bin", storage.file("capped.bin"));
    capped.maxBytes = 4999;
    Downloader::DownloadUnit endless = unit(base + "/endless/length", storage.file("endless.bin"));
    endless.maxBytes = 100000;
    Downloader::DownloadUnit skipped = unit(base + "/ranged/f.bin", storage.file("skipped.bin"));
    skipped.skip = true;
    struct Case
    {
        Downloader::DownloadUnit unit;
        const char* calls; // nullptr: no call at all
    } cases[] = {
        {unit(base + "/ranged/f.bin", storage.file("ok.bin")), "started bytes finished"},
        {skipped, nullptr},
        {unit(base + "/status/404", storage.file("missing.bin")), "started failed"},
        {unit(base + "/drop/1000/f.bin", storage.file("dropped.bin")), "started bytes failed"},
        {capped, "started failed"},
        {endless, "started bytes failed"},
        {unit(base + "/ranged/f.bin", "nofolder.bin"), "failed"},
        {unit(base + "/ranged/f.bin", storage.file("nofolder/x.bin")), "failed"},
        {unit("file:///etc/passwd", storage.file("local.bin")), "started failed"},
        // The rename onto an existing file fails: the consumer's bytes are not that file's.
        {unit(base + "/ranged/f.bin", storage.file("existing.bin")), "started bytes failed"},
    };
    Downloader::DownloadBatch batch;
    for (const Case& c : cases)
        batch.push_back(c.unit);
    for (const int connections : {1, 4}) {
        SCOPED_TRACE(connections);
        for (const Case& c : cases)
            QFile::remove(QString::fromStdString(c.unit.savePath + ".temp"));
        QFile::remove(QString::fromStdString(storage.file("ok.bin")));
        run(batch, false, connections, 30000);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            SCOPED_TRACE(batch[i].savePath);
            const auto found = consumer->units.find(i);
            if (!cases[i].calls) {
                EXPECT_TRUE(found == consumer->units.end());
                continue;
            }
            ASSERT_TRUE(found != consumer->units.end());
            EXPECT_EQ(found->second.calls, cases[i].calls);
        }
        EXPECT_EQ(consumer->units[0].bytes, data);
        EXPECT_EQ(consumer->units[3].bytes, data.substr(0, 1000));
        EXPECT_EQ(readFile(storage.file("dropped.bin.temp")), data.substr(0, 1000));
        EXPECT_EQ(readFile(storage.file("existing.bin.temp")), consumer->units[9].bytes);
        EXPECT_FALSE(consumer->misplaced);
        EXPECT_LE(consumer->mostOpen, static_cast<std::size_t>(connections));
        // (A unit refused at its cap may have reported its success first, as it always has.)
        EXPECT_EQ(successes["ok.bin"], 1);
        EXPECT_EQ(successes["existing.bin"], 1);
        std::set<std::string> failed;
        for (const auto& f : failures)
            failed.insert(f.first);
        EXPECT_EQ(failed, (std::set<std::string>{"missing.bin", "dropped.bin", "capped.bin", "endless.bin",
                                                 "nofolder.bin", "x.bin", "local.bin"}));
    }
}

// Small files listed at their sizes wait whole in their stream buffers; with several connections
// their files are stored and renamed off the transfer thread once their bytes have all arrived.
// The calls, the reports and the files are those of any unit: the consumer hears of a unit's end
// only once its file has its final name, a unit cut off keeps its ".temp" file with what came,
// and the rename onto an existing file fails; a file that cannot be created (with several
// connections it is made only once its bytes are here) fails as it does before a transfer.
// (Such a unit stays between started and its end while its file is stored, so more units than
// connections can be open at once.)
TEST_F(DownloaderStreamTest, ListedSmallUnitsEndAsAnyOther)
{
    const std::string data = randomBytes(5000, 25);
    writeFile(files.file("f.bin"), data);
    FaultServer fault(files.path());
    writeFile(storage.file("existing.bin"), "old");
    const auto listed = [&](const std::string& path, const std::string& name) {
        Downloader::DownloadUnit u = unit(fault.baseUrl() + path, storage.file(name));
        u.maxBytes = static_cast<int64_t>(data.size());
        return u;
    };
    Downloader::DownloadBatch batch = {listed("/drop/1000/f.bin", "dropped.bin"),
                                       listed("/ranged/f.bin", "existing.bin"),
                                       listed("/ranged/f.bin", "missing/absent.bin")};
    for (int i = 0; i < 30; ++i)
        batch.push_back(listed("/ranged/f.bin", "ok" + std::to_string(i) + ".bin"));
    for (const int connections : {1, 4}) {
        SCOPED_TRACE(connections);
        for (const Downloader::DownloadUnit& u : batch) {
            QFile::remove(QString::fromStdString(u.savePath + ".temp"));
            if (u.tag != "existing.bin")
                QFile::remove(QString::fromStdString(u.savePath));
        }
        run(batch, false, connections, 30000);
        EXPECT_FALSE(consumer->misplaced);
        EXPECT_EQ(failures, (std::map<std::string, int>{{"dropped.bin", 1}, {"absent.bin", 1}}));
        EXPECT_EQ(messages["absent.bin"],
                  "Can not create file " + storage.file("missing/absent.bin") + ".temp: errno 2");
        // Before its transfer, or once its bytes have come.
        EXPECT_EQ(consumer->units[2].calls, connections == 1 ? "failed" : "started bytes failed");
        EXPECT_EQ(consumer->units[0].calls, "started bytes failed");
        EXPECT_EQ(readFile(storage.file("dropped.bin.temp")), data.substr(0, 1000));
        EXPECT_FALSE(QFile::exists(QString::fromStdString(storage.file("dropped.bin"))));
        EXPECT_EQ(successes["existing.bin"], 1);
        EXPECT_EQ(consumer->units[1].calls, "started bytes failed");
        EXPECT_EQ(readFile(storage.file("existing.bin")), "old");
        EXPECT_EQ(readFile(storage.file("existing.bin.temp")), data);
        for (std::size_t i = 3; i < batch.size(); ++i) {
            SCOPED_TRACE(batch[i].tag);
            EXPECT_EQ(successes[batch[i].tag], 1);
            EXPECT_EQ(consumer->units[i].calls, "started bytes finished");
            EXPECT_EQ(consumer->units[i].savePath, batch[i].savePath);
            EXPECT_TRUE(consumer->units[i].bytes == data);
            EXPECT_TRUE(readFile(batch[i].savePath) == data);
            EXPECT_FALSE(QFile::exists(QString::fromStdString(batch[i].savePath + ".temp")));
        }
    }
}

// Several connections: every unit's bytes reach its own consumer record although their blocks
// interleave, at most that many units are in flight and the window fills up, each unit is
// reported once, and a resumed unit and a failing one keep their places. More than 16 are 16.
TEST_F(DownloaderStreamTest, ConnectionsKeepUnitsApart)
{
    // Slowed down so that the transfers overlap on the wire: each file takes about a second.
    NginxServer nginx(files.path(), "limit_rate 20k;");
    Downloader::DownloadBatch batch;
    std::vector<std::string> contents;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "u" + std::to_string(i) + ".bin";
        contents.push_back(randomBytes(25000 + 97 * i, 100 + i));
        if (i != 13)
            writeFile(files.file(name), contents.back());
        batch.push_back(unit(nginx.baseUrl() + "/" + name, storage.file(name)));
    }
    struct Case
    {
        int connections;
        std::size_t window;
    } cases[] = {{4, 4}, {100, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.connections);
        for (int i = 0; i < 40; ++i)
            QFile::remove(QString::fromStdString(batch[i].savePath));
        writeFile(batch[5].savePath + ".temp", contents[5].substr(0, 12345));
        run(batch, true, c.connections);
        EXPECT_FALSE(consumer->misplaced);
        EXPECT_EQ(consumer->mostOpen, c.window);
        EXPECT_EQ(failures, (std::map<std::string, int>{{"u13.bin", 1}}));
        EXPECT_EQ(successes.size(), 39u);
        for (int i = 0; i < 40; ++i) {
            SCOPED_TRACE(i);
            const RecordingConsumer::Unit& u = consumer->units[i];
            if (i == 13) {
                EXPECT_EQ(u.calls, "started failed");
                continue;
            }
            EXPECT_EQ(successes[batch[i].tag], 1);
            EXPECT_EQ(u.calls, "started bytes finished");
            EXPECT_TRUE(u.bytes == contents[i]);
            EXPECT_TRUE(readFile(batch[i].savePath) == contents[i]);
        }
    }
    EXPECT_NE(nginx.accessLog().find("\"GET /u5.bin HTTP/1.1\" 206 " + std::to_string(25000 + 97 * 5 - 12345) + " "),
              std::string::npos);
}

// A sliding window, not groups: while one unit stalls until the low-speed limit ends it, the
// other place serves every other unit of the batch.
TEST_F(DownloaderStreamTest, StalledUnitHoldsOnlyItsOwnPlace)
{
    writeFile(files.file("slow.bin"), randomBytes(200, 23));
    writeFile(files.file("f.bin"), randomBytes(3000, 24));
    FaultServer fault(files.path());
    Downloader::DownloadBatch batch = {unit(fault.baseUrl() + "/stall/slow.bin", storage.file("slow.bin"))};
    for (int i = 1; i <= 10; ++i)
        batch.push_back(unit(fault.baseUrl() + "/ranged/f.bin", storage.file("f" + std::to_string(i) + ".bin")));
    run(batch, false, 2, 90000);
    ASSERT_EQ(consumer->ends.size(), 11u);
    EXPECT_EQ(consumer->ends.back(), 0u);
    EXPECT_EQ(consumer->units[0].calls, "started bytes failed");
    EXPECT_EQ(failures, (std::map<std::string, int>{{"slow.bin", 1}}));
    EXPECT_EQ(successes.size(), 10u);
}

} // namespace
