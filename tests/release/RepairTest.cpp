// Rebuilding a version over a damaged repository: a packed file present under its name is kept
// only when its bytes match the name, so the rebuild writes damaged ones again and --check passes.

#include "ReleaseFixture.h"
#include "TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace ReleaseTest;
using TestSupport::readFile;
using TestSupport::TempDir;
using TestSupport::writeFile;

namespace {

ino_t inodeOf(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(ReleaseRepair, RebuildWritesDamagedPackedFilesAgainAndKeepsIntactOnes)
{
    TempDir dir;
    std::string text;
    for (int i = 0; i < 5000; ++i)
        text += "text line " + std::to_string(i) + "\n";
    writeFile(dir.file("1.0.3/data/big.txt"), text);
    writeFile(dir.file("1.0.3/bin/app.dat"), TestSupport::randomBytes(70000, 7));
    writeFile(dir.file("1.0.4/data/big.txt"), text + "more\n");
    writeFile(dir.file("1.0.4/bin/app.dat"), TestSupport::randomBytes(70000, 7)); // shared with 1.0.3
    writeFile(dir.file("1.0.4/data/kept.txt"), "never damaged");
    const std::string www = dir.file("www");
    const std::vector<std::string> build3 = {"--version", "1.0.3", "--tree", dir.file("1.0.3"), "--out", www};
    const std::vector<std::string> build4 = {
        "--version", "1.0.4", "--tree", dir.file("1.0.4"), "--previous", "1.0.3=" + dir.file("1.0.3"), "--out", www};
    std::string output;
    ASSERT_EQ(runRelease(build3, &output), 0) << output;
    ASSERT_EQ(runRelease(build4, &output), 0) << output;
    const auto sound = snapshot(www);

    const std::string channel = www + "/mosslark_beta/";
    const auto packedOf = [&](const std::string& name) {
        for (const ListLine& line : parseList(readFile(channel + "coredownload/1.0.4/list/full.p"))) {
            if (line.name == name)
                return "coredownload/update/" + line.packedName();
        }
        ADD_FAILURE() << name << " is not listed";
        return std::string();
    };
    // Damage that keeps the size (a flipped byte, other bytes of the same length) and damage
    // that does not (a cut copy), in a file of 1.0.4 alone and in files both versions name.
    const std::string flipped = packedOf("data/big.txt.gz");
    const std::string replaced = packedOf("deletefile.list.gz");
    const std::string cut = packedOf("bin/app.dat.gz");
    std::string bytes = readFile(channel + flipped);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
    writeFile(channel + flipped, bytes);
    writeFile(channel + replaced, std::string(readFile(channel + replaced).size(), 'x'));
    writeFile(channel + cut, readFile(channel + cut).substr(0, 100));
    const std::string intact = channel + packedOf("data/kept.txt.gz");
    const ino_t intactInode = inodeOf(intact);

    ASSERT_EQ(runRelease({"--check", www}, &output), 1) << output;
    ASSERT_EQ(runRelease(build4, &output), 0) << output;
    for (const std::string& damaged : {flipped, replaced, cut})
        EXPECT_NE(
            output.find("mosslark-release: " + damaged + " did not have the MD5 and size of its name: written again\n"),
            std::string::npos)
            << damaged << "\n"
            << output;
    EXPECT_NE(output.find("3 packed files written, 1 already present"), std::string::npos) << output;
    EXPECT_EQ(inodeOf(intact), intactInode) << "an intact packed file is left alone";

    EXPECT_EQ(runRelease({"--check", www}, &output), 0) << output;
    EXPECT_EQ(snapshot(www), sound);
}

} // namespace
