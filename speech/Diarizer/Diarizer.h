#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "speech/Diarizer/DiarizerSpeaker.h"
#include "speech/Diarizer/DiarizerTimeline.h"
#include "speech/Diarizer/DiarizerTimelineUpdate.h"

namespace tessaro {

// A streaming end-to-end diarizer: audio in, per-frame speaker probabilities written into its
// DiarizerTimeline. Every operation is synchronous; failures are thrown as the implementation's
// errors. What keepingEnrolledSpeakers means, the enrollment rules and the progress units belong to
// each implementation.
class Diarizer {
public:
    // (work done so far, total work, chunks processed)
    using ProgressCallback = std::function<void(int64_t, int64_t, int64_t)>;

    virtual ~Diarizer() = default;

    // True once a model is attached.
    virtual bool isAvailable() const = 0;
    // Model output frames processed so far.
    virtual int64_t numFramesProcessed() const = 0;
    // The sample rate the model consumes; absent while it is not known.
    virtual std::optional<int64_t> targetSampleRate() const = 0;
    // Model output frames per second; absent while not known.
    virtual std::optional<double> modelFrameHz() const = 0;
    // Speaker slots of the model; absent while not known.
    virtual std::optional<int64_t> numSpeakers() const = 0;
    // The timeline this diarizer writes into.
    virtual std::shared_ptr<DiarizerTimeline> timeline() const = 0;

    // Buffers the samples, converted from the source rate when one is given, without running the
    // model.
    virtual void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) = 0;
    // Runs the model on the buffered audio that is ready and appends the result to the timeline;
    // absent when no model step could run.
    virtual std::optional<DiarizerTimelineUpdate> process() = 0;
    // addAudio followed by process().
    virtual std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                          std::optional<double> sourceSampleRate) = 0;
    // Diarizes a whole recording, replacing the timeline's content, and returns the timeline. An
    // empty callback stands for none.
    virtual std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate,
                                                              std::optional<bool> keepingEnrolledSpeakers,
                                                              bool finalizeOnCompletion,
                                                              ProgressCallback progressCallback) = 0;
    // The same for an audio file, converted to the model's rate.
    virtual std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL,
                                                              std::optional<bool> keepingEnrolledSpeakers,
                                                              bool finalizeOnCompletion,
                                                              ProgressCallback progressCallback) = 0;
    // Clears streaming state and the timeline; keeps the model.
    virtual void reset() = 0;
    // Releases the model and all buffers.
    virtual void cleanup() = 0;
    // Runs a clip of one person through the model and binds the resulting speaker slot to the
    // name; null when no slot could be bound.
    virtual std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> withAudio,
                                                           std::optional<double> sourceSampleRate,
                                                           std::optional<std::string> named,
                                                           bool overwritingAssignedSpeakerName) = 0;
    // Flushes the remaining audio and right context, then finalizes the timeline.
    virtual std::optional<DiarizerTimelineUpdate> finalizeSession() = 0;
};

}  // namespace tessaro
