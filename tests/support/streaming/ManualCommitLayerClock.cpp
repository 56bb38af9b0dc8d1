/*
 * Keeps scheduled actions in a token-keyed map with absolute deadlines, on a clock that starts at
 * zero and moves only in advance(). advance() repeatedly picks the earliest due entry, jumps the
 * clock to its deadline and runs the action with the mutex released, so actions may schedule or
 * cancel others.
 */
#include "tests/support/streaming/ManualCommitLayerClock.h"

#include <utility>

namespace tessaro::testing {

CommitLayerClock::Token ManualCommitLayerClock::schedule(std::chrono::nanoseconds delay, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    // Tokens start at 1 and only grow, so a cancelled token is never handed out again.
    pending_.emplace(++lastToken_, Entry{now_ + delay, std::move(action)});
    return lastToken_;
}

void ManualCommitLayerClock::cancel(Token token) {
    std::lock_guard lock(mutex_);
    pending_.erase(token);
}

void ManualCommitLayerClock::advance(std::chrono::nanoseconds duration) {
    std::unique_lock lock(mutex_);
    const auto until = now_ + duration;
    while (true) {
        auto due = pending_.end();
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            // Strict < keeps the lowest token on equal deadlines, so ties fire in scheduling
            // order.
            if (it->second.deadline <= until && (due == pending_.end() || it->second.deadline < due->second.deadline)) {
                due = it;
            }
        }
        if (due == pending_.end()) break;
        now_ = due->second.deadline;
        std::function<void()> action = std::move(due->second.action);
        pending_.erase(due);
        lock.unlock();
        action();
        lock.lock();
    }
    now_ = until;
}

size_t ManualCommitLayerClock::pendingCount() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

}  // namespace tessaro::testing
