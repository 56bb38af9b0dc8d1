#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ml/FeatureProvider.h"
#include "platform/ml/Model.h"
#include "platform/ml/ModelConfiguration.h"
#include "platform/ml/MultiArray.h"
#include "speech/ASR/Parakeet/ASRConfig.h"
#include "speech/ASR/Parakeet/ASRResult.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrModels.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/Language.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtHypothesis.h"
#include "speech/ASR/Parakeet/TokenTiming.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/ProgressEmitter.h"

namespace platform::audio {
class PCMBuffer;
}

namespace tessaro {

// The batch recognizer of the Parakeet TDT models: 16 kHz mono samples, a PCM buffer or an audio
// file become an ASRResult. Audio up to one 15 s window is decoded at once; longer audio goes to
// the chunk processor. Held in a std::shared_ptr; any thread may call any member. The state is
// guarded by one mutex that is never held across a model evaluation, a chunk task or a download,
// so calls may overlap; each caller brings its own decoder state.
class AsrManager : public std::enable_shared_from_this<AsrManager> {
public:
    using Vocabulary = AsrModels::Vocabulary;
    using Clock = std::chrono::steady_clock;

    struct FrameAlignedAudio {
        std::vector<float> samples;
        int64_t frameAlignedLength = 0;
    };

    struct DeduplicatedTokens {
        std::vector<int> deduped;
        int removedCount = 0;
    };

    // One window's decoded tokens and the encoder's count of valid frames.
    struct WindowResult {
        TdtHypothesis hypothesis;
        int encoderSequenceLength = 0;
    };

    // Ready at once with a model set; otherwise unavailable until loadModels.
    static std::shared_ptr<AsrManager> create(ASRConfig config = ASRConfig::defaultConfig(),
                                              std::optional<AsrModels> models = std::nullopt);
    AsrManager(const AsrManager&) = delete;
    AsrManager& operator=(const AsrManager&) = delete;

    const ASRConfig& config() const noexcept { return config_; }

    // The installed networks and set; absent when none is installed (or after cleanup).
    std::optional<platform::ml::Model> preprocessorModel() const;
    std::optional<platform::ml::Model> encoderModel() const;
    std::optional<platform::ml::Model> decoderModel() const;
    std::optional<platform::ml::Model> jointModel() const;
    std::optional<AsrModels> asrModels() const;
    // The installed set's vocabulary; kept by cleanup.
    Vocabulary vocabulary() const;
    void setVocabulary(Vocabulary vocabulary);

    // 1 for an installed tdtCtc110m set, else 2: the layers of a fitting TdtDecoderState.
    int decoderLayerCount() const;
    int parallelChunkConcurrency() const;
    // Decoder, joint and the front end (the preprocessor, and the encoder for a split one).
    bool isAvailable() const;

    // Installs a model set, replacing any earlier one.
    void loadModels(AsrModels models);
    // A new manager with the same configuration sharing this one's models; null without models.
    std::shared_ptr<AsrManager> makeWorkerClone() const;
    // The progress of long transcriptions: the current session's stream, starting one if needed.
    ProgressEmitter::ProgressStream transcriptionProgressStream();
    // Empties the process-wide multi-array cache.
    void reset();
    // Removes the installed models (the vocabulary stays) and empties the multi-array cache.
    void cleanup();

    // Transcribes 16 kHz mono samples. A single window decodes with the caller's state (read and
    // written in place); longer audio decodes every chunk with a fresh state of its own.
    ASRResult transcribe(const std::vector<float>& samples, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt);
    // Converts the buffer to 16 kHz mono first; the converter's errors pass through.
    ASRResult transcribe(const platform::audio::PCMBuffer& buffer, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt);
    // Reads the file into memory, or, above the streaming threshold, window by window from disk.
    ASRResult transcribe(const std::filesystem::path& file, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt);
    // Converts the file to a temporary raw sample file, removed afterwards whatever happens, and
    // transcribes it chunk by chunk. The decoder state is not used.
    ASRResult transcribeDiskBacked(const std::filesystem::path& file, TdtDecoderState& decoderState,
                                   std::optional<Language> language = std::nullopt);

