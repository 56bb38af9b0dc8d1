#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace tessaro::testing {

// Polls the condition until it holds; false when the deadline passes first.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline = std::chrono::seconds(2));

// Holds threads until the test opens it, and counts those that reached it.
class Gate {
public:
    // Counts the caller and blocks until the gate opens; false when the deadline passes first.
    bool pass(std::chrono::milliseconds deadline = std::chrono::seconds(5));
    // Waits until at least `count` callers reached the gate; false at the deadline.
    bool waitForArrivals(int count, std::chrono::milliseconds deadline = std::chrono::seconds(2));
    void open();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrivals_ = 0;
    bool open_ = false;
};

}  // namespace tessaro::testing
