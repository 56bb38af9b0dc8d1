#pragma once

#include <cstdint>
#include <mutex>

namespace morvane {

// The generation of the dictation whose result still counts. A newer dictation, or a press that
// abandons one still finalizing, moves it on and makes every earlier result stale. Any thread.
class DictationCoordinator {
public:
    // Moves to the next generation and returns it.
    int64_t advance();
    bool isCurrent(int64_t generation) const;

private:
    mutable std::mutex lock_;  // held only for one read or increment
    int64_t generation_ = 0;
};

}  // namespace morvane
