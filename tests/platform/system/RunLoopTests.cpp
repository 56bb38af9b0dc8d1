/*
 * Tests the run loop contract on GLibRunLoop, the process-wide main loop and FakeRunLoop. Blocks
 * queued from any thread must run on the loop thread, in the order each thread queued them. Timers
 * must fire no earlier than due and stop once their RunLoopSource is invalidated or destroyed.
 * Descriptor watches must report data and hangup, a throwing block must be logged without ending
 * the loop, and run must refuse other threads. Each GLibRunLoop test stops the loop from inside a
 * callback and expects runUntilStopped to report true, while FakeRunLoop moves time only through
 * advance.
 */
#include "platform/system/RunLoop.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/system/GLibRunLoop.h"
#include "tests/support/LogCapture.h"
#include "tests/support/system/FakeRunLoop.h"

namespace platform::system {
namespace {

using namespace std::chrono_literals;
using tessaro::testing::FakeRunLoop;
using tessaro::testing::LogCapture;
using tessaro::testing::runUntilStopped;

TEST(GLibRunLoop, BlocksRunOnTheLoopThreadInTheOrderEachThreadQueuedThem) {
    GLibRunLoop loop;
    constexpr int producers = 4;
    constexpr int perProducer = 200;
    std::vector<std::pair<int, int>> ran;  // touched on the loop thread only
    bool allOnLoopThread = true;
    // The test thread will call run, so this is the id every queued block must observe.
    const auto loopThread = std::this_thread::get_id();

    // Queued from the loop thread itself, a block still waits for the loop.
    bool ranEarly = false;
    loop.enqueue([&] { ranEarly = true; });
    // enqueue never runs the block inline, even when called on the loop thread.
    EXPECT_FALSE(ranEarly);

    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        // Only p is copied; loop, ran and the flags are shared by reference, which is sound
        // because every thread is joined before the test returns.
        threads.emplace_back([&, p] {
            EXPECT_FALSE(loop.isLoopThread());
            for (int i = 0; i < perProducer; ++i) {
                // p and i are copied into the block so each entry in ran records which producer
                // queued it and in what position.
                loop.enqueue([&, p, i] {
                    allOnLoopThread = allOnLoopThread && std::this_thread::get_id() == loopThread;
                    ran.emplace_back(p, i);
                    // Whichever block happens to run last stops the loop: 4 producers × 200 blocks
                    // makes the 800th run the stopping one.
                    if (ran.size() == producers * perProducer) loop.stop();
                });
            }
        });
    }
    // Producers may still be queuing while the loop runs; run returns only after block 800, so by
    // then every producer has finished, and join merely reaps the threads.
    EXPECT_TRUE(runUntilStopped(loop));
    for (auto& thread : threads) thread.join();

