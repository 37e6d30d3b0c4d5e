// What unpacking may write. A gzip stream of the listed size can inflate a thousandfold: bytes
// whose digest is not known yet may make only a small multiple of their listed size, and no
// unpacking takes the disk's last free space, not even of bytes whose digest the list vouches
// for. An honest file that inflates far beyond the early bound still installs.
// What the process wrote is read from /proc/self/io, so that no peak can slip between two looks.

#include "EngineFixture.h"

#include "SignedRepository.h"
#include "autoupdate/DigestConsumer.h"
#include "autoupdate/UnpackLimits.h"
#include "platform/platform.h"
#include "util/MD5.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <map>

using AutoUpdate::AssetsManager;
using AutoUpdate::DigestConsumer;
using AutoUpdate::UnpackLimits;
using namespace EngineTest;
using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

constexpr int64_t kMiB = int64_t(1) << 20;
const char* const kTime = "20261201120000";

const SignedRepository::TestKey& publisher()
{
    static const SignedRepository::TestKey key('\x42');
    return key;
}

// Bytes this process has written through system calls so far, to files and pipes alike.
int64_t bytesWritten()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    int64_t value = 0;
    while (io >> key >> value)
        if (key == "wchar:")
            return value;
    ADD_FAILURE() << "no wchar in /proc/self/io";
    return 0;
}

