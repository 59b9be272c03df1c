/*
 * Exercises serial queues, the semaphore, the main queue and the global queue with real threads.
 * Items write into locals of the test, and a semaphore, the queue's destruction or a drain on the
 * calling thread tells when those may be read. Waits on another thread's signal are capped at 10
 * s, so a hang shows as a failure.
 */
#include "audio/platform/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

namespace {

using namespace std::chrono_literals;
using cv::dispatch::Queue;
using cv::dispatch::Semaphore;

// Items from several submitters run one at a time, each submitter's in its order.
TEST(SerialQueue, OneAtATimeInOrder) {
    std::vector<int> seen;  // touched only by the queue's worker
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    Semaphore done;
    {
        auto queue = std::make_shared<Queue>("test.serial");
        std::vector<std::thread> submitters;
        for (int t = 0; t < 4; ++t) {
            submitters.emplace_back([&, t] {
                for (int i = 0; i < 250; ++i) {
                    queue->async([&, t, i] {
                        if (running.fetch_add(1) != 0) overlapped = true;
                        EXPECT_TRUE(queue->isCurrent());
                        // Submitter and index in one number: t = 2, i = 17 gives 2017, taken apart
                        // below with / 1000 and % 1000.
                        seen.push_back(t * 1000 + i);
                        running.fetch_sub(1);
                    });
                }
            });
        }
        for (auto& s : submitters) s.join();
        // Queued after the submitters have joined, so it stands behind all 1000 items.
        queue->async([&] { done.signal(); });
        ASSERT_TRUE(done.waitFor(10s));
        EXPECT_FALSE(queue->isCurrent());
    }
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(seen.size(), 1000u);
    // -1 lets each submitter's index 0 pass the greater-than check.
    int last[4] = {-1, -1, -1, -1};
    for (int v : seen) {
        EXPECT_GT(v % 1000, last[v / 1000]);
        last[v / 1000] = v % 1000;
    }
}

TEST(SerialQueue, DestructionRunsWhatIsQueued) {
    std::atomic<int> ran{0};
    {
        Queue queue("test.drain");
        for (int i = 0; i < 100; ++i) queue.async([&] { ++ran; });
    }
    // Nothing else waits for the items, so a destructor that dropped them could leave the count
    // short.
    EXPECT_EQ(ran, 100);
}

// The last owner may let go from inside one of the queue's own items.
TEST(SerialQueue, LastOwnerReleasedOnItsOwnWorker) {
    auto queue = std::make_shared<Queue>("test.self");
    Semaphore released;
    Queue* raw = queue.get();
    // The capture empties queue, so the call goes through a pointer taken beforehand.
    raw->async([q = std::move(queue), &released]() mutable {
        q.reset();
        released.signal();
    });
    EXPECT_TRUE(released.waitFor(10s));
}

TEST(Semaphore, SignalsAndDeadlines) {
    Semaphore s(1);
    EXPECT_TRUE(s.waitFor(0ms));  // the initial count
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.waitFor(50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    std::thread later([&] {
        std::this_thread::sleep_for(20ms);
        s.signal();
    });
    EXPECT_TRUE(s.waitFor(10s));
    later.join();
    s.signal();  // a late signal is kept for the next wait
    EXPECT_TRUE(s.waitFor(0ms));
}

TEST(MainQueue, DrainRunsQueuedWorkAndWhatItQueues) {
    std::vector<int> order;
    cv::dispatch::mainAsync([&] {
        order.push_back(1);
        cv::dispatch::mainAsync([&] { order.push_back(3); });
    });
    cv::dispatch::mainAsync([&] { order.push_back(2); });
    // The nested item is queued while 1 runs, behind 2, and the same drain still runs and counts
    // it: 2 + 1 = 3.
    EXPECT_EQ(cv::dispatch::drainMainQueue(), 3u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(GlobalQueue, RunsOffTheCallingThread) {
    Semaphore done;
    std::thread::id where;
    cv::dispatch::globalAsync([&] {
        where = std::this_thread::get_id();
        // Signalled after the write, so the test reads where only once it is set.
        done.signal();
    });
    ASSERT_TRUE(done.waitFor(10s));
    EXPECT_NE(where, std::this_thread::get_id());
}

}  // namespace
