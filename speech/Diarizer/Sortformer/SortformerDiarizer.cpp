/*
 * Streams or batch-processes audio through a four-slot Sortformer model and feeds per-frame
 * speaker probabilities into a shared timeline. In streaming use, samples are normalized to 16 kHz
 * and appended to audioBuffer_. prepareFeaturesLocked then turns complete windows into mel frames
 * in featureBuffer_. getNextChunkFeaturesLocked cuts a chunk once its core and right context are
 * present, and runChunkLocked runs the model and updates state_ (speaker cache and FIFO) through
 * stateUpdater_. finalizeSession pads with silence, while processComplete runs a whole recording
 * and rebuilds the timeline. enrollSpeaker runs a clip as its own stream and names the slot that
 * spoke most. The *Locked methods expect their caller to hold lock_.
 */
#include "speech/Diarizer/Sortformer/SortformerDiarizer.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

#include "platform/foundation/TextFormat.h"
#include "speech/Diarizer/Sortformer/SortformerError.h"
#include "speech/Diarizer/Sortformer/SortformerFeatureLoader.h"
#include "speech/Shared/AudioConverter.h"

namespace tessaro {

namespace {

constexpr int64_t diarizerSub = SortformerConfig::subsamplingFactor;
constexpr int64_t diarizerSlots = SortformerConfig::numSpeakers;
constexpr int64_t diarizerMelFeatures = SortformerConfig::melFeatures;

// The timeline always gets the model's four slots, whatever count the caller passed.
DiarizerTimelineConfig withSortformerSlots(DiarizerTimelineConfig config) {
    config.numSpeakers = SortformerConfig::numSpeakers;
    return config;
}

std::string enrolledSpeakerText(const std::optional<std::string>& name) {
    return name ? "named '" + *name + "'" : "(no name)";
}

// The first `frames` frames of the probabilities, or all of them when they hold fewer.
void keepFirstFrames(std::vector<float>& predictions, int64_t frames) {
    // A negative count keeps nothing. For example, a count of 10 keeps at most 40 floats, four
    // slots per frame.
    predictions.resize(std::min(predictions.size(), static_cast<size_t>(std::max<int64_t>(frames, 0) * diarizerSlots)));
}

}  // namespace

SortformerDiarizer::SortformerDiarizer(SortformerConfig config, DiarizerTimelineConfig timelineConfig)
    : config_(config),
      logger_("SortformerDiarizerPipeline"),
      stateUpdater_(config_),
      timeline_(std::make_shared<DiarizerTimeline>(withSortformerSlots(timelineConfig))),
      state_(config_) {
    // The constructor starts from the same stream state as a reset, including the leading zeros in
    // audioBuffer_.
    resetStreamLocked();
    // This reserves room for one full chunk plus one extra core. With the defaults that is (112 +
    // 48) × 128 = 20480 floats.
    featureBuffer_.reserve(static_cast<size_t>((config_.chunkMelFrames() + config_.coreFrames()) * diarizerMelFeatures));
}

SortformerDiarizer::~SortformerDiarizer() = default;

void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath) {
    logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
    // The models are loaded before the lock is taken. Swapping them in under the lock also
    // discards the streaming state and the timeline's speakers.
    SortformerModels models = SortformerModels::load(config_, mainModelPath);
    const double duration = models.compilationDuration();
    {
        std::lock_guard lock(lock_);
        models_.emplace(std::move(models));
        state_ = SortformerStreamingState(config_);
        resetBuffersLocked(false);
    }
    logger_.info("Sortformer initialized in " + platform::foundation::formatC("%.2f", duration) + "s");
}

void SortformerDiarizer::initialize(SortformerModels models) {
    std::lock_guard lock(lock_);
    models_.emplace(std::move(models));
    state_ = SortformerStreamingState(config_);
    resetBuffersLocked(false);
    logger_.info("Sortformer initialized with pre-loaded models");
}

bool SortformerDiarizer::isAvailable() const {
    std::lock_guard lock(lock_);
    return models_.has_value();
}

