// The exclusive file lock of the POSIX platform layer: one holder at a time, within a process and
// across processes, released by unlocking and by the death of its process.

#include "platform/platform.h"

#include "TestSupport.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using Platform::FileLock;
using Platform::LockResult;
using TestSupport::TempDir;

TEST(FileLock, OneHolderAtATime)
{
    TempDir dir;
    const std::string path = dir.file("update.lock");
    FileLock first;
    ASSERT_EQ(Platform::lockFileExclusive(path, first), LockResult::Acquired);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << "the file is created";
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(::fcntl(static_cast<int>(first.handle), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC)
        << "a program this process starts must not hold the lock";

    // Another open of the file, in this process: busy until the first is released.
    FileLock second;
    EXPECT_EQ(Platform::lockFileExclusive(path, second), LockResult::Busy);
    EXPECT_EQ(second.handle, -1);
    Platform::unlockFile(first);
    EXPECT_EQ(first.handle, -1);
    Platform::unlockFile(first); // nothing held: nothing happens
    EXPECT_EQ(Platform::lockFileExclusive(path, second), LockResult::Acquired);
    Platform::unlockFile(second);
    EXPECT_TRUE(Platform::pathExists(path)) << "the file stays";
}

// Each refusal says why: a missing folder, a link (never followed), a pipe and a folder.
TEST(FileLock, WhatCannotBeOpenedFails)
{
    TempDir dir;
    ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("link.lock").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.file("pipe.lock").c_str(), 0666), 0);
    ASSERT_EQ(::mkdir(dir.file("folder.lock").c_str(), 0755), 0);
    const std::pair<std::string, int> cases[] = {{dir.file("missing/update.lock"), ENOENT},
                                                 {dir.file("link.lock"), ELOOP},
                                                 {dir.file("pipe.lock"), EINVAL},
                                                 {dir.file("folder.lock"), EISDIR}};
    for (const auto& c : cases) {
        FileLock lock;
        unsigned long error = 0;
        EXPECT_EQ(Platform::lockFileExclusive(c.first, lock, &error), LockResult::Failed) << c.first;
        EXPECT_EQ(error, static_cast<unsigned long>(c.second)) << c.first;
        EXPECT_EQ(lock.handle, -1);
        EXPECT_FALSE(Platform::systemErrorText(error).empty());
    }
    EXPECT_FALSE(Platform::pathExists(dir.file("target"))) << "a link is not followed";
    EXPECT_EQ(Platform::systemErrorText(EACCES), "Permission denied");
}

namespace {

constexpr uid_t kNobody = 65534;

// One answer of the other user's process: the result of a lock and its error code.
struct Answer
{
    char result = 0; // 'A'cquired, 'B'usy, 'F'ailed, or 'X' when it could not become the other user
    unsigned long error = 0;
};

char letterOf(LockResult r)
{
    return r == LockResult::Acquired ? 'A' : r == LockResult::Busy ? 'B' : 'F';
}

} // namespace

// Another user's launcher on the same installation. As root the other process really is another
// user: a child that has become "nobody", for whom the lock file this process made is another
// user's, readable only, in a folder it may not write. Without root a child of this user, with
// the file and the folder made read-only, meets the same refusals. Either way it locks the
// existing file through a read-only open, so the two exclude each other both ways, and a new
// lock file it cannot create is a failure with the reason, not a busy installation.
TEST(FileLock, AnotherUsersReadOnlyFileStillExcludes)
{
    TempDir dir;
    const std::string path = dir.file("update.lock");
    const std::string uncreatable = dir.file("new.lock");
    const bool root = ::geteuid() == 0;

    // Made under a strict umask, yet readable by every user.
    const mode_t previousMask = ::umask(077);
    FileLock held;
    const LockResult made = Platform::lockFileExclusive(path, held);
    ::umask(previousMask);
    ASSERT_EQ(made, LockResult::Acquired);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    if (!root) {
        ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
        ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
    }

    int toChild[2];
    int fromChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        // The inherited descriptor shares this process's lock; the other user has its own open.
        ::close(static_cast<int>(held.handle));
        const auto send = [&](const Answer& a) { (void)!::write(fromChild[1], &a, sizeof a); };
        const auto lockAndAnswer = [&](const std::string& file, FileLock& lock) {
            Answer a;
            a.result = letterOf(Platform::lockFileExclusive(file, lock, &a.error));
            send(a);
        };
        if (root && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                     ::setresuid(kNobody, kNobody, kNobody) != 0)) {
            send(Answer{'X', static_cast<unsigned long>(errno)});
            ::_exit(1);
        }
        FileLock lock;
        lockAndAnswer(path, lock);
        char go = 0;
        (void)!::read(toChild[0], &go, 1);
        lockAndAnswer(path, lock);
        FileLock other;
        lockAndAnswer(uncreatable, other);
        for (;;)
            ::pause();
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    const auto next = [&] {
        Answer a;
        return ::read(fromChild[0], &a, sizeof a) == static_cast<ssize_t>(sizeof a) ? a : Answer{};
    };

    const Answer whileHeld = next();
    ASSERT_NE(whileHeld.result, 'X') << "cannot become another user: " << Platform::systemErrorText(whileHeld.error);
    EXPECT_EQ(whileHeld.result, 'B') << "this process's lock excludes the other user";
    Platform::unlockFile(held);
    (void)!::write(toChild[1], "g", 1);
    const Answer taken = next();
    EXPECT_EQ(taken.result, 'A') << Platform::systemErrorText(taken.error);
    const Answer created = next();
    EXPECT_EQ(created.result, 'F');
    EXPECT_EQ(created.error, static_cast<unsigned long>(EACCES));
    EXPECT_FALSE(Platform::pathExists(uncreatable));

    FileLock mine;
    EXPECT_EQ(Platform::lockFileExclusive(path, mine), LockResult::Busy) << "the other user's lock excludes this one";
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(toChild[1]);
    ::close(fromChild[0]);
    EXPECT_EQ(Platform::lockFileExclusive(path, mine), LockResult::Acquired);
    Platform::unlockFile(mine);
    ::chmod(dir.path().c_str(), 0755);
}

TEST(FileLock, KilledHolderLeavesItFree)
{
    TempDir dir;
    const std::string path = dir.file("update.lock");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        FileLock lock;
        const char answer = Platform::lockFileExclusive(path, lock) == LockResult::Acquired ? 'A' : 'F';
        (void)!::write(ready[1], &answer, 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(answer, 'A');
    FileLock lock;
    EXPECT_EQ(Platform::lockFileExclusive(path, lock), LockResult::Busy);

    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(Platform::lockFileExclusive(path, lock), LockResult::Acquired);
    Platform::unlockFile(lock);
}
