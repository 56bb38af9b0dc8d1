/*
 * Tests TaskGroup, which runs added closures as children on worker threads and hands back their
 * results. next() yields one result as each child finishes, in completion order, and std::nullopt
 * once none are left; waitForAll() collects the rest. Further tests check the bound on children
 * running at once, that the first failure cancels the others and is rethrown, that a cancelled
 * enclosing scope reaches the children, and that destruction cancels and joins. Live child threads
 * are counted through a thread_local whose destructor runs as each thread exits.
 */
#include "platform/concurrency/TaskGroup.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/CancellationScope.h"
#include "tests/support/Waiting.h"

namespace platform::concurrency {
namespace {

using namespace std::chrono_literals;
using tessaro::testing::Countdown;
using tessaro::testing::eventDeadline;
using tessaro::testing::waitUntil;

// Counts threads that have run a child and not yet exited: a thread_local's destructor runs as
// its thread ends, so a joined thread is no longer counted.
std::atomic<int> liveChildThreads{0};
struct ThreadPresence {
    ThreadPresence() { ++liveChildThreads; }
    ~ThreadPresence() { --liveChildThreads; }
};
// Only the first call on a thread constructs the mark, so a thread counts once however many
// children it runs.
void markChildThread() {
    thread_local ThreadPresence mark;
    (void)mark;
}

TEST(TaskGroupTest, NextDeliversResultsInCompletionOrder) {
    // Each child waits on its own shared future until the test sets the matching promise; a child
    // never released throws after eventDeadline instead of hanging the test.
    std::vector<std::promise<void>> releases(3);
    std::vector<std::shared_future<void>> gates;
    for (auto& release : releases) gates.push_back(release.get_future().share());

    TaskGroup<int> group;
    for (int index = 0; index < 3; ++index) {
        group.addTask([gate = gates[index], index] {
            if (gate.wait_for(tessaro::testing::eventDeadline) != std::future_status::ready) {
                throw std::runtime_error("never released");
            }
            return index;
        });
    }
    // One child is released at a time, so each next() can only see that one.
    for (int index : {2, 0, 1}) {
        releases[index].set_value();
        EXPECT_EQ(group.next(), index);
    }
    // Once every result has been taken, next() gives nullopt and waitForAll() has nothing left to
    // return.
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
                // Raises mostRunning to now unless a larger value is already stored; a failed
                // compare_exchange_weak reloads seen, so the loop ends once mostRunning is at
                // least now.
                while (now > seen && !mostRunning.compare_exchange_weak(seen, now)) {
                }
                {
                    std::lock_guard guard(mutex);
                    threads.insert(std::this_thread::get_id());
                }
                // The sleep keeps each child running long enough for others to overlap it if the
                // bound allowed that.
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
    Countdown sleepersStarted(2);
    TaskGroup<int> group;
    for (int index = 0; index < 2; ++index) {
        // Each sleeper counts down, then sleeps far longer than the test waits; a
        // CancellationError is counted and rethrown so the child still ends as cancelled.
        group.addTask([&] {
            sleepersStarted.countDown();
            try {
                sleepFor(eventDeadline);
            } catch (const CancellationError&) {
                ++cancelledChildren;
                throw;
            }
            return 0;
        });
    }
    group.addTask([&]() -> int {
        // Failing only after both sleepers have begun means their sleeps are what the cancellation
        // cuts short.
        if (!sleepersStarted.waitFor()) throw std::runtime_error("the sleepers never started");
        throw std::runtime_error("first");
    });
    EXPECT_THAT([&] { group.waitForAll(); },
                ::testing::ThrowsMessage<std::runtime_error>(::testing::StrEq("first")));
    // Both sleepers were cancelled, yet the error rethrown above is "first" and not a sleeper's
    // CancellationError.
    EXPECT_EQ(cancelledChildren.load(), 2);
    EXPECT_TRUE(group.isCancelled());
    EXPECT_EQ(group.next(), std::nullopt);
}

TEST(TaskGroupTest, QueuedChildrenNeverStartAfterAFailure) {
    std::atomic<bool> laterChildRan{false};
    // With bound 1 the second child is still queued when the first throws, so it must never start.
    TaskGroup<void> group(1);
    group.addTask([] { throw std::runtime_error("broken"); });
    group.addTask([&] { laterChildRan = true; });
    EXPECT_THROW(group.waitForAll(), std::runtime_error);
    EXPECT_FALSE(laterChildRan.load());
}

TEST(TaskGroupTest, ParentCancellationCancelsChildren) {
    CancellationScope parent;
    Countdown childrenStarted(3);
    bool allStarted = false;
    // The canceller waits until all three children are sleeping, so the test covers children
    // already running rather than ones not yet started.
    std::thread canceller([&] {
        allStarted = childrenStarted.waitFor();
        parent.cancel();
    });
    parent.run([&] {
        TaskGroup<void> group;
        for (int index = 0; index < 3; ++index) {
            group.addTask([&] {
                childrenStarted.countDown();
                sleepFor(eventDeadline);
            });
        }
        EXPECT_THROW(group.waitForAll(), CancellationError);
    });
    canceller.join();
    // allStarted is read only after join, so the canceller's write is visible here.
    EXPECT_TRUE(allStarted);
}

TEST(TaskGroupTest, DestructionCancelsAndJoinsEveryThread) {
    std::atomic<int> cancelledChildren{0};
    Countdown childrenStarted(4);
    {
        TaskGroup<void> group;
        for (int index = 0; index < 4; ++index) {
            group.addTask([&] {
                // Marks the worker thread so liveChildThreads counts it until that thread exits.
                markChildThread();
                childrenStarted.countDown();
                try {
                    sleepFor(eventDeadline);
                } catch (const CancellationError&) {
                    ++cancelledChildren;
                }
            });
        }
        // No bound is given, so all four children sleep at once, each on its own live thread.
        ASSERT_TRUE(childrenStarted.waitFor());
        EXPECT_EQ(liveChildThreads.load(), 4);
    }
    // The destructor ended every sleep with CancellationError and joined every worker, so each
    // thread_local mark is gone.
    EXPECT_EQ(cancelledChildren.load(), 4);
    EXPECT_EQ(liveChildThreads.load(), 0);
}

// A joined thread's stack and descriptor go back to the thread library, which hands them to the
// next thread it starts; a thread that has ended but was never joined keeps them. So workers
// joined as they run out of children share one handle, unjoined ones have one each. (The
// process's thread list cannot tell: an ended thread leaves it whether joined or not.)
TEST(TaskGroupTest, WorkersThatRanOutOfChildrenAreJoinedWhileTheGroupLives) {
    struct WorkerThread {
        pthread_t handle;
        pid_t id;
    };
    constexpr std::size_t children = 50;
    std::set<pthread_t> handles;
    // Bound 1 and one next() per child keep at most one worker alive at a time.
    TaskGroup<WorkerThread> group(1);
    for (std::size_t index = 0; index < children; ++index) {
        // pthread_self gives the handle the thread library may reuse; gettid gives the kernel id
        // that names the worker's entry under /proc/self/task.
        group.addTask([] { return WorkerThread{pthread_self(), gettid()}; });
        const auto worker = group.next();
        ASSERT_TRUE(worker.has_value());
        handles.insert(worker->handle);
        // The worker runs out of children and ends; the next child starts a new one.
        const std::string task = "/proc/self/task/" + std::to_string(worker->id);
        ASSERT_TRUE(waitUntil([&] { return !std::filesystem::exists(task); })) << "worker " << index << " never ended";
    }
    // Fifty workers joined as they end reuse handles and give far fewer than five distinct ones;
    // unjoined workers would give fifty.
    EXPECT_LT(handles.size(), children / 10);
    EXPECT_TRUE(group.waitForAll().empty());
}

TEST(TaskGroupTest, ZeroBoundIsRejected) { EXPECT_THROW(TaskGroup<int>(0), std::invalid_argument); }

}  // namespace
}  // namespace platform::concurrency
