// Small units digested and unpacked by the consumer's helper threads while the other transfers
// go on: the consumer on its own, fed as a batch feeds it, and whole updates against nginx,
// where what was unpacked early must install as the ordinary unpacking would, a damaged file
// must leave the installation and the cache's unpacked side as they were, and the engine's
// record of its steps must show the update's steps.

#include "EngineFixture.h"

#include "autoupdate/DigestConsumer.h"
#include "autoupdate/UpdateStepTimes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>

using AutoUpdate::AssetsManager;
using AutoUpdate::DigestConsumer;
using AutoUpdate::Downloader;
using AutoUpdate::UpdateStepTimes;
using namespace EngineTest;
using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

namespace fs = std::filesystem;

std::string smallContent(unsigned seed)
{
    std::string content = TestSupport::randomBytes(3000, seed);
    while (content.size() < 9000)
        content += "line " + std::to_string(content.size()) + " of a small file\n";
    return content;
}

// The unpacked files waiting in a cache folder: every file there without a ".gz".
std::size_t unpackedFilesIn(const std::string& folder)
{
    std::size_t count = 0;
    if (!fs::exists(folder))
        return 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        count += entry.is_regular_file() && entry.path().extension() != ".gz";
    return count;
}

} // namespace

// Only bytes whose digest and size are the listed ones are unpacked, from one whole gzip member,
// and never onto the installed file itself; the digest is the stream's in every case, known as
// soon as the unit has ended. A file the installation took stays when the rest are discarded.
TEST(SmallUnits, ConsumerUnpacksOnlyWhatTheListVouchesFor)
{
    const std::string content = smallContent(1);
    const std::string packed = gzipBytes(content);
    struct Case
    {
        const char* what;
        std::string bytes;     // what arrives
        std::string listedMd5; // "" lists the digest of `bytes`
        int64_t listed;        // the listed size (maxBytes); 0: the size of `bytes`
        bool installRootHere;  // the unpacked file would be the installed one
        bool unpacked;
    };
    const Case cases[] = {
        {"the listed gzip", packed, "", 0, false, true},
        {"another digest listed", packed, md5Of("other"), 0, false, false},
        {"not gzip", content, "", 0, false, false},
        {"a second member", packed + gzipBytes("more"), "", 0, false, false},
        {"more bytes than listed", packed, "", static_cast<int64_t>(packed.size() / 2), false, false},
        {"unpacked onto the installed file", packed, "", 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestSupport::TempDir dir;
        auto batch = std::make_shared<Downloader::DownloadBatch>(1);
        Downloader::DownloadUnit& unit = (*batch)[0];
        unit.tag = "small.bin.gz";
        unit.savePath = dir.file("small.bin.gz");
        unit.maxBytes = c.listed > 0 ? c.listed : static_cast<int64_t>(c.bytes.size());
        unit.url = "small.bin.gz," + (c.listedMd5.empty() ? md5Of(c.bytes) : c.listedMd5) + "," +
                   std::to_string(c.bytes.size()) + ".p";
        writeFile(unit.savePath, c.bytes);
        DigestConsumer consumer(nullptr, 8);
        consumer.setBatch(batch, c.installRootHere ? dir.path() + "/" : std::string());
        consumer.started(0);
        for (std::size_t at = 0; at < c.bytes.size(); at += 1000)
            consumer.consume(0, c.bytes.data() + at, std::min<std::size_t>(1000, c.bytes.size() - at));
        consumer.finished(0, unit.savePath);

        std::string hex;
        int64_t size = 0;
        ASSERT_TRUE(consumer.digestOf(unit.savePath, hex, size));
        EXPECT_EQ(hex, md5Of(c.bytes));
        EXPECT_EQ(size, static_cast<int64_t>(c.bytes.size()));
        consumer.clear();
        EXPECT_EQ(consumer.unpackedFrom(unit.savePath, dir.file("small.bin")), c.unpacked);
        EXPECT_EQ(exists(dir.file("small.bin")), c.unpacked);
        if (!c.unpacked)
            continue;
        EXPECT_TRUE(readFile(dir.file("small.bin")) == content);
        // Taken by the installation: the discarding leaves it alone.
        int64_t unpackedSize = 0;
        ASSERT_TRUE(consumer.takeUnpacked(unit.savePath, dir.file("small.bin"), unpackedSize));
        EXPECT_EQ(unpackedSize, static_cast<int64_t>(content.size()));
        consumer.discardUnpacked();
        EXPECT_TRUE(exists(dir.file("small.bin")));
    }
}

// Many small files over four connections: each is unpacked while the batch runs and installed
// from there, byte for byte; the record of the steps shows every step the update went through.
// With one file damaged at its listed size, nothing is installed, and no unpacked file is left in
// the cache beside the packed ones.
TEST(SmallUnits, UpdatesInstallWhatWasUnpackedWhileDownloading)
{
    constexpr int kFiles = 120;
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "one file damaged" : "clean");
        TestSupport::TempDir www;
        HandRepository repo(www.path());
        repo.version("<UpdateVersion>1.0.4</UpdateVersion>");
        std::string list;
        std::map<std::string, std::string> release;
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = "data/set" + std::to_string(i % 6) + "/file" + std::to_string(i) + ".bin";
            release[name] = smallContent(100 + static_cast<unsigned>(i));
            const std::string line = repo.packed(name + ".gz", release[name]);
            list += line + "\n";
            if (damaged && i == 7) {
                // The same size, other bytes: the digest the list names is not theirs.
                const std::string served = repo.root + "coredownload/update/" + line + ".p";
                std::string bytes = readFile(served);
                bytes[bytes.size() / 2] ^= 0x20;
                writeFile(served, bytes);
            }
        }
        repo.list("1.0.4", "patch_1.0.3.p", list);
        TestSupport::NginxServer server(www.path());
        Installation inst(server.baseUrl());
        writeFile(inst.file("version.txt"), "ver=1.0.3");
        writeFile(inst.file("data/set0/file0.bin"), "old");
        const auto before = productFiles(inst.dir());
        inst.config().downloadConnections = 4;
        UpdateDriver driver(inst.config());
        ASSERT_TRUE(driver.runCheck());

        const UpdateStepTimes& steps = driver.engine.stepTimes();
        EXPECT_EQ(steps.downloadUnpacked(), static_cast<std::size_t>(damaged ? kFiles - 1 : kFiles));
        EXPECT_GT(steps.seconds(UpdateStepTimes::Download), 0);
        EXPECT_GT(steps.seconds(UpdateStepTimes::Digest), 0);
        if (damaged) {
            EXPECT_EQ(driver.last(), AssetsManager::UPDATE_FAILED) << logSinceMark();
            EXPECT_EQ(driver.engine.failedFiles(),
                      (std::map<std::string, int>{{"data/set1/file7.bin", AssetsManager::FAIL_DIGEST}}));
            EXPECT_TRUE(productFiles(inst.dir()) == before);
            EXPECT_EQ(readFile(inst.file("version.txt")), "ver=1.0.3");
            EXPECT_EQ(unpackedFilesIn(inst.file("caches/1.0.4")), 0u);
            continue;
        }
        EXPECT_EQ(driver.last(), AssetsManager::FINISHED) << logSinceMark();
        EXPECT_TRUE(productFiles(inst.dir()) == release);
        EXPECT_EQ(readFile(inst.file("version.txt")), "ver=1.0.4");
        for (const UpdateStepTimes::Step step :
             {UpdateStepTimes::RemovePacked, UpdateStepTimes::DataBarrier, UpdateStepTimes::Moves,
              UpdateStepTimes::FolderBarrier, UpdateStepTimes::VersionRecord, UpdateStepTimes::CacheRemoval}) {
            EXPECT_GT(steps.seconds(step), 0) << UpdateStepTimes::name(step);
        }
        const std::string summary = steps.summary();
        EXPECT_NE(summary.find("download="), std::string::npos) << summary;
        EXPECT_NE(summary.find(",cache_removal="), std::string::npos) << summary;
        EXPECT_NE(summary.find(",download_unpacked=" + std::to_string(kFiles)), std::string::npos) << summary;
    }
}
