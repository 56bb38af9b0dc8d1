#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "speech/Diarizer/Diarizer.h"
#include "speech/Diarizer/DiarizerTimelineConfig.h"
#include "speech/Diarizer/LS-EEND/LSEENDFeatureProvider.h"
#include "speech/Diarizer/LS-EEND/LSEENDModel.h"
#include "speech/DownloadUtils.h"
#include "speech/ModelNames.h"
#include "speech/Shared/AppLogger.h"

namespace tessaro {

// The streaming diarizer on the LS-EEND model: audio goes through the feature provider and the
// model chunk by chunk, and every chunk's probabilities are final when they reach the timeline.
// It has no lock of its own: call it from one thread at a time. Failures are LSEENDError, the
// provider's, the model's and the timeline's errors.
class LSEENDDiarizer final : public Diarizer {
public:
    // No model; the timeline has one slot of 0.1 s frames unless a configuration is given.
    explicit LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    LSEENDDiarizer(std::shared_ptr<LSEENDModel> model, std::optional<DiarizerTimelineConfig> timelineConfig);
    // The variant's bundle from the default models directory (fetched when missing), on the CPU.
    LSEENDDiarizer(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                   std::optional<DiarizerTimelineConfig> timelineConfig);

    // Attaches the model with a new provider and a new timeline whose slots and frame duration
    // are the model's.
    void initialize(std::shared_ptr<LSEENDModel> model);
    void initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                    const std::optional<std::filesystem::path>& cacheDirectory,
                    platform::ml::ComputeUnits computeUnits,
                    const DownloadUtils::ProgressHandler& progressHandler = {});

    bool isAvailable() const override { return isAvailable_; }
    int64_t numFramesProcessed() const override;
    std::optional<int64_t> targetSampleRate() const override { return targetSampleRate_; }
    std::optional<double> modelFrameHz() const override { return modelFrameHz_; }
    std::optional<int64_t> numSpeakers() const override { return numSpeakers_; }
    std::shared_ptr<DiarizerTimeline> timeline() const override { return timeline_; }
    // The timeline must exist and, once a model is attached, have the model's slot count; otherwise
    // LSEENDError::initializationFailed and the timeline stays.
    void setTimeline(std::shared_ptr<DiarizerTimeline> timeline);
    // Output frames sent through the model since the last reset.
    int64_t framesFedToModel() const noexcept { return framesFedToModel_; }
    const DiarizerTimelineConfig& timelineConfig() const noexcept { return timelineConfig_; }
    const std::shared_ptr<LSEENDModel>& model() const noexcept { return model_; }

    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override;
    std::optional<DiarizerTimelineUpdate> process() override;
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate) override;
    // keepingEnrolledSpeakers absent keeps the speakers exactly when the timeline has no
    // segments, so speakers enrolled before the run survive it. Progress: (samples processed,
    // samples ready at the start, chunks), on the calling thread after each chunk with no lock
    // held; the callback may read this diarizer and its timeline, and must not feed, process,
    // reset or replace anything of it while the run goes on.
    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      ProgressCallback progressCallback) override;
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      ProgressCallback progressCallback) override;
    void reset() override;
    // Drops the model and provider; the timeline stays readable.
    void cleanup() override;
    // Null, with the provider, the timeline and the frame counter as they were, when the clip
    // gives no usable speaker or would rename a named speaker without overwritingAssignedSpeakerName;
    // errors restore them too before they are thrown.
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> withAudio,
                                                   std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> named,
                                                   bool overwritingAssignedSpeakerName) override;
    std::optional<DiarizerTimelineUpdate> finalizeSession() override;

private:
    void attach(std::shared_ptr<LSEENDModel> model);
    // Runs every chunk the provider emits and hands all probabilities to the timeline at once.
    std::optional<DiarizerTimelineUpdate> runChunkLoop(bool countingFrames, const ProgressCallback& progressCallback);
    // Resets the stream and the timeline for a whole-recording run.
    void beginCompleteRun(std::optional<bool> keepingEnrolledSpeakers);
    std::shared_ptr<DiarizerTimeline> finishCompleteRun(bool finalizeOnCompletion,
                                                        const ProgressCallback& progressCallback);

    std::shared_ptr<LSEENDModel> model_;
    std::unique_ptr<LSEENDFeatureProvider> session_;
    std::shared_ptr<DiarizerTimeline> timeline_;
    bool isAvailable_ = false;
    std::optional<int64_t> targetSampleRate_;
    std::optional<double> modelFrameHz_;
    std::optional<int64_t> numSpeakers_;
    int64_t framesFedToModel_ = 0;
    DiarizerTimelineConfig timelineConfig_;
    bool finalized_ = false;
    AppLogger logger_{"LSEENDDiarizer"};
};

}  // namespace tessaro
