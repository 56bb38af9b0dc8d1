#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/CancellationScope.h"
#include "platform/concurrency/TaskContext.h"
#include "tests/support/Waiting.h"

namespace platform::concurrency {
namespace {

using namespace std::chrono_literals;

TEST(CancellationTest, CheckThrowsOnceTheTaskIsCancelled) {
    CancellationScope scope;
    scope.run([&] {
        EXPECT_FALSE(isCancelled());
        EXPECT_NO_THROW(checkCancellation());
        scope.cancel();
        EXPECT_TRUE(isCancelled());
        EXPECT_THAT([] { checkCancellation(); },
                    ::testing::ThrowsMessage<CancellationError>(::testing::StrEq("CancellationError()")));
    });
    // The thread's own task is untouched once the scope's run is over.
    EXPECT_FALSE(isCancelled());
    EXPECT_NO_THROW(checkCancellation());
}

TEST(CancellationTest, ChildScopeInheritsCancellationButNeverPassesItUp) {
    CancellationScope parent;
    CancellationScope child;
    parent.run([&] {
        child.run([&] {
            child.cancel();
            EXPECT_TRUE(isCancelled());
        });
        EXPECT_FALSE(isCancelled());
    });

    CancellationScope outer;
    CancellationScope inner;
    outer.run([&] {
        inner.run([&] {
            outer.cancel();
            EXPECT_TRUE(isCancelled());
        });
    });
    EXPECT_TRUE(inner.isCancelled());

    // Entering a scope inside an already cancelled task starts it cancelled.
    CancellationScope late;
    outer.run([&] { late.run([&] { EXPECT_TRUE(isCancelled()); }); });
}

TEST(CancellationTest, SleepEndsEarlyWhenCancelledFromAnotherThread) {
    CancellationScope scope;
    tessaro::testing::BlockingCall sleep;
    // Twice as long as the wait for its end below: only the cancellation ends it in time.
    std::thread sleeper([&] {
        EXPECT_THROW(scope.run([&] { sleep.run([] { sleepFor(2 * tessaro::testing::eventDeadline); }); }),
                     CancellationError);
    });
    // Cancelled while it sleeps, not before it began.
    EXPECT_TRUE(sleep.waitUntilBlocked());
    scope.cancel();
    EXPECT_TRUE(sleep.waitForReturn()) << "the sleep ran on after its cancellation";
    sleeper.join();
    // A sleep that begins cancelled throws as well.
    EXPECT_THROW(scope.run([] { sleepFor(tessaro::testing::eventDeadline); }), CancellationError);
}

TEST(CancellationTest, SleepRunsToItsEndWhenNotCancelled) {
    // A lower bound only: how much longer a sleep lasts depends on the machine.
    for (const auto duration : {30ms, 1ms}) {
        SCOPED_TRACE(duration.count());
        CancellationScope scope;
        const auto start = std::chrono::steady_clock::now();
        scope.run([&] { sleepFor(duration); });
        EXPECT_GE(std::chrono::steady_clock::now() - start, duration);
    }
    EXPECT_NO_THROW(sleepFor(0ms));
    EXPECT_NO_THROW(sleepFor(-5ms));
}

}  // namespace
}  // namespace platform::concurrency
