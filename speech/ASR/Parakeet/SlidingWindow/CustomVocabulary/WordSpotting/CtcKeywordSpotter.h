#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/ml/FeatureProvider.h"
#include "platform/ml/MultiArray.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcModels.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcDPAlgorithm.h"
#include "speech/Shared/AppLogger.h"

namespace tessaro {

// Finds a custom vocabulary's terms in 16 kHz mono audio with the CTC model: one log-probability
// matrix per request (windows of 15 s, longer audio in windows overlapping by 2 s), then word
// spotting of every usable term over it. Immutable; several threads may use one spotter at once.
class CtcKeywordSpotter {
public:
    struct CtcLogProbResult {
        CtcLogProbMatrix logProbs;
        double frameDuration = 0;  // seconds per row; 0 without rows
        int totalFrames = 0;
        int audioSamplesUsed = 0;
        // Rows the model gives for one whole window (before a short window is trimmed): the most
        // tokens a term can have and still fit a window.
        int windowFrames = 0;
    };

    struct KeywordDetection {
        CustomVocabularyTerm term;
        float score;
        int totalFrames;  // rows of the matrix searched
        int startFrame;
        int endFrame;
        double startTime;  // seconds: frame × frame duration
        double endTime;
    };

    struct SpotKeywordsResult {
        std::vector<KeywordDetection> detections;  // grouped by term in vocabulary order
        CtcLogProbMatrix logProbs;
        double frameDuration = 0;
        int totalFrames = 0;
    };

    static constexpr int sampleRate = 16000;
    static constexpr int maxModelSamples = 240000;
    static constexpr int chunkOverlapSamples = 32000;
    static constexpr bool debugMode = false;
    static constexpr float temperature = ContextBiasingConstants::ctcTemperature;
    static constexpr float blankBias = ContextBiasingConstants::blankBias;

    // Runs no model. blankId is the blank's class index in the model output.
    CtcKeywordSpotter(CtcModels models, int blankId);

    int blankId() const noexcept { return blankId_; }

    // Empty audio runs no model. minScore absent: every term is held to the default threshold;
    // given: relaxed by one per token beyond three. A term of more tokens than one model window
    // has frames is skipped with a warning naming it. Throws ASRError::processingFailed and the
    // models' errors.
    SpotKeywordsResult spotKeywordsWithLogProbs(const std::vector<float>& audioSamples,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore) const;
    // The given matrix counts as one window.
    SpotKeywordsResult spotKeywordsFromLogProbs(const CtcLogProbMatrix& logProbs, double frameDuration,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore) const;

    // One window: at most maxModelSamples samples.
    CtcLogProbResult computeWithStagedModels(const std::vector<float>& audioSamples) const;
    // Any length, in overlapping windows whose shared frames are averaged.
    CtcLogProbResult computeLogProbsChunked(const std::vector<float>& audioSamples) const;

    // The mel model's "audio" array (maxModelSamples elements, zeros after the samples) and the
    // number of samples written.
    std::pair<platform::ml::MultiArray, int> prepareAudioArray(const std::vector<float>& audioSamples) const;
    static platform::ml::DictionaryFeatureProvider makeAudioFeatureProvider(const platform::ml::MultiArray& array,
                                                                            int length);
    static platform::ml::DictionaryFeatureProvider makeEncoderInput(const platform::ml::MultiArray& melFeatures,
                                                                    std::optional<int64_t> melLength);
    // The CTC output, [1, T, V] or [1, V, 1, T], as normalized rows.
    CtcLogProbMatrix makeLogProbs(const platform::ml::MultiArray& output, float temperature, float blankBias) const;
    CtcLogProbMatrix trimLogProbs(CtcLogProbMatrix logProbs, int audioSampleCount) const;
    static std::vector<float> logSoftmax(std::vector<float> row, float temperature);
    static CtcLogProbMatrix applyLogSoftmax(const CtcLogProbMatrix& rawLogits, int blankId, float temperature,
                                            float blankBias);

private:
    std::vector<KeywordDetection> spotTerms(const CtcLogProbMatrix& logProbs, double frameDuration, int totalFrames,
                                            int windowFrames, const CustomVocabularyContext& customVocabulary,
                                            std::optional<float> minScore) const;

    AppLogger logger_;
    CtcModels models_;
    int blankId_;
};

}  // namespace tessaro
