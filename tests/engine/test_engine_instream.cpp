// The digest taken while a batch stores a unit's bytes: the consumer on its own, fed as a batch
// feeds it; and whole updates against the fault server, where a unit is cut and resumed, where
// the bytes are wrong at the right size, and where a packed file changes between the unit's end
// and its installation.

#include "EngineFixture.h"

#include "autoupdate/DigestConsumer.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

using AutoUpdate::AssetsManager;
using AutoUpdate::DigestConsumer;
using namespace EngineTest;
using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

namespace fs = std::filesystem;

void installTree(const TestSupport::TempDir& tree, Installation& inst, const std::string& version)
{
    for (const auto& file : productFiles(tree.path()))
        writeFile(inst.file(file.first), file.second);
    writeFile(inst.file("version.txt"), "ver=" + version);
}

// The entries of the update list that takes 1.0.3 to 1.0.4.
std::size_t patchEntries(const TwoReleases& r)
{
    std::size_t n = 0;
    for (const std::string& line : TestSupport::splitLines(readFile(r.repo("coredownload/1.0.4/list/patch_1.0.3.p"))))
        n += !line.empty();
    return n;
}

} // namespace

// The consumer as a batch drives it: a result only for a unit that ended in a file holding
// exactly the bytes seen, and only while that file is unchanged.
TEST(InStreamDigest, ConsumerKeepsADigestPerFinishedUnit)
{
    TestSupport::TempDir dir;
    const std::string a = dir.file("a.gz");
    const std::string b = dir.file("b.gz");
    const std::string c = dir.file("c.gz");
    writeFile(a, "first file, in three pieces");
    writeFile(b, "second file");
    writeFile(c, "third");
    DigestConsumer consumer;
    const auto feed = [&](std::size_t unit, const std::string& bytes) {
        consumer.consume(unit, bytes.data(), bytes.size());
    };

    // Two units in flight at once; unit 1 starts over once, after bytes that are void.
    consumer.started(0);
    consumer.started(1);
    feed(0, "first file, ");
    feed(1, "garbage that the restart voids");
    consumer.started(1);
    feed(0, "in three");
    feed(1, "second file");
    feed(0, " pieces");
    consumer.finished(1, b);
    consumer.finished(0, a);
    // A failed unit, a unit fed but never started, and one whose file holds more than was seen.
    consumer.started(2);
    feed(2, "third");
    consumer.failed(2);
    consumer.finished(2, c);
    feed(3, "third");
    consumer.finished(3, c);
    consumer.started(4);
    feed(4, "thi");
    consumer.finished(4, c);

    std::string hex;
    int64_t size = 0;
    ASSERT_TRUE(consumer.digestOf(a, hex, size));
    EXPECT_EQ(hex, md5Of(readFile(a)));
    EXPECT_EQ(size, 27);
    ASSERT_TRUE(consumer.digestOf(b, hex, size));
    EXPECT_EQ(hex, md5Of("second file"));
    EXPECT_FALSE(consumer.digestOf(c, hex, size));
    EXPECT_FALSE(consumer.digestOf(dir.file("other.gz"), hex, size));
    EXPECT_EQ(consumer.digestsGiven(), 2u);

    // Changed at the same size, or gone: the file must be read.
    rewriteLater(a, "FIRST FILE, IN THREE PIECES");
    EXPECT_FALSE(consumer.digestOf(a, hex, size));
    ASSERT_TRUE(Platform::deleteFile(b));
    EXPECT_FALSE(consumer.digestOf(b, hex, size));

    consumer.started(0);
    feed(0, "third");
    consumer.finished(0, c);
    EXPECT_TRUE(consumer.digestOf(c, hex, size));
    consumer.clear();
    EXPECT_FALSE(consumer.digestOf(c, hex, size));
}

