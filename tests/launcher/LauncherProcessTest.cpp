// The real "Mosslark.exe" in a temporary installation folder: the self-copy and relaunch as
// "Mosslark.mem.exe", the single-instance guard, and the start-up's failure paths. Every launcher
// process a test causes is found through /proc and killed before the folder goes away.

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string kLauncherBinary = MOSSLARK_LAUNCHER_EXE;

// Processes whose executable is `dir` + "/" + `name`, or was until another file took the name.
std::vector<pid_t> processesOf(const std::string& dir, const std::string& name)
{
    std::vector<pid_t> pids;
    const std::string wanted = dir + "/" + name;
    const std::string replaced = wanted + " (deleted)";
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return pids;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string id = entry->d_name;
        if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos)
            continue;
        char target[4096];
        const ssize_t length = ::readlink(("/proc/" + id + "/exe").c_str(), target, sizeof target - 1);
        if (length <= 0)
            continue;
        const std::string executable(target, static_cast<std::size_t>(length));
        if (executable == wanted || executable == replaced)
            pids.push_back(static_cast<pid_t>(std::stol(id)));
    }
    ::closedir(proc);
    return pids;
}

bool isRunning(pid_t pid)
{
    return ::kill(pid, 0) == 0;
}

// The single-instance guard as the POSIX platform layer keeps it: a locked file per user.
// True when no launcher of this user holds it (another program of this user may run one: the
// demo, say); the tests wait for that before they start a launcher that must take it.
bool guardFree()
{
    const std::string path = "/tmp/fortest_abc123-" + std::to_string(::getuid()) + ".lock";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    const bool unlocked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd); // releases the probe's own lock
    return unlocked;
}

// A temporary installation folder holding a copy of the launcher binary under a chosen name.
// At destruction every process running from one of its files is killed.
class Installation
{
public:
    explicit Installation(const std::string& binaryName)
    {
        copyBinary(binaryName);
        EXPECT_TRUE(TestSupport::waitUntil(guardFree, 60000)) << "another launcher of this user keeps running";
    }
    ~Installation()
    {
        for (const char* name : {"Mosslark.exe", "Mosslark.mem.exe", "Mosslark.MEM.exe", "Other.exe"}) {
            for (pid_t pid : processesOf(_dir.path(), name)) {
                ::kill(pid, SIGKILL);
                TestSupport::waitUntil([pid] { return !isRunning(pid); }, 5000);
            }
        }
        for (auto& process : _started) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    std::string file(const std::string& name) const { return _dir.file(name); }
    std::string read(const std::string& name) const { return TestSupport::readFile(file(name)); }
    bool exists(const std::string& name) const { return QFile::exists(QString::fromStdString(file(name))); }
    std::vector<pid_t> running(const std::string& name) const { return processesOf(_dir.path(), name); }

    void copyBinary(const std::string& name)
    {
        TestSupport::writeFile(file(name), TestSupport::readFile(kLauncherBinary));
        ::chmod(file(name).c_str(), 0755);
    }

    // Starts the launcher file `name` on the offscreen platform; its output goes to a log folder.
    QProcess& start(const std::string& name)
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        process->setProcessEnvironment(environment);
        const std::string output = _output.file(name + ".out");
        process->setStandardOutputFile(QString::fromStdString(output), QIODevice::Append);
        process->setStandardErrorFile(QString::fromStdString(output), QIODevice::Append);
        process->setWorkingDirectory(QString::fromStdString(_output.path()));
        process->start(QString::fromStdString(file(name)), QStringList());
        EXPECT_TRUE(process->waitForStarted(10000));
        _started.push_back(std::move(process));
        return *_started.back();
    }

    // Starts `name` and waits for it to end; its exit code, or -1 when it is still running.
    int run(const std::string& name, int timeoutMs = 60000)
    {
        QProcess& process = start(name);
        if (!process.waitForFinished(timeoutMs))
            return -1;
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    // What the launcher processes started from `name` printed (for failure messages).
    std::string output(const std::string& name) const { return TestSupport::readFile(_output.file(name + ".out")); }

    // True once the window of a launcher running here has been built: its engine's first check
    // logs that no version is installed.
    bool waitForWindow() const
    {
        return TestSupport::waitUntil(
            [&] { return read("auto_update_log.txt").find("can't open version.txt") != std::string::npos; }, 60000);
    }

private:
    TestSupport::TempDir _output;
    TestSupport::TempDir _dir;
    std::vector<std::unique_ptr<QProcess>> _started;
};

std::string copyFailureLine(int error)
{
    return "err code:" + std::to_string(error) + ", Launcher:copy process failed\n";
}

TEST(LauncherProcess, RelaunchesAsTheWorkingCopyAndKeepsOneWindow)
{
    Installation install("Mosslark.exe");
    // A stale, read-only working copy from an earlier version is replaced.
    TestSupport::writeFile(install.file("Mosslark.mem.exe"), "old copy");
    ::chmod(install.file("Mosslark.mem.exe").c_str(), 0444);

    EXPECT_EQ(install.run("Mosslark.exe"), 0);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return install.running("Mosslark.mem.exe").size() == 1; }, 60000));
    const pid_t window = install.running("Mosslark.mem.exe").front();
    EXPECT_EQ(install.read("Mosslark.mem.exe"), install.read("Mosslark.exe"));
    EXPECT_EQ(::access(install.file("Mosslark.mem.exe").c_str(), X_OK), 0);
    EXPECT_FALSE(install.exists("log.txt"));
    EXPECT_TRUE(install.running("Mosslark.exe").empty());
    ASSERT_TRUE(install.waitForWindow());

    // The working copy holds the guard: a second one ends at once with 0.
    EXPECT_EQ(install.run("Mosslark.mem.exe"), 0);

    // A second start puts a fresh copy under the name while the window runs on from its own
    // image, starts it, and that copy finds the guard: the guard alone decides, and the first
    // window stays the only one. The starter returns only once the new copy runs (the shell's
    // start waits for it), so it is seen until it has ended.
    const std::string image = TestSupport::readFile("/proc/" + std::to_string(window) + "/exe");
    EXPECT_EQ(install.run("Mosslark.exe"), 0);
    EXPECT_FALSE(install.exists("log.txt"));
    EXPECT_EQ(install.read("Mosslark.mem.exe"), install.read("Mosslark.exe"));
    EXPECT_TRUE(TestSupport::waitUntil(
        [&] { return install.running("Mosslark.mem.exe") == std::vector<pid_t>{window}; }, 60000));
    EXPECT_TRUE(isRunning(window));
    EXPECT_EQ(TestSupport::readFile("/proc/" + std::to_string(window) + "/exe"), image);
}

