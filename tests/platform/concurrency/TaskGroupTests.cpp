#include "platform/concurrency/TaskGroup.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/CancellationScope.h"

namespace platform::concurrency {
namespace {

using namespace std::chrono_literals;

// Counts threads that have run a child and not yet exited: a thread_local's destructor runs as
// its thread ends, so a joined thread is no longer counted.
std::atomic<int> liveChildThreads{0};
struct ThreadPresence {
    ThreadPresence() { ++liveChildThreads; }
    ~ThreadPresence() { --liveChildThreads; }
};
void markChildThread() {
    thread_local ThreadPresence mark;
    (void)mark;
}

TEST(TaskGroupTest, NextDeliversResultsInCompletionOrder) {
    std::vector<std::promise<void>> releases(3);
    std::vector<std::shared_future<void>> gates;
    for (auto& release : releases) gates.push_back(release.get_future().share());

    TaskGroup<int> group;
    for (int index = 0; index < 3; ++index) {
        group.addTask([gate = gates[index], index] {
            gate.wait();
            return index;
        });
    }
    // One child is released at a time, so each next() can only see that one.
    for (int index : {2, 0, 1}) {
        releases[index].set_value();
        EXPECT_EQ(group.next(), index);
    }
    EXPECT_EQ(group.next(), std::nullopt);
    EXPECT_TRUE(group.waitForAll().empty());
}

TEST(TaskGroupTest, BoundLimitsChildrenRunningAtOnce) {
    for (std::size_t bound : {1u, 3u}) {
        SCOPED_TRACE(bound);
        std::atomic<std::size_t> running{0};
        std::atomic<std::size_t> mostRunning{0};
        std::mutex mutex;
        std::set<std::thread::id> threads;

        TaskGroup<int> group(bound);
        for (int index = 0; index < 10; ++index) {
            group.addTask([&, index] {
                const std::size_t now = ++running;
                std::size_t seen = mostRunning.load();
                while (now > seen && !mostRunning.compare_exchange_weak(seen, now)) {
                }
                {
                    std::lock_guard guard(mutex);
                    threads.insert(std::this_thread::get_id());
                }
                sleepFor(1ms);
                --running;
                return index;
            });
        }
        std::vector<int> results = group.waitForAll();
        std::sort(results.begin(), results.end());
        EXPECT_EQ(results, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
        EXPECT_LE(mostRunning.load(), bound);
        EXPECT_LE(threads.size(), bound);
    }
}

TEST(TaskGroupTest, FirstFailureCancelsTheOthersAndIsRethrown) {
    std::atomic<int> cancelledChildren{0};
    std::latch sleepersStarted(2);
    TaskGroup<int> group;
    for (int index = 0; index < 2; ++index) {
        group.addTask([&] {
            sleepersStarted.count_down();
            try {
                sleepFor(1h);
            } catch (const CancellationError&) {
                ++cancelledChildren;
                throw;
            }
            return 0;
        });
    }
    group.addTask([&]() -> int {
        sleepersStarted.wait();
        throw std::runtime_error("first");
    });
    EXPECT_THAT([&] { group.waitForAll(); },
                ::testing::ThrowsMessage<std::runtime_error>(::testing::StrEq("first")));
    EXPECT_EQ(cancelledChildren.load(), 2);
    EXPECT_TRUE(group.isCancelled());
    EXPECT_EQ(group.next(), std::nullopt);
}

TEST(TaskGroupTest, QueuedChildrenNeverStartAfterAFailure) {
    std::atomic<bool> laterChildRan{false};
    TaskGroup<void> group(1);
    group.addTask([] { throw std::runtime_error("broken"); });
    group.addTask([&] { laterChildRan = true; });
    EXPECT_THROW(group.waitForAll(), std::runtime_error);
    EXPECT_FALSE(laterChildRan.load());
}

TEST(TaskGroupTest, ParentCancellationCancelsChildren) {
    CancellationScope parent;
    std::latch childrenStarted(3);
    std::thread canceller([&] {
        childrenStarted.wait();
        parent.cancel();
    });
    parent.run([&] {
        TaskGroup<void> group;
        for (int index = 0; index < 3; ++index) {
            group.addTask([&] {
                childrenStarted.count_down();
                sleepFor(1h);
            });
        }
        EXPECT_THROW(group.waitForAll(), CancellationError);
    });
    canceller.join();
}

TEST(TaskGroupTest, DestructionCancelsAndJoinsEveryThread) {
    std::atomic<int> cancelledChildren{0};
    std::latch childrenStarted(4);
    {
        TaskGroup<void> group;
        for (int index = 0; index < 4; ++index) {
            group.addTask([&] {
                markChildThread();
                childrenStarted.count_down();
                try {
                    sleepFor(1h);
                } catch (const CancellationError&) {
                    ++cancelledChildren;
                }
            });
        }
        childrenStarted.wait();
        EXPECT_EQ(liveChildThreads.load(), 4);
    }
    EXPECT_EQ(cancelledChildren.load(), 4);
    EXPECT_EQ(liveChildThreads.load(), 0);
}

// Address space of the process in MiB: a thread that ended but was never joined keeps its stack.
long virtualSizeMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7)) / 1024;
    }
    return -1;
}

TEST(TaskGroupTest, WorkersThatRanOutOfChildrenAreJoinedWhileTheGroupLives) {
    const long before = virtualSizeMiB();
    TaskGroup<int> group(1);
    group.addTask([] { return 0; });
    for (int i = 1; i < 100; ++i) {
        ASSERT_TRUE(group.next().has_value());
        std::this_thread::sleep_for(200us);  // the worker runs out of children and returns
        group.addTask([i] { return i; });
    }
    // Each of the 99 ended workers would hold an 8 MiB stack if none were joined.
    EXPECT_LT(virtualSizeMiB() - before, 200);
    group.waitForAll();
}

TEST(TaskGroupTest, ZeroBoundIsRejected) { EXPECT_THROW(TaskGroup<int>(0), std::invalid_argument); }

}  // namespace
}  // namespace platform::concurrency
