/*
 * Holds the installed model set and runs batch transcription. The models, the set and the
 * vocabulary sit behind mutex_, and accessors copy them out under the lock, so inference never
 * runs while it is held. File and buffer input funnel into the samples overload, or into
 * transcribeDiskBacked for large files when streaming is enabled. The samples overload wraps
 * transcribeWithState in a progress session whenever audio exceeds one window. transcribeWithState
 * decodes a short clip in one zero-padded window with the caller's decoder state, and hands longer
 * audio to ChunkProcessor. cleanup drops the models but keeps the vocabulary; reset and cleanup
 * both empty the process-wide multi-array cache.
 */
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <utility>

#include "platform/audio/AudioFile.h"
#include "platform/audio/PCMBuffer.h"
#include "speech/ASR/Parakeet/ASRConstants.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/TranscriptText.h"
#include "speech/Shared/ArrayAudioSampleSource.h"
#include "speech/Shared/AudioSourceFactory.h"
#include "speech/Shared/MLArrayCache.h"

namespace tessaro {

using platform::ml::Model;
using platform::ml::MultiArrayDataType;

namespace {

// Shapes of one padded window of samples, the length scalar and a two-layer decoder state.
void prewarmArrayCache() {
    sharedMLArrayCache().prewarm({{{1, ASRConstants::maxModelSamples}, MultiArrayDataType::float32},
                                  {{1}, MultiArrayDataType::int32},
                                  {{2, 1, ASRConstants::decoderHiddenSize}, MultiArrayDataType::float32}});
}

}  // namespace

// The constructor is private, so the shared pointer is built from a plain new. installLocked
// expects mutex_ held, so the lock is taken even on a manager no other thread can see yet.
std::shared_ptr<AsrManager> AsrManager::create(ASRConfig config, std::optional<AsrModels> models) {
    std::shared_ptr<AsrManager> manager(new AsrManager(std::move(config)));
    if (models) {
        std::lock_guard lock(manager->mutex_);
        manager->installLocked(std::move(*models));
    }
    // Quick and self-contained, so done here rather than on threads left running.
    prewarmArrayCache();
    // Opens a progress session at creation; transcriptionProgressStream and long transcriptions
    // also open one on demand.
    manager->progressEmitter_.ensureSession();
    return manager;
}

// The converter targets ASRConstants::sampleRate, not config_.sampleRate.
AsrManager::AsrManager(ASRConfig config)
    : config_(std::move(config)), audioConverter_(static_cast<double>(ASRConstants::sampleRate)) {}

// Copies each network out of the set, so cleanup can clear them one by one. The vocabulary goes
// into a fresh immutable shared map, so snapshots taken earlier keep the old one.
void AsrManager::installLocked(AsrModels models) {
    preprocessorModel_ = models.preprocessor;
    encoderModel_ = models.encoder;
    decoderModel_ = models.decoder;
    jointModel_ = models.joint;
    vocabulary_ = std::make_shared<const Vocabulary>(models.vocabulary);
    asrModels_ = std::move(models);
}

// Each accessor copies its member out under the lock, and the caller uses the copy after the lock
// is released.
std::optional<Model> AsrManager::preprocessorModel() const {
    std::lock_guard lock(mutex_);
    return preprocessorModel_;
}

std::optional<Model> AsrManager::encoderModel() const {
    std::lock_guard lock(mutex_);
    return encoderModel_;
}

std::optional<Model> AsrManager::decoderModel() const {
    std::lock_guard lock(mutex_);
    return decoderModel_;
}

std::optional<Model> AsrManager::jointModel() const {
    std::lock_guard lock(mutex_);
    return jointModel_;
}

std::optional<AsrModels> AsrManager::asrModels() const {
    std::lock_guard lock(mutex_);
    return asrModels_;
}

// Copies the whole map out of the current snapshot.
AsrManager::Vocabulary AsrManager::vocabulary() const { return *vocabularySnapshot(); }

// Readers share an immutable map. The lock covers only the pointer copy, and setVocabulary
// replaces the map rather than changing it.
std::shared_ptr<const AsrManager::Vocabulary> AsrManager::vocabularySnapshot() const {
    std::lock_guard lock(mutex_);
    return vocabulary_;
}

// The new map is built before locking, to keep the critical section short.
void AsrManager::setVocabulary(Vocabulary vocabulary) {
    auto shared = std::make_shared<const Vocabulary>(std::move(vocabulary));
    std::lock_guard lock(mutex_);
    vocabulary_ = std::move(shared);
}

int AsrManager::decoderLayerCount() const {
    std::lock_guard lock(mutex_);
    // With no set installed this gives 2.
    return asrModels_ && asrModels_->version == AsrModelVersion::tdtCtc110m ? 1 : 2;
}

int AsrManager::parallelChunkConcurrency() const {
    // Values below 1, including 0 and negative ones, give 1.
    return static_cast<int>(std::max<int64_t>(config_.parallelChunkConcurrency, 1));
}

bool AsrManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    if (!decoderModel_ || !jointModel_ || !preprocessorModel_) return false;
    // A tdtCtc110m set counts as fused and needs no separate encoder.
    const bool isFused = !asrModels_ || asrModels_->version == AsrModelVersion::tdtCtc110m;
    return isFused || encoderModel_.has_value();
}

