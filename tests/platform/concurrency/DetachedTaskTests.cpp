#include "platform/concurrency/DetachedTask.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/CancellationScope.h"
#include "platform/concurrency/TaskLocal.h"
#include "tests/support/ThreadProbe.h"
#include "tests/support/Waiting.h"

namespace platform::concurrency {
namespace {

TEST(DetachedTaskTest, ValueGivesTheResultOrTheFailureOnceTheThreadHasEnded) {
    const tessaro::testing::ThreadProbe probe;
    DetachedTask answer([&probe] {
        probe.touch();
        return std::string("answer");
    });
    EXPECT_EQ(answer.value(), "answer");
    // Joined: the task's thread is gone, thread-local objects included.
    EXPECT_EQ(probe.threadsSeen(), 1);
    EXPECT_EQ(probe.threadsRunning(), 0);

    DetachedTask<int> failing([&probe]() -> int {
        probe.touch();
        throw std::runtime_error("no result");
    });
    EXPECT_THROW(failing.value(), std::runtime_error);
    EXPECT_EQ(probe.threadsSeen(), 2);
    EXPECT_EQ(probe.threadsRunning(), 0);
}

TEST(DetachedTaskTest, DroppingTheHandleWaitsForTheTaskWithoutCancellingIt) {
    const tessaro::testing::ThreadProbe probe;
    tessaro::testing::Gate release;
    std::optional<bool> sawCancellation;
    {
        DetachedTask<void> task([&] {
            probe.touch();
            EXPECT_TRUE(release.pass());
            sawCancellation = isCancelled();
        });
        ASSERT_TRUE(release.waitForArrivals(1));
        release.open();
    }
    // The task had still to finish when the handle went; its destruction waited for it.
    EXPECT_EQ(sawCancellation, false);
    EXPECT_EQ(probe.threadsRunning(), 0);
}

TEST(DetachedTaskTest, CancelFromAnotherThreadEndsTheTaskAndNothingIsInherited) {
    static const TaskLocal<std::string> label("none");
    // Twice as long as the wait for its end below: only the cancellation ends it in time.
    tessaro::testing::BlockingCall sleep;
    DetachedTask<void> sleeper([&sleep] { sleep.run([] { sleepFor(2 * tessaro::testing::eventDeadline); }); });
    DetachedTask<void> canceller([&] {
        // While the sleeper sleeps, not before its sleep began.
        EXPECT_TRUE(sleep.waitUntilBlocked());
        sleeper.cancel();
    });
    canceller.value();
    EXPECT_TRUE(sleeper.isCancelled());
    EXPECT_TRUE(sleep.waitForReturn()) << "the sleep ran on after its cancellation";
    EXPECT_THROW(sleeper.value(), CancellationError);

    // Neither the caller's cancellation nor its task-local values reach the task.
    CancellationScope parent;
    parent.cancel();
    const auto [seenLabel, seenCancelled] = parent.run([] {
        return label.withValue("outer", [] {
            DetachedTask look([] { return std::pair(label.get(), isCancelled()); });
            return look.value();
        });
    });
    EXPECT_EQ(seenLabel, "none");
    EXPECT_FALSE(seenCancelled);
}

}  // namespace
}  // namespace platform::concurrency
