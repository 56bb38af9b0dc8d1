#pragma once

#include <mutex>
#include <vector>

namespace morvane {

// Hands the latest meter levels from the capture thread to the main thread. Any thread may call.
class AudioLevelBridge {
public:
    static constexpr size_t levelCount = 11;

    AudioLevelBridge() : latest_(levelCount, 0.0f) {}

    // Copies the values over the first entries; entries beyond the given ones keep theirs and
    // values beyond the eleventh are ignored.
    void publish(const std::vector<float>& levels);
    std::vector<float> latest() const;

private:
    mutable std::mutex lock_;
    std::vector<float> latest_;  // always levelCount long
};

}  // namespace morvane