// Raw deflate of `input` with `flush`, from the stream's current state.
std::string deflateSome(z_stream& z, const std::string& input, int flush)
{
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = static_cast<uInt>(input.size());
    char buffer[65536];
    do {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        deflate(&z, flush);
        out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
    return out;
}

void appendLittleEndian(std::string& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// One well-formed gzip member of exactly `packedSize` bytes that inflates to about a thousand
// times as many zero bytes: a fully flushed deflate segment of 16 MiB of zeros, repeated (after
// a full flush each segment compresses alike), and a header comment that fills the rest.
std::string gzipBomb(std::size_t packedSize)
{
    const std::string zeros(16 << 20, '\0');
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    const std::string first = deflateSome(z, zeros, Z_FULL_FLUSH);
    const std::string segment = deflateSome(z, zeros, Z_FULL_FLUSH);
    const std::string last = deflateSome(z, std::string(), Z_FINISH);
    deflateEnd(&z);
    const std::size_t fixed = 10 + 1 + first.size() + last.size() + 8; // header, comment's end, trailer
    const std::size_t repeats = (packedSize - fixed) / segment.size() - 1;
    const uLong zerosCrc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
    uLong crc = zerosCrc;
    for (std::size_t i = 0; i < repeats; ++i)
        crc = crc32_combine(crc, zerosCrc, static_cast<z_off_t>(zeros.size()));
    const uint64_t inflated = (repeats + 1) * zeros.size();

    std::string bomb = std::string("\x1f\x8b\x08\x10\0\0\0\0\0\x03", 10); // FLG: a comment follows
    bomb += std::string(packedSize - fixed - repeats * segment.size(), 'c') + '\0';
    bomb += first;
    for (std::size_t i = 0; i < repeats; ++i)
        bomb += segment;
    bomb += last;
    appendLittleEndian(bomb, static_cast<uint32_t>(crc));
    appendLittleEndian(bomb, static_cast<uint32_t>(inflated));
    EXPECT_EQ(bomb.size(), packedSize);
    return bomb;
}

// An honest file of about 30 times its packed size of `packedSize`: blocks of 2 KiB of random
// bytes and 76 KiB of zeros, packed as it is made and written to `packedPath`, never held in
// memory whole. Gives the content's size and MD5 and the packed file's list line for `name`.
struct HonestFile
{
    int64_t contentSize = 0;
    std::string contentMd5;
    std::string line;
};

HonestFile packHonestFile(const std::string& name, const std::string& packedPath, int64_t packedSize)
{
    std::FILE* out = std::fopen(packedPath.c_str(), "wb");
    EXPECT_NE(out, nullptr);
    z_stream z{};
    deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    Orvane::MD5 contentMd5;
    Orvane::MD5 packedMd5;
    int64_t packed = 0;
    std::string block(78 * 1024, '\0');
    uint64_t state = 0x9e3779b97f4a7c15ULL;
    std::string buffer(1 << 20, '\0');
    HonestFile file;
    for (bool finish = false; !finish;) {
        finish = packed >= packedSize;
        for (std::size_t i = 0; i < 2048; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            block[i] = static_cast<char>(state);
        }
        contentMd5.append(block.data(), static_cast<int64_t>(block.size()));
        file.contentSize += static_cast<int64_t>(block.size());
        z.next_in = reinterpret_cast<Bytef*>(block.data());
        z.avail_in = static_cast<uInt>(block.size());
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer.data());
            z.avail_out = static_cast<uInt>(buffer.size());
            deflate(&z, finish ? Z_FINISH : Z_NO_FLUSH);
            const std::size_t got = buffer.size() - z.avail_out;
            std::fwrite(buffer.data(), 1, got, out);
            packedMd5.append(buffer.data(), static_cast<int64_t>(got));
            packed += static_cast<int64_t>(got);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    std::fclose(out);
    file.contentMd5 = contentMd5.toHex(true);
    file.line = name + "," + packedMd5.toHex(true) + "," + std::to_string(packed);
    return file;
}

// A repository of version 1.0.4 whose patch list names "readme.txt.gz" and `line`.
void writeRepository(const HandRepository& repo, const std::string& line, bool sign)
{
    repo.version("<UpdateVersion>1.0.4</UpdateVersion>");
    const std::string readme = repo.packed("readme.txt.gz", "Mosslark 1.0.4\n");
    repo.list("1.0.4", "patch_1.0.3.p", readme + "\n" + line + "\n");
    if (sign)
        SignedRepository::signRepository(repo.root.substr(0, repo.root.size() - 1), "mosslark_beta", publisher(),
                                         kTime);
}

// An installation of 1.0.3 that updates from `server`, with signature checks when `sign`.
UpdateConfig oldInstallation(Installation& inst, const std::string& base, bool sign)
{
    writeFile(inst.file("version.txt"), "ver=1.0.3");
    writeFile(inst.file("readme.txt"), "Mosslark 1.0.3\n");
    writeFile(inst.file("data/big.bin"), "old");
    UpdateConfig config = inst.config();
    config.versionUrl = base + "/mosslark_beta/version";
    config.hosts = {base + "/mosslark_beta/"};
    if (sign) {
        config.publicKeys = {publisher().publicBase64};
        config.channel = "mosslark_beta";
    }
    return config;
}

} // namespace

// A bomb of the listed size in place of the listed file, with signing on and off (a signed list
// does not keep a path of plain HTTP from swapping the file's bytes): its early unpacking stops
// at its bound and leaves nothing, the digest fails it, and the installation stays as it was.
TEST(UnpackBounds, BombAtTheListedSizeWritesNoMoreThanTheEarlyBound)
{
    const std::string bomb = gzipBomb(static_cast<std::size_t>(DigestConsumer::kLargeUnit + kMiB));
    for (const bool sign : {false, true}) {
        SCOPED_TRACE(sign ? "signed" : "unsigned");
        TestSupport::TempDir www;
        HandRepository repo(www.path());
        const std::string line = "data/big.bin.gz," + md5Of("the listed file") + "," + std::to_string(bomb.size());
        writeFile(repo.root + "coredownload/update/" + line + ".p", bomb);
        writeRepository(repo, line, sign);
        TestSupport::NginxServer server(www.path());

        Installation inst(server.baseUrl());
        UpdateDriver driver(oldInstallation(inst, server.baseUrl(), sign));
        const auto before = productFiles(inst.dir());
        markLog();
        const int64_t start = bytesWritten();
        ASSERT_TRUE(driver.runCheck());
        const int64_t written = bytesWritten() - start;

        EXPECT_EQ(driver.last(), AssetsManager::UPDATE_FAILED) << logSinceMark();
        EXPECT_EQ(driver.engine.failedFiles(),
                  (std::map<std::string, int>{{"data/big.bin", AssetsManager::FAIL_DIGEST}}));
        EXPECT_TRUE(productFiles(inst.dir()) == before);
        EXPECT_FALSE(exists(inst.file("caches/1.0.4/data/big.bin")));
        // The download and the early output up to its bound, and a little for the rest.
        const int64_t bound = static_cast<int64_t>(bomb.size()) * (1 + UnpackLimits::kEarlyRatio);
        EXPECT_LE(written, bound + 4 * kMiB);
        EXPECT_NE(logSinceMark().find("unpacking while downloading stopped at " +
                                      std::to_string(static_cast<int64_t>(bomb.size()) * UnpackLimits::kEarlyRatio) +
                                      " bytes:caches/1.0.4/data/big.bin\n"),
                  std::string::npos)
            << logSinceMark();
    }
}

// A bomb whose digest the list itself names, as anyone who rewrites a plain-HTTP list can: the
// installation's unpacking stops at the disk's free space beyond the reserve (a reserve set here
// close to the disk's free space, so that the bound is small), removes what it wrote, and the
// update fails with the old file and the old version in place. The other file of its window is
// installed, as after any failed unpacking, unless it comes after the bomb has taken the window's
// budget: the unpacking threads take the files in no fixed order.
TEST(UnpackBounds, BombWithTheListedDigestStopsAtTheDiskReserve)
{
    const std::string bomb = gzipBomb(static_cast<std::size_t>(DigestConsumer::kLargeUnit + kMiB));
    TestSupport::TempDir www;
    HandRepository repo(www.path());
    const std::string line = listLine("data/big.bin.gz", bomb);
    writeFile(repo.root + "coredownload/update/" + line + ".p", bomb);
    writeRepository(repo, line, false);
    TestSupport::NginxServer server(www.path());

    Installation inst(server.baseUrl());
    UpdateDriver driver(oldInstallation(inst, server.baseUrl(), false));
    // Large enough that other writers on this disk (parallel tests, builds) cannot use it up
    // between here and the installation, small beside the gigabytes the bomb holds.
    const int64_t budget = 1024 * kMiB;
    const int64_t free = Platform::freeDiskSpace(inst.dir());
    ASSERT_GT(free, budget + UnpackLimits::kReserve);
    driver.engine.setDiskReserve(free - budget);
    markLog();
    const int64_t start = bytesWritten();
    ASSERT_TRUE(driver.runCheck());
    const int64_t written = bytesWritten() - start;

    EXPECT_EQ(driver.last(), AssetsManager::UPDATE_FAILED) << logSinceMark();
    std::map<std::string, int> failed = driver.engine.failedFiles();
    const auto readme = failed.find("readme.txt");
    if (readme != failed.end()) {
        EXPECT_EQ(readme->second, AssetsManager::FAIL_UNPACK);
        failed.erase(readme);
    } else {
        EXPECT_EQ(readFile(inst.file("readme.txt")), "Mosslark 1.0.4\n");
    }
    EXPECT_EQ(failed, (std::map<std::string, int>{{"data/big.bin", AssetsManager::FAIL_UNPACK}}));
    EXPECT_EQ(readFile(inst.file("data/big.bin")), "old");
    EXPECT_EQ(readFile(inst.file("version.txt")), "ver=1.0.3");
    EXPECT_FALSE(exists(inst.file("caches/1.0.4/data/big.bin")));
    EXPECT_NE(logSinceMark().find("not enough free disk space to unpack:caches/1.0.4/data/big.bin.gz\n"),
              std::string::npos)
        << logSinceMark();
    // The download, the early output and the budget; other writers on the disk may move the
    // free space a little meanwhile, never by the gigabytes the bomb holds.
    EXPECT_LE(written, static_cast<int64_t>(bomb.size()) * (1 + UnpackLimits::kEarlyRatio) + budget + 64 * kMiB);
}

// An honest unit listed at 64 MiB that inflates about 30 times, past the early bound: the early
// unpacking gives way to the installation's own, and the file installs whole.
TEST(UnpackBounds, HonestFileThatInflatesThirtyTimesInstalls)
{
    TestSupport::TempDir www;
    HandRepository repo(www.path());
    const std::string staged = repo.root + "coredownload/update/staged";
    std::filesystem::create_directories(repo.root + "coredownload/update/data");
    const HonestFile file = packHonestFile("data/big.bin.gz", staged, 64 * kMiB);
    std::filesystem::rename(staged, repo.root + "coredownload/update/" + file.line + ".p");
    writeRepository(repo, file.line, false);
    const int64_t packedSize = std::stoll(file.line.substr(file.line.rfind(',') + 1));
    ASSERT_GE(file.contentSize, 30 * packedSize);
    TestSupport::NginxServer server(www.path());

    Installation inst(server.baseUrl());
    UpdateDriver driver(oldInstallation(inst, server.baseUrl(), false));
    markLog();
    ASSERT_TRUE(driver.runCheck());
    ASSERT_EQ(driver.last(), AssetsManager::FINISHED) << logSinceMark();
    EXPECT_NE(logSinceMark().find("unpacking while downloading stopped at "), std::string::npos);
    std::string hex;
    int64_t size = 0;
    ASSERT_TRUE(md5HexOfFile(inst.file("data/big.bin"), hex, size));
    EXPECT_EQ(size, file.contentSize);
    EXPECT_EQ(hex, file.contentMd5);
    EXPECT_EQ(readFile(inst.file("readme.txt")), "Mosslark 1.0.4\n");
    EXPECT_EQ(readFile(inst.file("version.txt")), "ver=1.0.4");
}
