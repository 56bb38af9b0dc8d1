/*
 * Runs delayed callbacks on a single worker thread. schedule() and cancel() edit a token-keyed map
 * under the mutex and wake the worker. The worker sleeps until the earliest deadline, takes that
 * entry out, and runs it with the lock released. system() hands out one clock that is never
 * destroyed.
 */
#include "speech/ASR/Shared/CommitLayerClock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace tessaro {

namespace {

class SteadyCommitLayerClock final : public CommitLayerClock {
public:
    // worker_ is declared last, so the mutex, the map and the flags are all built before the
    // thread starts.
    SteadyCommitLayerClock() : worker_([this] { run(); }) {}

    // Entries still pending at destruction are dropped without running; the join waits only for an
    // action already under way.
    ~SteadyCommitLayerClock() override {
        {
            std::lock_guard lock(mutex_);
            isStopping_ = true;
        }
        changed_.notify_all();
        worker_.join();
    }

    Token schedule(std::chrono::nanoseconds delay, std::function<void()> action) override {
        Token token = 0;
        {
            std::lock_guard lock(mutex_);
            // Tokens start at 1 and only grow, so a token is never reused.
            token = ++lastToken_;
            pending_.emplace(token, Entry{std::chrono::steady_clock::now() + delay, std::move(action)});
        }
        changed_.notify_all();
        return token;
    }

    void cancel(Token token) override {
        std::lock_guard lock(mutex_);
        pending_.erase(token);
    }

private:
    struct Entry {
        std::chrono::steady_clock::time_point deadline;
        std::function<void()> action;
    };

    void run() {
        std::unique_lock lock(mutex_);
        while (!isStopping_) {
            auto next = pending_.end();
            for (auto it = pending_.begin(); it != pending_.end(); ++it) {
                // A linear scan for the earliest deadline; on a tie the smaller token wins,
                // because the map is ordered and the comparison is strict.
                if (next == pending_.end() || it->second.deadline < next->second.deadline) next = it;
            }
            if (next == pending_.end()) {
                changed_.wait(lock);
                continue;
            }
            if (std::chrono::steady_clock::now() < next->second.deadline) {
                // Any schedule() or cancel() wakes the wait, and the loop then picks again,
                // because the earliest entry may have changed or been removed.
                changed_.wait_until(lock, next->second.deadline);
                continue;
            }
            std::function<void()> action = std::move(next->second.action);
            // The entry is erased before the action runs, so cancelling its token from here on
            // finds nothing and does nothing.
            pending_.erase(next);
            // Actions call into layers, which may cancel or schedule.
            lock.unlock();
            action();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<Token, Entry> pending_;
    Token lastToken_ = 0;
    bool isStopping_ = false;
    std::thread worker_;
};

}  // namespace

std::shared_ptr<CommitLayerClock> CommitLayerClock::system() {
    // Never destroyed: a layer alive at exit may let go of the clock on the clock's own thread,
    // inside an action, where the clock could neither join its thread nor outlive the action.
    static const auto* const clock = new std::shared_ptr<CommitLayerClock>(std::make_shared<SteadyCommitLayerClock>());
    // The function-local static is initialised once, even when several threads call at the same
    // time.
    return *clock;
}

}  // namespace tessaro
