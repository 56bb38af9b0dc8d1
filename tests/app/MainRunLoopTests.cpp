/*
 * Checks MainRunLoop::perform. Called on the main thread, it runs the block at once; called from
 * another thread, it queues blocks to the main run loop in call order. The first two tests drain a
 * fake main loop by hand, and the last spins the process loop that mainRunLoop returns after the
 * override is cleared.
 */
#include "app/MainRunLoop.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system/RunLoop.h"
#include "tests/support/system/FakeRunLoop.h"

namespace morvane {
namespace {

using tessaro::testing::ScopedFakeMainRunLoop;

// The test's own thread acts as main for the fake loop, so the block runs inline and nothing stays
// queued.
TEST(MainRunLoop, OnTheMainThreadTheBlockRunsBeforePerformReturns) {
    ScopedFakeMainRunLoop main;
    bool ran = false;
    MainRunLoop::perform([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(main.loop().pendingBlocks(), 0u);
}

TEST(MainRunLoop, FromAnotherThreadBlocksAreQueuedAndRunInOrderOnTheMainThread) {
    ScopedFakeMainRunLoop main;
    std::vector<int> ran;
    std::vector<std::thread::id> ranOn;
    std::thread background([&] {
        for (int i = 0; i < 50; ++i) {
            MainRunLoop::perform([&, i] {
                ran.push_back(i);
                ranOn.push_back(std::this_thread::get_id());
            });
        }
    });
    // Joining first ensures all 50 blocks are queued before draining, so their order can be
    // checked against i.
    background.join();
    // Nothing ran in the caller's stack.
    EXPECT_TRUE(ran.empty());
    // runPending drains on the calling thread and returns how many blocks ran; each block records
    // this thread's id, not the background one.
    EXPECT_EQ(main.loop().runPending(), 50u);
    ASSERT_EQ(ran.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(ran[i], i);
        EXPECT_EQ(ranOn[i], std::this_thread::get_id());
    }
}

TEST(MainRunLoop, ReachesTheProcessMainLoop) {
    // With the override cleared, runUntilStopped spins the process loop on this thread until block
    // 2 stops it.
    platform::system::setMainRunLoop(nullptr);
    const auto loop = platform::system::mainRunLoop();
    std::vector<int> ran;
    std::thread background([&] {
        MainRunLoop::perform([&] { ran.push_back(1); });
        MainRunLoop::perform([&] {
            ran.push_back(2);
            // From the main thread this runs at once, inside the queued block.
            MainRunLoop::perform([&] { ran.push_back(3); });
            loop->stop();
        });
    });
    EXPECT_TRUE(tessaro::testing::runUntilStopped(*loop));
    background.join();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace morvane
