/*
 * Exercises the POSIX build of the Platform functions against the real system: files, permission
 * bits, locks, environment variables and started programs. The small helpers read the outcome
 * through plain system calls, so a test compares what Platform reports with what is really on
 * disk. Some tests change state that belongs to the whole process, such as the current folder, the
 * locale variables or the file-size limit, and put it back because later tests in the same process
 * would inherit it. Child processes answer through a pipe or through a file renamed into place
 * once complete, which lets the parent wait for a finished answer.
 */
#include "platform/platform.h"

#include "TestSupport.h"

#include <QProcess>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace TestSupport;

namespace {

// Keeps the permission bits together with setuid, setgid and sticky, and drops the file type. A
// failed stat gives 0, so a missing file looks the same as one with mode 0000.
mode_t modeOf(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The mode is set after the content, so a read-only mode such as 0444 does not block the write,
// and chmod makes the result independent of the umask. A failed ASSERT leaves only this helper;
// the calling test runs on.
void writeFileWithMode(const std::string& path, const std::string& bytes, mode_t mode)
{
    writeFile(path, bytes);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// The names in a folder, without "." and "..".
std::set<std::string> namesIn(const std::string& folder)
{
    // Stays empty when the folder cannot be opened, so a missing folder and an empty one give the
    // same answer.
    std::set<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(d)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.insert(name);
        }
        ::closedir(d);
    }
    return names;
}

// Returns an empty string when getcwd fails.
std::string currentDirectory()
{
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof buffer) ? buffer : "";
}

// A guard name no other test run uses.
std::string uniqueGuardName(const char* what)
{
    // The process id keeps test runs going on at the same time apart. Within one process the same
    // word gives the same name again, which is why each test passes its own.
    return std::string("mosslark-test-") + what + "-" + std::to_string(::getpid());
}

// Must spell the path just as the guard does, since the tests inspect, block and remove the file
// under this name. For guard "mosslark-test-twice-4321" and user 1000 it is
// "/tmp/mosslark-test-twice-4321-1000.lock".
std::string lockFileOf(const std::string& guard)
{
    return "/tmp/" + guard + "-" + std::to_string(::getuid()) + ".lock";
}

} // namespace

// ---- command-line splitting ------------------------------------------------------------

struct SplitCase
{
    const char* input;
    // Compared as a whole, so the number and order of the arguments count, and an empty argument
    // differs from none.
    std::vector<std::string> expected;
};

class SplitCommandLine : public ::testing::TestWithParam<SplitCase>
{
};

TEST_P(SplitCommandLine, FollowsTheWindowsRules)
{
    EXPECT_EQ(Platform::splitCommandLine(GetParam().input), GetParam().expected) << "input: " << GetParam().input;
}

// The C++ escapes double what the splitter sees. The input written a\\\\\\\"b is really a, three
// backslashes, a quote and b: three is 2*1+1, so one backslash and a literal quote remain, in a
// single argument. Blank input gives no arguments at all, while a pair of quotes gives one empty
// argument.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitCommandLine,
    ::testing::Values(SplitCase{"", {}}, SplitCase{" \t  ", {}}, SplitCase{"a b\tc", {"a", "b", "c"}},
                      SplitCase{"single=\"false\" noupdate=\"true\" vorn=\"true\" updateurl=\"a;b;c;\"",
                                {"single=false", "noupdate=true", "vorn=true", "updateurl=a;b;c;"}},
                      SplitCase{"\"a b\"  c", {"a b", "c"}}, SplitCase{"x\"a b\"y", {"xa by"}}, SplitCase{"\"\"", {""}},
                      SplitCase{"a \"\" b", {"a", "", "b"}},
                      // Backslashes are literal unless a quote follows them.
                      SplitCase{"C:\\dir\\file a\\\\b", {"C:\\dir\\file", "a\\\\b"}},
                      // 2n+1 backslashes and a quote: n backslashes and a literal quote.
                      SplitCase{"a\\\"b", {"a\"b"}}, SplitCase{"a\\\\\\\"b", {"a\\\"b"}},
                      // 2n backslashes and a quote: n backslashes, and the quote toggles quoting.
                      SplitCase{"a\\\\\"b c\"", {"a\\b c"}}, SplitCase{"\"C:\\dir\\\\\" next", {"C:\\dir\\", "next"}},
                      // "" inside quotes is one literal quote and quoting goes on.
                      SplitCase{"\"a\"\"b c\"", {"a\"b c"}}, SplitCase{"\"unterminated arg", {"unterminated arg"}},
                      SplitCase{"  lead trail  ", {"lead", "trail"}}));

