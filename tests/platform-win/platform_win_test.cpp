// Test program for the Win32 platform layer, cross-compiled with mingw-w64 and run under wine by
// scripts/test-wine. It works in its current directory, prints one line per check and ends with
// "N passed, M failed"; the exit code is 0 only when every check passed.
//
// It also acts as its own helper process, started through shellOpen:
//   --child <report file> <guard name> <arguments...>   writes the guard's answer and its arguments
//   --hold <ready file> <release file>                  runs until the release file appears
//   --lock <lock file> <ready file> <die file>          takes the file lock, then is terminated
//                                                       without unlocking once the die file appears

#include "WineCheck.h"
#include "platform/platform.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <direct.h>
#include <string>
#include <thread>
#include <vector>
#include <windows.h>

#include <objbase.h>

namespace {

using WineCheck::check;

// Uses the C runtime instead of the platform layer, so fixtures do not depend on the code being
// tested. Binary mode keeps "\n" as one byte, and an existing file is emptied but remains the same
// file, which testFileIdentity needs.
bool writeFile(const std::string& path, const std::string& bytes)
{
    return WineCheck::writeAndClose(std::fopen(path.c_str(), "wb"), bytes);
}

// A file that cannot be opened reads as "", the same as an empty one, so checks compare with
// non-empty text.
std::string readFile(const std::string& path)
{
    return WineCheck::readAndClose(std::fopen(path.c_str(), "rb"));
}

// Polls 20 times a second, so 30 seconds means 600 looks at 50 ms intervals. Only the name's
// existence is tested, not what the file holds.
bool waitForFile(const std::string& path, int seconds)
{
    for (int i = 0; i < seconds * 20; ++i) {
        if (Platform::pathExists(path))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool endsWithNoCase(const std::string& text, const std::string& suffix)
{
    // Must come first: the sizes are unsigned, and a suffix longer than the text would make the
    // subtraction below wrap around.
    if (text.size() < suffix.size())
        return false;
    return _stricmp(text.c_str() + text.size() - suffix.size(), suffix.c_str()) == 0;
}

// The words are part of the report format: testGuardAndShell expects "exists" as the child's first
// line.
const char* guardText(Platform::GuardResult r)
{
    switch (r) {
    case Platform::GuardResult::Acquired:
        return "acquired";
    case Platform::GuardResult::AlreadyExists:
        return "exists";
    case Platform::GuardResult::Failed:
        break;
    }
    return "failed";
}

// Exits with 2 when arguments are missing, 1 when the report could not be written or renamed, and
// 0 otherwise. The parent does not see this code; it judges by the report file.
int runChild(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    std::string report = std::string(guardText(Platform::acquireSingleInstanceGuard(argv[3]))) + "\n";
    // One argument per line, from argv[4] on, since the first three after the program name are the
    // switch, the report file and the guard name.
    for (int i = 4; i < argc; ++i)
        report += std::string(argv[i]) + "\n";
    // Written under another name first, so the parent never reads half a report.
    const std::string partial = std::string(argv[2]) + ".part";
    // The rename is tried only after a complete write, so the final name appears with the whole
    // report or not at all.
    return writeFile(partial, report) && Platform::moveFileReplacing(partial, argv[2]) ? 0 : 1;
}

// Keeps its own executable in use so the parent can try to overwrite it. The ready file says the
// program is running, and the 60 second limit keeps it from lingering if the parent never writes
// the release file.
int runHold(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    writeFile(argv[2], "ready");
    waitForFile(argv[3], 60);
    return 0;
}

// Takes the lock and then ends without giving it back, so that testFileLock can see the system
// release it.
int runLock(int argc, char** argv)
{
    if (argc < 5)
        return 2;
    Platform::FileLock lock;
    const bool acquired = Platform::lockFileExclusive(argv[2], lock) == Platform::LockResult::Acquired;
    // Written after the attempt, so once the parent reads "acquired" the lock is already held.
    writeFile(argv[3], acquired ? "acquired" : "failed");
    // The result is ignored: with or without the die file, the process goes on to terminate itself
    // after at most 60 seconds.
    waitForFile(argv[4], 60);
    // Killed, as by the task manager: no unlock, no clean-up of any kind.
    TerminateProcess(GetCurrentProcess(), 9);
    // Reached only if the termination call fails and returns.
    return 3;
}

void testSplitCommandLine()
{
    struct Case
    {
        const char* input;
        // The whole list is compared, so an argument too many, a lost empty one or a wrong split
        // fails as surely as wrong text.
        std::vector<std::string> expected;
    };
    // Backslashes count as escapes only in front of a quote. There, each pair gives one backslash,
    // and an odd one left over makes the quote literal: a\\"b c" gives a\b c, with the quote
    // opening a quoted part, while a\\\"b gives a\"b. Elsewhere they stay, so c\\d keeps both. A
    // doubled quote inside quotes gives one quote, "" alone gives an empty argument, and a missing
    // closing quote runs to the end of the line.
    const std::vector<Case> cases = {
        {"", {}},
        {"   \t ", {}},
        {"a b\tc", {"a", "b", "c"}},
        {"single=\"false\" noupdate=\"true\" vorn=\"true\" updateurl=\"a;b;c;\"",
         {"single=false", "noupdate=true", "vorn=true", "updateurl=a;b;c;"}},
        {"\"a b\" c", {"a b", "c"}},
        {"\"\"", {""}},
        {"a \"\" b", {"a", "", "b"}},
        {"a\\b c\\\\d", {"a\\b", "c\\\\d"}},
        {"a\\\"b", {"a\"b"}},
        {"a\\\\\"b c\"", {"a\\b c"}},
        {"a\\\\\\\"b", {"a\\\"b"}},
        {"\"a\"\"b\"", {"a\"b"}},
        {"\"C:\\dir\\\\\" next", {"C:\\dir\\", "next"}},
        {"\"unterminated arg", {"unterminated arg"}},
        {"  lead trail  ", {"lead", "trail"}},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> got = Platform::splitCommandLine(c.input);
        check(got == c.expected, std::string("splitCommandLine [") + c.input + "]");
    }
}

void testPathsAndAttributes()
{
    // The leading backslash in the suffix makes the whole file name match, not just the end of a
    // longer one.
    const std::string exe = Platform::executablePath();
    check(endsWithNoCase(exe, "\\platform_win_test.exe"), "executablePath ends with the program name: " + exe);

    // The result is ignored because the folder may already exist from an earlier run.
    _mkdir("sub");
    writeFile("sub\\inner.txt", "x");
    check(Platform::setCurrentDirectory("sub") && Platform::pathExists("inner.txt"),
          "setCurrentDirectory makes relative paths resolve there");
    // Later tests use relative names, so the working directory has to be restored here.
    check(Platform::setCurrentDirectory(".."), "setCurrentDirectory back");
    check(!Platform::setCurrentDirectory("no-such-dir"), "setCurrentDirectory of a missing folder fails");

    check(Platform::pathExists("sub") && !Platform::pathExists("missing.txt"),
          "pathExists of a folder and a missing file");

    // The steps build on each other: the attribute is clear, a needless clear reports false, then
    // it is set and cleared again. The file ends up writable, so the next run can write it anew.
    writeFile("attr.txt", "a");
    check(Platform::readOnlyState("missing.txt") == -1, "readOnlyState of a missing file is -1");
    check(Platform::readOnlyState("attr.txt") == 0, "readOnlyState of a plain file is 0");
    check(!Platform::clearReadOnly("attr.txt"), "clearReadOnly of a file that is not read-only is false");
    check(!Platform::clearReadOnly("missing.txt"), "clearReadOnly of a missing file is false");
    check(Platform::setReadOnly("attr.txt") && Platform::readOnlyState("attr.txt") == 1, "setReadOnly");
    check(Platform::clearReadOnly("attr.txt") && Platform::readOnlyState("attr.txt") == 0, "clearReadOnly");

    std::tm tm{};
    // 86400 * 365 is 31,536,000 seconds, midnight UTC on 1 January 1971. Time zones west of
    // Greenwich are still in 1970 then, so tm_year, counted from 1900, may be 70 or 71.
    check(Platform::localTime(86400 * 365, tm) && (tm.tm_year == 70 || tm.tm_year == 71), "localTime");
}

void testCopyAndMove()
{
    // This file is kept on purpose: testGuardAndShell copies it again later.
    writeFile("copy-src.txt", "new content");
    // Longer than the new content, so a copy that failed to cut off the old tail would show.
    writeFile("copy-dst.txt", "old content that is longer");
    check(Platform::copyFileReplacing("copy-src.txt", "copy-dst.txt") == 0 && readFile("copy-dst.txt") == "new content",
          "copyFileReplacing replaces an existing file");
    check(Platform::copyFileReplacing("copy-src.txt", "copy-new.txt") == 0 && readFile("copy-new.txt") == "new content",
          "copyFileReplacing creates a missing target");
    // The target already holds the new content; the check below also proves that a failed copy
    // leaves it alone.
    const unsigned long missing = Platform::copyFileReplacing("no-such-file.txt", "copy-dst.txt");
    check(missing == 2 && readFile("copy-dst.txt") == "new content",
          "copyFileReplacing of a missing source returns ERROR_FILE_NOT_FOUND (" + std::to_string(missing) + ")");

    // Windows refuses to replace a read-only file (wine does not), so installing clears the
    // attribute first, as here.
    writeFile("move-src.txt", "moved");
    writeFile("move-dst.txt", "replaced");
    // The result is not checked here, but clearReadOnly below returns true only for a file that
    // was read-only, so a failure would show there.
    Platform::setReadOnly("move-dst.txt");
    check(Platform::clearReadOnly("move-dst.txt") && Platform::moveFileReplacing("move-src.txt", "move-dst.txt") &&
              readFile("move-dst.txt") == "moved" && !Platform::pathExists("move-src.txt"),
          "moveFileReplacing replaces a read-only target once its attribute is cleared");
    writeFile("move-src.txt", "moved again");
    check(Platform::moveFileReplacing("move-src.txt", "move-dst.txt") && readFile("move-dst.txt") == "moved again",
          "moveFileReplacing replaces an existing file");
    // The move just before took the source away, so it is missing now without further preparation.
    check(!Platform::moveFileReplacing("move-src.txt", "move-dst.txt"), "moveFileReplacing of a missing source fails");
}

// The durability barriers: every listed file and folder flushed, a missing one a failure; and the
// move that leaves its flush to them.
void testFlushes()
{
    _mkdir("flush-dir");
    std::vector<std::string> files;
    for (int i = 0; i < 6; ++i) {
        files.push_back("flush-dir\\file" + std::to_string(i) + ".dat");
        writeFile(files.back(), std::string(1000 + i, 'f'));
    }
    check(Platform::flushFilesDurably(files), "flushFilesDurably flushes every file");
    files.push_back("flush-dir\\missing.dat");
    check(!Platform::flushFilesDurably(files), "flushFilesDurably of a missing file fails");
    check(Platform::flushFolders({"", "flush-dir"}), "flushFolders flushes the current folder and another one");
    check(!Platform::flushFolders({"no-such-folder"}), "flushFolders of a missing folder fails");
    check(Platform::freeDiskSpace("") > 0 && Platform::freeDiskSpace("flush-dir") > 0,
          "freeDiskSpace of the current folder and another one");
    check(Platform::freeDiskSpace("no-such-folder") == -1, "freeDiskSpace of a missing folder is -1");

    writeFile("flush-src.txt", "moved unflushed");
    writeFile("flush-dst.txt", "replaced");
    check(Platform::moveFileUnflushed("flush-src.txt", "flush-dst.txt") &&
              readFile("flush-dst.txt") == "moved unflushed" && !Platform::pathExists("flush-src.txt"),
          "moveFileUnflushed replaces an existing file");
    check(!Platform::moveFileUnflushed("flush-src.txt", "flush-dst.txt"),
          "moveFileUnflushed of a missing source fails");

    // A second handle flushes what the stream has written, and outlives the stream's close.
    std::FILE* stream = Platform::openFile("flush-dir\\written.dat", "wb");
    Platform::FileFlushHandle handle;
    const bool duplicated = stream && Platform::duplicateForFlush(stream, handle);
    const bool flushedOpen =
        duplicated && std::fputs("written", stream) >= 0 && std::fflush(stream) == 0 && Platform::flushFileData(handle);
    const bool closed = stream && std::fclose(stream) == 0;
    check(flushedOpen && closed && Platform::flushFileData(handle) && readFile("flush-dir\\written.dat") == "written",
          "flushFileData flushes through a duplicate handle, also after the stream's close");
    Platform::closeFlushHandle(handle);
    check(handle.handle == -1 && !Platform::flushFileData(handle), "a closed flush handle flushes nothing");
}

// The installation's lock: one holder at a time, also within one process, and released by the
// system when its holder is terminated.
void testFileLock(const std::string& exe)
{
    Platform::FileLock first;
    Platform::FileLock second;
    check(Platform::lockFileExclusive("update.lock", first) == Platform::LockResult::Acquired &&
              Platform::pathExists("update.lock"),
          "lockFileExclusive creates and locks the file");
    check(Platform::lockFileExclusive("update.lock", second) == Platform::LockResult::Busy && second.handle == -1,
          "a second lock of the file in this process is Busy");
    Platform::unlockFile(first);
    check(first.handle == -1 && Platform::lockFileExclusive("update.lock", second) == Platform::LockResult::Acquired,
          "unlockFile releases it");
    Platform::unlockFile(second);
    Platform::FileLock missing;
    unsigned long error = 0;
    const bool failed =
        Platform::lockFileExclusive("no-such-dir\\update.lock", missing, &error) == Platform::LockResult::Failed;
    check(failed && error == ERROR_PATH_NOT_FOUND,
          "a lock file in a missing folder Fails with ERROR_PATH_NOT_FOUND (" + std::to_string(error) + ")");
    // A folder under the lock file's name cannot be opened as a file at all: a failure, not Busy.
    _mkdir("folder.lock");
    const bool folderFailed =
        Platform::lockFileExclusive("folder.lock", missing, &error) == Platform::LockResult::Failed;
    check(folderFailed && error == ERROR_ACCESS_DENIED,
          "a folder in the lock file's place Fails with ERROR_ACCESS_DENIED (" + std::to_string(error) + ")");
    const std::string reason = Platform::systemErrorText(ERROR_PATH_NOT_FOUND);
    check(!reason.empty() && reason.find_first_of("\r\n") == std::string::npos && reason.back() != '.',
          "systemErrorText gives one line for a log (" + reason + ")");

    // A lock file that may only be read (another user's, or marked read-only) is locked through a
    // read-only open, and still excludes a second holder.
    writeFile("readonly.lock", "");
    Platform::setReadOnly("readonly.lock");
    check(Platform::lockFileExclusive("readonly.lock", first, &error) == Platform::LockResult::Acquired &&
              Platform::lockFileExclusive("readonly.lock", second, &error) == Platform::LockResult::Busy && error == 0,
          "a read-only lock file is locked, and then Busy");
    Platform::unlockFile(first);

    // The child's lock file is read-only too: the other process locks it all the same.
    writeFile("child.lock", "");
    Platform::setReadOnly("child.lock");
    const bool holding = Platform::shellOpen(exe, "--lock child.lock lock.ready lock.die") > 32 &&
                         waitForFile("lock.ready", 30) && readFile("lock.ready") == "acquired";
    check(holding, "a child process takes the lock");
    Platform::FileLock probe;
    check(holding && Platform::lockFileExclusive("child.lock", probe) == Platform::LockResult::Busy,
          "the lock a child process holds is Busy here");
    writeFile("lock.die", "go");
    bool freed = false;
    for (int i = 0; holding && i < 600 && !freed; ++i) {
        freed = Platform::lockFileExclusive("child.lock", probe) == Platform::LockResult::Acquired;
        if (!freed)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    check(freed, "the lock is free once its holder has been terminated");
    Platform::unlockFile(probe);
    Platform::clearReadOnly("child.lock");
    Platform::clearReadOnly("readonly.lock");
}

// The identity of a file: stable while it is untouched, changed by a write at the same size
// (once the clock has moved on) and by another file taking its name.
void testFileIdentity()
{
    // Ten bytes, as is each later version, so size alone can never tell them apart.
    writeFile("identity.txt", "0123456789");
    Platform::FileIdentity first;
    Platform::FileIdentity again;
    check(Platform::fileIdentity("identity.txt", first) && Platform::fileIdentity("identity.txt", again) &&
              first == again && first.size == 10 && first.modifiedNs > 0 && first.changedNs > 0,
          "fileIdentity of an untouched file is the same twice");
    // Lets the clock move on; a rewrite within the same timestamp step could leave the times
    // equal.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    writeFile("identity.txt", "9876543210");
    Platform::FileIdentity rewritten;
    // With the same file ID, device and size, the difference has to come from the timestamps.
    check(Platform::fileIdentity("identity.txt", rewritten) && rewritten.file == first.file &&
              rewritten.device == first.device && rewritten != first,
          "fileIdentity after a write at the same size differs, in the same file");
    // Same bytes and size as the file it replaces, so here it is the file ID that must differ.
    writeFile("identity-other.txt", "9876543210");
    Platform::FileIdentity replaced;
    check(Platform::moveFileReplacing("identity-other.txt", "identity.txt") &&
              Platform::fileIdentity("identity.txt", replaced) && replaced.file != first.file,
          "fileIdentity of another file moved onto the name has another file ID");
    // Starts as a copy of a real identity, so the check also shows that a failed call leaves its
    // output untouched.
    Platform::FileIdentity missing = first;
    check(!Platform::fileIdentity("no-such-file.txt", missing) && missing == first,
          "fileIdentity of a missing file is false");
}

void testGuardAndShell(const std::string& exe)
{
    const std::string guard = "mosslark_wine_test_guard";
    check(Platform::acquireSingleInstanceGuard(guard) == Platform::GuardResult::Acquired, "guard acquired");
    check(Platform::acquireSingleInstanceGuard(guard) == Platform::GuardResult::AlreadyExists,
          "guard taken a second time reports AlreadyExists");

    // shellOpen sets up COM before its first shell start, as Windows asks of its callers: the
    // starter has no QApplication that would have done it.
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    check(CoGetApartmentType(&type, &qualifier) == CO_E_NOTINITIALIZED, "no COM apartment before the first shellOpen");
    check(Platform::shellOpen("no-such-program.exe", "") <= 32, "shellOpen of a missing program fails");
    const HRESULT apartment = CoGetApartmentType(&type, &qualifier);
    check(apartment == S_OK && (type == APTTYPE_STA || type == APTTYPE_MAINSTA),
          "shellOpen has made this thread a single-threaded COM apartment (" + std::to_string(apartment) + ")");

    // The child parses its command line with the C runtime; it must agree with splitCommandLine.
    const std::string arguments = "single=\"false\" updateurl=\"a;b;c;\" \"two words\" back\\slash x\\\"y";
    const std::string parameters = "--child child-report.txt " + guard + " " + arguments;
    const int started = Platform::shellOpen(exe, parameters);
    check(started > 32, "shellOpen starts a program (" + std::to_string(started) + ")");
    std::string expected = "exists\n";
    for (const std::string& a : Platform::splitCommandLine(arguments))
        expected += a + "\n";
    const bool reported = started > 32 && waitForFile("child-report.txt", 30);
    check(reported && readFile("child-report.txt") == expected,
          "the started program sees the guard held and receives the arguments splitCommandLine gives");

    // A running program cannot be overwritten: the launcher's self-copy relies on that.
    Platform::copyFileReplacing(exe, "held.exe");
    const bool holding =
        Platform::shellOpen("held.exe", "--hold held.ready held.release") > 32 && waitForFile("held.ready", 30);
    check(holding, "a copy of the program runs");
    if (holding) {
        const unsigned long error = Platform::copyFileReplacing("copy-src.txt", "held.exe");
        check(error != 0, "copyFileReplacing onto a running program fails (" + std::to_string(error) + ")");
    }
    writeFile("held.release", "go");
}

} // namespace

// The helper switches are handled before any test runs. A started copy therefore does its one task
// and returns its own exit code, without running the tests again or starting further children.
int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--child") == 0)
        return runChild(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "--hold") == 0)
        return runHold(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "--lock") == 0)
        return runLock(argc, argv);

    testSplitCommandLine();
    testPathsAndAttributes();
    // Has to run before testGuardAndShell, which needs the copy-src.txt it leaves behind.
    testCopyAndMove();
    testFileIdentity();
    testFlushes();
    testGuardAndShell(Platform::executablePath());
    testFileLock(Platform::executablePath());

    return WineCheck::summary();
}
