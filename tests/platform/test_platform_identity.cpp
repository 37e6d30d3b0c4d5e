// The identity of a file: the same while nothing touches the file, different once its bytes
// change (also at the same size) or another file takes its name.

#include "platform/platform.h"

#include "TestSupport.h"

#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <thread>

using TestSupport::writeFile;

namespace {

// Waits until a file written now gets a later change time than `path` has: a change within the
// same tick of the file system's clock leaves the times as they were.
void waitForClockTick(const std::string& path)
{
    Platform::FileIdentity before;
    ASSERT_TRUE(Platform::fileIdentity(path, before));
    const std::string probe = path + ".clock";
    Platform::FileIdentity now;
    for (int i = 0; i < 2000; ++i) {
        writeFile(probe, "");
        if (Platform::fileIdentity(probe, now) && now.changedNs > before.changedNs)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::remove(probe.c_str());
}

} // namespace

TEST(FileIdentity, FollowsTheFileAndItsChanges)
{
    TestSupport::TempDir dir;
    const std::string path = dir.file("a.bin");
    writeFile(path, "0123456789");
    Platform::FileIdentity first;
    Platform::FileIdentity again;
    ASSERT_TRUE(Platform::fileIdentity(path, first));
    ASSERT_TRUE(Platform::fileIdentity(path, again));
    EXPECT_TRUE(first == again);
    EXPECT_EQ(first.size, 10);
    EXPECT_GT(first.modifiedNs, 0);
    EXPECT_GT(first.changedNs, 0);

    // The same size, other bytes, in the same file.
    waitForClockTick(path);
    writeFile(path, "9876543210");
    Platform::FileIdentity rewritten;
    ASSERT_TRUE(Platform::fileIdentity(path, rewritten));
    EXPECT_EQ(rewritten.file, first.file);
    EXPECT_EQ(rewritten.size, first.size);
    EXPECT_TRUE(rewritten != first);

    // Another file moved onto the name.
    writeFile(dir.file("b.bin"), "9876543210");
    ASSERT_TRUE(Platform::moveFileReplacing(dir.file("b.bin"), path));
    Platform::FileIdentity replaced;
    ASSERT_TRUE(Platform::fileIdentity(path, replaced));
    EXPECT_EQ(replaced.device, first.device);
    EXPECT_NE(replaced.file, first.file);

    Platform::FileIdentity untouched = first;
    EXPECT_FALSE(Platform::fileIdentity(dir.file("missing.bin"), untouched));
    EXPECT_TRUE(untouched == first);
}