// ---- paths, language, time --------------------------------------------------------------

TEST(Platform, ExecutablePathIsThisProgram)
{
    const std::string path = Platform::executablePath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path[0], '/');
    // This is the file name of the built test program, so renaming the program means changing it
    // here too.
    EXPECT_EQ(path.substr(path.find_last_of('/') + 1), "platform_posix");
}

TEST(Platform, SetCurrentDirectory)
{
    TempDir dir;
    // Kept as an absolute path, so the way back works from whatever folder the test ends up in.
    const std::string before = currentDirectory();
    writeFile(dir.file("inside.txt"), "x");
    ASSERT_TRUE(Platform::setCurrentDirectory(dir.path()));
    // The relative name resolves only if the process really moved into the folder.
    EXPECT_TRUE(Platform::pathExists("inside.txt"));
    EXPECT_FALSE(Platform::setCurrentDirectory(dir.file("missing")));
    ASSERT_TRUE(Platform::setCurrentDirectory(before));
}

TEST(Platform, ChineseIsTheLocaleLanguageZhInAnyRegion)
{
    struct Case
    {
        // In these three fields a null pointer means that the variable is unset, which is tested
        // apart from an empty value.
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        bool chinese;
    };
    // The first variable that is set and not empty decides, in the order LC_ALL, LC_MESSAGES,
    // LANG: with de_DE in LC_ALL the two zh_CN values behind it do not count. The language has to
    // be exactly "zh" up to the end or a separator, so comparing only the first two letters would
    // wrongly accept zha_CN.
    const Case cases[] = {
        {nullptr, nullptr, "zh_CN.UTF-8", true},
        {nullptr, nullptr, "zh_TW.Big5", true},
        {nullptr, nullptr, "zh_HK", true},
        {nullptr, nullptr, "zh", true},
        {nullptr, nullptr, "zh_SG.UTF-8@x", true},
        {nullptr, nullptr, "en_US.UTF-8", false},
        {nullptr, nullptr, "C", false},
        {nullptr, nullptr, nullptr, false},
        {nullptr, nullptr, "zha_CN", false}, // Zhuang, not Chinese
        {nullptr, "zh_MO.UTF-8", "en_GB", true},
        {"de_DE", "zh_CN", "zh_CN", false},
        {"zh_CN.GB18030", nullptr, "en_US", true},
        {"", "", "zh_CN", true}, // empty counts as unset
    };
    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    std::string saved[3];
    // Tells an unset variable from an empty one, as both leave an empty string in saved.
    bool had[3];
    for (int i = 0; i < 3; ++i) {
        const char* v = std::getenv(names[i]);
        had[i] = v != nullptr;
        // Copied, because the text getenv points to may change or go away with the setenv and
        // unsetenv calls below.
        saved[i] = v ? v : "";
    }
    for (const Case& c : cases) {
        // Must keep the order of names, as both arrays are walked with the same index.
        const char* values[] = {c.lcAll, c.lcMessages, c.lang};
        for (int i = 0; i < 3; ++i) {
            if (values[i])
                ::setenv(names[i], values[i], 1);
            else
                ::unsetenv(names[i]);
        }
        EXPECT_EQ(Platform::userLanguageIsChinese(), c.chinese)
            << "LC_ALL=" << (c.lcAll ? c.lcAll : "(unset)")
            << " LC_MESSAGES=" << (c.lcMessages ? c.lcMessages : "(unset)")
            << " LANG=" << (c.lang ? c.lang : "(unset)");
    }
    for (int i = 0; i < 3; ++i) {
        if (had[i])
            ::setenv(names[i], saved[i].c_str(), 1);
        else
            ::unsetenv(names[i]);
    }
}

