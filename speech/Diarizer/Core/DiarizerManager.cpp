/*
 * Runs chunked diarization with speaker tracking across chunks. performCompleteDiarization checks
 * the models and the chunk settings, then slides a chunkSize window by step samples over the
 * audio. For each chunk, processChunkWithSpeakerTracking zero-pads a buffer, runs segmentation,
 * masks out overlapped frames, extracts one embedding per speaker slot, and asks speakerManager_
 * for persistent ids. createTimedSegments then turns each slot's active frame runs into timed
 * segments. models_ and embeddingExtractor_ are read and written only under fieldsLock_, and
 * callers work on copies taken there. Without initialize, diarization and extractSpeakerEmbedding
 * throw notInitialized.
 */
#include "speech/Diarizer/Core/DiarizerManager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>

#include "speech/Diarizer/DiarizerError.h"

namespace tessaro {

namespace {

// Passed to the segmentation as its window length, and one of the two bounds on the chunk buffer.
constexpr int64_t onlineSegmentationWindow = 160000;
constexpr double onlineFrameDuration = 0.0619375;
// Seconds between segmentation frames. It places frame starts in time and turns activity counts
// into seconds.
constexpr double onlineFrameStep = 0.016875;

using OnlineDiarizerClock = std::chrono::steady_clock;

// Uses the monotonic clock, so the debug timings are unaffected by wall-clock changes.
double onlineDiarizerSecondsSince(OnlineDiarizerClock::time_point start) {
    return std::chrono::duration<double>(OnlineDiarizerClock::now() - start).count();
}

// Whole seconds of a setting (halves away from zero) times the rate, or nothing beyond 64 bits.
std::optional<int64_t> onlineChunkSamples(float seconds, int64_t sampleRate) {
    // Seconds are rounded before scaling: 10.5 s at 16000 Hz gives 11 × 16000 = 176000 samples,
    // and 2.4 s gives 32000.
    const double whole = std::round(static_cast<double>(seconds));
    // 2^63: the first double past the signed 64-bit range.
    if (!(std::fabs(whole) < 9223372036854775808.0)) return std::nullopt;
    int64_t samples = 0;
    // The compiler builtin reports a product that overflows int64 instead of wrapping.
    if (__builtin_mul_overflow(static_cast<int64_t>(whole), sampleRate, &samples)) return std::nullopt;
    return samples;
}

float onlineEmbeddingNorm(const std::vector<float>& embedding) {
    return std::sqrt(std::inner_product(embedding.begin(), embedding.end(), embedding.begin(), 0.0f));
}

}  // namespace

AudioValidationResult AudioValidation::validateAudio(std::span<const float> samples) {
    AudioValidationResult result;
    // Duration assumes 16000 samples per second. An empty buffer collects three issues: too short,
    // no data, and quiet, since its rms is 0.
    result.durationSeconds = static_cast<float>(samples.size()) / 16000.0f;
    if (result.durationSeconds < 1.0f) result.issues.emplace_back("Audio too short (minimum 1 second)");
    if (samples.empty()) result.issues.emplace_back("No audio data");
    // A 32-bit sum stops growing on long buffers: an hour of steady speech would read as silence.
    double energy = 0;
    for (const float sample : samples) energy += static_cast<double>(sample) * sample;
    const double rms = samples.empty() ? 0.0 : std::sqrt(energy / static_cast<double>(samples.size()));
    if (rms < 0.01) result.issues.emplace_back("Audio too quiet or silent");
    result.isValid = result.issues.empty();
    return result;
}

bool AudioValidation::validateEmbedding(const std::vector<float>& embedding) {
    if (embedding.empty()) return false;
    // Any NaN or infinity rejects the embedding before its norm is taken.
    if (!std::all_of(embedding.begin(), embedding.end(), [](float value) { return std::isfinite(value); })) return false;
    return onlineEmbeddingNorm(embedding) > 0.1f;
}

// Both speakerManager_ thresholds scale with clusteringThreshold: 0.7 gives 0.84 and 0.56.
DiarizerManager::DiarizerManager(DiarizerConfig config)
    : logger_("Diarizer"),
      config_(config),
      speakerManager_(1.2f * config.clusteringThreshold, 0.8f * config.clusteringThreshold, config.minSpeechDuration,
                      config.minEmbeddingUpdateDuration) {}

// The extractor is built outside the lock and then published. models_ is stored in a second locked
// step, so isAvailable stays false until the models land.
void DiarizerManager::initialize(DiarizerModels models) {
    logger_.info("Initializing diarization system");
    auto extractor = std::make_shared<EmbeddingExtractor>(models.embeddingModel);
    {
        const std::lock_guard lock(fieldsLock_);
        embeddingExtractor_ = std::move(extractor);
    }
    logger_.info("EmbeddingExtractor initialized with embedding model");
    const std::lock_guard lock(fieldsLock_);
    models_ = std::move(models);
}

// Only the models are dropped, not the extractor. Afterwards isAvailable is false, and diarization
// and extractSpeakerEmbedding throw notInitialized.
void DiarizerManager::cleanup() {
    {
        const std::lock_guard lock(fieldsLock_);
        models_.reset();
    }
    logger_.info("Diarization resources cleaned up");
}

bool DiarizerManager::isAvailable() const {
    const std::lock_guard lock(fieldsLock_);
    return models_.has_value();
}

std::optional<platform::ml::Model> DiarizerManager::segmentationModel() const {
    const std::lock_guard lock(fieldsLock_);
    if (!models_) return std::nullopt;
    return models_->segmentationModel;
}

std::shared_ptr<EmbeddingExtractor> DiarizerManager::embeddingExtractor() const {
    const std::lock_guard lock(fieldsLock_);
    return embeddingExtractor_;
}

void DiarizerManager::setEmbeddingExtractor(std::shared_ptr<EmbeddingExtractor> extractor) {
    const std::lock_guard lock(fieldsLock_);
    embeddingExtractor_ = std::move(extractor);
}

DiarizationResult DiarizerManager::performCompleteDiarization(std::span<const float> samples, int64_t sampleRate,
                                                              double atTime) {
    std::optional<DiarizerModels> models;
    {
        const std::lock_guard lock(fieldsLock_);
        // The copy lets every chunk run without holding fieldsLock_.
        models = models_;
    }
    if (!models) throw DiarizerError::notInitialized();

    // Settings that give no sound chunking fail before any chunk rather than loop or overflow.
    if (sampleRate <= 0) throw DiarizerError::processingFailed("Sample rate must be positive");
    if (!std::isfinite(config_.chunkDuration) || !std::isfinite(config_.chunkOverlap)) {
        throw DiarizerError::processingFailed("Chunk duration and overlap must be finite");
    }
    const auto chunkSize = onlineChunkSamples(config_.chunkDuration, sampleRate);
    const auto overlap = onlineChunkSamples(config_.chunkOverlap, sampleRate);
    int64_t step = 0;
    // step is the chunk size minus the overlap in samples: a 10 s chunk with 2 s overlap at 16000
    // Hz gives 128000. A negative step runs no chunk and returns no segments.
    if (!chunkSize || !overlap || __builtin_sub_overflow(*chunkSize, *overlap, &step)) {
        throw DiarizerError::processingFailed("Chunk size or overlap does not fit 64 bits");
    }
    if (step == 0) throw DiarizerError::processingFailed("Chunk step must not be zero");
    if (step > 0 && *chunkSize < 1) throw DiarizerError::processingFailed("Chunk duration must be at least one second");

    // The models read a chunk no further than their inputs reach, however long the setting makes it.
    const int64_t readLimit = std::max(onlineSegmentationWindow, EmbeddingExtractor::maxSamplesRead);
    // A chunk longer than the buffer is cut to it and a shorter one is zero-padded. The buffer is
    // never longer than the larger of the segmentation window and the extractor's read limit.
    std::vector<float> chunkBuffer(static_cast<size_t>(std::clamp<int64_t>(*chunkSize, 1, readLimit)), 0.0f);
    std::vector<TimedSpeakerSegment> segments;
    double segmentationSeconds = 0;
    double embeddingSeconds = 0;
    double clusteringSeconds = 0;
    const auto count = static_cast<int64_t>(samples.size());
    for (int64_t start = 0; step > 0 && start < count;) {
        // The last chunk may be shorter than chunkSize when the audio runs out.
        const int64_t end = start + std::min(*chunkSize, count - start);
        // Segment times are absolute: atTime plus the chunk's start in seconds.
        const double offset = atTime + static_cast<double>(start) / static_cast<double>(sampleRate);
        auto chunk = processChunkWithSpeakerTracking(samples.subspan(start, end - start), offset, *models,
                                                     static_cast<int64_t>(chunkBuffer.size()), chunkBuffer);
        segments.insert(segments.end(), std::make_move_iterator(chunk.segments.begin()),
                        std::make_move_iterator(chunk.segments.end()));
        segmentationSeconds += chunk.segmentationSeconds;
        embeddingSeconds += chunk.embeddingSeconds;
        clusteringSeconds += chunk.clusteringSeconds;
        // Stops once another step would pass the end, so start never exceeds count and start +
        // step cannot overflow. 25 s with 10 s chunks and steps gives starts at 0, 10 and 20.
        if (step > count - start) break;
        start += step;
    }

    const auto postStart = OnlineDiarizerClock::now();
    DiarizationResult result{std::move(segments), std::nullopt, std::nullopt};
    const double postProcessingSeconds = onlineDiarizerSecondsSince(postStart);
    // Only debug mode fills the speaker database, with every known speaker's current embedding,
    // and the timings. Otherwise both stay empty.
    if (config_.debugMode) {
        std::map<std::string, std::vector<float>> database;
        for (const auto& [id, speaker] : speakerManager_.getAllSpeakers()) database[id] = speaker.currentEmbedding;
        result.speakerDatabase = std::move(database);
        result.timings = PipelineTimings(models->compilationDuration, 0, segmentationSeconds, embeddingSeconds,
                                         clusteringSeconds, postProcessingSeconds);
    }
    return result;
}

DiarizerManager::ChunkResult DiarizerManager::processChunkWithSpeakerTracking(std::span<const float> chunk,
                                                                              double chunkOffset,
                                                                              const DiarizerModels& models,
                                                                              int64_t bufferSamples,
                                                                              std::vector<float>& chunkBuffer) {
    const auto chunkStart = OnlineDiarizerClock::now();
    // The buffer is zeroed on every call, so a short final chunk carries no samples from the
    // previous one.
    if (static_cast<int64_t>(chunkBuffer.size()) != bufferSamples) {
        chunkBuffer.assign(static_cast<size_t>(bufferSamples), 0.0f);
    }
    std::fill(chunkBuffer.begin(), chunkBuffer.end(), 0.0f);
    std::copy_n(chunk.begin(), std::min<size_t>(chunk.size(), chunkBuffer.size()), chunkBuffer.begin());
    const std::span<const float> window(chunkBuffer.data(), chunkBuffer.size());

    ChunkResult result;
    auto segmentation =
        segmentationProcessor_.getSegments(window, models.segmentationModel, onlineSegmentationWindow).first;
    result.segmentationSeconds = onlineDiarizerSecondsSince(chunkStart);

    const auto embeddingStart = OnlineDiarizerClock::now();
    // The extractor is read through the locked getter, and a missing one throws notInitialized.
    const auto extractor = embeddingExtractor();
    if (!extractor) throw DiarizerError::notInitialized();
    const auto& frames = segmentation.at(0);
    // One mask per speaker slot with one value per frame, zero by default.
    std::vector<std::vector<float>> masks(SegmentationProcessor::speakerCount, std::vector<float>(frames.size()));
    for (size_t f = 0; f < frames.size(); ++f) {
        const float active = std::accumulate(frames[f].begin(), frames[f].end(), 0.0f);
        // Frames whose slot values sum to 2 or more stay zero in every mask: [1, 1, 0] is skipped
        // and [1, 0, 0] is copied.
        if (active >= 2.0f) continue;  // overlapped frames belong to no single voice
        for (size_t k = 0; k < masks.size(); ++k) masks[k][f] = frames[f][k];
    }
    const auto embeddings = extractor->getEmbeddings(window, masks, config_.minActiveFramesCount);
    result.embeddingSeconds = onlineDiarizerSecondsSince(embeddingStart);

    const auto clusteringStart = OnlineDiarizerClock::now();
    // Activity sums every frame, overlapped ones included.
    const auto activities = calculateSpeakerActivities(segmentation);
    std::vector<std::string> speakerIds(activities.size());
    for (size_t k = 0; k < activities.size() && k < embeddings.size(); ++k) {
        // A slot whose activity is not above minActiveFramesCount, or whose embedding fails
        // validation, keeps an empty id, and createTimedSegments emits nothing for it.
        if (!(config_.minActiveFramesCount < activities[k]) || !AudioValidation::validateEmbedding(embeddings[k])) {
            continue;
        }
        // Frames times the frame step: 200 active frames give 3.375 s.
        const float speechDuration = activities[k] * static_cast<float>(onlineFrameStep);
        if (auto speaker = speakerManager_.assignSpeaker(embeddings[k], speechDuration, 1.0f)) {
            speakerIds[k] = speaker->id();
        }
    }
    result.clusteringSeconds = onlineDiarizerSecondsSince(clusteringStart);

    const SlidingWindow slidingWindow{chunkOffset, onlineFrameDuration, onlineFrameStep};
    result.segments = createTimedSegments(segmentation, slidingWindow, embeddings, speakerIds, activities);
    return result;
}

std::vector<TimedSpeakerSegment> DiarizerManager::createTimedSegments(
    const SegmentationValues& binarizedSegments, const SlidingWindow& slidingWindow,
    const std::vector<std::vector<float>>& embeddings, const std::vector<std::string>& speakerIds,
    const std::vector<float>& speakerActivities) const {
    std::vector<TimedSpeakerSegment> segments;
    const auto& frames = binarizedSegments.at(0);
    const auto frameCount = static_cast<int64_t>(frames.size());
    const size_t speakers = frames.empty() ? 0 : frames[0].size();
    // The chunk ends step × frameCount after its start, and frame duration is not added.
    const double chunkEnd = slidingWindow.start + slidingWindow.step * static_cast<double>(frameCount);
    const auto frameTime = [&](int64_t f) { return slidingWindow.start + slidingWindow.step * static_cast<double>(f); };

    for (size_t k = 0; k < speakers && k < speakerActivities.size(); ++k) {
        if (speakerActivities[k] < config_.minActiveFramesCount) continue;
        // A run covers frames [first, closing); one open at the last frame closes at the chunk end.
        const auto emit = [&](int64_t first, int64_t closing) {
            const double start = frameTime(first);
            const double end = closing == frameCount ? chunkEnd : frameTime(closing);
            // A slot without an id or an embedding emits nothing.
            if (k >= speakerIds.size() || speakerIds[k].empty() || k >= embeddings.size()) return;
            // The negated comparison also drops a run whose length is NaN.
            if (!(static_cast<float>(end - start) >= config_.minSpeechDuration)) return;
            // The slot's total activity divided by the run length in frames, times the embedding
            // norm over 10 capped at 1: activity 50 over a 100-frame run with norm 5 gives 0.5 ×
            // 0.5 = 0.25.
            const float quality = (speakerActivities[k] / static_cast<float>(closing - first)) *
                                  std::min(onlineEmbeddingNorm(embeddings[k]) / 10.0f, 1.0f);
            segments.emplace_back(speakerIds[k], embeddings[k], static_cast<float>(start), static_cast<float>(end),
                                  quality);
        };
        int64_t openedAt = -1;  // the first frame of the open run; -1 while none is open
        for (int64_t f = 0; f < frameCount; ++f) {
            const auto& frame = frames[f];
            const float value = k < frame.size() ? frame[k] : 0.0f;
            bool othersLoud = false;
            for (size_t other = 0; other < frame.size(); ++other) othersLoud |= other != k && frame[other] > 0.3f;
            // A slot is active above 0.3, or above 0.15 while another slot is above 0.3: [0.2,
            // 0.5] makes slot 0 active.
            const bool active = value > 0.3f || (value > 0.15f && othersLoud);
            if (active && openedAt < 0) {
                openedAt = f;
            } else if (!active && openedAt >= 0) {
                emit(openedAt, f);
                openedAt = -1;
            }
        }
        if (openedAt >= 0) emit(openedAt, frameCount);
    }
    // A stable sort keeps slot order among segments that start together.
    std::stable_sort(segments.begin(), segments.end(), [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
        return a.startTimeSeconds() < b.startTimeSeconds();
    });
    return segments;
}

std::vector<float> DiarizerManager::calculateSpeakerActivities(const SegmentationValues& segments) {
    const auto& frames = segments.at(0);
    // Sized by the first frame's slot count; longer frames add only that many slots.
    std::vector<float> activities(frames.empty() ? 0 : frames[0].size(), 0.0f);
    for (const auto& frame : frames) {
        for (size_t k = 0; k < activities.size() && k < frame.size(); ++k) activities[k] += frame[k];
    }
    return activities;
}

std::vector<float> DiarizerManager::extractSpeakerEmbedding(std::span<const float> samples) {
    std::optional<DiarizerModels> models;
    std::shared_ptr<EmbeddingExtractor> extractor;
    {
        const std::lock_guard lock(fieldsLock_);
        // Both are copied under one lock, so they come from the same moment.
        models = models_;
        extractor = embeddingExtractor_;
    }
    if (!extractor || !models) throw DiarizerError::notInitialized();
    // The frame count is read from dimension 1 of the model's "segments" output shape.
    const auto* output = models->segmentationModel.modelDescription().output("segments");
    const auto* constraint = output ? &output->multiArrayConstraint : nullptr;
    // A frame covers at least one sample of the window: a larger count is no frame count at all,
    // and would size the mask by the model's word alone.
    if (constraint == nullptr || !constraint->has_value() || (*constraint)->shape.size() < 2 ||
        (*constraint)->shape[1] < 1 || (*constraint)->shape[1] > EmbeddingExtractor::windowSamples) {
        throw DiarizerError::processingFailed("Cannot determine segmentation frame count from model output shape");
    }
    const int64_t frameCount = (*constraint)->shape[1];
    const auto embeddings =
        extractor->getEmbeddings(samples, {std::vector<float>(static_cast<size_t>(frameCount), 1.0f)}, 10.0f);
    if (embeddings.empty()) throw DiarizerError::embeddingExtractionFailed();
    return embeddings.front();
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers) {
    speakerManager_.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

}  // namespace tessaro
