#pragma once

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace tessaro {

// Lets one operation of an object run at a time, like an actor's turns, without a lock held
// across the operation: other members stay answerable under the object's own state lock while
// a turn waits on a model or a download.
//
// A turn asked for on the thread that already holds one can only come from a callback the
// running operation called, and would wait for itself for ever: it fails at once instead.
class OperationTurns {
public:
    // Waits until no other turn runs; holds the turn until destroyed. `operation` names what
    // asks ("StreamingEouAsrManager::reset()") for the std::logic_error thrown on re-entry.
    class Turn {
    public:
        Turn(OperationTurns& turns, const char* operation) : turns_(turns) {
            std::unique_lock lock(turns_.mutex_);
            if (turns_.isTaken_ && turns_.holder_ == std::this_thread::get_id()) {
                throw std::logic_error(std::string(operation) +
                                       " was called from a callback of the operation running on the same object; "
                                       "callbacks must not call back into it");
            }
            turns_.isFree_.wait(lock, [&] { return !turns_.isTaken_; });
            turns_.isTaken_ = true;
            turns_.holder_ = std::this_thread::get_id();
        }
        ~Turn() {
            {
                std::lock_guard lock(turns_.mutex_);
                turns_.isTaken_ = false;
                turns_.holder_ = {};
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
    std::thread::id holder_;
};

}  // namespace tessaro