// A unit cut by the server and resumed by the retry: at any offset, the digest of the resumed
// file is the digest of the whole file, and the installation is the release byte for byte.
// Wrong bytes at the right size are caught by the same digest.
TEST(InStreamDigest, ResumedUnitsInstallAndWrongBytesFail)
{
    TwoReleases r;
    ASSERT_TRUE(r.built);
    TestSupport::FaultServer server(r.www.path());
    const std::string packed = r.packedFile("data/big.bin");
    ASSERT_FALSE(packed.empty());
    const auto packedSize = static_cast<int64_t>(fs::file_size(packed));
    ASSERT_GT(packedSize, 1000);
    const std::size_t entries = patchEntries(r);

    struct Case
    {
        const char* what;
        std::string host;
        int64_t cutAt; // where the unit's first answer is cut; 0: not cut
        AssetsManager::State state;
    };
    const auto cut = [](int64_t at) { return "/on/big.bin/drop/" + std::to_string(at) + "/mosslark_beta/"; };
    const Case cases[] = {
        {"cut inside the gzip header", cut(5), 5, AssetsManager::FINISHED},
        {"cut in the middle", cut(packedSize / 2), packedSize / 2, AssetsManager::FINISHED},
        {"cut before the last byte", cut(packedSize - 1), packedSize - 1, AssetsManager::FINISHED},
        {"wrong bytes at the right size", "/on/big.bin/garble/mosslark_beta/", 0, AssetsManager::UPDATE_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation inst(server.baseUrl());
        installTree(r.tree3, inst, "1.0.3");
        const auto before = productFiles(inst.dir());
        UpdateConfig config = inst.config();
        config.versionUrl = server.baseUrl() + "/plain/mosslark_beta/version";
        config.hosts = {server.baseUrl() + c.host};
        UpdateDriver driver(config);
        ASSERT_TRUE(driver.runCheck());
        if (c.cutAt > 0) {
            ASSERT_EQ(driver.last(), AssetsManager::DOWNLOAD_FAILED) << logSinceMark();
            ASSERT_EQ(fs::file_size(inst.file("caches/1.0.4/data/big.bin.gz.temp")), std::uintmax_t(c.cutAt));
            driver.states.clear();
            driver.engine.retryFailed();
            ASSERT_TRUE(driver.wait());
            EXPECT_NE(logSinceMark().find("prepare to resume download:" + std::to_string(c.cutAt) + " "),
                      std::string::npos);
        }
        EXPECT_EQ(driver.last(), c.state) << logSinceMark();
        // Every unit was judged by the digest its batch took, none by reading its file again.
        EXPECT_EQ(driver.engine.streamDigestsTaken(), entries);
        if (c.state == AssetsManager::FINISHED) {
            EXPECT_TRUE(productFiles(inst.dir()) == productFiles(r.tree4.path()));
            EXPECT_EQ(readFile(inst.file("version.txt")), "ver=1.0.4");
        } else {
            EXPECT_EQ(driver.engine.failedFiles(),
                      (std::map<std::string, int>{{"data/big.bin", AssetsManager::FAIL_DIGEST}}));
            EXPECT_NE(logSinceMark().find("failed to compare md5 file: caches/1.0.4/data/big.bin.gz \n"),
                      std::string::npos);
            EXPECT_TRUE(productFiles(inst.dir()) == before);
        }
    }
}

// A packed file rewritten between its unit's end and the installation is digested from disk
// again: the same bytes still install, other bytes at the same size fail.
TEST(InStreamDigest, FileChangedBeforeInstallingIsReadAgain)
{
    TwoReleases r;
    ASSERT_TRUE(r.built);
    TestSupport::NginxServer server(r.www.path());
    const std::string good = readFile(r.packedFile("data/big.bin"));
    std::string flipped = good;
    flipped[flipped.size() / 2] ^= 0x20;
    const std::size_t entries = patchEntries(r);

    struct Case
    {
        const char* what;
        std::string rewrite;
        AssetsManager::State state;
    };
    const Case cases[] = {
        {"the same bytes again", good, AssetsManager::FINISHED},
        {"one byte changed", flipped, AssetsManager::UPDATE_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation inst(server.baseUrl());
        installTree(r.tree3, inst, "1.0.3");
        UpdateDriver driver(inst.config());
        // The driver's steps, with the rewrite between the batch's end and the installation.
        driver.engine.setStateCallback([&](AssetsManager::State s) {
            driver.states.push_back(s);
            if (s == AssetsManager::VERSION_CHECKED && driver.engine.needUpdate())
                driver.engine.beginUpdate();
            if (s == AssetsManager::ASSETS_DOWNLOADED) {
                rewriteLater(inst.file("caches/1.0.4/data/big.bin.gz"), c.rewrite);
                driver.engine.applyUpdate();
            }
        });
        ASSERT_TRUE(driver.runCheck());
        EXPECT_EQ(driver.last(), c.state) << logSinceMark();
        EXPECT_EQ(driver.engine.streamDigestsTaken(), entries - 1);
        if (c.state == AssetsManager::FINISHED) {
            EXPECT_TRUE(productFiles(inst.dir()) == productFiles(r.tree4.path()));
        } else {
            EXPECT_EQ(driver.engine.failedFiles(),
                      (std::map<std::string, int>{{"data/big.bin", AssetsManager::FAIL_DIGEST}}));
            EXPECT_NE(logSinceMark().find("failed to compare md5 file: caches/1.0.4/data/big.bin.gz \n"),
                      std::string::npos);
        }
    }
}