TEST(Platform, LocalTime)
{
    std::tm tm{};
    // 365 days and 12 hours after the epoch is noon UTC on 1 January 1971. Noon leaves room for
    // the time zone: 12 hours behind is still 1 January and 14 hours ahead is 2 January, so the
    // year is 1971 everywhere, and tm_year counts from 1900.
    ASSERT_TRUE(Platform::localTime(365 * 86400 + 12 * 3600, tm));
    EXPECT_EQ(tm.tm_year, 71);
}

// The free space of a folder's file system; -1 for no folder.
TEST(Platform, FreeDiskSpace)
{
    TestSupport::TempDir dir;
    EXPECT_GT(Platform::freeDiskSpace(dir.path()), 0);
    // An empty path is no error here, unlike a missing folder: it must still give a figure.
    EXPECT_GT(Platform::freeDiskSpace(""), 0);
    EXPECT_EQ(Platform::freeDiskSpace(dir.file("missing")), -1);
}

// ---- read-only attribute ----------------------------------------------------------------

TEST(Platform, ReadOnlyAttribute)
{
    TempDir dir;
    const std::string file = dir.file("f.txt");
    // The state has three values: -1 for no such file, 0 for writable, 1 for read-only. Both
    // functions that change it report failure on a missing file and must not create it.
    EXPECT_EQ(Platform::readOnlyState(file), -1);
    EXPECT_FALSE(Platform::clearReadOnly(file));
    EXPECT_FALSE(Platform::setReadOnly(file));

    writeFileWithMode(file, "x", 0644);
    EXPECT_EQ(Platform::readOnlyState(file), 0);
    // The result tells whether something was changed, so false here does not mean that the file is
    // still read-only.
    EXPECT_FALSE(Platform::clearReadOnly(file)) << "a file that is not read-only";
    EXPECT_EQ(modeOf(file), 0644u);

    // Any one write bit means not read-only.
    ASSERT_EQ(::chmod(file.c_str(), 0460), 0);
    // 0460 lets the group write but not the owner, so a check of the owner's bit alone would
    // answer 1.
    EXPECT_EQ(Platform::readOnlyState(file), 0);

    ASSERT_EQ(::chmod(file.c_str(), 0755), 0);
    ASSERT_TRUE(Platform::setReadOnly(file));
    // All three write bits go and the others stay: 0755 without 0222 is 0555.
    EXPECT_EQ(modeOf(file), 0555u);
    EXPECT_EQ(Platform::readOnlyState(file), 1);

    ASSERT_TRUE(Platform::clearReadOnly(file));
    EXPECT_EQ(modeOf(file), 0755u) << "only the owner's write bit is added";
    EXPECT_EQ(Platform::readOnlyState(file), 0);

    EXPECT_TRUE(Platform::pathExists(file));
    EXPECT_TRUE(Platform::pathExists(dir.path()));
    EXPECT_FALSE(Platform::pathExists(dir.file("missing")));
}

// ---- copy -------------------------------------------------------------------------------

