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
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.h"
#include "speech/ASR/Shared/LiveAudioConverter.h"
#include "speech/ASR/Shared/OperationTurns.h"
#include "speech/ASR/Shared/StreamingAsrManager.h"
#include "speech/DownloadUtils.h"
#include "speech/Shared/AppLogger.h"

namespace tessaro {

class Tokenizer;

// Live recognition with the cache-aware Nemotron transducer: fixed chunks of config().chunkSamples()
// samples go through the preprocessor (mel features), the encoder (which carries its caches and
// the last mel frames from chunk to chunk) and a greedy search over the prediction and joint
// networks; every chunk extends one running list of token ids whose text is the transcript.
//
// Decoding operations run one at a time; appendAudio, the callback setters and the readers stay
// answerable while a chunk runs. The partial callback runs on the decoding thread outside the
// state lock. A chunk is all or nothing: when it fails, caches, mel cache, prediction-network
// state, tokens and counters stay as they were and the chunk stays buffered, so the next call
// decodes it exactly once.
class StreamingNemotronAsrManager final : public StreamingAsrManager {
public:
    // Most non-blank tokens emitted for one encoder frame.
    static constexpr int64_t maxSymbolsPerFrame = 10;

    StreamingNemotronAsrManager(platform::ml::ModelConfiguration configuration,
                                std::optional<NemotronChunkSize> requestedChunkSize);
    ~StreamingNemotronAsrManager() override;

    // "Nemotron 0.6B (<chunkMs>ms)", following the loaded bundle's configuration.
    std::string displayName() const override;
    NemotronStreamingConfig config() const;
    platform::ml::ModelConfiguration mlConfiguration() const;
    std::optional<NemotronChunkSize> requestedChunkSize() const noexcept { return requestedChunkSize_; }

    // Fetches the bundle into directory (default: the package's models folder) + the repository's
    // folder when any entry the load reads is missing, then loads it from there.
    void loadModels(const std::optional<std::filesystem::path>& directory,
                    const std::optional<platform::ml::ModelConfiguration>& configuration,
                    const DownloadUtils::ProgressHandler& progressHandler);
    void loadModels() override;
    // Loads a bundle folder already on disk: its "metadata.json" when present, the four models,
    // "tokenizer.json", then fresh decoding state. Models loaded before a failure stay.
    void loadModelsFrom(const std::filesystem::path& folder);

    void appendAudio(const platform::audio::PCMBuffer& buffer) override;
    void processBufferedAudio() override;
    // Appends the buffer and decodes every whole chunk; always returns the empty text.
    std::string process(const platform::audio::PCMBuffer& audioBuffer);
    // Decodes every whole chunk, then the remainder padded with zeros to one chunk, and returns
    // the text of the tokens gathered since the last finish or reset, which it then forgets.
    // Everything buffered when it starts its remainder is decoded; audio appended later stays
    // buffered. The decoding state carries on.
    std::string finish() override;
    // Never fails: a failure to rebuild the decoding state is logged.
    void reset() override;
    void cleanup() override;

    void setPartialCallback(TranscriptCallback callback);
    void setPartialTranscriptCallback(TranscriptCallback callback) override { setPartialCallback(std::move(callback)); }
    std::string getPartialTranscript() const override;

    // Samples buffered and not yet decoded.
    size_t bufferedSampleCount() const;
    // Chunks decoded since the last reset.
    int64_t processedChunks() const;

private:
    struct Models {
        std::optional<platform::ml::Model> preprocessor;
        std::optional<platform::ml::Model> encoder;
        std::optional<platform::ml::Model> decoder;
        std::optional<platform::ml::Model> joint;
        bool isComplete() const { return preprocessor && encoder && decoder && joint; }
    };
    // What a chunk carries to the next one.
    struct DecodingState {
        platform::ml::MultiArray cacheChannel;
        platform::ml::MultiArray cacheTime;
        platform::ml::MultiArray cacheLen;
        std::optional<platform::ml::MultiArray> melCache;
        platform::ml::MultiArray hState;
        platform::ml::MultiArray cState;
        int32_t lastToken;
    };

    // Within a turn.
    void runChunkLoop();
    // Decodes one chunk of config.chunkSamples() samples; on success consumes `consumedSamples`
    // of the buffer together with the new state, tokens and count.
    void processChunk(std::span<const float> chunk, size_t consumedSamples, const NemotronStreamingConfig& config);
    static DecodingState makeDecodingState(const NemotronStreamingConfig& config);
    void resetWithinTurn();

    AppLogger logger_{"NemotronStreaming"};
    const std::optional<NemotronChunkSize> requestedChunkSize_;
    OperationTurns turns_;

    // Owned by the running turn.
    Models models_;
    std::optional<DecodingState> decodingState_;

    mutable std::mutex mutex_;
    // Guarded by mutex_.
    platform::ml::ModelConfiguration mlConfiguration_;
    NemotronStreamingConfig config_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    // One converter for the stream, so that buffer edges lose nothing.
    LiveAudioConverter audioConverter_;
    std::vector<float> audioBuffer_;
    std::vector<int64_t> accumulatedTokenIds_;
    int64_t processedChunks_ = 0;
    TranscriptCallback partialCallback_;
};

}  // namespace tessaro