    // One window (normally 240000 samples) through the front end and the TDT decoder.
    // originalLength: the samples that are real audio; actualAudioFrames: the frames the decoder
    // may use (by default ceil(length / 1280)); globalFrameOffset: added to every timestamp.
    WindowResult executeMLInferenceWithTimings(const std::vector<float>& samples, std::optional<int64_t> originalLength,
                                               std::optional<int> actualAudioFrames, TdtDecoderState& decoderState,
                                               int contextFrameAdjustment = 0, bool isLastChunk = false,
                                               int globalFrameOffset = 0,
                                               std::optional<Language> language = std::nullopt);
    // The same for a window already in the preprocessor's input array ("audio_signal", float32
    // [1, N], N normally 240000) holding originalLength samples of audio and zeros after them, as a
    // chunk worker keeps it from window to window; the array is only read, during the call.
    WindowResult executeMLInferenceWithTimings(const platform::ml::MultiArray& audioSignal, int64_t originalLength,
                                               std::optional<int> actualAudioFrames, TdtDecoderState& decoderState,
                                               int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset,
                                               std::optional<Language> language);
    // Runs the decoder for the installed version on one window's encoder output.
    TdtHypothesis tdtDecodeWithTimings(const platform::ml::MultiArray& encoderOutput, int encoderSequenceLength,
                                       int actualAudioFrames, const std::vector<float>& originalAudioSamples,
                                       TdtDecoderState& decoderState, int contextFrameAdjustment, bool isLastChunk,
                                       int globalFrameOffset, std::optional<Language> language);
    // The preprocessor's input: "audio_signal" [1, N] float32 and "audio_length" [1] int32.
    platform::ml::DictionaryFeatureProvider preparePreprocessorInput(const std::vector<float>& samples,
                                                                     std::optional<int64_t> actualLength);
    static platform::ml::MultiArray createScalarArray(int64_t value, std::vector<int64_t> shape,
                                                      platform::ml::MultiArrayDataType dataType);
    // The named output as a multi-array, else ASRError.processingFailed with the message.
    static platform::ml::MultiArray extractFeatureValue(const platform::ml::FeatureProvider& provider,
                                                        const std::string& key, const std::string& errorMessage);
    // Several outputs by (key, error suffix); fails on the first missing one.
    static std::map<std::string, platform::ml::MultiArray> extractFeatureValues(
        const platform::ml::FeatureProvider& provider, const std::vector<std::pair<std::string, std::string>>& keys);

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

private:
    explicit AsrManager(ASRConfig config);
    void installLocked(AsrModels models);  // with mutex_ held

    struct ModelSnapshot;
    std::shared_ptr<const Vocabulary> vocabularySnapshot() const;
    ModelSnapshot snapshot();
    ASRResult transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                  std::optional<Language> language);
    // One window from the preprocessor's input on; sampleCount is the default for the frame count.
    WindowResult inferWindow(const platform::ml::DictionaryFeatureProvider& input, int64_t sampleCount,
                             std::optional<int> actualAudioFrames, TdtDecoderState& decoderState,
                             int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset,
                             std::optional<Language> language);
    // Reports chunk progress to this manager's emitter while the manager lives.
    std::function<void(double)> progressHandler();
    static platform::ml::DictionaryFeatureProvider prepareEncoderInput(
        const platform::ml::Model& encoder, const platform::ml::DictionaryFeatureProvider& preprocessorOutput,
        const platform::ml::DictionaryFeatureProvider& originalInput);

    const AppLogger logger_{"ASR"};
    const ASRConfig config_;
    const AudioConverter audioConverter_;
    ProgressEmitter progressEmitter_;

    mutable std::mutex mutex_;
    std::optional<platform::ml::Model> preprocessorModel_;
    std::optional<platform::ml::Model> encoderModel_;
    std::optional<platform::ml::Model> decoderModel_;
    std::optional<platform::ml::Model> jointModel_;
    std::optional<AsrModels> asrModels_;
    std::shared_ptr<const Vocabulary> vocabulary_ = std::make_shared<const Vocabulary>();
    std::optional<platform::ml::PredictionOptions> predictionOptions_;
};

}  // namespace tessaro
