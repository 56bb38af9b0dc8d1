#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvane {

// Everything run mode shows on the overlay and asks of it, in one place. Main thread only.
class RunOverlay {
public:
    virtual ~RunOverlay() = default;

    virtual void showIdle() = 0;
    virtual void showListening() = 0;
    virtual void showFinalizing() = 0;
    virtual void showError(const std::string& message) = 0;
    virtual void showInserted(int64_t wordCount, int64_t durationMs) = 0;
    virtual void showSavedForRecovery(int64_t wordCount) = 0;
    virtual void showLearned(const std::string& word) = 0;

    virtual bool isListening() = 0;
    virtual bool isFinalizing() = 0;
    // Whether a learned word may be shown now: the overlay rests or shows an insertion or a word.
    virtual bool acceptsLearnedWord() = 0;
    // The word shown, while a learned word is shown.
    virtual std::optional<std::string> learnedWord() = 0;

    // The 11 meter levels of the capture, about 30 times a second while listening.
    virtual void setAudioLevels(const std::vector<float>& levels) = 0;
    virtual void resetAudioLevels() = 0;
};

// The overlay window of the application, made on the main thread.
std::shared_ptr<RunOverlay> makeWindowOverlay();

}  // namespace morvane
