/*
 * Tests TaskLocal, a value bound for the length of a withValue call and read with get(), which
 * falls back to the default given at construction. Bindings nest and unwind even when the call
 * throws. TaskGroup children see the binding in force where they were added, grandchildren
 * included; bindings held on two threads at once stay apart, and a plain std::thread sees only the
 * default.
 */
#include "platform/concurrency/TaskLocal.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/concurrency/TaskGroup.h"
#include "tests/support/Waiting.h"

namespace platform::concurrency {
namespace {

// One shared default, "none", lets each test tell an unbound read from a bound one.
const TaskLocal<std::string> label("none");

TEST(TaskLocalTest, NestedBindingsShadowAndEndWithTheirCall) {
    EXPECT_EQ(label.get(), "none");
    const std::size_t length = label.withValue("outer", [] {
        EXPECT_EQ(label.get(), "outer");
        label.withValue("inner", [] { EXPECT_EQ(label.get(), "inner"); });
        EXPECT_EQ(label.get(), "outer");
        return label.get().size();
    });
    // withValue returns what its closure returns: "outer" has five characters.
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(label.get(), "none");
}

TEST(TaskLocalTest, GroupChildrenSeeTheBindingsOfWhereTheyWereAdded) {
    const std::vector<std::string> seen = label.withValue("outer", [] {
        TaskGroup<std::string> group;
        group.addTask([] { return label.get(); });
        label.withValue("inner", [&] {
            // This child is added while "inner" is bound, so it and its grandchild see "inner",
            // while the first child saw "outer".
            group.addTask([] {
                // A grandchild inherits through its parent.
                TaskGroup<std::string> nested;
                nested.addTask([] { return "nested " + label.get(); });
                return nested.waitForAll().at(0);
            });
        });
        return group.waitForAll();
    });
    // Sorted so the check does not depend on the order the two results come back in.
    std::vector<std::string> sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"nested inner", "outer"}));
}

TEST(TaskLocalTest, AThrowingCallGivesTheOuterValueBack) {
    label.withValue("outer", [] {
        EXPECT_THROW(label.withValue("inner", []() -> int { throw std::runtime_error("fails"); }), std::runtime_error);
        EXPECT_EQ(label.get(), "outer");
        // A failing child's error reaches the binder, and the binding ends with it.
        EXPECT_THROW(label.withValue("inner", [] {
            TaskGroup<void> group;
            group.addTask([] {
                // The child throws only if it sees "inner", so the expected throw shows the
                // binding reached it.
                if (label.get() == "inner") throw std::runtime_error("child saw the binding");
            });
            group.waitForAll();
        }),
                     std::runtime_error);
        EXPECT_EQ(label.get(), "outer");
    });
    EXPECT_EQ(label.get(), "none");
}

TEST(TaskLocalTest, TwoThreadsBoundAtOnceEachSeeTheirOwnInTheirChildren) {
    // Both threads hold their binding and a running child at the same time before either looks.
    tessaro::testing::Gate bothBound;
    std::string seenByFirst;
    std::string seenBySecond;
    const auto run = [&](const std::string& value, std::string& seen) {
        label.withValue(value, [&] {
            TaskGroup<std::string> group;
            group.addTask([&] {
                EXPECT_TRUE(bothBound.pass());
                TaskGroup<std::string> nested;
                nested.addTask([] { return label.get(); });
                return label.get() + "/" + nested.waitForAll().at(0);
            });
            // The child's value, its grandchild's and the thread's own after the group must all be
            // that thread's binding, for example "first/first then first".
            seen = group.waitForAll().at(0) + " then " + label.get();
        });
    };
    std::thread first([&] { run("first", seenByFirst); });
    std::thread second([&] { run("second", seenBySecond); });
    // The gate opens only once both children wait at it, so both bindings are held at the same
    // time.
    EXPECT_TRUE(bothBound.waitForArrivals(2));
    bothBound.open();
    first.join();
    second.join();
    EXPECT_EQ(seenByFirst, "first/first then first");
    EXPECT_EQ(seenBySecond, "second/second then second");
}

TEST(TaskLocalTest, PlainThreadsSeeTheDefault) {
    label.withValue("outer", [] {
        std::string seen;
        // A std::thread is not a task child, so it inherits no binding.
        std::thread([&] { seen = label.get(); }).join();
        EXPECT_EQ(seen, "none");
    });
}

}  // namespace
}  // namespace platform::concurrency