// The copy fails part-way: the starter runs with a file-size limit below the launcher's size,
// where a write fails as on a full disk (EFBIG instead of ENOSPC; SIGXFSZ ignored, so the write
// reports it). The partial copy is removed and never started: the older working copy, a script
// that leaves a mark, is started instead, after the usual "log.txt" line.
TEST(LauncherProcess, CopyThatFailsPartWayIsNeverStarted)
{
    Installation install("Mosslark.exe");
    const std::string older = "#!/bin/sh\necho started >> older-copy-started.txt\n";
    TestSupport::writeFile(install.file("Mosslark.mem.exe"), older);
    ::chmod(install.file("Mosslark.mem.exe").c_str(), 0755);

    QProcess limited;
    limited.setWorkingDirectory(QString::fromStdString(install.file("")));
    limited.start("/bin/sh", {"-c", "trap '' XFSZ; exec prlimit --fsize=262144 \"$0\"",
                              QString::fromStdString(install.file("Mosslark.exe"))});
    ASSERT_TRUE(limited.waitForFinished(60000));
    EXPECT_EQ(limited.exitCode(), 0) << limited.readAllStandardError().toStdString();
    EXPECT_EQ(install.read("log.txt"), copyFailureLine(EFBIG));
    EXPECT_EQ(install.read("Mosslark.mem.exe"), older);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return install.exists("older-copy-started.txt"); }, 60000));
    EXPECT_EQ(install.read("older-copy-started.txt"), "started\n");
    std::set<std::string> left;
    for (const QString& name : QDir(QString::fromStdString(install.file(""))).entryList(QDir::Files | QDir::Hidden))
        left.insert(name.toStdString());
    EXPECT_EQ(left, (std::set<std::string>{"Mosslark.exe", "Mosslark.mem.exe", "log.txt", "older-copy-started.txt"}))
        << "no partial copy is left";
}

TEST(LauncherProcess, StarterWithoutItsExecutableRunsTheWindowItself)
{
    struct Case
    {
        const char* name;
        bool starter; // not the working copy: tries the copy and logs its failure
    };
    // Only the exact suffix ".mem.exe" marks the working copy.
    const Case cases[] = {{"Other.exe", true}, {"Mosslark.MEM.exe", true}, {"Mosslark.mem.exe", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installation install(c.name);
        QProcess& process = install.start(c.name);
        ASSERT_TRUE(install.waitForWindow()) << install.output(c.name);
        EXPECT_EQ(process.state(), QProcess::Running);
        EXPECT_EQ(install.read("log.txt"), c.starter ? copyFailureLine(ENOENT) : "");
        EXPECT_FALSE(install.exists("Mosslark.exe"));
        if (c.starter) {
            EXPECT_FALSE(install.exists("Mosslark.mem.exe"));
        }
        EXPECT_EQ(install.read("auto_update_log.txt").find("ShellExecute"), std::string::npos);
    }
}

TEST(LauncherProcess, WorkingCopyThatCannotStartLeavesTheStarterRunning)
{
    Installation install("Mosslark.exe");
    // A folder in the working copy's place: the copy fails and the shell cannot start it.
    ASSERT_EQ(::mkdir(install.file("Mosslark.mem.exe").c_str(), 0755), 0);
    QProcess& process = install.start("Mosslark.exe");
    ASSERT_TRUE(install.waitForWindow());
    EXPECT_EQ(process.state(), QProcess::Running);
    EXPECT_EQ(install.read("log.txt"), copyFailureLine(EISDIR));
    const std::string log = install.read("auto_update_log.txt");
    EXPECT_NE(
        log.find("Mosslark.mem.exe process ShellExecute failed, we will use the current Mosslark.exe to launch\n"),
        std::string::npos)
        << log;
}

} // namespace
