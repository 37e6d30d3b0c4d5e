// mosslark-release --check: a sound repository passes; each kind of damage is found and named.

#include "ReleaseFixture.h"
#include "TestSupport.h"
#include "util/MD5.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace ReleaseTest;
using TestSupport::readFile;
using TestSupport::TempDir;
using TestSupport::writeFile;

namespace {

// A small released repository (two versions) that each case copies and damages.
class RepositoryCheck : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        source = new TempDir;
        std::string text;
        for (int i = 0; i < 5000; ++i)
            text += "text line " + std::to_string(i) + "\n";
        writeFile(source->file("1.0.3/data/big.txt"), text);
        writeFile(source->file("1.0.3/bin/app.dat"), TestSupport::randomBytes(70000, 7));
        writeFile(source->file("1.0.4/data/big.txt"), text + "more\n");
        writeFile(source->file("1.0.4/bin/app.dat"), TestSupport::randomBytes(70000, 7));
        std::string output;
        ASSERT_EQ(
            runRelease({"--version", "1.0.3", "--tree", source->file("1.0.3"), "--out", source->file("www")}, &output),
            0)
            << output;
        ASSERT_EQ(runRelease({"--version", "1.0.4", "--tree", source->file("1.0.4"), "--previous",
                              "1.0.3=" + source->file("1.0.3"), "--out", source->file("www")},
                             &output),
                  0)
            << output;
    }
    static void TearDownTestSuite()
    {
        delete source;
        source = nullptr;
    }

    void SetUp() override
    {
        fs::copy(source->file("www"), dir.file("www"), fs::copy_options::recursive);
        channel = dir.file("www/mosslark_beta/");
    }

    std::string list(const std::string& version, const std::string& name) const
    {
        return channel + "coredownload/" + version + "/list/" + name;
    }

    // The packed file that the full list of 1.0.4 names for `name`.
    std::string packedPath(const std::string& name) const
    {
        for (const ListLine& line : parseList(readFile(list("1.0.4", "full.p")))) {
            if (line.name == name)
                return channel + "coredownload/update/" + line.packedName();
        }
        ADD_FAILURE() << name << " is not listed";
        return std::string();
    }

    // Replaces the packed bytes of `name` and relists them under their new digest and size in
    // every list, so that only their content is wrong.
    void relist(const std::string& name, const std::string& bytes) const
    {
        const std::string md5 = md5Hex(bytes.data(), static_cast<int64_t>(bytes.size()));
        const ListLine replacement{name, md5, static_cast<long long>(bytes.size())};
        writeFile(channel + "coredownload/update/" + replacement.packedName(), bytes);
        for (const std::string& path : {list("1.0.4", "full.p"), list("1.0.4", "patch_1.0.3.p")}) {
            std::string text;
            for (const ListLine& line : parseList(readFile(path))) {
                const ListLine& kept = line.name == name ? replacement : line;
                text += kept.name + "," + kept.md5 + "," + std::to_string(kept.size) + "\n";
            }
            writeFile(path, text);
        }
    }

    int check(std::string& output) const { return runRelease({"--check", dir.file("www")}, &output); }

    static TempDir* source;
    TempDir dir;
    std::string channel;
};

TempDir* RepositoryCheck::source = nullptr;

} // namespace

TEST_F(RepositoryCheck, PassesASoundRepository)
{
    std::string output;
    EXPECT_EQ(check(output), 0) << output;
    EXPECT_NE(output.find("version 1.0.4, 3 lists"), std::string::npos) << output;
    EXPECT_NE(output.find("no problems"), std::string::npos) << output;
}

TEST_F(RepositoryCheck, FindsATruncatedPackedFile)
{
    const std::string path = packedPath("data/big.txt.gz");
    const std::string bytes = readFile(path);
    writeFile(path, bytes.substr(0, bytes.size() / 2));
    std::string output;
    EXPECT_EQ(check(output), 1);
    EXPECT_NE(output.find("bytes instead of " + std::to_string(bytes.size())), std::string::npos) << output;
}

TEST_F(RepositoryCheck, FindsAWrongMd5)
{
    const std::string path = packedPath("bin/app.dat.gz");
    std::string bytes = readFile(path);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x40);
    writeFile(path, bytes);
    std::string output;
    EXPECT_EQ(check(output), 1);
    EXPECT_NE(output.find("does not have the listed MD5"), std::string::npos) << output;
    // The same packed file is named by 1.0.3's lists as well, but reported once.
    EXPECT_NE(output.find("1 problems"), std::string::npos) << output;
}

TEST_F(RepositoryCheck, FindsGzipDataThatDoesNotUnpack)
{
    const std::string whole = readFile(packedPath("data/big.txt.gz"));
    const struct
    {
        std::string bytes;
        const char* message;
    } cases[] = {
        {whole.substr(0, whole.size() - 9), "ends early"},
        {whole + "garbage", "bytes after the end"},
        {"plain text, not gzip", "not valid gzip data"},
        {whole + whole, nullptr}, // two members one after another are valid gzip
    };
    for (const auto& c : cases) {
        relist("data/big.txt.gz", c.bytes);
        std::string output;
        EXPECT_EQ(check(output), c.message ? 1 : 0) << output;
        if (c.message) {
            EXPECT_NE(output.find(c.message), std::string::npos) << output;
        }
    }
}

TEST_F(RepositoryCheck, FindsAMissingPackedFile)
{
    fs::remove(packedPath("data/big.txt.gz"));
    std::string output;
    EXPECT_EQ(check(output), 1);
    EXPECT_NE(output.find("is missing"), std::string::npos) << output;
}

