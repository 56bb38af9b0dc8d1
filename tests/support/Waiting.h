#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>

#include "platform/concurrency/AsyncStream.h"
#include "speech/Shared/Error.h"

// Waits of tests: each has a deadline that fails the test, so a regression that never delivers
// what a test waits for ends the test instead of hanging it until the runner's time-out.
namespace tessaro::testing {

// How long a test waits for something that should come at once: far beyond the delays of a loaded
// machine under the sanitizers, far below the test runner's time-out.
inline constexpr std::chrono::seconds eventDeadline{20};

// Runs body on this thread. If it has not returned by the deadline, onLate runs on another thread
// and must make it return (cancel what it waits in, finish what it reads). Returns whether it was
// late.
bool runWithDeadline(const std::function<void()>& body, const std::function<void()>& onLate,
                     std::chrono::milliseconds deadline = eventDeadline);

// Runs body on this thread as a task that is cancelled once the deadline passes; returns whether
// it was.
bool runCancelledAtDeadline(const std::function<void()>& body, std::chrono::milliseconds deadline = eventDeadline);

// Polls the condition until it holds (true) or the deadline passes (false): for states that
// nothing announces, such as the end of a thread seen from /proc.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline = eventDeadline);

// What a stream yielded before its end, and the error it ended with, if any.
template <class T>
struct StreamContents {
    std::vector<T> elements;
    std::exception_ptr error;
};

// Reads the stream to its end. A stream that has not ended by the deadline fails the test at the
// caller's line; what was read until then is returned.
template <class T>
StreamContents<T> readStream(platform::concurrency::AsyncStream<T>& stream,
                             std::chrono::milliseconds deadline = eventDeadline,
                             std::source_location where = std::source_location::current()) {
    StreamContents<T> contents;
    const bool late = runCancelledAtDeadline(
        [&] {
            try {
                while (auto element = stream.next()) contents.elements.push_back(std::move(*element));
            } catch (...) {
                contents.error = std::current_exception();
            }
        },
        deadline);
    if (late) {
        contents.error = nullptr;  // the deadline's own cancellation
        ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
            << "the stream did not end within " << deadline.count() << " ms";
    }
    return contents;
}

// The elements of a stream that ends normally; an error at its end fails the test.
template <class T>
std::vector<T> readAll(platform::concurrency::AsyncStream<T>& stream,
                       std::source_location where = std::source_location::current()) {
    StreamContents<T> contents = readStream(stream, eventDeadline, where);
    if (contents.error) {
        ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
            << "the stream ended with an error: " << describeError(contents.error);
    }
    return std::move(contents.elements);
}

// The stream's next element, or nothing at its end; its error is rethrown. When neither comes by
// the deadline the test fails at the caller's line and nothing is returned.
template <class T>
std::optional<T> nextWithin(platform::concurrency::AsyncStream<T>& stream,
                            std::chrono::milliseconds deadline = eventDeadline,
                            std::source_location where = std::source_location::current()) {
    std::optional<T> element;
    std::exception_ptr error;
    const bool late = runCancelledAtDeadline(
        [&] {
            try {
                element = stream.next();
            } catch (...) {
                error = std::current_exception();
            }
        },
        deadline);
    if (late) {
        ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
            << "the stream gave nothing within " << deadline.count() << " ms";
        return std::nullopt;
    }
    if (error) std::rethrow_exception(error);
    return element;
}

// A count that threads count down and others wait on, with a deadline (std::latch has none).
class Countdown {
public:
    explicit Countdown(int count) : count_(count) {}
    Countdown(const Countdown&) = delete;
    Countdown& operator=(const Countdown&) = delete;

    void countDown();
    // Whether the count reached zero by the deadline.
    [[nodiscard]] bool waitFor(std::chrono::milliseconds deadline = eventDeadline);

private:
    std::mutex mutex_;
    std::condition_variable reachedZero_;
    int count_;
};

// Holds threads until the test opens it, and counts those that reached it.
class Gate {
public:
    // Counts the caller and blocks until the gate opens; false when the deadline passes first.
    bool pass(std::chrono::milliseconds deadline = eventDeadline);
    // Waits until at least `count` callers reached the gate; false at the deadline.
    bool waitForArrivals(int count, std::chrono::milliseconds deadline = eventDeadline);
    void open();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrivals_ = 0;
    bool open_ = false;
};

// Lets a test act while another thread is blocked inside a call that announces nothing (a sleep, a
// read of a stream), and wait for the call to return.
class BlockingCall {
public:
    BlockingCall() = default;
    BlockingCall(const BlockingCall&) = delete;
    BlockingCall& operator=(const BlockingCall&) = delete;

    // On the thread that blocks: runs the call; its return (or throw) is counted.
    template <class F>
    decltype(auto) run(F&& call) {
        threadId_ = currentThreadId();
        const Returned returned{returned_};
        return std::invoke(std::forward<F>(call));
    }

    // Whether the thread running the call sleeps in the kernel by the deadline, as it does while it
    // waits on a condition, a lock or a descriptor. Seen from /proc: a thread that blocks on its way
    // into the call (on an allocator's lock, say) counts too, and the test then acts early, as it
    // would without this.
    [[nodiscard]] bool waitUntilBlocked(std::chrono::milliseconds deadline = eventDeadline) const;
    // Whether the call has returned or thrown by the deadline.
    [[nodiscard]] bool waitForReturn(std::chrono::milliseconds deadline = eventDeadline) {
        return returned_.waitFor(deadline);
    }

private:
    struct Returned {
        Countdown& countdown;
        ~Returned() { countdown.countDown(); }
    };
    static pid_t currentThreadId();

    std::atomic<pid_t> threadId_ = 0;
    Countdown returned_{1};
};

// A Gate between processes, on marker files in a folder both reach: one process holds inside an
// operation while the other does its own step. Nothing announces a file, so waits poll (waitUntil).
class ProcessGate {
public:
    // A gate in the folder, made when missing.
    explicit ProcessGate(std::filesystem::path folder);
    // In a child process, the gate its parent handed over through environmentEntry(); else nothing.
    static std::optional<ProcessGate> handedOver();
    // The environment variable that hands this gate to a child process (ChildTestProcess).
    std::pair<std::string, std::string> environmentEntry() const;

    // In the held process: marks its arrival, then waits until the gate opens; false at the deadline.
    bool pass(std::chrono::milliseconds deadline = eventDeadline) const;
    // Whether the held process arrived by the deadline.
    bool waitForArrival(std::chrono::milliseconds deadline = eventDeadline) const;
    void open() const;

private:
    std::filesystem::path folder_;
};

}  // namespace tessaro::testing