TEST(Platform, CopyReplacesAndKeepsTheSourceMode)
{
    TempDir dir;
    const std::string source = dir.file("src.exe");
    const std::string target = dir.file("dst.exe");
    const std::string content = randomBytes(200000, 1);
    writeFileWithMode(source, content, 0755);
    // 100000 bytes longer than the source and with another mode, so a leftover tail or a mode kept
    // from the old target would show below.
    writeFileWithMode(target, randomBytes(300000, 2), 0600);

    EXPECT_EQ(Platform::copyFileReplacing(source, target), 0ul);
    EXPECT_EQ(readFile(target), content) << "a longer target is cut to the source's size";
    EXPECT_EQ(modeOf(target), 0755u);

    // A new target gets the source's bits past the umask.
    ASSERT_EQ(::chmod(source.c_str(), 0777), 0);
    const std::string created = dir.file("new.exe");
    EXPECT_EQ(Platform::copyFileReplacing(source, created), 0ul);
    EXPECT_EQ(readFile(created), content);
    // With a umask of 022, merely creating the file with mode 0777 would leave 0755; reaching 0777
    // takes a mode change after creation.
    EXPECT_EQ(modeOf(created), 0777u);

    writeFile(dir.file("empty"), "");
    // The target still holds 200000 bytes from the copy before, so an empty source must replace it
    // rather than count as nothing to do.
    EXPECT_EQ(Platform::copyFileReplacing(dir.file("empty"), created), 0ul);
    EXPECT_EQ(readFile(created), "");
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"dst.exe", "empty", "new.exe", "src.exe"}))
        << "no temporary file is left";
}

TEST(Platform, CopyFailuresReturnErrnoAndKeepTheTarget)
{
    TempDir dir;
    const std::string target = dir.file("dst");
    writeFile(target, "keep");
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
    // The result is 0 for success and otherwise the errno value, widened to unsigned long. These
    // four cases fail in turn on a missing source, a folder as source, a missing target folder and
    // a folder as target.
    EXPECT_EQ(Platform::copyFileReplacing(dir.file("missing"), target), static_cast<unsigned long>(ENOENT));
    EXPECT_EQ(Platform::copyFileReplacing(dir.path(), target), static_cast<unsigned long>(EISDIR));
    EXPECT_EQ(Platform::copyFileReplacing(target, dir.file("no-dir/dst")), static_cast<unsigned long>(ENOENT));
    EXPECT_EQ(Platform::copyFileReplacing(target, dir.file("folder")), static_cast<unsigned long>(EISDIR));
    // Copying a file onto itself must not empty it.
    EXPECT_NE(Platform::copyFileReplacing(target, target), 0ul);
    EXPECT_EQ(readFile(target), "keep");
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"dst", "folder"})) << "no temporary file is left";
    // A copy put inside the folder, as the cp command would do, shows up here.
    EXPECT_TRUE(namesIn(dir.file("folder")).empty());
}

// A copy whose writes fail part-way, here at a file-size limit (EFBIG, as a full disk gives
// ENOSPC): the target keeps its old content and the partial copy is gone.
TEST(Platform, CopyThatFailsPartWayKeepsTheTarget)
{
    TempDir dir;
    const std::string source = dir.file("Mosslark.exe");
    const std::string target = dir.file("Mosslark.mem.exe");
    // 1048576 bytes against the limit of 262144 set below, so the copy fails after it has already
    // written part of the data.
    writeFileWithMode(source, randomBytes(1 << 20, 3), 0755);
    writeFileWithMode(target, "older working copy", 0755);

    struct rlimit previous;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    struct rlimit limited = previous;
    // Only the soft limit is lowered. The hard limit stays, because a process without privileges
    // may raise its soft limit again only up to the hard one.
    limited.rlim_cur = 256 * 1024;
    // Past the limit a write fails with EFBIG once SIGXFSZ, which would end the process, is ignored.
    const sighandler_t previousHandler = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The limit holds for all files this process writes, so only the copy runs under it. The
    // result is kept and both settings are restored before the checks, whose output may itself go
    // to a file.
    const unsigned long error = Platform::copyFileReplacing(source, target);
    ::setrlimit(RLIMIT_FSIZE, &previous);
    ::signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(error, static_cast<unsigned long>(EFBIG));
    EXPECT_EQ(readFile(target), "older working copy");
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"Mosslark.exe", "Mosslark.mem.exe"}));
}

