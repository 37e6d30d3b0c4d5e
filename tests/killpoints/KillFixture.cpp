/*
 * Builds a two-version product with the release builder, serves its repository through nginx and
 * compares folder trees by content. The constructor works in a fixed order: it reads the
 * launcher's own files, writes both trees, builds the old release and then the new one, records a
 * baseline snapshot and starts the server. When the file list, a build or nginx fails, _error
 * holds the reason. makeTrial then copies the old tree below trials, and the comparison methods
 * turn snapshots into lines of text, where an empty list means no difference.
 */
#include "KillFixture.h"

#include "util/MD5.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

namespace KillPoints {

namespace {

// The products's shape: kFolders folders of kFilesPerFolder small files.
constexpr int kFolders = 10;
constexpr int kFilesPerFolder = 30;
constexpr std::size_t kBigOld = 1 << 20;
constexpr std::size_t kBigNew = 3 << 20;
constexpr std::size_t kPackSize = 2 << 20;
// Per connection: the big file alone takes about 1.5 s.
constexpr const char* kRateLimit = "limit_rate 2m;";

// The first line names index and version, so two versions of a file differ whatever the noise is.
// File 7 of version 3 gets 107 bytes of noise, drawn with 7 * 7919 + 3 = 55436 and written four
// times.
std::string smallFile(int index, unsigned version)
{
    // Some hundreds of bytes, compressible like real text and data files.
    const std::string noise = TestSupport::randomBytes(100 + index % 300, index * 7919u + version);
    std::string text = "file " + std::to_string(index) + " of version " + std::to_string(version) + "\n";
    for (int i = 0; i < 4; ++i)
        text += noise + "\n";
    return text;
}

std::string folderOf(int index)
{
    return "data/set" + std::to_string(index / kFilesPerFolder) + "/";
}

// The two trees. Of the small files, every fifth changes, every seventh (of the others) is
// removed, and each folder gains four; every folder keeps files, so no folder is left empty.
void makeTrees(const std::string& oldTree, const std::string& newTree)
{
    for (int i = 0; i < kFolders * kFilesPerFolder; ++i) {
        const std::string name = folderOf(i) + "file" + std::to_string(i) + ".dat";
        const bool changed = i % 5 == 0;
        // A changed file is never removed: 10 leaves remainder 3 by 7 but is a multiple of 5, so
        // it stays and changes, while 3 and 17 go.
        const bool removed = !changed && i % 7 == 3;
        TestSupport::writeFile(oldTree + "/" + name, smallFile(i, 3));
        if (!removed)
            TestSupport::writeFile(newTree + "/" + name, smallFile(i, changed ? 4 : 3));
    }
    for (int f = 0; f < kFolders; ++f)
        for (int j = 0; j < 4; ++j)
            TestSupport::writeFile(newTree + "/data/set" + std::to_string(f) + "/added" + std::to_string(j) + ".dat",
                                   smallFile(1000 + f * 4 + j, 4));
    TestSupport::writeFile(oldTree + "/readme.txt", "Mosslark 1.0.3\n");
    TestSupport::writeFile(newTree + "/readme.txt", "Mosslark 1.0.4\nNow with sculpting.\n");
    TestSupport::writeFile(oldTree + "/assets/big.bin", TestSupport::randomBytes(kBigOld, 3));
    // Changed in places: the release publishes a delta for it, which the update applies.
    const std::string pack = TestSupport::randomBytes(kPackSize, 5);
    std::string changedPack = pack;
    // The step is 256 KiB, so at runs from 0 to 1835008 and eight stretches of 64 bytes are
    // replaced; the size stays 2 MiB.
    for (std::size_t at = 0; at + 4096 < changedPack.size(); at += changedPack.size() / 8)
        changedPack.replace(at, 64, TestSupport::randomBytes(64, static_cast<unsigned>(at)));
    TestSupport::writeFile(oldTree + "/assets/pack.bin", pack);
    TestSupport::writeFile(newTree + "/assets/pack.bin", changedPack);
    TestSupport::writeFile(newTree + "/assets/big.bin", TestSupport::randomBytes(kBigNew, 4));
    // Read-only in the installation (it is copied from this tree) and changed by the update.
    const std::string readOnly = std::string("/") + KillFixture::kReadOnlyFile;
    TestSupport::writeFile(oldTree + readOnly, "License of 1.0.3\n");
    TestSupport::writeFile(newTree + readOnly, "License of 1.0.4\n");
    fs::permissions(oldTree + readOnly, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
}

// The bash array LAUNCHER_OWN_FILES=(...) of scripts/lib/product.sh.
std::vector<std::string> readOwnFiles()
{
    const std::string text = TestSupport::readFile(TestSupport::sourceDir() + "/scripts/lib/product.sh");
    // The leading line break lets the key match only at the start of a line, so an indented or
    // commented-out array is not taken.
    const std::string key = "\nLAUNCHER_OWN_FILES=(";
    const std::size_t start = text.find(key);
    const std::size_t end = start == std::string::npos ? start : text.find(')', start);
    std::vector<std::string> names;
    // A missing array leaves end at npos too, so one test covers it and an unclosed bracket; the
    // constructor reports the empty list.
    if (end == std::string::npos)
        return names;
    std::istringstream words(text.substr(start + key.size(), end - start - key.size()));
    std::string word;
    while (words >> word)
        names.push_back(word);
    return names;
}

int releaseTool(const std::vector<std::string>& args, std::string* output)
{
    return TestSupport::runProcess(MOSSLARK_RELEASE_TOOL, args, output);
}

} // namespace

Snapshot snapshot(const std::string& dir, const std::vector<std::string>& skip)
{
    Snapshot out;
    std::error_code error;
    for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        const std::string relative = fs::relative(it->path(), dir).generic_string();
        const std::string top = relative.substr(0, relative.find('/'));
        // Only the first path component is looked up in skip, so a deeper entry of the same name
        // stays in. Stopping the descent merely saves the walk, as everything below has the same
        // first component.
        if (std::find(skip.begin(), skip.end(), top) != skip.end()) {
            if (it->is_directory())
                it.disable_recursion_pending();
            continue;
        }
        // Links are not followed: a link is recorded as "special", not as the file it points to.
        const fs::file_status status = it->symlink_status();
        // The permissions are written in decimal, so 0644 becomes "420 ". The comparisons below
        // cut an entry at its first space, so the mode must come first and hold no space itself.
        const std::string mode = std::to_string(static_cast<int>(status.permissions())) + " ";
        if (fs::is_directory(status))
            out[relative + "/"] = mode;
        else if (fs::is_regular_file(status))
            out[relative] = mode + TestSupport::readFile(it->path().string());
        else
            out[relative] = mode + "special";
    }
    return out;
}

std::vector<std::string> snapshotDifferences(const Snapshot& before, const Snapshot& after)
{
    // A value holds mode and bytes together, so a change of mode alone counts as changed. Removed
    // and changed entries come first, in path order, then the added ones.
    std::vector<std::string> out;
    for (const auto& entry : before) {
        const auto found = after.find(entry.first);
        if (found == after.end())
            out.push_back("removed: " + entry.first);
        else if (found->second != entry.second)
            out.push_back("changed: " + entry.first);
    }
    for (const auto& entry : after)
        if (!before.count(entry.first))
            out.push_back("added: " + entry.first);
    return out;
}

KillFixture::KillFixture(const TreeMaker& makeProduct) : _ownFiles(readOwnFiles())
{
    if (_ownFiles.empty()) {
        _error = "no LAUNCHER_OWN_FILES in scripts/lib/product.sh";
        return;
    }
    const std::string oldTree = _dir.file(std::string("product/") + kOldVersion);
    fs::create_directories(oldTree);
    fs::create_directories(newTree());
    (makeProduct ? makeProduct : makeTrees)(oldTree, newTree());
    const std::string www = _dir.file("www");
    std::string output;
    if (releaseTool({"--version", kOldVersion, "--tree", oldTree, "--out", www}, &output) != 0 ||
        releaseTool({"--version", kNewVersion, "--tree", newTree(), "--previous",
                     std::string(kOldVersion) + "=" + oldTree, "--out", www},
                    &output) != 0) {
        _error = "the release builder failed: " + output;
        return;
    }
    // This baseline for sharedDifferences must follow both builds. trials is left out because
    // makeTrial fills it later.
    _shared = snapshot(root(), {"trials"});
    _server = std::make_unique<TestSupport::NginxServer>(www, kRateLimit);
    if (!_server->running())
        _error = "nginx did not start";
}

// Members are destroyed in reverse order of declaration, so _server goes before _dir, which holds
// the folder it serves.
KillFixture::~KillFixture() = default;

bool KillFixture::addListedFile(const std::string& name, const std::string& bytes, bool only)
{
    const std::string channel = _dir.file("www/mosslark_beta/");
    // A list line reads name,md5,size, so five bytes end it with ",5". The served file is named by
    // the same line plus ".p", which ties the two together.
    const std::string line =
        name + "," + md5Hex(bytes.data(), static_cast<int64_t>(bytes.size())) + "," + std::to_string(bytes.size());
    TestSupport::writeFile(channel + "coredownload/update/" + line + ".p", bytes);
    const std::string lists = channel + "coredownload/" + kNewVersion + "/list/";
    for (const std::string& list : {std::string("full.p"), std::string("patch_") + kOldVersion + ".p"}) {
        // When a list is missing, the packed file, and perhaps the other list, has already been
        // written.
        if (!fs::exists(lists + list))
            return false;
        std::string text = only ? std::string() : TestSupport::readFile(lists + list);
        // Without this, a last line lacking its line break would run together with the new one.
        if (!text.empty() && text.back() != '\n')
            text += "\n";
        TestSupport::writeFile(lists + list, text + line + "\n");
    }
    // Takes the baseline again, or sharedDifferences would report what was added here.
    _shared = snapshot(root(), {"trials"});
    return true;
}

std::string KillFixture::baseUrl() const
{
    return _server ? _server->baseUrl() : std::string();
}

std::string KillFixture::makeTrial(const std::string& name) const
{
    const std::string trial = _dir.file("trials/" + name);
    const std::string install = trial + "/install";
    fs::create_directories(install);
    // No overwrite option is given, so a file already there makes the copy throw: a name can be
    // used again only after its trial folder is gone.
    fs::copy(_dir.file(std::string("product/") + kOldVersion), install, fs::copy_options::recursive);
    // Written without a line break, since KillTrial compares the whole text with "ver=1.0.3".
    TestSupport::writeFile(install + "/version.txt", std::string("ver=") + kOldVersion);
    // Beside and above the installation: an update never touches them.
    TestSupport::writeFile(trial + "/beside/canary.txt", "beside the installation\n");
    // outsideDifferences repeats the names and texts of both canaries, so they must change
    // together.
    TestSupport::writeFile(trial + "/canary.txt", "above the installation\n");
    return trial;
}

std::vector<std::string> KillFixture::installDifferences(const std::string& install) const
{
    std::vector<std::string> skip = {"caches"};
    Snapshot actual = snapshot(install, skip);
    Snapshot release = snapshot(newTree());
    for (const std::string& own : _ownFiles) {
        actual.erase(own);
        release.erase(own);
    }
    std::vector<std::string> out;
    // Files are compared from the first space on, which drops the mode: "292 abc" and "420 abc"
    // are equal. Folders need only exist, as their value is nothing but a mode.
    for (const auto& entry : release) {
        const auto found = actual.find(entry.first);
        if (found == actual.end())
            out.push_back("missing from the installation: " + entry.first);
        else if (entry.first.back() != '/' &&
                 found->second.substr(found->second.find(' ')) != entry.second.substr(entry.second.find(' ')))
            out.push_back("different content: " + entry.first);
    }
    for (const auto& entry : actual)
        if (!release.count(entry.first))
            out.push_back("not in the release: " + entry.first);
    return out;
}

std::vector<std::string> KillFixture::outsideDifferences(const std::string& trial) const
{
    Snapshot expected;
    expected["beside/"] = std::string();
    expected["beside/canary.txt"] = "beside the installation\n";
    expected["canary.txt"] = "above the installation\n";
    // The driver's logs lie in trial + ".logs", beside this folder, and so do not show up here.
    Snapshot actual = snapshot(trial, {"install"});
    // Modes of the canaries are whatever the umask made them; their names and bytes count.
    for (auto& entry : actual)
        entry.second = entry.second.substr(entry.second.find(' ') + 1);
    return snapshotDifferences(expected, actual);
}

std::vector<std::string> KillFixture::sharedDifferences() const
{
    std::vector<std::string> out;
    for (const std::string& line : snapshotDifferences(_shared, snapshot(root(), {"trials"})))
        out.push_back("repository or product trees " + line);
    return out;
}

} // namespace KillPoints
