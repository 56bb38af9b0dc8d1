/*
 * Drives streaming diarization with an LS-EEND model. Audio enters a feature session, the session
 * hands out model-ready chunks, and each run of the chunk loop concatenates the model's per-chunk
 * probabilities into one finalized batch for a shared DiarizerTimeline. attach builds the session
 * and a timeline sized from the model's metadata before changing any member. Until a model is
 * attached, adding audio or processing throws notInitialized. framesFedToModel_ counts frames sent
 * to the model so the first chunks can be marked as warmup up to the convolution delay. Finalizing
 * flushes the right context with silence, runs the loop a last time and finalizes the timeline.
 * enrollSpeaker snapshots session and timeline, and rolls both back unless it succeeds.
 */
#include "speech/Diarizer/LS-EEND/LSEENDDiarizer.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "speech/Diarizer/LS-EEND/LSEENDError.h"

namespace tessaro {

namespace {

// Without a configuration the timeline starts with one slot at 0.1 s frames; attach later replaces
// both values with the model's.
DiarizerTimelineConfig initialTimelineConfig(const std::optional<DiarizerTimelineConfig>& given) {
    return given ? *given : DiarizerTimelineConfig::defaultConfig(1, 0.1f);
}

}  // namespace

// session_ and model_ stay null here, and numSpeakers_ stays unset, so setTimeline accepts a
// timeline with any slot count until a model is attached.
LSEENDDiarizer::LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig)
    : timelineConfig_(initialTimelineConfig(timelineConfig)) {
    timeline_ = std::make_shared<DiarizerTimeline>(timelineConfig_);
}

LSEENDDiarizer::LSEENDDiarizer(std::shared_ptr<LSEENDModel> model, std::optional<DiarizerTimelineConfig> timelineConfig)
    : timelineConfig_(initialTimelineConfig(timelineConfig)) {
    attach(std::move(model));
}

LSEENDDiarizer::LSEENDDiarizer(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                               std::optional<DiarizerTimelineConfig> timelineConfig)
    : LSEENDDiarizer(LSEENDModel::loadFromHuggingFace(variant, stepSize, std::nullopt,
                                                      platform::ml::ComputeUnits::cpuOnly),
                     std::move(timelineConfig)) {}

void LSEENDDiarizer::attach(std::shared_ptr<LSEENDModel> model) {
    // Throwing here leaves every member unchanged.
    if (!model) throw LSEENDError::notInitialized();
    const LSEENDMetadata& metadata = model->metadata();
    auto session = std::make_unique<LSEENDFeatureProvider>(metadata);
    DiarizerTimelineConfig config = timelineConfig_;
    // Only the frame duration and slot count come from the model; every other setting is kept from
    // timelineConfig_.
    config.frameDurationSeconds = metadata.frameDurationSeconds;
    config.numSpeakers = metadata.maxSpeakers;
    auto timeline = std::make_shared<DiarizerTimeline>(config);
    // Nothing changes until everything above is built.
    model_ = std::move(model);
    session_ = std::move(session);
    timelineConfig_ = config;
    // Each attach installs a fresh, empty timeline, replacing one given through setTimeline along
    // with its speakers.
    timeline_ = std::move(timeline);
    targetSampleRate_ = metadata.sampleRate;
    // For example, 0.1 s frames give 10 Hz.
    modelFrameHz_ = 1.0 / static_cast<double>(metadata.frameDurationSeconds);
    numSpeakers_ = metadata.maxSpeakers;
    isAvailable_ = true;
}

void LSEENDDiarizer::initialize(std::shared_ptr<LSEENDModel> model) {
    attach(std::move(model));
    session_->reset();
    // Restarting the count marks the next chunks as warmup again.
    framesFedToModel_ = 0;
    finalized_ = false;
}

void LSEENDDiarizer::initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                                const std::optional<std::filesystem::path>& cacheDirectory,
                                platform::ml::ComputeUnits computeUnits,
                                const DownloadUtils::ProgressHandler& progressHandler) {
    initialize(LSEENDModel::loadFromHuggingFace(variant, stepSize, cacheDirectory, computeUnits, progressHandler));
}

void LSEENDDiarizer::setTimeline(std::shared_ptr<DiarizerTimeline> timeline) {
    if (!timeline) throw LSEENDError::initializationFailed("The diarizer's timeline cannot be null");
    const int64_t slots = timeline->config().numSpeakers;
    // Every chunk's probabilities carry maxSpeakers values per frame.
    if (numSpeakers_ && slots != *numSpeakers_) {
        throw LSEENDError::initializationFailed("A timeline of " + std::to_string(slots) +
                                                " speaker slots cannot take the model's " +
                                                std::to_string(*numSpeakers_));
    }
    timeline_ = std::move(timeline);
}

