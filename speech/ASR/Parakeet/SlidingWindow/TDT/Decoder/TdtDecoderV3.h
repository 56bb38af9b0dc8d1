#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ml/Model.h"
#include "speech/ASR/Parakeet/ASRConfig.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/Language.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtHypothesis.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtModelInference.h"
#include "speech/Shared/AppLogger.h"

namespace tessaro {

// Greedy token-and-duration decoding of one window's encoder output, carrying the prediction
// network's state from window to window in the caller's TdtDecoderState. A value serves one call
// at a time (its prediction options are rewritten before model calls); the models may be shared
// by decoders on other threads.
class TdtDecoderV3 {
public:
    using Vocabulary = std::unordered_map<int, std::string>;

    // config's blank id and encoder hidden size must already match the model version.
    explicit TdtDecoderV3(ASRConfig config);

    // Decodes one window. encoderOutput is float32 [1, H, T] or [1, T, H] with H =
    // config.encoderHiddenSize; frames from contextFrameAdjustment (or the carried timeJump) up to
    // min(encoderSequenceLength, actualAudioFrames) are decoded; globalFrameOffset is added to every
    // timestamp. isLastChunk flushes the last tokens and ends the carry. With a language and a
    // vocabulary (id to piece) tokens are kept in the language's script. Writes the carried state
    // back into decoderState. Checks the calling task for cancellation before every model
    // evaluation. Throws ASRError::processingFailed, the runtime's errors or CancellationError;
    // decoderState then keeps what was written before the failure.
    TdtHypothesis decodeWithTimings(const platform::ml::MultiArray& encoderOutput, int64_t encoderSequenceLength,
                                    int64_t actualAudioFrames, const platform::ml::Model& decoderModel,
                                    const platform::ml::Model& jointModel, TdtDecoderState& decoderState,
                                    int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset,
                                    std::optional<Language> language = std::nullopt,
                                    const Vocabulary* vocabulary = nullptr);

    // The named output as a multi-array, else ASRError::processingFailed with errorMessage.
    static platform::ml::MultiArray extractFeatureValue(const platform::ml::FeatureProvider& output,
                                                        const std::string& key, const std::string& errorMessage);

    const ASRConfig& config() const { return config_; }

private:
    struct WindowBuffers;

    // Replaces label and score by the best top-K candidate in the language's script when the
    // label's piece is written in another script; any missing input leaves them unchanged.
    static void tokenLanguageFilter(int& label, float& score, const std::optional<std::vector<int>>& topKIds,
                                    const std::optional<std::vector<float>>& topKLogits,
                                    std::optional<Language> language, const Vocabulary* vocabulary, int blankId);

    AppLogger logger_;
    ASRConfig config_;
    // One per network, so that a token's decoder step and the next joint call do not replace
    // each other's output backings.
    TdtModelInference decoderInference_;
    TdtModelInference jointInference_;
};

}  // namespace tessaro
