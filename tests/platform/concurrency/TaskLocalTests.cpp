#include "platform/concurrency/TaskLocal.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/concurrency/TaskGroup.h"

namespace platform::concurrency {
namespace {

const TaskLocal<std::string> label("none");

TEST(TaskLocalTest, NestedBindingsShadowAndEndWithTheirCall) {
    EXPECT_EQ(label.get(), "none");
    const std::size_t length = label.withValue("outer", [] {
        EXPECT_EQ(label.get(), "outer");
        label.withValue("inner", [] { EXPECT_EQ(label.get(), "inner"); });
        EXPECT_EQ(label.get(), "outer");
        return label.get().size();
    });
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(label.get(), "none");
}

TEST(TaskLocalTest, GroupChildrenSeeTheBindingsOfWhereTheyWereAdded) {
    const std::vector<std::string> seen = label.withValue("outer", [] {
        TaskGroup<std::string> group;
        group.addTask([] { return label.get(); });
        label.withValue("inner", [&] {
            group.addTask([] {
                // A grandchild inherits through its parent.
                TaskGroup<std::string> nested;
                nested.addTask([] { return "nested " + label.get(); });
                return nested.waitForAll().at(0);
            });
        });
        return group.waitForAll();
    });
    std::vector<std::string> sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"nested inner", "outer"}));
}

TEST(TaskLocalTest, PlainThreadsSeeTheDefault) {
    label.withValue("outer", [] {
        std::string seen;
        std::thread([&] { seen = label.get(); }).join();
        EXPECT_EQ(seen, "none");
    });
}

}  // namespace
}  // namespace platform::concurrency