// Neither takes the lock: a progress callback runs under it and may read both.
int64_t SortformerDiarizer::numFramesProcessed() const { return numFramesProcessed_; }

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::timeline() const { return timeline_; }

SortformerStreamingState SortformerDiarizer::state() const {
    std::lock_guard lock(lock_);
    // Returns a copy taken under the lock, so later processing does not change it.
    return state_;
}

std::vector<float> SortformerDiarizer::normalizeSamples(std::span<const float> samples,
                                                        std::optional<double> sourceSampleRate) const {
    std::vector<float> given(samples.begin(), samples.end());
    // When no rate is given or the rate is already 16000, the samples are copied unchanged; any
    // other rate is resampled.
    if (!sourceSampleRate || *sourceSampleRate == static_cast<double>(SortformerConfig::sampleRate)) return given;
    return AudioConverter(static_cast<double>(SortformerConfig::sampleRate)).resample(given, *sourceSampleRate);
}

void SortformerDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    const std::vector<float> normalized = normalizeSamples(samples, sourceSampleRate);
    std::lock_guard lock(lock_);
    // Samples passed by a caller count as real, unlike the silence padding that finalizeSession
    // adds.
    appendLocked(normalized, true);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process() {
    std::lock_guard lock(lock_);
    return processLocked();
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate) {
    const std::vector<float> normalized = normalizeSamples(samples, sourceSampleRate);
    std::lock_guard lock(lock_);
    appendLocked(normalized, true);
    return processLocked();
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::processLocked() {
    // Every chunk that is ready is run. The result is nullopt when none of them confirmed a frame.
    auto chunk = makeStreamingChunkLocked();
    if (!chunk) return std::nullopt;
    // The chunk was stamped with the old frame count as its start, so the counter is advanced only
    // after the chunk is built.
    numFramesProcessed_ += chunk->finalizedFrameCount;
    return timeline_->addChunk(std::move(*chunk));
}

void SortformerDiarizer::requireModelLocked() const {
    if (!models_) throw SortformerError::notInitialized();
}

bool SortformerDiarizer::hasStreamedSinceResetLocked() const {
    // processComplete uses this to decide whether to keep speakers by default.
    return streamSamples_ > 0 || !featureBuffer_.empty() || diarizerChunkIndex_ > 0;
}

void SortformerDiarizer::resetStreamLocked() {
    // The nFFT / 2 zeros stand in front of frame 0's centre, so the first window lies entirely
    // inside the buffer.
    audioBuffer_.assign(static_cast<size_t>(melSpectrogram_.nFFT() / 2), 0.0f);
    nextMelFrame_ = 0;
    streamSamples_ = 0;
    featureBuffer_.clear();
    startFeat_ = 0;
    diarizerChunkIndex_ = 0;
    numFramesProcessed_ = 0;
    streamStartFrame_ = 0;
    realSamplesReceived_ = 0;
    // Clearing finalized_ lets appendLocked accept audio again.
    finalized_ = false;
}

void SortformerDiarizer::resetBuffersLocked(bool keepingSpeakers) {
    resetStreamLocked();
    timeline_->reset(keepingSpeakers);
}

void SortformerDiarizer::appendLocked(std::span<const float> samples, bool isReal) {
    // After finalizeSession, every append throws until reset or another stream reset clears the
    // flag.
    if (finalized_) {
        throw SortformerError::invalidState("the session was finalized; reset() starts a new one");
    }
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    streamSamples_ += static_cast<int64_t>(samples.size());
    if (isReal) realSamplesReceived_ += static_cast<int64_t>(samples.size());
    prepareFeaturesLocked();
}

// Mel frame t of the stream is centred on sample melStride × t; it is computed once the stream
// holds melWindow samples from melStride × t on, so a frame never sees zeros in place of audio
// that has yet to come. The buffer starts nFFT / 2 samples before the next frame's centre, which
// places every window inside it, its pre-emphasis history included.
void SortformerDiarizer::prepareFeaturesLocked() {
    constexpr int64_t stride = SortformerConfig::melStride;
    constexpr int64_t window = SortformerConfig::melWindow;
    if (streamSamples_ < window) return;
    // For example, with 1000 stream samples and nextMelFrame_ 0: (1000 − 400) / 160 + 1 = 4
    // frames. Frame 3 needs samples up to 480 + 400 = 880, while frame 4 would need 1040.
    const int64_t ready = (streamSamples_ - window) / stride + 1 - nextMelFrame_;
    if (ready < 1) return;
    const auto frames = melSpectrogram_.computeFlatTransposed(
        audioBuffer_, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded, static_cast<int>(ready));
    // Only the first ready frames of the result are taken.
    featureBuffer_.insert(featureBuffer_.end(), frames.mel.begin(), frames.mel.begin() + ready * diarizerMelFeatures);
    // Dropping ready × 160 samples moves the start of the buffer forward by exactly the frames
    // consumed, so it again begins nFFT / 2 before the next frame's centre.
    audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + ready * stride);
    nextMelFrame_ += ready;
}

