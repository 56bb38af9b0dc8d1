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
    std::thread canceller([&] { scope.cancel(); });
    // Cancelled before or during the sleep, it must not run to its end.
    EXPECT_THROW(scope.run([] { sleepFor(tessaro::testing::eventDeadline); }), CancellationError);
    canceller.join();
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