// However the kernel treats writers of a running executable, the copy never writes into it: the
// new file takes the name and the running program keeps its image.
TEST(Platform, CopyOverARunningExecutableKeepsItsImage)
{
    TempDir dir;
    const std::string program = dir.file("sleeper");
    // The copy takes over the source's executable bits, so it can be started without a chmod.
    ASSERT_EQ(Platform::copyFileReplacing("/bin/sleep", program), 0ul);
    const std::string original = readFile(program);

    QProcess running;
    // Sleeps for 30 seconds, long enough to be still running while its file is replaced and
    // checked.
    running.start(QString::fromStdString(program), {"30"});
    ASSERT_TRUE(running.waitForStarted(10000));

    writeFile(dir.file("new"), "replacement");
    EXPECT_EQ(Platform::copyFileReplacing(dir.file("new"), program), 0ul);
    EXPECT_EQ(readFile(program), "replacement");
    // This link leads to the file the process was started from, even after its name has passed to
    // another file. Writing into the old file instead of replacing it would change what is read
    // here.
    EXPECT_EQ(readFile("/proc/" + std::to_string(running.processId()) + "/exe"), original)
        << "the running program's image is left whole";
    EXPECT_EQ(running.state(), QProcess::Running);
    // kill only sends the signal; the wait after it collects the process before the QProcess
    // object is destroyed.
    running.kill();
    running.waitForFinished(10000);
}

// ---- move -------------------------------------------------------------------------------

TEST(Platform, MoveReplacesAReadOnlyTarget)
{
    TempDir dir;
    const std::string source = dir.file("incoming");
    const std::string target = dir.file("installed");
    writeFile(source, "new");
    // Replacing a file by rename needs write permission on its folder, not on the file, so mode
    // 0444 must not stop the move.
    writeFileWithMode(target, "old", 0444);

    EXPECT_TRUE(Platform::moveFileReplacing(source, target));
    EXPECT_EQ(readFile(target), "new");
    EXPECT_FALSE(Platform::pathExists(source));

    // The same call again, now without a source: it must fail before it touches the target that
    // the first move put in place.
    EXPECT_FALSE(Platform::moveFileReplacing(source, target)) << "the source is gone";
    EXPECT_EQ(readFile(target), "new");
    EXPECT_FALSE(Platform::moveFileReplacing(target, dir.file("no-dir/x")));
    EXPECT_TRUE(Platform::pathExists(target));
}

TEST(Platform, MoveIntoAnotherFileSystemFails)
{
    TempDir dir;
    struct stat shm, tmp;
    // The test means something only when the two folders have different device numbers, since a
    // rename within one file system would simply succeed.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev ||
        ::access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no second file system at /dev/shm";

    // This file lies outside the temporary folder, so the process id keeps its name apart from
    // other runs and the test removes it itself.
    const std::string source = "/dev/shm/mosslark-test-move-" + std::to_string(::getpid());
    writeFile(source, "data");
    // A rename cannot cross file systems. The move has to report that and leave the source alone,
    // not fall back to copying and deleting.
    EXPECT_FALSE(Platform::moveFileReplacing(source, dir.file("target")));
    EXPECT_EQ(readFile(source), "data");
    EXPECT_FALSE(Platform::pathExists(dir.file("target")));
    ::unlink(source.c_str());
}

// ---- single-instance guard ----------------------------------------------------------------

