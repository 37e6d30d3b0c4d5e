// Large files are packed in blocks on several threads: the packed bytes must not depend on
// --jobs, must unpack with gunzip and with zlib's gzread as the launcher reads them, and must
// carry the same gzip header as the files packed in one stream. A long packing shows its
// progress and stops on Ctrl-C, leaving nothing behind.

#include "ReleaseFixture.h"
#include "TestSupport.h"

#include <QProcess>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <zlib.h>

using namespace ReleaseTest;
using TestSupport::readFile;
using TestSupport::TempDir;
using TestSupport::writeFile;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// Compressible text and random bytes in turns, so that blocks of both kinds meet at block edges.
std::string mixedBytes(std::size_t size, unsigned seed)
{
    std::string bytes;
    bytes.reserve(size + 200000);
    for (unsigned part = 0; bytes.size() < size; ++part) {
        if (part % 3 == 0) {
            bytes += TestSupport::randomBytes(70000 + part * 977, seed + part);
        } else {
            for (int line = 0; line < 4000; ++line)
                bytes += "line " + std::to_string(line * part) + " of part " + std::to_string(part) + "\n";
        }
    }
    bytes.resize(size);
    return bytes;
}

// The file unpacked the way the launcher unpacks: zlib's gzopen and gzread.
bool gzreadFile(const std::string& path, std::string& unpacked)
{
    unpacked.clear();
    gzFile in = gzopen(path.c_str(), "rb");
    if (!in)
        return false;
    std::string buffer(256 * 1024, '\0');
    int read = 0;
    while ((read = gzread(in, &buffer[0], static_cast<unsigned>(buffer.size()))) > 0)
        unpacked.append(buffer.data(), static_cast<std::size_t>(read));
    int status = Z_OK;
    gzerror(in, &status);
    gzclose(in);
    return read == 0 && status == Z_OK;
}

std::string packedPath(const std::string& www, const ListLine& line)
{
    return www + "/mosslark_beta/coredownload/update/" + line.packedName();
}