std::optional<SortformerDiarizer::ChunkFeatures> SortformerDiarizer::getNextChunkFeaturesLocked() {
    const int64_t lcM = config_.chunkLeftContext * diarizerSub;
    const int64_t rcM = config_.chunkRightContext * diarizerSub;
    const auto available = static_cast<int64_t>(featureBuffer_.size()) / diarizerMelFeatures;
    const int64_t end = std::min(available, startFeat_ + config_.coreFrames());
    // When chunkRightContext is 0, a core shorter than coreFrames can still be cut from whatever
    // frames are available.
    if (startFeat_ >= end) return std::nullopt;
    const int64_t rightEnd = end + rcM;
    // A chunk is only cut when its core and whole right context are there.
    if (available < rightEnd) return std::nullopt;
    // With the defaults, the first chunk has no left context: frames 0 to 103, melLength 104.
    // After a drop of 40 frames, startFeat_ becomes 8. The second chunk then spans 8 + 48 + 56 =
    // 112 frames, the full chunkMelFrames.
    const int64_t left = std::min(startFeat_, lcM);
    const int64_t from = startFeat_ - left;
    ChunkFeatures chunk;
    chunk.mel.assign(featureBuffer_.begin() + from * diarizerMelFeatures,
                     featureBuffer_.begin() + rightEnd * diarizerMelFeatures);
    chunk.melLength = rightEnd - from;
    chunk.leftFrames = left;
    startFeat_ = end;
    // Exactly lcM frames of left context stay in front of the next core.
    const int64_t drop = end - lcM;
    if (drop >= 1) {
        featureBuffer_.erase(featureBuffer_.begin(), featureBuffer_.begin() + drop * diarizerMelFeatures);
        startFeat_ -= drop;
    }
    return chunk;
}

StreamingUpdateResult SortformerDiarizer::runChunkLocked(std::span<const float> mel, int64_t melLength,
                                                         int64_t leftMelFrames, int64_t rightMelFrames) {
    // The model sees the current speaker cache and FIFO, and streamingUpdate then advances both.
    const auto out = models_->runMainModel(mel, melLength, state_.spkcache, state_.spkcacheLength, state_.fifo,
                                           state_.fifoLength, config_);
    // The embeddings are trimmed to preEncoderDims values per model frame of the chunk.
    const std::span<const float> embeddings(
        out.chunkEmbeddings.data(),
        std::min(out.chunkEmbeddings.size(), static_cast<size_t>(SortformerConfig::preEncoderDims * out.chunkLength)));
    // Mel frames to model frames: the left context rounded to the nearest, the right one up.
    auto result = stateUpdater_.streamingUpdate(state_, embeddings, out.predictions,
                                                (leftMelFrames + diarizerSub / 2) / diarizerSub,
                                                (rightMelFrames + diarizerSub - 1) / diarizerSub);
    // Counts the chunks run since the last stream reset. The counter is read by
    // hasStreamedSinceResetLocked and by the progress estimate.
    diarizerChunkIndex_ += 1;
    return result;
}

