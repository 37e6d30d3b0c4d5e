// A large unit unpacked while its bytes arrive: the consumer on its own, fed as a batch feeds it,
// and whole updates against the fault server, where the early-unpacked file must install the
// same bytes as the ordinary unpacking would, whatever happened to the stream or the file.

#include "EngineFixture.h"

#include "autoupdate/DigestConsumer.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

using AutoUpdate::AssetsManager;
using AutoUpdate::DigestConsumer;
using AutoUpdate::Downloader;
using namespace EngineTest;
using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

// Above the consumer's threshold, half incompressible and half text, so that the packed file is
// large too and inflating does real work.
std::string largeContent(unsigned seed)
{
    const std::size_t size = static_cast<std::size_t>(DigestConsumer::kLargeUnit) * 2;
    std::string content = TestSupport::randomBytes(size / 2, seed);
    while (content.size() < size)
        content += "line of the large file " + std::to_string(content.size()) + "\n";
    content.resize(size);
    return content;
}

// Feeds `bytes` to the consumer in odd-sized pieces, as the transfer hands them on.
void feed(DigestConsumer& consumer, std::size_t unit, const std::string& bytes, std::size_t from = 0,
          std::size_t to = std::string::npos)
{
    to = std::min(to, bytes.size());
    for (std::size_t at = from; at < to; at += 65537)
        consumer.consume(unit, bytes.data() + at, std::min<std::size_t>(65537, to - at));
}

// What the installation's ordinary unpacking makes of `packed`.
std::string ordinaryUnpack(const std::string& packed)
{
    TestSupport::TempDir dir;
    writeFile(dir.file("in.gz"), packed);
    AssetsManager engine{UpdateConfig()};
    EXPECT_TRUE(engine.unpackFile(dir.file("in.gz"), dir.file("out")));
    return readFile(dir.file("out"));
}

} // namespace

