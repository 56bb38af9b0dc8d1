/*
 * Implements a test run loop: timers and descriptor watches share one list of Entry objects, and
 * blocks sit in a queue that any thread may fill. The loop thread drives everything by calling
 * runPending, runUntil, run, advance or signal. Handles hold each Entry through shared ownership,
 * so invalidating one after it left the list is harmless. Callbacks always run with the mutex
 * released, so they may schedule, invalidate or enqueue.
 */
#include "tests/support/system/FakeRunLoop.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <utility>

namespace tessaro::testing {

using platform::system::RunLoopSource;

struct FakeRunLoop::Entry {
    bool isTimer = true;
    bool repeats = false;
    Clock::duration interval{};
    Clock::time_point due{};
    uint64_t sequence = 0;
    int fd = -1;
    unsigned events = 0;
    std::function<void()> action;
    std::function<void(unsigned)> ioHandler;
    // Atomic because registrations invalidate or query it without taking the loop's mutex.
    std::atomic<bool> valid{true};
};

class FakeRunLoop::EntryRegistration final : public RunLoopSource::Registration {
public:
    // Shares the entry, so invalidate() stays valid after advance() has dropped the entry from
    // entries_.
    explicit EntryRegistration(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    void invalidate() override { entry_->valid = false; }
    bool isValid() const override { return entry_->valid; }

private:
    std::shared_ptr<Entry> entry_;
};

FakeRunLoop::FakeRunLoop() = default;
FakeRunLoop::~FakeRunLoop() = default;

bool FakeRunLoop::isLoopThread() const { return std::this_thread::get_id() == owner_; }

void FakeRunLoop::enqueue(std::function<void()> block) {
    {
        std::lock_guard lock(mutex_);
        blocks_.push_back(std::move(block));
    }
    changed_.notify_all();
}

RunLoopSource FakeRunLoop::scheduleTimer(Clock::duration interval, bool repeats, std::function<void()> action) {
    // A non-positive repeating interval would keep the timer due forever and advance() would never
    // finish. A one-shot with zero or negative interval is allowed and fires on the next advance,
    // even advance(0).
    if (repeats && interval <= Clock::duration::zero())
        throw std::invalid_argument("a repeating timer needs a positive interval");
    auto entry = std::make_shared<Entry>();
    entry->repeats = repeats;
    entry->interval = interval;
    entry->action = std::move(action);
    std::lock_guard lock(mutex_);
    // The due time is taken from the fake clock under the lock, so it is relative to the clock at
    // scheduling time.
    entry->due = now_ + interval;
    entry->sequence = nextSequence_++;
    entries_.push_back(entry);
    return RunLoopSource(std::make_shared<EntryRegistration>(entry));
}

RunLoopSource FakeRunLoop::watchFileDescriptor(int fd, unsigned events, std::function<void(unsigned)> handler) {
    auto entry = std::make_shared<Entry>();
    entry->isTimer = false;
    entry->fd = fd;
    // Hangup and error are always watched, whatever was asked for.
    entry->events = events | platform::system::IoEvents::hangup | platform::system::IoEvents::error;
    entry->ioHandler = std::move(handler);
    std::lock_guard lock(mutex_);
    entry->sequence = nextSequence_++;
    entries_.push_back(entry);
    return RunLoopSource(std::make_shared<EntryRegistration>(entry));
}

bool FakeRunLoop::takeBlock(std::function<void()>& block) {
    std::lock_guard lock(mutex_);
    if (blocks_.empty()) return false;
    block = std::move(blocks_.front());
    blocks_.pop_front();
    return true;
}

size_t FakeRunLoop::runPending() {
    if (!isLoopThread()) throw std::logic_error("a fake run loop runs on the thread that made it");
    size_t count = 0;
    // Blocks are taken one at a time with the lock released while each runs, so blocks they
    // enqueue run in the same pass.
    for (std::function<void()> block; takeBlock(block); ++count) block();
    return count;
}

bool FakeRunLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (true) {
        runPending();
        if (done()) return true;
        std::unique_lock lock(mutex_);
        // On real-time timeout with nothing queued, done() gets one last check before reporting.
        if (!changed_.wait_until(lock, end, [&] { return !blocks_.empty(); })) return done();
    }
}

void FakeRunLoop::run() {
    while (true) {
        runPending();
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !blocks_.empty() || stopRequested_; });
        // The flag is cleared on the way out so the next run() waits again. A stop() before run()
        // makes run() return after one drain of the queue.
        if (stopRequested_) {
            stopRequested_ = false;
            return;
        }
    }
}