std::optional<DiarizerChunkResult> SortformerDiarizer::makeStreamingChunkLocked() {
    requireModelLocked();
    std::vector<float> finalized;
    std::vector<float> tentative;
    int64_t frames = 0;
    // Confirmed frames from all chunks are joined in order. Only the last chunk's tentative frames
    // are kept, because each chunk's tentative frames replace the previous ones.
    while (auto features = getNextChunkFeaturesLocked()) {
        auto result = runChunkLocked(features->mel, features->melLength, features->leftFrames,
                                     config_.chunkRightContext * diarizerSub);
        finalized.insert(finalized.end(), result.confirmed.begin(), result.confirmed.end());
        frames += result.confirmedFrameCount();
        tentative = std::move(result.tentative);
    }
    // If nothing was confirmed, nothing is returned, even when the tentative frames changed.
    if (finalized.empty()) return std::nullopt;
    const auto tentativeFrames = static_cast<int64_t>(tentative.size()) / diarizerSlots;
    return DiarizerChunkResult(numFramesProcessed_, std::move(finalized), frames, std::move(tentative), tentativeFrames);
}

int64_t SortformerDiarizer::framesStartingWithin(int64_t samples) const {
    const int64_t samplesPerFrame = diarizerSub * SortformerConfig::melStride;
    // This is a ceiling of samples divided by 1280 per model frame. For example, 16000 samples
    // give 12.5, which rounds up to 13 frames.
    return (std::max<int64_t>(samples, 0) + samplesPerFrame - 1) / samplesPerFrame;
}

