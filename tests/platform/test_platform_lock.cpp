// The exclusive file lock of the POSIX platform layer: one holder at a time, within a process and
// across processes, released by unlocking and by the death of its process.

#include "platform/platform.h"

#include "TestSupport.h"

#include <csignal>
#include <fcntl.h>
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

TEST(FileLock, WhatCannotBeOpenedFails)
{
    TempDir dir;
    ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("link.lock").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.file("pipe.lock").c_str(), 0666), 0);
    for (const std::string& path : {dir.file("missing/update.lock"), dir.file("link.lock"), dir.file("pipe.lock")}) {
        FileLock lock;
        EXPECT_EQ(Platform::lockFileExclusive(path, lock), LockResult::Failed) << path;
        EXPECT_EQ(lock.handle, -1);
    }
    EXPECT_FALSE(Platform::pathExists(dir.file("target"))) << "a link is not followed";
}

// A lock file another user made can be opened for reading only, which is enough to lock it.
TEST(FileLock, ReadOnlyFileCanBeLocked)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root opens every file for writing";
    TempDir dir;
    const std::string path = dir.file("update.lock");
    TestSupport::writeFile(path, "");
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    FileLock lock;
    EXPECT_EQ(Platform::lockFileExclusive(path, lock), LockResult::Acquired);
    FileLock other;
    EXPECT_EQ(Platform::lockFileExclusive(path, other), LockResult::Busy);
    Platform::unlockFile(lock);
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