int64_t LSEENDDiarizer::numFramesProcessed() const { return timeline_->numFinalizedFrames(); }

void LSEENDDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    // Empty input returns before the session check, so it does not throw even when uninitialized.
    if (samples.empty()) return;
    if (!session_) throw LSEENDError::notInitialized();
    session_->enqueueAudio(samples, sourceSampleRate, /*eagerPreprocessing=*/true);
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process() { return runChunkLoop(true, {}); }

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate) {
    addAudio(samples, sourceSampleRate);
    return process();
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::runChunkLoop(bool countingFrames,
                                                                   const ProgressCallback& progressCallback) {
    if (!session_ || !model_) throw LSEENDError::notInitialized();
    const LSEENDMetadata& metadata = model_->metadata();
    // For example, hopLength 160, subsampling 10 and chunkSize 10 would make each chunk 16000
    // samples.
    const int64_t samplesPerChunk = metadata.hopLength * metadata.subsampling * metadata.chunkSize;
    const int64_t ready = session_->readyChunks();
    // Used only for progress reports, this counts the chunks that were ready when the loop
    // started.
    const int64_t totalSamples = ready * samplesPerChunk;
    std::vector<float> probabilities;
    probabilities.reserve(static_cast<size_t>(ready * metadata.maxSpeakers * metadata.chunkSize));
    int64_t chunksDone = 0;
    while (LSEENDInput* input = session_->emitNextChunk()) {
        if (countingFrames) {
            // Clamped to [0, chunkSize]. For example, convDelay 15 with chunkSize 10 gives 10,
            // then 5, then 0 for later chunks. When not counting, the input's warmupFrames and
            // framesFedToModel_ are left as they were.
            input->warmupFrames =
                std::max<int64_t>(0, std::min(metadata.chunkSize, metadata.convDelay - framesFedToModel_));
            framesFedToModel_ += metadata.chunkSize;
        }
        const std::vector<float> chunk = model_->predict(*input);
        probabilities.insert(probabilities.end(), chunk.begin(), chunk.end());
        ++chunksDone;
        if (progressCallback) progressCallback(chunksDone * samplesPerChunk, totalSamples, chunksDone);
    }
    // With no chunk ready the timeline is untouched.
    if (probabilities.empty()) return std::nullopt;
    // Everything goes in as finalized, with no tentative frames.
    return timeline_->addPredictions(std::move(probabilities), {});
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::finalizeSession() {
    // A second call does nothing. reset, initialize and the complete-run paths clear the flag.
    if (finalized_) return std::nullopt;
    if (!session_) throw LSEENDError::notInitialized();
    // Trailing silence pushes the last real frames and their right context through the model.
    session_->drainRightContextWithSilence(/*flush=*/true);
    std::optional<DiarizerTimelineUpdate> update = runChunkLoop(true, {});
    // This runs even when the loop produced nothing, so tentative segments still become finalized.
    timeline_->finalize();
    finalized_ = true;
    return update;
}

void LSEENDDiarizer::beginCompleteRun(std::optional<bool> keepingEnrolledSpeakers) {
    if (!session_ || !model_) throw LSEENDError::notInitialized();
    // By default, speakers are kept only while the timeline has no segments, so speakers enrolled
    // before any run survive, while a timeline that already has segments is cleared of speakers.
    const bool keep = keepingEnrolledSpeakers.value_or(!timeline_->hasSegments());
    session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    timeline_->reset(keep);
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::finishCompleteRun(bool finalizeOnCompletion,
                                                                    const ProgressCallback& progressCallback) {
    // Without finalizing, audio too short to fill a chunk stays queued in the session.
    if (finalizeOnCompletion) session_->drainRightContextWithSilence(/*flush=*/true);
    // The update is dropped; callers read the returned timeline.
    runChunkLoop(true, progressCallback);
    if (finalizeOnCompletion) {
        timeline_->finalize();
        finalized_ = true;
    }
    return timeline_;
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  ProgressCallback progressCallback) {
    beginCompleteRun(keepingEnrolledSpeakers);
    addAudio(samples, sourceSampleRate);
    return finishCompleteRun(finalizeOnCompletion, progressCallback);
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(const std::filesystem::path& audioFileURL,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  ProgressCallback progressCallback) {
    beginCompleteRun(keepingEnrolledSpeakers);
    session_->enqueueAudioFile(audioFileURL);
    return finishCompleteRun(finalizeOnCompletion, progressCallback);
}

void LSEENDDiarizer::reset() {
    if (session_) session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    // Every speaker is dropped, enrolled ones included.
    timeline_->reset(false);
}

// The timeline and its configuration survive, but with model_ and session_ gone the next process
// throws notInitialized until a new model is attached.
void LSEENDDiarizer::cleanup() {
    if (session_) session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    model_.reset();
    session_.reset();
    modelFrameHz_.reset();
    numSpeakers_.reset();
    targetSampleRate_.reset();
    isAvailable_ = false;
}

std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollSpeaker(std::span<const float> withAudio,
                                                               std::optional<double> sourceSampleRate,
                                                               std::optional<std::string> named,
                                                               bool overwritingAssignedSpeakerName) {
    if (!session_) throw LSEENDError::notInitialized();
    std::optional<LSEENDFeatureProvider::Snapshot> providerSnapshot = session_->takeSnapshot();
    const DiarizerTimeline::Snapshot timelineSnapshot = timeline_->takeSnapshot();
    // Restoring this keeps the enrollment run's frames out of warmup counting.
    const int64_t framesBefore = framesFedToModel_;
    // Anything short of a success leaves the stream exactly as it was.
    const auto restore = [&] {
        // Rolling back without keeping speakers also removes any speakers that appeared during
        // enrollment.
        session_->rollback(std::move(*providerSnapshot), /*keepingState=*/false);
        timeline_->rollback(timelineSnapshot, /*keepingSpeakers=*/false);
        framesFedToModel_ = framesBefore;
    };

    std::shared_ptr<DiarizerSpeaker> speaker;
    try {
        if (timeline_->hasSegments()) {
            logger_.warning("Enrolling speaker mid session. The timeline will be reset if successful.");
        }
        // Everything received so far goes into the timeline first.
        session_->drainRightContextWithSilence(/*flush=*/true);
        runChunkLoop(true, {});

        // With no name given, every occupied slot is excluded; otherwise only slots whose speaker
        // already has a name are excluded.
        std::set<int64_t> excluded;
        for (const auto& [slot, current] : timeline_->speakers()) {
            if (!named || current->name()) excluded.insert(slot);
        }

        session_->enqueueAudio(withAudio, sourceSampleRate, /*eagerPreprocessing=*/false);
        session_->drainRightContextWithSilence(/*flush=*/true);
        // Enrollment frames are not counted, so warmup marking of the stream is unaffected.
        const std::optional<DiarizerTimelineUpdate> update = runChunkLoop(false, {});

        if (update && !update->finalizedSegments.empty()) {
            std::map<int64_t, float> scores;  // slot order decides ties
            for (const DiarizerSegment& segment : update->finalizedSegments) {
                // For example, slot 1 with activity 0.8 over 10 frames scores 8 and slot 2 with
                // 0.9 over 5 frames scores 4.5, so slot 1 leads.
                scores[segment.speakerIndex] += segment.activity * static_cast<float>(segment.length());
            }
            auto best = scores.begin();
            // A slot that is not excluded beats an excluded one. Between slots of the same status,
            // the higher score wins, and ties keep the lower slot because the map iterates in
            // ascending order. An excluded slot therefore wins only when every scored slot is
            // excluded.
            for (auto candidate = std::next(scores.begin()); candidate != scores.end(); ++candidate) {
                const bool bestExcluded = excluded.contains(best->first);
                const bool candidateExcluded = excluded.contains(candidate->first);
                if ((bestExcluded && !candidateExcluded) ||
                    (bestExcluded == candidateExcluded && candidate->second > best->second)) {
                    best = candidate;
                }
            }
            const auto speakers = timeline_->speakers();
            // If the winning slot holds no speaker, speaker stays null and the stream is rolled
            // back.
            const auto found = speakers.find(best->first);
            // A named speaker is only renamed, or unnamed, when the caller allows it.
            if (found != speakers.end() && (!found->second->name() || overwritingAssignedSpeakerName)) {
                speaker = found->second;
            }
        }
    } catch (...) {
        restore();
        throw;
    }
    // No segments, no speaker in the winning slot, or a refused rename all lead here.
    if (!speaker) {
        restore();
        return nullptr;
    }
    // An absent name leaves the speaker unnamed.
    speaker->rename(std::move(named));
    // This discards the enrollment frames and every segment, keeping the speaker in its slot.
    timeline_->reset(/*keepingSpeakers=*/true);
    return speaker;
}

}  // namespace tessaro
