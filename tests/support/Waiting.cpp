/*
 * Synchronization helpers for tests. runWithDeadline runs a body while a watchdog thread waits on
 * a condition variable, and it calls onLate if the deadline passes before the body ends. waitUntil
 * polls a condition every millisecond. Countdown and Gate coordinate threads within one process,
 * and BlockingCall reads a thread's state from /proc. ProcessGate does the gate's arrive-and-open
 * handshake across processes through marker files in a folder that is handed over in an
 * environment variable.
 */
#include "tests/support/Waiting.h"

#include <fstream>
#include <thread>

#include <unistd.h>

#include "platform/concurrency/CancellationScope.h"
#include "platform/system/Environment.h"
#include "tests/support/Files.h"

namespace tessaro::testing {

bool runWithDeadline(const std::function<void()>& body, const std::function<void()>& onLate,
                     std::chrono::milliseconds deadline) {
    std::mutex mutex;
    std::condition_variable changed;
    bool isDone = false;
    bool wasLate = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        // The predicate guards against spurious wakeups; when the body is done, the watchdog ends
        // without calling onLate.
        if (changed.wait_for(lock, deadline, [&] { return isDone; })) return;
        wasLate = true;
        lock.unlock();
        // onLate runs without the mutex, so a body that finishes meanwhile can still set isDone;
        // the join then waits for onLate to return.
        onLate();
    });
    const auto stopWatchdog = [&] {
        {
            std::lock_guard guard(mutex);
            isDone = true;
        }
        changed.notify_all();
        watchdog.join();
    };
    try {
        body();
    } catch (...) {
        // The watchdog is joined on every exit path, because destroying a joinable std::thread
        // terminates the program.
        stopWatchdog();
        throw;
    }
    stopWatchdog();
    // Read after the join, so no lock is needed.
    return wasLate;
}

bool runCancelledAtDeadline(const std::function<void()>& body, std::chrono::milliseconds deadline) {
    platform::concurrency::CancellationScope scope;
    return runWithDeadline([&] { scope.run(body); }, [&] { scope.cancel(); }, deadline);
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        // The condition is checked once more at the deadline, so a success at the last moment
        // still counts.
        if (std::chrono::steady_clock::now() >= end) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void Countdown::countDown() {
    {
        std::lock_guard guard(mutex_);
        // Extra calls at zero are ignored, so the count never goes negative.
        if (count_ > 0) --count_;
    }
    reachedZero_.notify_all();
}

bool Countdown::waitFor(std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    return reachedZero_.wait_for(lock, deadline, [this] { return count_ == 0; });
}

bool Gate::pass(std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    ++arrivals_;
    changed_.notify_all();
    // Each caller counts as arrived before it waits, and the notify wakes waitForArrivals.
    return changed_.wait_for(lock, deadline, [&] { return open_; });
}

bool Gate::waitForArrivals(int count, std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return arrivals_ >= count; });
}

void Gate::open() {
    {
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    changed_.notify_all();
}

pid_t BlockingCall::currentThreadId() { return ::gettid(); }

bool BlockingCall::waitUntilBlocked(std::chrono::milliseconds deadline) const {
    return waitUntil(
        [&] {
            const pid_t id = threadId_;
            if (id == 0) return false;
            std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
            std::string line;
            if (!std::getline(stat, line)) return false;
            // The state follows the thread's name, which is in parentheses and may hold any byte.
            const size_t nameEnd = line.rfind(')');
            // Only the S state (interruptible sleep) counts as blocked; a thread not yet recorded
            // (id 0) or a stat file that cannot be read counts as not blocked.
            return nameEnd != std::string::npos && nameEnd + 2 < line.size() && line[nameEnd + 2] == 'S';
        },
        deadline);
}

namespace {

constexpr const char* processGateVariable = "TESSARO_TEST_PROCESS_GATE";

}  // namespace

ProcessGate::ProcessGate(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
}

std::optional<ProcessGate> ProcessGate::handedOver() {
    const auto folder = platform::system::environmentValue(processGateVariable);
    return folder ? std::optional<ProcessGate>(ProcessGate(*folder)) : std::nullopt;
}

std::pair<std::string, std::string> ProcessGate::environmentEntry() const {
    return {processGateVariable, folder_.string()};
}

bool ProcessGate::pass(std::chrono::milliseconds deadline) const {
    // The empty arrived file marks arrival, and the wait then polls for the open file that open()
    // writes.
    writeFileContents(folder_ / "arrived", "");
    return waitUntil([&] { return std::filesystem::exists(folder_ / "open"); }, deadline);
}

bool ProcessGate::waitForArrival(std::chrono::milliseconds deadline) const {
    return waitUntil([&] { return std::filesystem::exists(folder_ / "arrived"); }, deadline);
}

void ProcessGate::open() const { writeFileContents(folder_ / "open", ""); }

}  // namespace tessaro::testing
