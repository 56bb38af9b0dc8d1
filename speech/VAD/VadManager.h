#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/FeatureProvider.h"
#include "platform/ml/Model.h"
#include "platform/ml/MultiArray.h"
#include "speech/DownloadUtils.h"
#include "speech/Shared/ANEMemoryOptimizer.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/VAD/VadConfig.h"
#include "speech/VAD/VadSegmentationConfig.h"
#include "speech/VAD/VadTypes.h"

namespace platform::audio {
class PCMBuffer;
}

namespace tessaro {

// The voice activity detector: one recurrent model turns 16 kHz mono audio into one speech
// probability per chunk of 4096 samples, carrying its state and 64 samples of left context from
// chunk to chunk. On top of that: speech segments of a recording and speech events of a live
// stream. The model and configuration are fixed at construction; chunk state always travels with
// the caller. Any thread may call; predictions of one manager run one at a time because they
// share the pooled input arrays.
class VadManager {
public:
    static constexpr int chunkSize = vadChunkSize;
    static constexpr int sampleRate = vadSampleRate;
    using ProgressHandler = DownloadUtils::ProgressHandler;

    // A manager over an already loaded model.
    VadManager(VadConfig config, platform::ml::Model vadModel);
    // Loads the model from "Tessaro/Models" in the user's Application Support folder, fetching it
    // when missing; the loader's error (after its one delete-and-retry) is thrown.
    explicit VadManager(VadConfig config = VadConfig::defaultConfig(), const ProgressHandler& progressHandler = {});
    // The same with models kept under modelDirectory / "Models".
    VadManager(VadConfig config, const std::filesystem::path& modelDirectory,
               const ProgressHandler& progressHandler = {});
    // true: a manager without a model, whose chunk operations all fail with notInitialized.
    // false: loads as VadManager(config) does.
    VadManager(bool skipModelLoading, VadConfig config);

    VadManager(const VadManager&) = delete;
    VadManager& operator=(const VadManager&) = delete;

    std::optional<platform::ml::Model> vadModel() const { return vadModel_; }
    bool isAvailable() const { return vadModel_.has_value(); }
    const VadConfig& config() const noexcept { return config_; }
    const VadConfig& currentConfig() const noexcept { return config_; }

    // One result per chunk of 4096 samples of 16 kHz mono audio (the last chunk may be shorter).
    std::vector<VadResult> process(std::span<const float> samples);
    // Converted to 16 kHz mono first; the converter's errors pass through.
    std::vector<VadResult> process(const std::filesystem::path& audioFile);
    std::vector<VadResult> process(const platform::audio::PCMBuffer& buffer);

    // One chunk, brought to 4096 samples: a longer one is cut, a shorter one extended by
    // repeating its last sample (an empty one is 4096 zeros). Without a state the initial one is
    // used. Throws VadError: notInitialized without a model, modelProcessingFailed when the
    // prediction fails or its outputs are missing or too short.
    VadResult processChunk(std::span<const float> chunk);
    VadResult processChunk(std::span<const float> chunk, const VadState& inputState);
    // The chunks of a whole recording in order, each fed the previous chunk's state, starting
    // from the initial state; empty input runs nothing. The first failure is thrown.
    std::vector<VadResult> processAudioSamples(std::span<const float> samples);

    // The speech segments of a recording, in time order.
    std::vector<VadSegment> segmentSpeech(std::span<const float> samples,
                                          const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig());
    // The segments that chunk results describe, for a recording of totalSamples samples; runs no
    // model and does not fail.
    std::vector<VadSegment> segmentSpeech(const std::vector<VadResult>& results, int64_t totalSamples,
                                          const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig()) const;
    // A copy of the samples of each segment, in order.
    std::vector<std::vector<float>> segmentSpeechAudio(
        std::span<const float> samples, const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig());

    // The state a new stream starts from.
    VadStreamState makeStreamState() const { return VadStreamState::initial(); }
    // Runs the next chunk of a live stream and returns the state for the next call and at most
    // one speech event; event times are in seconds rounded to timeResolution decimal digits when
    // returnSeconds is set. On failure the caller's state is untouched and still valid.
    VadStreamResult processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                          const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig(),
                                          bool returnSeconds = false, int timeResolution = 1);

private:
    struct UnifiedModelOutput {
        float probability = 0;
        std::vector<float> hiddenState;
        std::vector<float> cellState;
    };

    platform::ml::Model loadTimed(const std::optional<std::filesystem::path>& baseDirectory,
                                  const ProgressHandler& progressHandler) const;
    platform::ml::Model loadUnifiedModel(const std::optional<std::filesystem::path>& baseDirectory,
                                         const ProgressHandler& progressHandler) const;
    static std::filesystem::path getDefaultBaseDirectory();
    UnifiedModelOutput processUnifiedModel(std::span<const float> chunk, const VadState& inputState,
                                           const platform::ml::Model& model);
    // An output by exact name, else the first output whose lower-cased name contains a
    // candidate's lower-cased text; only multi-arrays count.
    static std::optional<platform::ml::MultiArray> featureValue(const platform::ml::FeatureProvider& provider,
                                                               const std::vector<std::string>& matchingSubstrings);

    const AppLogger logger_{"VadManager"};
    const VadConfig config_;
    const AudioConverter audioConverter_;
    ANEMemoryOptimizer memoryOptimizer_;
    const std::optional<platform::ml::Model> vadModel_;
    // Held while the pooled input arrays are filled, predicted on and the outputs read.
    std::mutex predictionMutex_;
};

}  // namespace tessaro