void AsrManager::loadModels(AsrModels models) {
    logger_.info("Loading AsrManager with provided models");
    {
        std::lock_guard lock(mutex_);
        installLocked(std::move(models));
    }
    logger_.info("AsrManager loaded successfully with provided models");
}

// The clone gets the same configuration and a copy of the installed set. It is null when nothing
// is loaded or after cleanup.
std::shared_ptr<AsrManager> AsrManager::makeWorkerClone() const {
    auto models = asrModels();
    if (!models) return nullptr;
    return create(config_, std::move(models));
}

ProgressEmitter::ProgressStream AsrManager::transcriptionProgressStream() { return progressEmitter_.ensureSession(); }

// Models stay installed; only the cache is emptied.
void AsrManager::reset() { sharedMLArrayCache().clear(); }

// vocabulary_ is left as it is, so vocabulary() still answers after cleanup.
void AsrManager::cleanup() {
    {
        std::lock_guard lock(mutex_);
        preprocessorModel_.reset();
        encoderModel_.reset();
        decoderModel_.reset();
        jointModel_.reset();
        asrModels_.reset();
    }
    sharedMLArrayCache().clear();
    logger_.info("AsrManager resources cleaned up");
}

std::function<void(double)> AsrManager::progressHandler() {
    // The handler holds only a weak pointer, so chunk processing does not keep the manager alive.
    // Reports arriving after the manager is gone are dropped.
    return [weak = weak_from_this()](double fraction) {
        if (auto manager = weak.lock()) manager->progressEmitter_.report(fraction);
    };
}

ASRResult AsrManager::transcribe(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                 std::optional<Language> language) {
    // Only audio longer than one window touches the progress session. It is finished on success,
    // and failed with the exception before rethrowing.
    const bool isLong = samples.size() > static_cast<size_t>(ASRConstants::maxModelSamples);
    if (isLong) progressEmitter_.ensureSession();
    try {
        ASRResult result = transcribeWithState(samples, decoderState, language);
        if (isLong) progressEmitter_.finishSession();
        return result;
    } catch (...) {
        if (isLong) progressEmitter_.failSession(std::current_exception());
        throw;
    }
}

ASRResult AsrManager::transcribe(const platform::audio::PCMBuffer& buffer, TdtDecoderState& decoderState,
                                 std::optional<Language> language) {
    // Resamples to 16 kHz mono before transcribing.
    return transcribe(audioConverter_.resampleBuffer(buffer), decoderState, language);
}