    EXPECT_TRUE(ranEarly);
    EXPECT_TRUE(allOnLoopThread);
    ASSERT_EQ(ran.size(), static_cast<size_t>(producers * perProducer));
    // Producers may interleave freely, but each producer's indices must come out as 0, 1, 2, …;
    // next[p] holds the index expected next from producer p.
    std::vector<int> next(producers, 0);
    for (const auto& [producer, index] : ran) EXPECT_EQ(index, next[producer]++) << "producer " << producer;
}

TEST(GLibRunLoop, TimersFireUntilInvalidated) {
    GLibRunLoop loop;
    int oneShotFires = 0;
    int cancelledFires = 0;
    int droppedFires = 0;
    int repeatingFires = 0;
    // Read before any timer is armed, so thirdFireAfter spans all three repeating intervals.
    const auto start = loop.now();
    RunLoop::Clock::duration thirdFireAfter{};

    RunLoopSource oneShot = loop.scheduleTimer(1ms, false, [&] { ++oneShotFires; });
    RunLoopSource cancelled = loop.scheduleTimer(1ms, false, [&] { ++cancelledFires; });
    // Invalidated before the loop runs, so the callback can never fire.
    cancelled.invalidate();
    { RunLoopSource dropped = loop.scheduleTimer(1ms, false, [&] { ++droppedFires; }); }
    // Declared before assignment so the callback can capture it by reference and invalidate its
    // own timer.
    RunLoopSource repeating;
    repeating = loop.scheduleTimer(5ms, true, [&] {
        if (++repeatingFires < 3) return;
        thirdFireAfter = loop.now() - start;
        repeating.invalidate();
        // Stopping is queued as a block, so it happens after this timer callback has returned.
        loop.enqueue([&] { loop.stop(); });
    });
    EXPECT_TRUE(repeating.isValid());
    EXPECT_TRUE(runUntilStopped(loop));

    EXPECT_EQ(repeatingFires, 3);
    EXPECT_FALSE(repeating.isValid());
    // Three fires 5 ms apart cannot all have happened before 15 ms.
    EXPECT_GE(thirdFireAfter, 15ms);  // a timer never fires early
    EXPECT_EQ(oneShotFires, 1);
    // A one-shot source stops being valid once it has fired.
    EXPECT_FALSE(oneShot.isValid());
    EXPECT_EQ(cancelledFires, 0);
    EXPECT_EQ(droppedFires, 0);
    // A repeating timer with a zero interval is rejected rather than scheduled.
    EXPECT_THROW(loop.scheduleTimer(0ms, true, [] {}), std::invalid_argument);
}

TEST(GLibRunLoop, DescriptorWatchReportsDataAndHangup) {
    GLibRunLoop loop;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string received;
    unsigned seen = 0;
    RunLoopSource watch;
    // Each callback reads at most 16 bytes, so "ab" comes in one read; a read of 0 means the
    // writer closed its end, and only then does the watch end itself and stop the loop.
    watch = loop.watchFileDescriptor(fds[0], IoEvents::readable, [&](unsigned events) {
        seen |= events;
        char buffer[16];
        const ssize_t count = ::read(fds[0], buffer, sizeof buffer);
        if (count > 0) received.append(buffer, static_cast<size_t>(count));
        if (count == 0) {
            watch.invalidate();
            loop.stop();
        }
    });
    std::thread writer([&] {
        // Closing the write end after writing is what makes the pipe report hangup.
        EXPECT_EQ(::write(fds[1], "ab", 2), 2);
        ::close(fds[1]);
    });
    EXPECT_TRUE(runUntilStopped(loop));
    writer.join();
    ::close(fds[0]);
    EXPECT_EQ(received, "ab");
    // seen gathers event bits across every callback, so data and hangup may arrive in separate
    // calls.
    EXPECT_TRUE(seen & IoEvents::readable);
    EXPECT_TRUE(seen & IoEvents::hangup);
}

TEST(GLibRunLoop, AThrowingBlockIsLoggedAndTheLoopGoesOn) {
    // Captures log entries so the single "threw" entry can be counted.
    LogCapture capture(LogCapture::Streams::none);
    GLibRunLoop loop;
    bool ranAfter = false;
    // The first block throws and the second must still run: the exception is logged and swallowed,
    // not passed out of run.
    loop.enqueue([] { throw std::runtime_error("boom"); });
    loop.enqueue([&] {
        ranAfter = true;
        loop.stop();
    });
    EXPECT_TRUE(runUntilStopped(loop));
    EXPECT_TRUE(ranAfter);
    EXPECT_EQ(capture.entriesContaining("run loop callback threw: boom").size(), 1u);
}

TEST(GLibRunLoop, RunsOnlyOnItsOwnThread) {
    GLibRunLoop loop;
    // The loop belongs to the thread that built it, so calling run from another thread throws
    // logic_error.
    std::thread([&] { EXPECT_THROW(loop.run(), std::logic_error); }).join();
    // A stop that comes before run makes run return at once.
    loop.stop();
    // Without the earlier stop, this run would block the test forever.
    loop.run();
}

TEST(MainRunLoop, BelongsToTheProcessMainThread) {
    // Clears any loop set earlier, so the loop returned below is fetched fresh on this thread.
    setMainRunLoop(nullptr);
    const auto loop = mainRunLoop();
    EXPECT_TRUE(loop->isLoopThread());  // the test runs on the main thread
    bool onOtherThread = true;
    std::thread([&] { onOtherThread = loop->isLoopThread(); }).join();
    EXPECT_FALSE(onOtherThread);
    // Later calls hand back the same shared loop.
    EXPECT_EQ(mainRunLoop(), loop);
}

TEST(FakeRunLoop, TimersFireAtTheirDueTimesOnTheManualClock) {
    FakeRunLoop loop;
    const auto start = loop.now();
    std::vector<std::pair<std::string, std::chrono::milliseconds>> fired;
    const auto record = [&](std::string name) {
        return [&, name] {
            fired.emplace_back(name, std::chrono::duration_cast<std::chrono::milliseconds>(loop.now() - start));
        };
    };
    RunLoopSource later;
    // first starts true in the lambda's own state, so only the first tick schedules "later".
    RunLoopSource tick = loop.scheduleTimer(100ms, true, [&, first = true]() mutable {
        record("tick")();
        // A timer scheduled by a callback fires in the same advance when it falls due.
        if (first) later = loop.scheduleTimer(10ms, false, record("later"));
        first = false;
    });
    RunLoopSource once = loop.scheduleTimer(250ms, false, record("once"));
    RunLoopSource cancelled = loop.scheduleTimer(50ms, false, record("cancelled"));
    cancelled.invalidate();

    // Total 99 ms: the first tick is due at 100 ms, so nothing fires yet.
    loop.advance(99ms);
    EXPECT_TRUE(fired.empty());
    // The clock moves to 350 ms. Ticks fall due at 100, 200 and 300, "later" at 100 + 10 = 110,
    // and "once" at 250; all of them fire in due-time order.
    loop.advance(251ms);
    const std::vector<std::pair<std::string, std::chrono::milliseconds>> expected = {
        {"tick", 100ms}, {"later", 110ms}, {"tick", 200ms}, {"once", 250ms}, {"tick", 300ms}};
    EXPECT_EQ(fired, expected);
    EXPECT_FALSE(once.isValid());
    // The one-shots are spent, so only the repeating tick is still scheduled.
    EXPECT_EQ(loop.scheduledTimers(), 1u);

    tick.invalidate();
    loop.advance(1s);
    EXPECT_EQ(fired.size(), expected.size());
    // 99 + 251 + 1000 = 1350 ms; the advance moves the clock even when no timer is left to fire.
    EXPECT_EQ(loop.now() - start, 1350ms);
}

}  // namespace
}  // namespace platform::system
