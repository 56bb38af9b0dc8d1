#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "speech/ASR/Parakeet/ASRConfig.h"
#include "speech/ASR/Parakeet/TokenTiming.h"
#include "speech/Shared/AppLogger.h"

namespace tessaro {

// The batch recognizer of the Parakeet TDT models. Held in a std::shared_ptr; any thread may call.
// Its state is guarded by one mutex that is never held across a model evaluation or child task.
class AsrManager : public std::enable_shared_from_this<AsrManager> {
public:
    using Vocabulary = std::unordered_map<int, std::string>;

    struct FrameAlignedAudio {
        std::vector<float> samples;
        int64_t frameAlignedLength = 0;
    };

    struct DeduplicatedTokens {
        std::vector<int> deduped;
        int removedCount = 0;
    };

    static std::shared_ptr<AsrManager> create(ASRConfig config = ASRConfig::defaultConfig());

    const ASRConfig& config() const noexcept { return config_; }
    Vocabulary vocabulary() const;
    void setVocabulary(Vocabulary vocabulary);

    // Pads to a whole number of encoder frames when allowed and the result still fits one window.
    static FrameAlignedAudio frameAlignedAudio(std::vector<float> samples, bool allowAlignment);

    // Tokens to text, timings and confidence.
    std::string convertTokensToText(const std::vector<int>& tokenIds) const;
    static std::string normalizedTimingToken(const std::string& piece);
    std::vector<TokenTiming> createTokenTimings(const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
                                                const std::vector<float>& confidences,
                                                const std::vector<int>& tokenDurations) const;
    float calculateConfidence(int tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences) const;
    // Drops from the front of `current` what repeats the end of `previous`.
    DeduplicatedTokens removeDuplicateTokenSequence(const std::vector<int>& previous, const std::vector<int>& current,
                                                    int maxOverlap) const;

protected:
    explicit AsrManager(ASRConfig config);

private:
    AppLogger logger_{"ASR"};
    const ASRConfig config_;

    mutable std::mutex mutex_;
    Vocabulary vocabulary_;
};

}  // namespace tessaro