ASRResult AsrManager::transcribe(const std::filesystem::path& file, TdtDecoderState& decoderState,
                                 std::optional<Language> language) {
    if (config_.streamingEnabled) {
        const auto audioFile = platform::audio::AudioFile::openForReading(file);
        // Estimates the sample count after resampling. A 48 kHz file of 4,800,000 frames with
        // config sampleRate 16000 gives ratio 1/3 and an estimate of 1,600,000.
        const double ratio = static_cast<double>(config_.sampleRate) / audioFile.processingFormat().sampleRate();
        const auto estimated = static_cast<int64_t>(std::ceil(ratio * static_cast<double>(audioFile.length())));
        // Estimates at or below the threshold fall through to in-memory decoding.
        if (config_.streamingThreshold < estimated) return transcribeDiskBacked(file, decoderState, language);
    }
    return transcribe(audioConverter_.resampleAudioFile(file), decoderState, language);
}

ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& file, TdtDecoderState&,
                                           std::optional<Language> language) {
    if (!isAvailable()) throw ASRError::notInitialized();
    const auto startTime = Clock::now();
    const AudioSourceFactory factory;
    auto made = factory.makeDiskBackedSource(file, static_cast<int>(config_.sampleRate));
    std::shared_ptr<DiskBackedAudioSampleSource> source;
    // If wrapping the source throws, source is still null, so cleanup goes through made.source.
    try {
        source = std::make_shared<DiskBackedAudioSampleSource>(std::move(made.source));
    } catch (...) {
        made.source.cleanup();  // the temporary file exists from here on
        throw;
    }

    const int64_t n = source->sampleCount();
    // Too-short audio is rejected only after its temporary file is removed.
    if (n < ASRConstants::minimumRequiredSamples(static_cast<int>(config_.sampleRate))) {
        source->cleanup();
        throw ASRError::invalidAudioData();
    }
    const bool isLong = n > ASRConstants::maxModelSamples;
    // The temporary file is cleaned up both on success and on any exception from chunk processing.
    try {
        if (isLong) progressEmitter_.ensureSession();
        ChunkProcessor processor(source, n);
        ASRResult result = processor.process(*this, startTime, progressHandler(), language);
        source->cleanup();
        if (isLong) progressEmitter_.finishSession();
        return result;
    } catch (...) {
        source->cleanup();
        if (isLong) progressEmitter_.failSession(std::current_exception());
        throw;
    }
}

ASRResult AsrManager::transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                          std::optional<Language> language) {
    if (!isAvailable()) throw ASRError::notInitialized();
    const auto n = static_cast<int64_t>(samples.size());
    if (n < ASRConstants::minimumRequiredSamples(static_cast<int>(config_.sampleRate))) {
        throw ASRError::invalidAudioData();
    }
    const auto startTime = Clock::now();

    if (n > ASRConstants::maxModelSamples) {
        // Every chunk decodes with a fresh state; the caller's is left alone. The chunks read the
        // caller's samples in place: the processor is done with them before this call returns.
        ChunkProcessor processor(std::make_shared<ArrayAudioSampleSource>(ArrayAudioSampleSource::borrowing(samples)),
                                 n);
        return processor.process(*this, startTime, progressHandler(), language);
    }

    // The audio is frame-aligned, then zero-padded to exactly maxModelSamples. frameAlignedLength
    // goes along as the real-audio length, so the padding is not decoded as speech.
    FrameAlignedAudio aligned = frameAlignedAudio(samples, true);
    aligned.samples.resize(ASRConstants::maxModelSamples, 0.0f);
    // Passes no frame-count override, context adjustment 0, isLastChunk true and offset 0, so
    // timestamps count from the clip's start.
    const WindowResult window = executeMLInferenceWithTimings(aligned.samples, aligned.frameAlignedLength, std::nullopt,
                                                              decoderState, 0, true, 0, language);
    const double processingTime = std::chrono::duration<double>(Clock::now() - startTime).count();

    const TdtHypothesis& hypothesis = window.hypothesis;
    ASRResult result;
    result.text = convertTokensToText(hypothesis.ySequence);
    // Duration comes from the caller's sample count, not the padded window.
    result.duration = static_cast<double>(n) / static_cast<double>(config_.sampleRate);
    result.processingTime = processingTime;
    result.tokenTimings = createTokenTimings(hypothesis.ySequence, hypothesis.timestamps, hypothesis.tokenConfidences,
                                             hypothesis.tokenDurations);
    // Blank text counts as empty, giving minConfidence whatever the token confidences are.
    result.confidence = calculateConfidence(static_cast<int>(hypothesis.ySequence.size()),
                                            transcript_text::isBlank(result.text), hypothesis.tokenConfidences);
    return result;
}

}  // namespace tessaro