TEST(ReleaseParallelPacking, LargeFilesAreTheSameWithAnyJobsAndUnpackToTheOriginal)
{
    TempDir dir;
    // Around the threshold (4 MiB is one stream, one byte more is blocks), a whole number of
    // blocks, and blocks that do not divide the file nor fill the last round of threads. The
    // builder gives all threads to a file with at least one block per thread and packs smaller
    // ones one per thread, so --jobs 4 and the 17 MiB file under --jobs 15 take the threaded path.
    const std::map<std::string, std::size_t> sizes = {
        {"at-threshold.bin", 4 * kMiB},   {"above-threshold.bin", 4 * kMiB + 1},
        {"whole-blocks.bin", 6 * kMiB},   {"data/large.bin", 9 * kMiB + kMiB / 2 + 12345},
        {"data/huge.bin", 16 * kMiB + 3}, {"small.txt", 5000}};
    std::map<std::string, std::string> tree;
    unsigned seed = 1;
    for (const auto& [name, size] : sizes) {
        tree[name] = mixedBytes(size, seed++);
        writeFile(dir.file("tree/" + name), tree[name]);
    }

    std::map<std::string, std::string> first;
    for (const char* jobs : {"1", "15", "4"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        const std::string www = dir.file(std::string("www") + jobs);
        std::string output;
        ASSERT_EQ(runRelease({"--version", "1.0.0", "--tree", dir.file("tree"), "--out", www, "--jobs", jobs}, &output),
                  0)
            << output;
        const std::map<std::string, std::string> repository = snapshot(www);
        if (first.empty())
            first = repository;
        else
            EXPECT_TRUE(repository == first) << "the repository differs from the one built with --jobs 1";
        EXPECT_EQ(runRelease({"--check", www}, &output), 0) << output;
    }

    const std::string www = dir.file("www15");
    const std::vector<ListLine> lines = parseList(readFile(www + "/mosslark_beta/coredownload/1.0.0/list/full.p"));
    std::size_t checked = 0;
    for (const ListLine& line : lines) {
        const std::string name = line.name.substr(0, line.name.size() - 3); // without ".gz"
        if (!tree.count(name))
            continue;
        SCOPED_TRACE(name);
        ++checked;
        const std::string packed = packedPath(www, line);
        std::string unpacked;
        ASSERT_TRUE(gzreadFile(packed, unpacked));
        EXPECT_TRUE(unpacked == tree[name]) << "gzread gave " << unpacked.size() << " bytes";
        std::string output;
        const std::string out = dir.file("gunzipped");
        ASSERT_EQ(TestSupport::runProcess("/bin/sh", {"-c", "gunzip -c \"$1\" > \"$2\"", "sh", packed, out}, &output),
                  0)
            << output;
        EXPECT_TRUE(readFile(out) == tree[name]) << "gunzip differs";
    }
    EXPECT_EQ(checked, tree.size());
}

// Packed files are named by their MD5: a builder that packs the same input into other bytes
// gives every file a new name, and every installation downloads the whole product again. These
// are the bytes this builder has always made (with Debian 12's zlib 1.2.13; a zlib whose deflate
// makes other bytes fails here too, and would rename every packed file as well), for one-stream
// and block-packed files, at any --jobs.
TEST(ReleaseParallelPacking, PackedBytesStayTheSameAcrossBuilderVersions)
{
    TempDir dir;
    const std::vector<std::pair<std::string, std::size_t>> sizes = {{"empty.dat", 0},
                                                                    {"notes.txt", 5000},
                                                                    {"one-stream.bin", 4 * kMiB},
                                                                    {"last-block-one-byte.bin", 4 * kMiB + 1},
                                                                    {"data/blocks.bin", 9 * kMiB + 12345}};
    unsigned seed = 40;
    for (const auto& [name, size] : sizes)
        writeFile(dir.file("tree/" + name), mixedBytes(size, seed++));
    const std::string expected = "data/blocks.bin.gz,b4370a2e012428ff79b850243257685b,4639384\n"
                                 "deletefile.list.gz,163be0a88c70ca629fd516dbaadad96a,20\n"
                                 "empty.dat.gz,163be0a88c70ca629fd516dbaadad96a,20\n"
                                 "last-block-one-byte.bin.gz,e7005a61279b8087b508102671ae3ec2,1870473\n"
                                 "notes.txt.gz,68d3160d0ed26c85cb81744e29b9f425,5023\n"
                                 "one-stream.bin.gz,3d3f9f9da3b618f27b849487d5b145a8,1874053\n";
    for (const char* jobs : {"1", "2", "15"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        const std::string www = dir.file(std::string("www") + jobs);
        std::string output;
        ASSERT_EQ(runRelease({"--version", "1.0.0", "--tree", dir.file("tree"), "--out", www, "--jobs", jobs}, &output),
                  0)
            << output;
        EXPECT_EQ(readFile(www + "/mosslark_beta/coredownload/1.0.0/list/full.p"), expected);
    }
}

TEST(ReleaseParallelPacking, BlockPackedFilesCarryTheHeaderOfOneStreamFiles)
{
    TempDir dir;
    writeFile(dir.file("tree/small.txt"), mixedBytes(300000, 3));
    writeFile(dir.file("tree/large.bin"), mixedBytes(5 * kMiB + 7, 4));
    // The header's extra-flags byte follows the level (2 at 9, 4 below 2, else 0).
    for (const char* level : {"1", "6", "9"}) {
        SCOPED_TRACE(std::string("--level ") + level);
        const std::string www = dir.file(std::string("www") + level);
        std::string output;
        ASSERT_EQ(
            runRelease({"--version", "1.0.0", "--tree", dir.file("tree"), "--out", www, "--level", level}, &output), 0)
            << output;
        std::map<std::string, std::string> headers;
        for (const ListLine& line : parseList(readFile(www + "/mosslark_beta/coredownload/1.0.0/list/full.p")))
            headers[line.name] = readFile(packedPath(www, line)).substr(0, 10);
        ASSERT_EQ(headers.count("large.bin.gz"), 1u);
        ASSERT_EQ(headers["small.txt.gz"].size(), 10u);
        EXPECT_EQ(headers["large.bin.gz"], headers["small.txt.gz"]);
        // gzip -n style: no name, no time, operating-system byte 255.
        EXPECT_EQ(headers["small.txt.gz"].substr(0, 8), std::string("\x1f\x8b\x08\0\0\0\0\0", 8));
        EXPECT_EQ(static_cast<unsigned char>(headers["small.txt.gz"][9]), 255u);
    }
}

} // namespace

namespace {

// Runs the tool on `tree` into `www` until its first progress line, then sends it SIGINT; returns
// its exit code (-1 when it did not end) with its standard error in `errors`.
int interruptWhilePacking(const std::string& tree, const std::string& www, std::string& errors)
{
    QProcess tool;
    tool.start(MOSSLARK_RELEASE_TOOL, {"--version", "1.0.0", "--tree", QString::fromStdString(tree), "--out",
                                       QString::fromStdString(www), "--jobs", "1"});
    if (!tool.waitForStarted(10000))
        return -1;
    while (errors.find("packing: ") == std::string::npos && tool.state() == QProcess::Running) {
        tool.waitForReadyRead(100);
        errors += tool.readAllStandardError().toStdString();
    }
    ::kill(static_cast<pid_t>(tool.processId()), SIGINT);
    const bool ended = tool.waitForFinished(30000);
    errors += tool.readAllStandardError().toStdString();
    if (!ended) {
        tool.kill();
        tool.waitForFinished(5000);
        return -1;
    }
    return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
}

} // namespace

TEST(ReleaseParallelPacking, CtrlCWhilePackingStopsAndLeavesNothing)
{
    // On one thread, so that packing takes seconds: a file packed in blocks, and small files
    // packed whole, interrupted after the first progress line.
    const std::vector<std::pair<std::string, std::vector<std::size_t>>> trees = {
        {"one large file", {96 * kMiB, 5000}}, {"small files", std::vector<std::size_t>(1500, 100000)}};
    for (const auto& [what, sizes] : trees) {
        SCOPED_TRACE(what);
        TempDir dir;
        for (std::size_t i = 0; i < sizes.size(); ++i)
            writeFile(dir.file("tree/f" + std::to_string(i) + ".bin"), mixedBytes(sizes[i], static_cast<unsigned>(i)));
        const std::string www = dir.file("www");
        std::string errors;
        EXPECT_EQ(interruptWhilePacking(dir.file("tree"), www, errors), 1) << errors;
        // "packing: 0 of 2 files, 20.0 of 96.0 MiB", at most twice a second.
        const std::size_t line = errors.find("packing: ");
        EXPECT_NE(line, std::string::npos) << errors;
        EXPECT_NE(errors.find(" of " + std::to_string(sizes.size()) + " files, ", line), std::string::npos) << errors;
        EXPECT_NE(errors.find("mosslark-release: interrupted\nmosslark-release: the release was not written\n"),
                  std::string::npos)
            << errors;
        EXPECT_FALSE(std::filesystem::exists(www)) << "the output folder the run created is left";
    }
}

TEST(ReleaseParallelPacking, AFileThatChangesSizeFailsTheReleaseAndLeavesNothing)
{
    // A file of /proc reads as 0 bytes long and then has bytes: what the tree scan saw is not what
    // is packed. The first failure stops the other threads, and the run leaves nothing behind.
    TempDir dir;
    for (int i = 0; i < 300; ++i)
        writeFile(dir.file("tree/f" + std::to_string(i) + ".bin"), mixedBytes(50000, static_cast<unsigned>(i)));
    std::filesystem::create_symlink("/proc/self/status", dir.file("tree/status.txt"));
    const std::string www = dir.file("www");
    std::string output;
    EXPECT_EQ(runRelease({"--version", "1.0.0", "--tree", dir.file("tree"), "--out", www, "--jobs", "4"}, &output), 1);
    EXPECT_NE(output.find("cannot pack \"" + dir.file("tree/status.txt") + "\": "), std::string::npos) << output;
    EXPECT_NE(output.find("changed while it was packed"), std::string::npos) << output;
    EXPECT_FALSE(std::filesystem::exists(www)) << "the output folder the run created is left";
}