int64_t SortformerDiarizer::samplesFinalizing(int64_t frames) const {
    if (frames < 1) return 0;
    // Returns the stream length whose final mel frame is the last right-context frame of the core
    // that holds the given frame. With the defaults and 13 frames: cores = 3, lastMelFrame = 3 ×
    // 48 + 56 − 1 = 199, giving 199 × 160 + 400 = 32240 samples. prepareFeaturesLocked computes
    // exactly 200 mel frames from that length.
    const int64_t cores = (frames + config_.chunkLen - 1) / config_.chunkLen;
    const int64_t lastMelFrame = cores * config_.coreFrames() + config_.chunkRightContext * diarizerSub - 1;
    return lastMelFrame * SortformerConfig::melStride + SortformerConfig::melWindow;
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::finalizeSession() {
    std::lock_guard lock(lock_);
    requireModelLocked();
    // A second call returns nullopt and adds nothing.
    if (finalized_) return std::nullopt;

    // Silence after the audio gives its last frames a core with the whole right context.
    const int64_t framesToKeep = framesStartingWithin(realSamplesReceived_);
    const int64_t silence = samplesFinalizing(framesToKeep) - streamSamples_;
    // The padding is marked as not real, so it does not add to realSamplesReceived_.
    if (silence > 0) appendLocked(std::vector<float>(static_cast<size_t>(silence), 0.0f), false);
    std::vector<float> all;
    if (auto chunk = makeStreamingChunkLocked()) all = std::move(chunk->finalizedPredictions);
    // No frame that starts after the last real sample; the stream's frames count from its own start.
    keepFirstFrames(all, framesToKeep - (numFramesProcessed_ - streamStartFrame_));
    numFramesProcessed_ += static_cast<int64_t>(all.size()) / diarizerSlots;

    std::optional<DiarizerTimelineUpdate> update;
    if (!all.empty()) update = timeline_->addPredictions(std::move(all), {});
    // After this, appendLocked refuses audio until a reset.
    timeline_->finalize();
    finalized_ = true;
    return update;
}

void SortformerDiarizer::reset() {
    std::lock_guard lock(lock_);
    // A fresh state drops the speaker cache and FIFO, and passing false drops the timeline's
    // speakers as well.
    state_ = SortformerStreamingState(config_);
    resetBuffersLocked(false);
    logger_.debug("Sortformer state reset");
}

void SortformerDiarizer::cleanup() {
    std::lock_guard lock(lock_);
    // Without models, isAvailable is false and every call that requires a model throws
    // notInitialized.
    models_.reset();
    state_.cleanup();
    resetBuffersLocked(false);
    logger_.info("Sortformer resources cleaned up");
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(std::span<const float> samples,
                                                                      std::optional<double> sourceSampleRate,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      ProgressCallback progressCallback) {
    std::vector<float> audio = normalizeSamples(samples, sourceSampleRate);
    std::lock_guard lock(lock_);
    requireModelLocked();
    // If nothing has been streamed since the last reset, as after an enrollment, speakers are kept
    // by default. When they are not kept, the cache and FIFO are also started afresh.
    const bool keep = keepingEnrolledSpeakers.value_or(!hasStreamedSinceResetLocked());
    if (!keep) state_ = SortformerStreamingState(config_);
    resetBuffersLocked(keep);

    // The recording ends like a stream: silence gives its last frames their right context.
    const auto total = static_cast<int64_t>(audio.size());
    const int64_t framesToKeep = framesStartingWithin(total);
    // The recording is only ever lengthened with zeros, up to the length that completes the last
    // needed core with its right context.
    audio.resize(static_cast<size_t>(std::max(total, samplesFinalizing(framesToKeep))), 0.0f);
    SortformerFeatureLoader loader(config_, audio);
    std::vector<float> all;
    std::vector<float> tentative;
    int64_t chunksRun = 0;
    while (auto chunk = loader.next()) {
        auto result = runChunkLocked(chunk->chunkFeatures, chunk->chunkLength, chunk->leftOffset, chunk->rightOffset);
        all.insert(all.end(), result.confirmed.begin(), result.confirmed.end());
        tentative = std::move(result.tentative);
        chunksRun += 1;
        if (progressCallback) {
            // This estimates progress from cores run, 48 × 160 = 7680 samples each with the
            // defaults, capped at the recording length. diarizerChunkIndex_ was reset above, so it
            // counts only this recording's chunks.
            const int64_t done = diarizerChunkIndex_ * config_.coreFrames() * SortformerConfig::melStride;
            progressCallback(std::min(total, done), total, chunksRun);
        }
    }
    keepFirstFrames(all, framesToKeep);
    // Tentative frames get only what confirmed frames left of framesToKeep. If the confirmed
    // frames already reach it, the tentative frames are emptied.
    keepFirstFrames(tentative, framesToKeep - static_cast<int64_t>(all.size()) / diarizerSlots);
    numFramesProcessed_ = static_cast<int64_t>(all.size() + tentative.size()) / diarizerSlots;
    streamStartFrame_ = numFramesProcessed_;  // audio streamed from now on follows the recording
    if (config_.debugMode) {
        const std::string line = "[DEBUG] Phase 2 complete: diarizerChunks=" + std::to_string(diarizerChunkIndex_) +
                                 ", totalProbs=" + std::to_string(all.size() + tentative.size()) +
                                 ", totalFrames=" + std::to_string(numFramesProcessed_.load()) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    timeline_->rebuild(std::move(all), std::move(tentative), keep, finalizeOnCompletion);
    return timeline_;
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(const std::filesystem::path& audioFileURL,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      ProgressCallback progressCallback) {
    // The file is decoded and resampled to 16 kHz here, so passing nullopt below skips a second
    // resample.
    const std::vector<float> samples =
        AudioConverter(static_cast<double>(SortformerConfig::sampleRate)).resampleAudioFile(audioFileURL);
    return processComplete(samples, std::nullopt, keepingEnrolledSpeakers, finalizeOnCompletion,
                           std::move(progressCallback));
}

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeaker(std::span<const float> withAudio,
                                                                   std::optional<double> sourceSampleRate,
                                                                   std::optional<std::string> named,
                                                                   bool overwritingAssignedSpeakerName) {
    const std::string who = enrolledSpeakerText(named);
    // An empty clip returns before the lock is taken and changes no state.
    if (withAudio.empty()) {
        logger_.warning("Failed to enroll speaker " + who + " because no speech detected");
        return nullptr;
    }
    const std::vector<float> clip = normalizeSamples(withAudio, sourceSampleRate);
    std::lock_guard lock(lock_);
    requireModelLocked();
    if (timeline_->hasSegments()) {
        logger_.warning("Trying to enroll a speaker while timeline has segments; timeline will be reset");
    }
    // Segments are dropped but speakers stay, so slots known before the clip can be told apart
    // from new ones.
    timeline_->reset(true);
    std::set<int64_t> existing;
    for (const auto& [slot, speaker] : timeline_->speakers()) existing.insert(slot);

    // The clip is a stream of its own; the speaker cache and FIFO carry on.
    resetStreamLocked();
    appendLocked(clip, true);
    auto chunk = makeStreamingChunkLocked();
    // For example, the default chunkLen 6 and right context 7 give 0.08 × 13 = 1.04 seconds as the
    // minimum.
    if (!chunk) {
        const float seconds = static_cast<float>(diarizerSub) * static_cast<float>(SortformerConfig::melStride) /
                              static_cast<float>(SortformerConfig::sampleRate) *
                              static_cast<float>(config_.chunkLen + config_.chunkRightContext);
        logger_.warning("Failed to enroll speaker " + who + ": not enough audio was provided. " +
                        "Please provide at least " + platform::foundation::formatC("%.2f", static_cast<double>(seconds)) +
                        " seconds of speech.");
        // Nothing of the clip may linger into the next stream.
        resetStreamLocked();
        return nullptr;
    }
    numFramesProcessed_ += chunk->finalizedFrameCount;
    timeline_->addChunk(std::move(*chunk));

    std::shared_ptr<DiarizerSpeaker> chosen;
    int64_t chosenFrames = 0;
    // Picks the speaker with the most speech frames; on a tie, the first in the iteration order of
    // speakers() wins.
    for (const auto& [slot, speaker] : timeline_->speakers()) {
        const int64_t frames = speaker->numSpeechFrames();
        if (!chosen || frames > chosenFrames) {
            chosen = speaker;
            chosenFrames = frames;
        }
    }
    std::shared_ptr<DiarizerSpeaker> result;
    if (!chosen || !chosen->hasSegments()) {
        logger_.warning("Failed to enroll speaker " + who + " because no speech detected");
    } else if (const auto old = chosen->name(); old && !overwritingAssignedSpeakerName) {
        logger_.warning("Failed to enroll speaker " + who + ": diarizer matched existing speaker '" + *old + "' " +
                        "at index " + std::to_string(chosen->index()) +
                        " and overwritingAssignedSpeakerName=false");
    } else {
        if (old) {
            logger_.warning("Newly-enrolled speaker " + who + " will overwrite the old one named " + *old +
                            " at index " + std::to_string(chosen->index()));
        }
        chosen->rename(named);
        // Adding the chosen index lets the enrolled speaker survive the reset below. Speakers that
        // appeared only from the clip and were not chosen are dropped.
        existing.insert(chosen->index());
        result = chosen;
    }

    // The speakers from before and the enrolled one stay, without segments; the stream restarts.
    timeline_->resetKeepingSpeakersWhere(
        [&existing](const DiarizerSpeaker& speaker) { return existing.contains(speaker.index()); });
    // After this reset, hasStreamedSinceResetLocked is false, so processComplete keeps the
    // enrolled speakers by default.
    resetStreamLocked();
    if (result) {
        logger_.info("Enrolled speaker " + who + " with " + std::to_string(clip.size()) + " samples " + "(" +
                     platform::foundation::formatC("%.1f", static_cast<double>(static_cast<float>(clip.size()) /
                                                                               static_cast<float>(SortformerConfig::sampleRate))) +
                     "s), " + "spkcache=" + std::to_string(state_.spkcacheLength) +
                     ", fifo=" + std::to_string(state_.fifoLength));
    }
    return result;
}

}  // namespace tessaro