// Only a single gzip member that ends exactly with the stream's last byte is unpacked early;
// anything else leaves no file behind. The digest is the stream's in every case.
TEST(EarlyUnpack, ConsumerUnpacksOnlyOneWholeGzipMember)
{
    const std::string content = largeContent(1);
    const std::string packed = gzipBytes(content);
    std::string damaged = packed;
    damaged[damaged.size() / 2] ^= 0x55;
    struct Case
    {
        const char* what;
        std::string bytes;
        bool unpacked;
    };
    const Case cases[] = {
        {"one gzip member", packed, true},
        {"not gzip", content, false},
        {"bytes after the member", packed + "tail", false},
        {"a second member", packed + gzipBytes("more"), false},
        {"damaged deflate data", damaged, false},
        {"cut before the member's end", packed.substr(0, packed.size() - 3), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestSupport::TempDir dir;
        auto batch = std::make_shared<Downloader::DownloadBatch>(1);
        (*batch)[0].tag = "big.bin.gz";
        (*batch)[0].savePath = dir.file("big.bin.gz");
        (*batch)[0].maxBytes = static_cast<int64_t>(c.bytes.size());
        writeFile((*batch)[0].savePath, c.bytes);
        DigestConsumer consumer;
        consumer.setBatch(batch, "");
        consumer.started(0);
        feed(consumer, 0, c.bytes);
        consumer.finished(0, (*batch)[0].savePath);

        std::string hex;
        int64_t size = 0;
        ASSERT_TRUE(consumer.digestOf((*batch)[0].savePath, hex, size));
        EXPECT_EQ(hex, md5Of(c.bytes));
        EXPECT_EQ(size, static_cast<int64_t>(c.bytes.size()));
        consumer.clear();
        EXPECT_EQ(consumer.unpackedFrom((*batch)[0].savePath, dir.file("big.bin")), c.unpacked);
        EXPECT_EQ(exists(dir.file("big.bin")), c.unpacked);
        if (c.unpacked) {
            EXPECT_TRUE(readFile(dir.file("big.bin")) == content);
        }
    }
}

// A restarted or failed unit leaves no partial file; one early-unpacked file waits at a time,
// and it goes when nobody takes it.
TEST(EarlyUnpack, ConsumerKeepsAtMostOneFileAndRemovesWhatIsNotTaken)
{
    TestSupport::TempDir dir;
    const std::string names[] = {"a.bin", "b.bin", "c.bin"};
    std::string contents[3];
    std::string packed[3];
    auto batch = std::make_shared<Downloader::DownloadBatch>(3);
    for (std::size_t i = 0; i < 3; ++i) {
        contents[i] = largeContent(10 + static_cast<unsigned>(i));
        packed[i] = gzipBytes(contents[i]);
        (*batch)[i].tag = names[i] + ".gz";
        (*batch)[i].savePath = dir.file(names[i] + ".gz");
        (*batch)[i].maxBytes = static_cast<int64_t>(packed[i].size());
        writeFile((*batch)[i].savePath, packed[i]);
    }
    DigestConsumer consumer;
    consumer.setBatch(batch, "");
    std::string hex;
    int64_t size = 0;

    // Failed half-way: nothing of it stays, and the next large unit may be unpacked.
    consumer.started(1);
    feed(consumer, 1, packed[1], 0, packed[1].size() / 2);
    consumer.failed(1);
    EXPECT_FALSE(exists(dir.file("b.bin")));
    // Started over half-way: the file holds the second attempt's bytes only.
    consumer.started(0);
    feed(consumer, 0, packed[0], 0, packed[0].size() / 2);
    consumer.started(0);
    feed(consumer, 0, packed[0]);
    consumer.finished(0, (*batch)[0].savePath);
    EXPECT_TRUE(readFile(dir.file("a.bin")) == contents[0]);
    // While that file waits, another large unit is only digested.
    consumer.started(2);
    feed(consumer, 2, packed[2]);
    consumer.finished(2, (*batch)[2].savePath);
    EXPECT_FALSE(exists(dir.file("c.bin")));
    ASSERT_TRUE(consumer.digestOf((*batch)[2].savePath, hex, size));
    EXPECT_EQ(hex, md5Of(packed[2]));

    ASSERT_TRUE(consumer.digestOf((*batch)[0].savePath, hex, size));
    consumer.clear();
    EXPECT_TRUE(consumer.unpackedFrom((*batch)[0].savePath, dir.file("a.bin")));
    EXPECT_FALSE(consumer.unpackedFrom((*batch)[0].savePath, dir.file("other.bin")));
    EXPECT_FALSE(consumer.unpackedFrom((*batch)[2].savePath, dir.file("a.bin")));
    consumer.discardUnpacked();
    EXPECT_FALSE(exists(dir.file("a.bin")));
    EXPECT_FALSE(consumer.unpackedFrom((*batch)[0].savePath, dir.file("a.bin")));

    // The place is free again; a file whose digest the digest pass never took goes at clear.
    consumer.started(2);
    feed(consumer, 2, packed[2]);
    consumer.finished(2, (*batch)[2].savePath);
    EXPECT_TRUE(readFile(dir.file("c.bin")) == contents[2]);
    consumer.clear();
    EXPECT_FALSE(exists(dir.file("c.bin")));
}

// Whole updates of a large file against the fault server: with and without a cut and resume,
// with the early-unpacked file changed before the installation, with packed bytes the early
// unpacking leaves alone, and with a valid gzip whose digest is not the listed one.
TEST(EarlyUnpack, LargeUnitsInstallAsTheOrdinaryUnpackingDoes)
{
    const std::string content = largeContent(7);
    const std::string gzip = gzipBytes(content);
    struct Case
    {
        const char* what;
        std::string packed;
        int64_t cutAt;       // where the unit's first answer is cut; 0: not cut
        bool changeUnpacked; // the early-unpacked file is rewritten before the installation
        bool wrongDigest;    // the list names another digest than the packed bytes have
        bool unpackedEarly;  // an early-unpacked file waits when the batch ends
    };
    const Case cases[] = {
        {"whole", gzip, 0, false, false, true},
        {"cut and resumed", gzip, static_cast<int64_t>(gzip.size() / 2), false, false, true},
        {"early file changed", gzip, 0, true, false, true},
        {"bytes after the member", gzip + "trailing bytes", 0, false, false, false},
        {"not gzip", content, 0, false, false, false},
        {"wrong digest at the right size", gzip, 0, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestSupport::TempDir www;
        HandRepository repo(www.path());
        repo.version("<UpdateVersion>1.0.4</UpdateVersion>");
        // With a wrong digest, the file the list names (by name, digest and size) holds these bytes.
        const std::string line =
            c.wrongDigest ? "data/big.bin.gz," + md5Of(c.packed + "x") + "," + std::to_string(c.packed.size())
                          : listLine("data/big.bin.gz", c.packed);
        writeFile(repo.root + "coredownload/update/" + line + ".p", c.packed);
        const std::string readme = repo.packed("readme.txt.gz", "Mosslark 1.0.4\n");
        repo.list("1.0.4", "patch_1.0.3.p", readme + "\n" + line + "\n");
        TestSupport::FaultServer server(www.path());

        Installation inst(server.baseUrl());
        writeFile(inst.file("version.txt"), "ver=1.0.3");
        writeFile(inst.file("readme.txt"), "Mosslark 1.0.3\n");
        writeFile(inst.file("data/big.bin"), "old");
        const auto before = productFiles(inst.dir());
        UpdateConfig config = inst.config();
        config.versionUrl = server.baseUrl() + "/plain/mosslark_beta/version";
        config.hosts = {server.baseUrl() + (c.cutAt > 0
                                                ? "/on/big.bin/drop/" + std::to_string(c.cutAt) + "/mosslark_beta/"
                                                : std::string("/plain/mosslark_beta/"))};
        UpdateDriver driver(config);
        const std::string early = inst.file("caches/1.0.4/data/big.bin");
        bool sawEarly = false;
        driver.engine.setStateCallback([&](AssetsManager::State s) {
            driver.states.push_back(s);
            if (s == AssetsManager::VERSION_CHECKED && driver.engine.needUpdate())
                driver.engine.beginUpdate();
            if (s == AssetsManager::ASSETS_DOWNLOADED) {
                sawEarly = exists(early);
                if (c.changeUnpacked && sawEarly)
                    rewriteLater(early, std::string(content.size(), 'z'));
                driver.engine.applyUpdate();
            }
        });
        ASSERT_TRUE(driver.runCheck());
        if (c.cutAt > 0) {
            ASSERT_EQ(driver.last(), AssetsManager::DOWNLOAD_FAILED) << logSinceMark();
            // The cut unit's partial unpacking is gone with its failure.
            EXPECT_FALSE(exists(early));
            driver.states.clear();
            driver.engine.retryFailed();
            ASSERT_TRUE(driver.wait());
            EXPECT_NE(logSinceMark().find("prepare to resume download:" + std::to_string(c.cutAt) + " "),
                      std::string::npos);
        }
        EXPECT_EQ(sawEarly, c.unpackedEarly);
        if (c.wrongDigest) {
            EXPECT_EQ(driver.last(), AssetsManager::UPDATE_FAILED) << logSinceMark();
            EXPECT_EQ(driver.engine.failedFiles(),
                      (std::map<std::string, int>{{"data/big.bin", AssetsManager::FAIL_DIGEST}}));
            EXPECT_TRUE(productFiles(inst.dir()) == before);
            EXPECT_FALSE(exists(early));
            continue;
        }
        EXPECT_EQ(driver.last(), AssetsManager::FINISHED) << logSinceMark();
        EXPECT_TRUE(readFile(inst.file("data/big.bin")) == ordinaryUnpack(c.packed));
        EXPECT_EQ(readFile(inst.file("readme.txt")), "Mosslark 1.0.4\n");
        EXPECT_EQ(readFile(inst.file("version.txt")), "ver=1.0.4");
    }
}
