#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>

#include "speech/ASR/Shared/CommitLayerClock.h"

namespace tessaro::testing {

// A commit-layer clock that moves only when the test advances it; due actions run on the test's
// thread inside advance().
class ManualCommitLayerClock final : public CommitLayerClock {
public:
    Token schedule(std::chrono::nanoseconds delay, std::function<void()> action) override;
    void cancel(Token token) override;
    // Moves the time on and runs every action that has come due, in deadline order.
    void advance(std::chrono::nanoseconds duration);
    size_t pendingCount() const;

private:
    struct Entry {
        std::chrono::nanoseconds deadline;
        std::function<void()> action;
    };
    mutable std::mutex mutex_;
    std::chrono::nanoseconds now_{0};
    Token lastToken_ = 0;
    std::map<Token, Entry> pending_;
};

}  // namespace tessaro::testing