TEST_F(RepositoryCheck, FindsListLinesTheLauncherCannotUse)
{
    const std::string md5(32, 'a');
    const struct
    {
        std::string line;
        const char* message;
    } cases[] = {
        {"two,fields", "has 2 fields instead of three"},
        {"a.gz," + md5 + ",1,extra", "has 4 fields"},
        {"../evil.gz," + md5 + ",1", "has a \"..\" component"},
        {"/etc/passwd.gz," + md5 + ",1", "begins with \"/\""},
        {"dir.d/noext," + md5 + ",1", "no suffix for the launcher to drop"},
        {"a.gz,xyz,1", "is not an MD5 digest"},
        {"a.gz," + md5 + ",-1", "is not a size in bytes"},
        {"data/big.txt.gz," + md5 + ",1", "is listed twice"},
        {"DATA/big.txt.gz," + md5 + ",1", "differs only in letter case"},
        {"data/.gz," + md5 + ",1", "installs as \"data/\""},
        {".gz," + md5 + ",1", "installs as \"\", which is empty"},
        // Names that unpack onto another entry's packed file or installed path.
        {"data/big.txt.gz.gz," + md5 + ",1", "\"data/big.txt.gz\" is both the packed file of the first"},
        {"data/big.txt.bz," + md5 + ",1", "install at the same path \"data/big.txt\""},
        {"Data/Big.TXT.bz," + md5 + ",1", "differ only in letter case"},
        {"data/big.txt.gz/x.gz," + md5 + ",1", "clash in the launcher's download cache"},
        // The launcher's own files.
        {"QConfig.ini.gz," + md5 + ",1", "the launcher keeps its settings"},
        {"update.lock.gz," + md5 + ",1", "the lock an update holds"},
        {"caches/1.0.4/a.gz," + md5 + ",1", "download cache in the folder"},
        {"@version.sig," + md5 + ",1", "launcher's own downloads"},
        {"@manifest.gz," + md5 + ",1", "installs as \"@manifest\", which is the name of one of the launcher's"},
    };
    const std::string full = readFile(list("1.0.4", "full.p"));
    for (const auto& c : cases) {
        writeFile(list("1.0.4", "full.p"), full + c.line + "\n");
        std::string output;
        EXPECT_EQ(check(output), 1) << c.line;
        EXPECT_TRUE(output.find("1.0.4/list/full.p line 4: ") != std::string::npos ||
                    output.find("1.0.4/list/full.p: ") != std::string::npos)
            << output;
        EXPECT_NE(output.find(c.message), std::string::npos) << c.line << ":\n" << output;
    }
}

TEST_F(RepositoryCheck, FindsAVersionDocumentWithoutItsListsAndAListWithoutTheDeleteList)
{
    std::string output;
    writeFile(channel + "version", "<UpdateVersion>1.0.9</UpdateVersion>");
    EXPECT_EQ(check(output), 1);
    EXPECT_NE(output.find("its full list"), std::string::npos) << output;

    writeFile(channel + "version", "<UpdateVersion>1.0.4</UpdateVersion>");
    std::string patch;
    for (const ListLine& line : parseList(readFile(list("1.0.4", "patch_1.0.3.p")))) {
        if (line.name != "deletefile.list.gz")
            patch += line.name + "," + line.md5 + "," + std::to_string(line.size) + "\n";
    }
    writeFile(list("1.0.4", "patch_1.0.3.p"), patch);
    EXPECT_EQ(check(output), 1);
    EXPECT_NE(output.find("patch_1.0.3.p has no \"deletefile.list.gz\" entry"), std::string::npos) << output;

    // A version that is no folder name is reported and never put into a path.
    writeFile(channel + "version", "<UpdateVersion>../../1.0.4</UpdateVersion>");
    EXPECT_EQ(check(output), 1);
    EXPECT_NE(output.find("the version document's version"), std::string::npos) << output;
    EXPECT_EQ(output.find("its full list"), std::string::npos) << output;

    fs::remove(channel + "version");
    EXPECT_EQ(check(output), 1);
    EXPECT_NE(output.find("cannot be read"), std::string::npos) << output;
}

TEST_F(RepositoryCheck, FollowsNoLinkInsideTheRepository)
{
    // Each link leads to a sound copy of what it replaces: only the link itself is wrong.
    TempDir outside;
    const struct
    {
        std::string replaced;
        bool folder;
    } cases[] = {
        {"version", false},
        {"coredownload/1.0.3/list", true},
        {"coredownload/1.0.3/list/full.p", false},
        {"coredownload/update", true},
        {fs::relative(packedPath("data/big.txt.gz"), channel).generic_string(), false},
    };
    for (const auto& c : cases) {
        TempDir copy;
        fs::copy(dir.file("www"), copy.file("www"), fs::copy_options::recursive);
        const fs::path place = copy.file("www/mosslark_beta/") + c.replaced;
        const std::string target = outside.file(std::to_string(&c - cases));
        fs::copy(place, target, fs::copy_options::recursive);
        fs::remove_all(place);
        if (c.folder)
            fs::create_directory_symlink(target, place);
        else
            fs::create_symlink(target, place);
        std::string output;
        EXPECT_EQ(runRelease({"--check", copy.file("www")}, &output), 1) << c.replaced;
        EXPECT_NE(output.find(place.string() + "\" is a link, which is not followed"), std::string::npos)
            << c.replaced << ":\n"
            << output;
    }
}
