#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/system/RunLoop.h"

namespace tessaro::testing {

// A run loop for tests: its loop thread is the thread that makes it, its clock moves only when
// the test advances it, and descriptor watches fire when the test signals them. Blocks from any
// thread are queued and run when the test runs the loop.
class FakeRunLoop final : public platform::system::RunLoop {
public:
    FakeRunLoop();
    ~FakeRunLoop() override;

    bool isLoopThread() const override;
    void enqueue(std::function<void()> block) override;
    platform::system::RunLoopSource scheduleTimer(Clock::duration interval, bool repeats,
                                                  std::function<void()> action) override;
    platform::system::RunLoopSource watchFileDescriptor(int fd, unsigned events,
                                                        std::function<void(unsigned)> handler) override;
    void run() override;
    void stop() override;
    Clock::time_point now() const override;

    // On the loop thread: runs queued blocks, also those they queue, until none is left; returns
    // how many ran.
    size_t runPending();
    // On the loop thread: runs blocks as they arrive until done() holds; false when the deadline
    // (real time) passes first.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = std::chrono::seconds(2));
    // On the loop thread: moves the clock forward, firing every timer that falls due on the way
    // at its due time (in due order, then in scheduling order), then runs the queued blocks.
    void advance(Clock::duration by);
    // On the loop thread: calls the valid watches of the descriptor that want any of the events.
    void signal(int fd, unsigned events);

    size_t pendingBlocks() const;
    size_t scheduledTimers() const;  // valid timers

private:
    struct Entry;
    class EntryRegistration;
    bool takeBlock(std::function<void()>& block);

    const std::thread::id owner_ = std::this_thread::get_id();
    Clock::time_point now_ = Clock::time_point(std::chrono::hours(1));
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> blocks_;
    bool stopRequested_ = false;
    uint64_t nextSequence_ = 0;
    std::vector<std::shared_ptr<Entry>> entries_;  // timers and watches, in scheduling order
};

// Runs a loop whose clock moves by itself (not the fake) on the calling thread until something
// stops it; false, with the loop stopped, when the deadline passes first.
bool runUntilStopped(platform::system::RunLoop& loop, std::chrono::milliseconds deadline = std::chrono::seconds(2));

// Runs a loop whose clock moves by itself on the calling thread until the condition, checked
// every few milliseconds on the loop, holds; false when the deadline passes first.
bool runLoopUntil(platform::system::RunLoop& loop, const std::function<bool()>& condition,
                  std::chrono::milliseconds deadline = std::chrono::seconds(2));

// Installs a fresh fake as the process's main run loop for a scope; the one before comes back
// on destruction.
class ScopedFakeMainRunLoop {
public:
    ScopedFakeMainRunLoop();
    ~ScopedFakeMainRunLoop();
    ScopedFakeMainRunLoop(const ScopedFakeMainRunLoop&) = delete;
    ScopedFakeMainRunLoop& operator=(const ScopedFakeMainRunLoop&) = delete;

    FakeRunLoop& loop() { return *loop_; }

private:
    std::shared_ptr<platform::system::RunLoop> previous_;
    std::shared_ptr<FakeRunLoop> loop_;
};

}  // namespace tessaro::testing
