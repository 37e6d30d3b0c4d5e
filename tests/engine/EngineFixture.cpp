/*
 * Runs the update engine in temporary folders against small repositories and records what it
 * reports. Installation builds the engine on first use, and its callbacks fill a Record; the wait
 * functions poll the last recorded state, while evaluateVersionDocument and planList feed the
 * engine cached files instead of downloads. UpdateDriver goes from check to installation by
 * itself, out of its own state callback. HandRepository and TwoReleases produce the served files.
 * The current directory and the log mark are shared by the whole process, so two Installation
 * objects cannot be used side by side.
 */
#include "EngineFixture.h"

#include "autoupdate/MainThreadQueue.h"
#include "platform/platform.h"
#include "util/MD5.h"
#include "util/UpdateLog.h"

#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

namespace EngineTest {

namespace {

// The folder holding this process's update log; see markLog().
const std::string& logDir()
{
    // The static folder lasts until the process ends. The first log line is written from inside
    // it, and the caller's directory is restored afterwards.
    static TestSupport::TempDir dir;
    static bool opened = false;
    if (!opened) {
        opened = true;
        const QString previous = QDir::currentPath();
        QDir::setCurrent(QString::fromStdString(dir.path()));
        UpdateLog::instance().log("engine tests\n");
        QDir::setCurrent(previous);
    }
    return dir.path();
}

// Offset into the log text, set by markLog and read by logSinceMark. Constructing another
// Installation moves it too.
std::size_t g_logMark = 0;

// ASSETS_DOWNLOADED is not final, since applyUpdate still follows. VERSION_CHECK_FAILED is missing
// as well, so waitForUpdateEnd does not stop on a failed check.
bool isFinalUpdateState(AssetsManager::State s)
{
    switch (s) {
    case AssetsManager::MANIFEST_ERROR:
    case AssetsManager::DOWNLOAD_FAILED:
    case AssetsManager::FINISHED:
    case AssetsManager::UPDATE_FAILED:
        return true;
    default:
        return false;
    }
}

} // namespace

bool exists(const std::string& path)
{
    return QFileInfo::exists(QString::fromStdString(path));
}

bool lockIsFree(const std::string& path)
{
    // Takes the lock and gives it straight back, so the answer holds for that moment only. Any
    // result but Acquired counts as not free.
    Platform::FileLock probe;
    if (Platform::lockFileExclusive(path, probe) != Platform::LockResult::Acquired)
        return false;
    Platform::unlockFile(probe);
    return true;
}

std::string gzipBytes(const std::string& bytes)
{
    // Zeroed fields make zlib use its own allocator.
    z_stream z{};
    // 15 + 16: a gzip header and trailer around the deflate data.
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // The bound is asked for after the initialisation because it depends on those settings. With
    // that much room a single Z_FINISH call writes the whole stream, and the string is then cut to
    // total_out.
    std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string md5Of(const std::string& bytes)
{
    return md5Hex(bytes.data(), static_cast<int64_t>(bytes.size()));
}

std::string listLine(const std::string& name, const std::string& packed)
{
    return name + "," + md5Of(packed) + "," + std::to_string(packed.size());
}

void rewriteLater(const std::string& path, const std::string& bytes)
{
    Platform::FileIdentity before;
    // On failure this leaves the function before anything is written; the calling test goes on.
    ASSERT_TRUE(Platform::fileIdentity(path, before));
    // The probe lies next to the file, so the same file system stamps both. It is rewritten about
    // every millisecond until its time passes the file's; after 2000 tries the file is written
    // anyway.
    const std::string probe = path + ".clock";
    Platform::FileIdentity now;
    for (int i = 0; i < 2000; ++i) {
        TestSupport::writeFile(probe, "");
        if (Platform::fileIdentity(probe, now) && now.changedNs > before.changedNs)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::remove(probe.c_str());
    TestSupport::writeFile(path, bytes);
}

void markLog()
{
    g_logMark = TestSupport::readTextFile(logDir() + "/auto_update_log.txt").size();
}

std::string logSinceMark()
{
    const std::string text = TestSupport::readTextFile(logDir() + "/auto_update_log.txt");
    // The check keeps substr from throwing when the log is shorter than the mark.
    return text.size() > g_logMark ? text.substr(g_logMark) : std::string();
}

bool Record::saw(AssetsManager::State s) const
{
    return std::find(states.begin(), states.end(), s) != states.end();
}

int Record::countOf(AssetsManager::State s) const
{
    return static_cast<int>(std::count(states.begin(), states.end(), s));
}

Installation::Installation(const std::string& base)
{
    // This must come before the directory change, or the log could be opened inside the
    // installation folder. Marking it here makes logSinceMark start with this installation.
    logDir();
    markLog();
    _previousDir = QDir::currentPath().toStdString();
    QDir::setCurrent(QString::fromStdString(_dir.path()));
    _config.versionUrl = base + "/mosslark_beta/version";
    _config.hosts = {base + "/mosslark_beta/"};
    _config.versionFile = "version.txt";
    _config.storagePath = "caches";
    _config.cleanupRoot = "";
    _config.installRoot = "";
}

// Members are destroyed in reverse order, so without the explicit reset _record would be gone
// before the engine whose callbacks write to it.
Installation::~Installation()
{
    // Reports of a batch that is still running must not reach a destroyed engine: the engine
    // takes its Downloader with it, which drops them.
    _engine.reset();
    MainThreadQueue::instance().drain();
    // Leaves the temporary folder before _dir is destroyed; Windows does not remove a folder that
    // is some process's current directory.
    QDir::setCurrent(QString::fromStdString(_previousDir));
}

AssetsManager& Installation::engine()
{
    if (!_engine) {
        _engine.reset(new AssetsManager(_config));
        _engine->setStateCallback([this](AssetsManager::State s) {
            // Recorded before applyUpdate, which reports further states from inside this call. The
            // other way round, ASSETS_DOWNLOADED would land behind FINISHED and last() would be
            // wrong.
            _record.states.push_back(s);
            if (s == AssetsManager::ASSETS_DOWNLOADED && applyOnDownloaded)
                _engine->applyUpdate();
        });
        _engine->setFileProgressCallback([this](const std::string& path, int index, int count) {
            _record.files.push_back({path, index, count});
        });
        _engine->setProgressCallback(
            [this](const std::string& url, double, double, double fraction, double doneBytes, double totalBytes) {
                _record.progress.push_back({url, fraction, doneBytes, totalBytes});
            });
    }
    return *_engine;
}

bool Installation::waitForCheck(int timeoutMs)
{
    // The record is not cleared here, so a matching last state left by an earlier check satisfies
    // the wait at once.
    return TestSupport::waitUntil(
        [this] {
            return _record.last() == AssetsManager::VERSION_CHECKED ||
                   _record.last() == AssetsManager::VERSION_CHECK_FAILED;
        },
        timeoutMs);
}

bool Installation::waitForUpdateEnd(int timeoutMs)
{
    return TestSupport::waitUntil([this] { return isFinalUpdateState(_record.last()); }, timeoutMs);
}

void Installation::evaluateVersionDocument(const std::string& document)
{
    // onSuccess is not handed the document, so the cached file has to be in place first.
    TestSupport::writeFile(file("caches/version.manifest"), document);
    engine().onSuccess("", "", AssetsManager::VERSION_ID, AutoUpdate::Downloader::Kind::Single);
}

void Installation::planList(const std::string& list)
{
    TestSupport::writeFile(file("caches/project.manifest"), list);
    engine().parseUpdateList();
}

int releaseRepository(const std::string& www, const std::vector<std::pair<std::string, std::string>>& trees,
                      std::string* output)
{
    // The list must not be empty. Trees 1.0.3 and 1.0.4 give "--version 1.0.4 --tree T4 --previous
    // 1.0.3=T3 --out www", where T3 and T4 are their folders.
    std::vector<std::string> args = {"--version", trees.back().first, "--tree", trees.back().second};
    for (std::size_t i = 0; i + 1 < trees.size(); ++i) {
        args.push_back("--previous");
        args.push_back(trees[i].first + "=" + trees[i].second);
    }
    args.push_back("--out");
    args.push_back(www);
    return TestSupport::runProcess(MOSSLARK_RELEASE_TOOL, args, output);
}

void HandRepository::version(const std::string& document) const
{
    TestSupport::writeFile(root + "version", document);
}

std::string HandRepository::packed(const std::string& name, const std::string& content, bool gzip) const
{
    const std::string bytes = gzip ? gzipBytes(content) : content;
    const std::string line = listLine(name, bytes);
    // The name is used as given, so the caller adds ".gz". "a.txt.gz" is stored as
    // "a.txt.gz,md5,size.p", and the returned line lacks the ".p" and a line break.
    TestSupport::writeServedFile(root + "coredownload/update", line + ".p", bytes);
    return line;
}

void HandRepository::list(const std::string& serverVersion, const std::string& listName, const std::string& text) const
{
    TestSupport::writeFile(root + "coredownload/" + serverVersion + "/list/" + listName, text);
}

TwoReleases::TwoReleases()
{
    // Equal size and seed give equal bytes, so these two files are the same in both releases.
    for (TestSupport::TempDir* tree : {&tree3, &tree4}) {
        TestSupport::writeFile(tree->file("bin/app.dat"), TestSupport::randomBytes(200000, 1));
        TestSupport::writeFile(tree->file("data/same.bin"), TestSupport::randomBytes(30000, 2));
    }
    TestSupport::writeFile(tree3.file("readme.txt"), "Mosslark 1.0.3\n");
    TestSupport::writeFile(tree3.file("data/old.cfg"), "dropped in 1.0.4\n");
    TestSupport::writeFile(tree3.file("data/big.bin"), TestSupport::randomBytes(100000, 3));
    TestSupport::writeFile(tree4.file("readme.txt"), "Mosslark 1.0.4\n");
    TestSupport::writeFile(tree4.file("data/new.cfg"), "new in 1.0.4\n");
    TestSupport::writeFile(tree4.file("data/big.bin"), TestSupport::randomBytes(300000, 4));
    std::string output;
    // ASSERT macros cannot be used in a constructor, so a test has to look at `built` itself.
    built = releaseRepository(www.path(), {{"1.0.3", tree3.path()}, {"1.0.4", tree4.path()}}, &output) == 0;
    EXPECT_TRUE(built) << output;
}

std::string TwoReleases::repo(const std::string& relative) const
{
    return www.file("mosslark_beta/" + relative);
}

std::string TwoReleases::packedFile(const std::string& name) const
{
    namespace fs = std::filesystem;
    const fs::path path(name);
    const fs::path folder = fs::path(www.file("mosslark_beta/coredownload/update")) / path.parent_path();
    // For "data/big.bin" this searches the "data" folder for names starting with "big.bin.gz,".
    // The comma ends the name, so longer names do not match. The folder must exist, or the
    // iterator throws.
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind(path.filename().string() + ".gz,", 0) == 0)
            return entry.path().string();
    return std::string();
}

std::map<std::string, std::string> productFiles(const std::string& dir)
{
    namespace fs = std::filesystem;
    // Compared with the whole relative path, so "version.txt" is left out only at the top;
    // "data/version.txt" would be kept.
    static const std::set<std::string> own = {"version.txt", "version.txt.new", "update.lock", "deletefile.list"};
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = fs::relative(it->path(), dir).generic_string();
        if (relative == "caches") {
            // Without this the loop would still descend into "caches", as `continue` only skips
            // the entry itself.
            it.disable_recursion_pending();
            continue;
        }
        // Folders get no entry, so an empty folder does not show in a comparison.
        if (it->is_regular_file() && own.count(relative) == 0)
            files[relative] = TestSupport::readFile(it->path().string());
    }
    return files;
}

UpdateDriver::UpdateDriver(const UpdateConfig& config) : engine(config)
{
    // The callback holds `this`, so a driver must stay where it was constructed.
    engine.setStateCallback([this](AssetsManager::State s) {
        states.push_back(s);
        if (s == AssetsManager::VERSION_CHECKED && engine.needUpdate())
            engine.beginUpdate();
        if (s == AssetsManager::ASSETS_DOWNLOADED)
            engine.applyUpdate();
    });
}

AssetsManager::State UpdateDriver::last() const
{
    return states.empty() ? AssetsManager::UNCHECKED : states.back();
}

bool UpdateDriver::ended() const
{
    // VERSION_CHECKED is an end only when no update is needed; otherwise the callback has begun
    // one and more states follow.
    const AssetsManager::State s = last();
    return s == AssetsManager::FINISHED || s == AssetsManager::UPDATE_FAILED ||
           s == AssetsManager::VERSION_CHECK_FAILED || s == AssetsManager::MANIFEST_ERROR ||
           s == AssetsManager::DOWNLOAD_FAILED || (s == AssetsManager::VERSION_CHECKED && !engine.needUpdate());
}

bool UpdateDriver::wait()
{
    return TestSupport::waitUntil([this] { return ended(); }, 90000);
}

bool UpdateDriver::runCheck()
{
    // Without the clearing, the end state of an earlier run could end the wait at once; an empty
    // list reads as UNCHECKED, which is no end state.
    states.clear();
    engine.startCheck("");
    return wait();
}

} // namespace EngineTest
