#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/Model.h"
#include "platform/ml/ModelConfiguration.h"
#include "platform/ml/MultiArray.h"
#include "speech/ASR/Parakeet/Streaming/EOU/StreamingChunkSize.h"
#include "speech/ASR/Shared/LiveAudioConverter.h"
#include "speech/ASR/Shared/OperationTurns.h"
#include "speech/ASR/Shared/StreamingAsrManager.h"
#include "speech/DownloadUtils.h"
#include "speech/Shared/AppLogger.h"

namespace tessaro {

class AudioMelSpectrogram;
class RnntDecoder;
class Tokenizer;

// Live recognition with the Parakeet end-of-utterance models: fixed chunks go through the log-mel
// front end, the cache-aware encoder and the greedy decoder; the running transcript goes to the
// partial callback after every chunk that adds tokens, and the end-of-utterance callback fires
// once the decoder has predicted the end of utterance without new words for eouDebounceMs.
//
// Decoding operations run one at a time; appendAudio, the callback setters and the readers stay
// answerable while a chunk runs. Callbacks run on the decoding thread outside the state lock. A
// chunk is all or nothing: when it fails, caches, decoder state, tokens and counters stay as
// they were and the chunk stays buffered, so the next call decodes it exactly once.
class StreamingEouAsrManager final : public StreamingAsrManager {
public:
    StreamingEouAsrManager(platform::ml::ModelConfiguration configuration, StreamingChunkSize chunkSize,
                           int64_t eouDebounceMs, bool debugFeatures);
    ~StreamingEouAsrManager() override;

    std::string displayName() const override;
    StreamingChunkSize chunkSize() const noexcept { return chunkSize_; }
    static constexpr int64_t hopLength = 160;
    // The longest silence injectSilence takes.
    static constexpr double maxInjectedSilenceSeconds = 3600.0;

    // Fetches the files into directory (default: the package's models folder /
    // "parakeet-eou-streaming") + the chunk size's repository folder when any is missing, then
    // loads them from there.
    void loadModels(const std::optional<std::filesystem::path>& directory,
                    const std::optional<platform::ml::ModelConfiguration>& configuration,
                    const DownloadUtils::ProgressHandler& progressHandler);
    void loadModels() override;
    void loadModelsFrom(const std::filesystem::path& folder);

    void appendAudio(const platform::audio::PCMBuffer& buffer) override;
    void processBufferedAudio() override;
    // Appends the buffer and decodes every whole chunk; always returns the empty text.
    std::string process(const platform::audio::PCMBuffer& audioBuffer);
    // Appends seconds × 16000 zeros (rounded toward zero) after the audio converted so far. Throws
    // ASRError::processingFailed for a duration that is negative, not finite or above an hour.
    void injectSilence(double seconds);
    // Decodes every whole chunk, then the remainder padded to one chunk, and returns the text of
    // the tokens gathered since the last finish or reset. Everything buffered when it starts its
    // remainder is decoded; audio appended later stays buffered. Stream state carries on.
    std::string finish() override;
    void reset() override;
    void cleanup() override;

    void setPartialCallback(TranscriptCallback callback);
    void setEouCallback(TranscriptCallback callback);
    void setPartialTranscriptCallback(TranscriptCallback callback) override { setPartialCallback(std::move(callback)); }
    std::string getPartialTranscript() const override;

    bool eouDetected() const;
    int64_t eouDebounceMs() const;
    void setEouDebounceMs(int64_t milliseconds);
    platform::ml::ModelConfiguration configuration() const;
    // Samples buffered and not yet consumed.
    size_t bufferedSampleCount() const;

    // Writes {"mel_features": [...], "count": n} (pretty-printed) of the kept features.
    void saveDebugFeatures(const std::filesystem::path& file) const;

private:
    struct EncoderState {
        platform::ml::MultiArray preCache;
        platform::ml::MultiArray cacheLastChannel;
        platform::ml::MultiArray cacheLastTime;
        platform::ml::MultiArray cacheLastChannelLen;
    };
    struct Loaded {
        platform::ml::Model streamingEncoder;
        platform::ml::Model decoder;
        platform::ml::Model joint;
    };

    // Within a turn.
    EncoderState makeEncoderState() const;
    void runChunkLoop();
    // Decodes one chunk; on success consumes `consumedSamples` of the buffer (all of the chunk's
    // real samples at the end of a stream, else shiftSamples) together with the bookkeeping.
    void processChunk(std::span<const float> chunk, size_t consumedSamples);
    void resetWithinTurn();

    AppLogger logger_{"StreamingEOU"};
    const StreamingChunkSize chunkSize_;
    const bool debugFeatures_;

    // Owned by the running turn.
    std::unique_ptr<AudioMelSpectrogram> melProcessor_;
    std::optional<Loaded> models_;
    std::unique_ptr<RnntDecoder> rnntDecoder_;
    std::optional<EncoderState> encoderState_;

    OperationTurns turns_;
    mutable std::mutex mutex_;
    // Guarded by mutex_.
    platform::ml::ModelConfiguration configuration_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    // One converter for the stream, so that buffer edges lose nothing.
    LiveAudioConverter audioConverter_;
    std::vector<float> audioBuffer_;
    std::vector<int64_t> accumulatedTokenIds_;
    int64_t processedChunks_ = 0;
    int64_t totalSamplesProcessed_ = 0;
    bool eouDetected_ = false;
    std::optional<int64_t> eouFirstDetectedAt_;
    int64_t eouDebounceMs_;
    TranscriptCallback partialCallback_;
    TranscriptCallback eouCallback_;
    std::vector<float> debugFeatureBuffer_;
};

}  // namespace tessaro
