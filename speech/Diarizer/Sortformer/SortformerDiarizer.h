#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "speech/Diarizer/Diarizer.h"
#include "speech/Diarizer/DiarizerTimelineConfig.h"
#include "speech/Diarizer/Sortformer/SortformerConfig.h"
#include "speech/Diarizer/Sortformer/SortformerModels.h"
#include "speech/Diarizer/Sortformer/SortformerStateUpdater.h"
#include "speech/Diarizer/Sortformer/SortformerStreamingState.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioMelSpectrogram.h"

namespace tessaro {

// The streaming diarizer on the Sortformer model. Audio at any rate becomes 16 kHz log-mel frames
// on one frame grid from the stream's start; every core of chunkLen model frames that has its
// left and complete right context runs one model step with the speaker cache and FIFO, and the
// core's probabilities are finalized in the timeline while the right context's stay tentative.
// The end of a stream (finalizeSession) and of a whole recording (processComplete) are drained
// with silence, so every model frame that starts within the audio is finalized and none after it.
//
// One lock guards the whole diarizer and is held over each operation, model predictions
// included; inside it the timeline's and then a speaker's lock are taken. Any thread may call;
// callers are served one at a time. timeline(), numFramesProcessed() and the constants are read
// without the lock.
class SortformerDiarizer final : public Diarizer {
public:
    // The timeline gets the configuration's four slots, the rest of timelineConfig as given.
    // Throws SortformerError::configurationError naming the field for a configuration the
    // state updater cannot use.
    explicit SortformerDiarizer(SortformerConfig config = SortformerConfig::defaultConfig(),
                                DiarizerTimelineConfig timelineConfig = DiarizerTimelineConfig::sortformerDefault());
    ~SortformerDiarizer() override;
    SortformerDiarizer(const SortformerDiarizer&) = delete;
    SortformerDiarizer& operator=(const SortformerDiarizer&) = delete;

    // Loads (and compiles) a model on disk, outside the lock, then attaches it with a new
    // streaming state and empty buffers and timeline. A loading error changes nothing.
    void initialize(const std::filesystem::path& mainModelPath);
    void initialize(SortformerModels models);

    bool isAvailable() const override;
    int64_t numFramesProcessed() const override;  // model frames finalized since the last reset
    std::optional<int64_t> targetSampleRate() const override { return SortformerConfig::sampleRate; }
    std::optional<double> modelFrameHz() const override { return 1.0 / static_cast<double>(config_.frameDurationSeconds()); }
    std::optional<int64_t> numSpeakers() const override { return SortformerConfig::numSpeakers; }
    std::shared_ptr<DiarizerTimeline> timeline() const override;
    // A copy of the speaker cache, FIFO and silence profile.
    SortformerStreamingState state() const;
    const SortformerConfig& config() const { return config_; }

    // Samples at the source rate (16 kHz when none is given). After finalizeSession() a stream
    // takes no more audio until reset(): SortformerError::invalidState.
    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override;
    void addAudio(std::span<const float> samples) { addAudio(samples, std::nullopt); }
    // Runs every chunk whose features are complete; absent when none is.
    std::optional<DiarizerTimelineUpdate> process() override;
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate) override;
    // Diarizes the whole signal with a fresh stream, replacing the timeline's predictions, and
    // returns the timeline. keepingEnrolledSpeakers keeps the speaker cache, FIFO and speakers
    // (absent: kept when nothing was streamed since the last reset, as after enrollments). The
    // callback gets (samples covered by the finalized cores, capped at the total, total samples,
    // chunks run) on the calling thread after each chunk, while the diarizer's lock is held: it
    // may read timeline() (and through it the timeline), numFramesProcessed() and the constants
    // (config(), targetSampleRate(), modelFrameHz(), numSpeakers()), and must call nothing else
    // of this diarizer, which would wait for the lock forever.
    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      ProgressCallback progressCallback) override;
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      ProgressCallback progressCallback) override;
    // New streaming state, empty buffers and timeline; the model stays.
    void reset() override;
    // Detaches the model and empties everything.
    void cleanup() override;
    // Runs the clip through the model so its speech enters the speaker cache and FIFO, and names
    // the slot that spoke most. Null (with a warning) when the clip is empty or shorter than one
    // chunk with its right context, has no speech, or matches a named slot that may not be
    // overwritten. The timeline keeps the speakers it had plus the enrolled one, without segments;
    // buffers and counters restart.
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> withAudio,
                                                   std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> named,
                                                   bool overwritingAssignedSpeakerName) override;
    // Drains the stream with silence so that its last model frames are finalized, adds them and
    // finalizes the timeline. Absent when nothing was added, and on every call after the first.
    std::optional<DiarizerTimelineUpdate> finalizeSession() override;

private:
    struct ChunkFeatures {
        std::vector<float> mel;
        int64_t melLength = 0;   // mel frames in mel
        int64_t leftFrames = 0;  // mel frames of left context in front of the core
    };

    std::vector<float> normalizeSamples(std::span<const float> samples, std::optional<double> sourceSampleRate) const;
    void requireModelLocked() const;
    bool hasStreamedSinceResetLocked() const;
    void resetStreamLocked();
    void resetBuffersLocked(bool keepingSpeakers);
    void appendLocked(std::span<const float> samples, bool isReal);
    void prepareFeaturesLocked();
    std::optional<ChunkFeatures> getNextChunkFeaturesLocked();
    // One model step on a chunk of mel features with its left and right context (mel frames),
    // folded into the streaming state; counts the chunk.
    StreamingUpdateResult runChunkLocked(std::span<const float> mel, int64_t melLength, int64_t leftMelFrames,
                                         int64_t rightMelFrames);
    std::optional<DiarizerChunkResult> makeStreamingChunkLocked();
    std::optional<DiarizerTimelineUpdate> processLocked();

    // Model frames that start within the first `samples` samples.
    int64_t framesStartingWithin(int64_t samples) const;
    // Samples a stream must hold (silence appended) for its first `frames` model frames to lie in
    // cores with their complete right context.
    int64_t samplesFinalizing(int64_t frames) const;

    mutable std::mutex lock_;
    const SortformerConfig config_;
    AppLogger logger_;
    SortformerStateUpdater stateUpdater_;  // first to be built: it refuses unusable configurations
    const std::shared_ptr<DiarizerTimeline> timeline_;
    SortformerStreamingState state_;
    // Atomic so that a progress callback, which runs under the lock, can read it.
    std::atomic<int64_t> numFramesProcessed_ = 0;
    // numFramesProcessed_ when the current stream began: a whole recording's frames come before
    // the stream that follows it.
    int64_t streamStartFrame_ = 0;
    int64_t realSamplesReceived_ = 0;  // 16 kHz samples appended since the last reset
    bool finalized_ = false;
    std::optional<SortformerModels> models_;
    AudioMelSpectrogram melSpectrogram_;
    // The stream's samples from index melStride × nextMelFrame_ − nFFT / 2 on; a stream starts
    // with nFFT / 2 zeros, the centre padding in front of its first frame.
    std::vector<float> audioBuffer_;
    int64_t nextMelFrame_ = 0;   // index in the stream of the next mel frame to compute
    int64_t streamSamples_ = 0;  // samples in the stream: the real ones and drained silence
    // Mel frames not yet consumed, plus the left context of the next chunk; frame-major.
    std::vector<float> featureBuffer_;
    int64_t startFeat_ = 0;  // frame in featureBuffer_ where the next core starts
    int64_t diarizerChunkIndex_ = 0;
};

}  // namespace tessaro