TEST(Platform, GuardTakenTwiceInOneProcess)
{
    const std::string name = uniqueGuardName("twice");
    EXPECT_EQ(Platform::acquireSingleInstanceGuard(name), Platform::GuardResult::Acquired);
    // The second attempt must be refused even though the same process holds the guard. A lock that
    // belongs to the process, such as an fcntl record lock, would be granted twice.
    EXPECT_EQ(Platform::acquireSingleInstanceGuard(name), Platform::GuardResult::AlreadyExists);
    struct stat st;
    ASSERT_EQ(::stat(lockFileOf(name).c_str(), &st), 0) << "the lock file lives in the system's temporary folder";
    // Only the owner may read or write the lock file, so other users cannot open it and hold its
    // lock.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::unlink(lockFileOf(name).c_str());
}

TEST(Platform, GuardOfAProcessKilledHardIsReleased)
{
    const std::string name = uniqueGuardName("killed");
    // Carries one byte from child to parent, so the parent tries the guard only after the child
    // has made its own attempt.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child never leaves this block: it pauses with the guard held until it is killed. Were it
    // to return, it would run the remaining tests a second time.
    if (child == 0) {
        ::close(ready[0]);
        const char answer = Platform::acquireSingleInstanceGuard(name) == Platform::GuardResult::Acquired ? 'A' : 'F';
        (void)!::write(ready[1], &answer, 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    // The parent has closed its own write end, so a child that dies before answering gives end of
    // file, 0 instead of 1, rather than an endless wait.
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(answer, 'A');
    EXPECT_EQ(Platform::acquireSingleInstanceGuard(name), Platform::GuardResult::AlreadyExists);

    ::kill(child, SIGKILL);
    int status = 0;
    // kill may return before the child is gone. Its open files, and the lock with them, are surely
    // released only once it has been collected, so trying the guard earlier could still find it
    // taken.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(Platform::acquireSingleInstanceGuard(name), Platform::GuardResult::Acquired);
    ::unlink(lockFileOf(name).c_str());
}

TEST(Platform, GuardThatCannotBeCreatedIsNotAlreadyExists)
{
    // A folder where the lock file belongs: it can be neither created nor locked.
    const std::string name = uniqueGuardName("blocked");
    ASSERT_EQ(::mkdir(lockFileOf(name).c_str(), 0700), 0);
    EXPECT_EQ(Platform::acquireSingleInstanceGuard(name), Platform::GuardResult::Failed);
    ::rmdir(lockFileOf(name).c_str());
}

// Another local user who puts something under the lock file's name first, and keeps it locked,
// must not keep this user's launcher from starting: it is not this user's guard, so the
// launcher goes on as with a guard that cannot be created. Each is locked by another open file
// so that treating it as the guard would answer AlreadyExists.
TEST(Platform, GuardPlacedByAnotherUserIsNotHeld)
{
    TempDir dir;
    const std::string target = dir.file("target");
    // A regular file of this user with mode 0600, just like a real lock file, so in the first case
    // only the link itself gives the stranger away.
    writeFileWithMode(target, "", 0600);
    struct Case
    {
        const char* what;
        std::function<bool(const std::string&)> place; // false: cannot be set up here
    };
    const Case cases[] = {
        {"link to a file of this user",
         [&](const std::string& lock) { return ::symlink(target.c_str(), lock.c_str()) == 0; }},
        {"named pipe", [](const std::string& lock) { return ::mkfifo(lock.c_str(), 0666) == 0; }},
        // Only root can give a file to another user; everyone else skips this case.
        {"file of another user",
         [](const std::string& lock) {
             // For a user other than root this returns false after the file has been created, so
             // the caller has something to remove even when the setup fails.
             writeFileWithMode(lock, "", 0666);
             return ::geteuid() == 0 && ::chown(lock.c_str(), 65534, 65534) == 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one name, which works because the lock path is removed at the end of a
        // round and also when a case is skipped.
        const std::string name = uniqueGuardName("foreign");
        const std::string lock = lockFileOf(name);
        if (!c.place(lock)) {
            ::unlink(lock.c_str());
            std::printf("[  SKIPPED ] %s: cannot be set up as this user\n", c.what);
            continue;
        }
        // Follows the link, so in the first case the lock lands on the target file. Read and write
        // access with O_NONBLOCK keeps the open of the named pipe from waiting for another party.
        const int holder = ::open(lock.c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(holder, 0);
        EXPECT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

        EXPECT_EQ(Platform::acquireSingleInstanceGuard(name), Platform::GuardResult::Failed);
        struct stat st;
        // lstat looks at the link itself; stat would report the target, a regular file of this
        // user, and the check below would fail.
        ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
        // A link and a pipe are not regular files, and the third case has another owner. Only a
        // lock file newly made in place of what was there would meet both conditions.
        EXPECT_FALSE(S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) << "what was placed is left as it was";
        ::close(holder);
        ::unlink(lock.c_str());
    }
}

// ---- shell open ---------------------------------------------------------------------------

// A program that reports its arguments, its standard input and its working folder, one per line.
// The report appears under its final name only once complete.
const char* const kReporterScript = "#!/bin/sh\n"
                                    "out=\"$(dirname \"$0\")/report\"\n"
                                    "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n"
                                    "  printf 'stdin=%s\\n' \"$(readlink /proc/$$/fd/0)\"\n"
                                    "  printf 'cwd=%s\\n' \"$(pwd)\"; } > \"$out.part\"\n"
                                    "mv \"$out.part\" \"$out\"\n";

TEST(Platform, ShellOpenStartsAProgramWithWindowsStyleArguments)
{
    TempDir dir;
    writeFileWithMode(dir.file("OrvaneClient.exe"), kReporterScript, 0755);
    const std::string before = currentDirectory();
    ASSERT_TRUE(Platform::setCurrentDirectory(dir.path()));

    // A bare name is found in the current folder, which the program inherits.
    const int result = Platform::shellOpen(
        "OrvaneClient.exe",
        "single=\"false\" noupdate=\"true\" vorn=\"true\" updateurl=\"http://h/a/;http://h/;\" \"two words\" x\\\"y");
    // Restored before the result is checked, so a failed check does not leave later tests in a
    // folder that is about to be removed.
    ASSERT_TRUE(Platform::setCurrentDirectory(before));
    // As with ShellExecute on Windows, values above 32 mean success and the rest are error codes.
    EXPECT_GT(result, 32);

    // shellOpen does not wait for the program to finish, so the test polls for the report. The
    // script renames it into place when complete, so once the name exists the content is whole.
    ASSERT_TRUE(waitUntil([&] { return Platform::pathExists(dir.file("report")); }, 20000));
    // The quotes around values are gone, "two words" has stayed one argument and the escaped quote
    // has become a plain one. Standard input must be /dev/null, so that the program cannot read
    // what is meant for the launcher.
    EXPECT_EQ(readFile(dir.file("report")), "single=false\n"
                                            "noupdate=true\n"
                                            "vorn=true\n"
                                            "updateurl=http://h/a/;http://h/;\n"
                                            "two words\n"
                                            "x\"y\n"
                                            "stdin=/dev/null\n"
                                            "cwd=" +
                                                dir.path() + "\n");
}

TEST(Platform, ShellOpenPassesNoOpenFilesOn)
{
    // As with the Windows shell: a file the launcher holds open (the update log, say) does not
    // reach the program it starts.
    TempDir dir;
    // The script gets a descriptor number as its argument and looks for it among its own open
    // files, then writes "open" or "closed" under a temporary name and renames it.
    writeFileWithMode(dir.file("probe.exe"),
                      "#!/bin/sh\n"
                      "if [ -e /proc/$$/fd/$1 ]; then r=open; else r=closed; fi\n"
                      "printf '%s' \"$r\" > \"$(dirname \"$0\")/fd.part\"\n"
                      "mv \"$(dirname \"$0\")/fd.part\" \"$(dirname \"$0\")/fd\"\n",
                      0755);
    writeFileWithMode(dir.file("held.txt"), "held", 0644);
    const int held = ::open(dir.file("held.txt").c_str(), O_RDONLY); // deliberately not close-on-exec
    // Numbers 0 to 2 are the standard streams, which a started program has in any case, so only a
    // number from 3 up can prove something.
    ASSERT_GE(held, 3);
    EXPECT_GT(Platform::shellOpen(dir.file("probe.exe"), std::to_string(held)), 32);
    ASSERT_TRUE(waitUntil([&] { return Platform::pathExists(dir.file("fd")); }, 20000));
    EXPECT_EQ(readFile(dir.file("fd")), "closed");
    ::close(held);
}

TEST(Platform, ShellOpenFailuresAreSmallErrorCodes)
{
    TempDir dir;
    // 2 and 5 are the Windows codes for a file not found and for access denied. An empty name
    // counts as not found, and a file without executable bits as access denied.
    EXPECT_EQ(Platform::shellOpen(dir.file("missing.exe"), ""), 2);
    EXPECT_EQ(Platform::shellOpen("", ""), 2);

    writeFileWithMode(dir.file("plain.txt"), "not a program", 0644);
    EXPECT_EQ(Platform::shellOpen(dir.file("plain.txt"), ""), 5);
    EXPECT_LE(Platform::shellOpen(dir.path(), ""), 32);

    // Executable bits but no format the system can run: the failure of exec itself comes back.
    writeFileWithMode(dir.file("broken.exe"), randomBytes(64, 3).replace(0, 2, "MZ"), 0755);
    EXPECT_LE(Platform::shellOpen(dir.file("broken.exe"), ""), 32);
}

// ---- file mode of installed files --------------------------------------------------------

TEST(Platform, AdoptInstalledFileMode)
{
    struct Case
    {
        const char* name;
        // An int, because mode_t is unsigned on Linux and could not hold -1 as a value below zero.
        int replacedMode; // -1: no file is replaced
        std::string content;
        mode_t incomingMode;
        mode_t expected;
    };
    // A replaced file decides alone, whatever the content: a script arriving with 0755 over a 0600
    // file ends as 0600. Only the owner's write bit is added, so 0555 becomes 0755. For a new
    // program or script, execute bits follow the read bits: 0644 becomes 0755, but 0640 becomes
    // 0750, as others could not read it either. Files too short to hold a header keep their mode.
    const Case cases[] = {
        {"takes the replaced file's bits", 0750, "data", 0644, 0750},
        {"takes them even when narrower", 0600, "#!/bin/sh\n", 0755, 0600},
        {"a read-only replaced file gives a writable one", 0555, "x", 0644, 0755},
        {"new ELF program", -1,
         std::string("\x7f"
                     "ELF\x02\x01",
                     6),
         0644, 0755},
        {"new script", -1, "#!/bin/sh\necho\n", 0640, 0750},
        {"new data file", -1, "plain", 0644, 0644},
        {"new file shorter than a header", -1, "#", 0644, 0644},
        {"new empty file", -1, "", 0600, 0600},
    };
    for (const Case& c : cases) {
        // A new folder for each case, so a case with no replaced file does not find the
        // "installed" file of the one before.
        TempDir dir;
        const std::string replaced = dir.file("installed");
        const std::string incoming = dir.file("incoming");
        if (c.replacedMode >= 0)
            writeFileWithMode(replaced, "old", static_cast<mode_t>(c.replacedMode));
        writeFileWithMode(incoming, c.content, c.incomingMode);
        // Changes the mode of the incoming file while both files still exist, so it has to run
        // before the incoming file is moved over the installed one.
        Platform::adoptInstalledFileMode(replaced, incoming);
        EXPECT_EQ(modeOf(incoming), c.expected) << c.name;
    }
    // Nothing to adopt from and nothing there: no effect, no crash.
    Platform::adoptInstalledFileMode("/nonexistent/a", "/nonexistent/b");
}
