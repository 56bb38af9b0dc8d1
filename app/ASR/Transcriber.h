#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "speech/ASR/Parakeet/ASRResult.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.h"

namespace tessaro {
class AsrManager;
}

namespace morvane {

// The application's gateway to recognition: loads the Parakeet models of one version on first use
// (downloading what the cache lacks) and keeps the recognizer; turns one utterance into cleaned
// text. Any thread may call; calls overlap, and a load that is under way does not stop a second
// caller from loading too (the last load to finish stays installed). Errors of the package pass
// through unchanged.
class Transcriber {
public:
    struct Transcription {
        std::string text;         // cleaned of the engine's diagnostic spans and trimmed
        uint64_t ms = 0;          // recognition time in whole milliseconds, loading excluded
        tessaro::ASRResult result;  // as the recognizer returned it
    };

    explicit Transcriber(tessaro::AsrModelVersion version);
    ~Transcriber();
    Transcriber(const Transcriber&) = delete;
    Transcriber& operator=(const Transcriber&) = delete;

    // Returns once a recognizer is installed; a failed load leaves none, so the next call retries.
    void ensureLoaded();
    // 16 kHz mono samples; a fresh decoder state for each utterance.
    Transcription transcribe(const std::vector<float>& samples);

    // Removes every span from "E5RT encountered" through the next "zero shape error." (or the end
    // of the text), then trims white space and newlines at both ends.
    static std::string cleanedText(std::string_view text);

private:
    std::shared_ptr<tessaro::AsrManager> installedManager() const;

    const tessaro::AsrModelVersion version_;
    mutable std::mutex mutex_;  // guards manager_; never held across a load or a recognition
    std::shared_ptr<tessaro::AsrManager> manager_;
};

}  // namespace morvane
