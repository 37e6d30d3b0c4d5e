/*
 * Checks that tasks posted to a shared queue wait until drain is called, then run in posting order
 * on the draining thread. The tasks note what ran in local vectors they capture by reference, so a
 * test has to drain before it returns. Since the queue is one instance for the whole process, the
 * fixture empties it around each test and the posted count is compared as a difference.
 */
#include "autoupdate/MainThreadQueue.h"

#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Each test starts and ends with an empty queue.
class MainThreadQueueTest : public ::testing::Test
{
protected:
    void SetUp() override { queue.drain(); }
    void TearDown() override { queue.drain(); }
    MainThreadQueue& queue = MainThreadQueue::instance();
};

} // namespace

TEST_F(MainThreadQueueTest, RunsTasksInPostingOrderAndDestroysThem)
{
    std::vector<int> ran;
    auto held = std::make_shared<int>(0);
    for (int i = 0; i < 5; ++i)
        queue.post([&ran, i, held] { ran.push_back(i); });
    EXPECT_TRUE(ran.empty()) << "nothing runs before drain";
    // One reference here plus one in each of the five queued closures: 1 + 5 = 6.
    EXPECT_EQ(held.use_count(), 6);

    queue.drain();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(held.use_count(), 1) << "drained tasks are destroyed";

    // A drain of an empty queue runs nothing.
    queue.drain();
    EXPECT_EQ(ran.size(), 5u);
}

TEST_F(MainThreadQueueTest, TaskPostedDuringDrainRunsAtTheNextDrain)
{
    std::vector<std::string> ran;
    queue.post([&] {
        ran.push_back("first");
        queue.post([&] { ran.push_back("posted by first"); });
    });
    queue.post([&] { ran.push_back("second"); });

    queue.drain();
    // The nested task waits although it was posted while this drain ran, so a task that posts
    // itself again can't hold one drain forever.
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
    queue.drain();
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "posted by first"}));
}

TEST_F(MainThreadQueueTest, PostsFromSeveralThreadsKeepEachThreadsOrder)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 5000;
    const uint64_t postedBefore = queue.postedCount();

    std::vector<std::vector<int>> seen(kThreads); // touched by the draining thread only
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([this, t, &seen] {
            for (int i = 0; i < kPerThread; ++i)
                queue.post([t, i, &seen] { seen[t].push_back(i); });
        });
    }
    // Drain while the workers post, as the launcher's timer does.
    for (int round = 0; round < 50; ++round) {
        queue.drain();
        std::this_thread::yield();
    }
    for (std::thread& w : workers)
        w.join();
    // The 50 rounds may end before the workers do; after the joins no post can follow, so this
    // drain takes all that is left.
    queue.drain();

    EXPECT_EQ(queue.postedCount() - postedBefore, uint64_t(kThreads * kPerThread));
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), std::size_t(kPerThread)) << "thread " << t;
        for (int i = 0; i < kPerThread; ++i)
            ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
}
