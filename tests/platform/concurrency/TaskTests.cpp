/*
 * Tests Task handles. Task<T>::detached and the Task constructor each start a closure, value()
 * waits for its result or rethrows its failure and may be called again, and copies of a handle
 * share one task, so cancelling through either is seen by both. A constructed Task inherits
 * task-local bindings while a detached one does not, and neither inherits the caller's
 * cancellation.
 */
#include "platform/concurrency/Task.h"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/CancellationScope.h"
#include "platform/concurrency/TaskLocal.h"
#include "tests/support/Waiting.h"

namespace platform::concurrency {
namespace {

using namespace std::chrono_literals;

TEST(TaskTest, ValueReturnsTheResultOrRethrowsTheFailure) {
    const Task<int> answer = Task<int>::detached([] { return 42; });
    EXPECT_EQ(answer.value(), 42);
    EXPECT_EQ(answer.value(), 42);  // a handle may be asked again

    const Task<std::string> failing = Task<std::string>::detached([]() -> std::string {
        throw std::runtime_error("no result");
    });
    EXPECT_THROW(failing.value(), std::runtime_error);

    Task spawned([] { return std::string("spawned"); });
    EXPECT_EQ(spawned.value(), "spawned");
}

TEST(TaskTest, CancelEndsASleepingTask) {
    // Twice as long as the wait for its end below: only the cancellation ends it in time.
    const auto sleep = std::make_shared<tessaro::testing::BlockingCall>();
    // The closure shares ownership of the BlockingCall with the test rather than holding a
    // reference to a local.
    const Task<void> sleeper = Task<void>::detached(
        [sleep] { sleep->run([] { sleepFor(2 * tessaro::testing::eventDeadline); }); });
    Task<void> copy = sleeper;
    // Cancelled while it sleeps, not before it began.
    EXPECT_TRUE(sleep->waitUntilBlocked());
    // Cancelling through the copy and checking the original shows both handles refer to one task.
    copy.cancel();
    EXPECT_TRUE(sleeper.isCancelled());
    EXPECT_TRUE(sleep->waitForReturn()) << "the sleep ran on after its cancellation";
    EXPECT_THROW(sleeper.value(), CancellationError);
}

TEST(TaskTest, SpawnedTasksInheritTaskLocalsButNeverCancellation) {
    static const TaskLocal<std::string> label("none");
    struct Seen {
        std::string label;
        bool isCancelled;
    };
    CancellationScope parent;
    // The parent is cancelled before either task starts, and the checks below expect neither task
    // to report it.
    parent.cancel();
    const auto [detachedSeen, spawnedSeen] = parent.run([] {
        return label.withValue("outer", [] {
            const auto look = [] { return Seen{label.get(), isCancelled()}; };
            // Both tasks are started and awaited inside the "outer" binding, so only inheritance
            // can tell their results apart.
            return std::pair(Task<Seen>::detached(look).value(), Task<Seen>(look).value());
        });
    });
    EXPECT_EQ(detachedSeen.label, "none");
    EXPECT_FALSE(detachedSeen.isCancelled);
    EXPECT_EQ(spawnedSeen.label, "outer");
    EXPECT_FALSE(spawnedSeen.isCancelled);
}

}  // namespace
}  // namespace platform::concurrency
