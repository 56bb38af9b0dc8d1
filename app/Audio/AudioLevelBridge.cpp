#include "app/Audio/AudioLevelBridge.h"

#include <algorithm>

namespace morvane {

// Five values replace the first five levels and leave the last six as they were.
void AudioLevelBridge::publish(const std::vector<float>& levels) {
    std::lock_guard guard(lock_);
    std::copy_n(levels.begin(), std::min(levels.size(), latest_.size()), latest_.begin());
}

// Returns a copy taken under the lock.
std::vector<float> AudioLevelBridge::latest() const {
    std::lock_guard guard(lock_);
    return latest_;
}

}  // namespace morvane
