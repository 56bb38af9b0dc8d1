#pragma once

#include <condition_variable>
#include <mutex>

namespace tessaro {

// Lets one operation of an object run at a time, like an actor's turns, without a lock held
// across the operation: other members stay answerable under the object's own state lock while
// a turn waits on a model or a download.
class OperationTurns {
public:
    // Waits until no other turn runs; holds the turn until destroyed.
    class Turn {
    public:
        explicit Turn(OperationTurns& turns) : turns_(turns) {
            std::unique_lock lock(turns_.mutex_);
            turns_.isFree_.wait(lock, [&] { return !turns_.isTaken_; });
            turns_.isTaken_ = true;
        }
        ~Turn() {
            {
                std::lock_guard lock(turns_.mutex_);
                turns_.isTaken_ = false;
            }
            turns_.isFree_.notify_one();
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        OperationTurns& turns_;
    };

private:
    std::mutex mutex_;
    std::condition_variable isFree_;
    bool isTaken_ = false;
};

}  // namespace tessaro