void FakeRunLoop::stop() {
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    }
    changed_.notify_all();
}

FakeRunLoop::Clock::time_point FakeRunLoop::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void FakeRunLoop::advance(Clock::duration by) {
    if (!isLoopThread()) throw std::logic_error("a fake run loop runs on the thread that made it");
    std::unique_lock lock(mutex_);
    const auto target = now_ + by;
    while (true) {
        // Timers may schedule or invalidate timers, so look again after every firing.
        std::shared_ptr<Entry> next;
        for (const auto& entry : entries_) {
            if (!entry->isTimer || !entry->valid || entry->due > target) continue;
            // Strict < keeps the earliest-scheduled entry among equal due times, giving scheduling
            // order on ties.
            if (!next || entry->due < next->due) next = entry;
        }
        if (!next) break;
        now_ = next->due;
        // A repeating timer moves on by one interval per firing, so advancing past several
        // intervals fires it once for each.
        if (next->repeats) {
            next->due += next->interval;
        } else {
            next->valid = false;
        }
        lock.unlock();
        next->action();
        lock.lock();
    }
    now_ = target;
    // Invalidated entries, fired one-shots included, are dropped here, and watches invalidated
    // since the last advance go with them.
    std::erase_if(entries_, [](const auto& entry) { return !entry->valid; });
    lock.unlock();
    runPending();
}

void FakeRunLoop::signal(int fd, unsigned events) {
    if (!isLoopThread()) throw std::logic_error("a fake run loop runs on the thread that made it");
    std::vector<std::shared_ptr<Entry>> watches;
    {
        std::lock_guard lock(mutex_);
        // Matching watches are collected under the lock, then called without it.
        for (const auto& entry : entries_)
            if (!entry->isTimer && entry->valid && entry->fd == fd && (entry->events & events)) watches.push_back(entry);
    }
    // Validity is checked again because an earlier handler may have invalidated a later watch;
    // each handler sees only the events it watches.
    for (const auto& watch : watches)
        if (watch->valid) watch->ioHandler(events & watch->events);
}

size_t FakeRunLoop::pendingBlocks() const {
    std::lock_guard lock(mutex_);
    return blocks_.size();
}

size_t FakeRunLoop::scheduledTimers() const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const auto& entry) { return entry->isTimer && entry->valid; }));
}

bool runUntilStopped(platform::system::RunLoop& loop, std::chrono::milliseconds deadline) {
    bool expired = false;
    // The guard keeps the deadline timer's source alive for the whole run; expired tells a
    // deadline stop from any other stop.
    auto guard = loop.scheduleTimer(deadline, false, [&] {
        expired = true;
        loop.stop();
    });
    loop.run();
    return !expired;
}

bool runLoopUntil(platform::system::RunLoop& loop, const std::function<bool()>& condition,
                  std::chrono::milliseconds deadline) {
    if (condition()) return true;
    bool held = false;
    // Checks on the loop every 2 ms of the loop's own clock, so a fake clock that never advances
    // never checks.
    auto check = loop.scheduleTimer(std::chrono::milliseconds(2), true, [&] {
        if (!condition()) return;
        held = true;
        loop.stop();
    });
    runUntilStopped(loop, deadline);
    // Checks once more in case the condition came true after the last timer check.
    return held || condition();
}

ScopedFakeMainRunLoop::ScopedFakeMainRunLoop()
    : previous_(platform::system::mainRunLoop()), loop_(std::make_shared<FakeRunLoop>()) {
    // The previous loop is kept so the destructor can restore it.
    platform::system::setMainRunLoop(loop_);
}

ScopedFakeMainRunLoop::~ScopedFakeMainRunLoop() { platform::system::setMainRunLoop(previous_); }

}  // namespace tessaro::testing
