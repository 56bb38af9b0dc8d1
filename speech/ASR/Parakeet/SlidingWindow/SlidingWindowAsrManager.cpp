/*
 * Runs live recognition over overlapping windows. streamAudio queues buffers on an input stream;
 * the detached task that startStreaming launches converts them to 16 kHz samples and cuts windows
 * of left context, center and right context on a sample schedule. It decodes each window with
 * AsrManager, carrying one decoder state and the tokens kept so far. Each window's text is
 * deduplicated against those tokens, timed on the stream clock, optionally rescored with CTC
 * keyword spotting, and published as confirmed or volatile on the update stream. Shared state
 * lives under mutex_ while decoding runs outside it, and resetGeneration_ lets reset() void any
 * window in flight; models must be loaded before startStreaming.
 */
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <utility>

#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/Task.h"
#include "platform/concurrency/TaskContext.h"
#include "platform/foundation/TextFormat.h"
#include "platform/text/Graphemes.h"
#include "speech/ASR/Parakeet/ASRConfig.h"
#include "speech/ASR/Parakeet/ASRConstants.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/TranscriptText.h"

namespace tessaro {

namespace {

using platform::foundation::describe;
using platform::foundation::formatC;

// The manager whose recognition thread this is: a manager released on its own recognition thread
// must not wait for that thread.
thread_local const void* slidingWindowTaskOwner = nullptr;

// The bound passed to AsrManager::removeDuplicateTokenSequence when a window's tokens are matched
// against the tokens already kept.
constexpr int slidingWindowMaxOverlapTokens = 12;

std::string sourceText(AudioSource source) { return std::string(audioSourceName(source)); }

// Joins with single spaces and skips empty texts: {"a", "", "b"} gives "a b", and all empty gives
// "".
std::string joinedNonEmpty(const std::vector<std::string>& texts) {
    std::string joined;
    for (const auto& text : texts) {
        if (text.empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined += text;
    }
    return joined;
}

}  // namespace

// Boosting settings are never changed in place: configureVocabularyBoosting swaps in a new copy,
// so a window that took the shared pointer keeps one consistent set while decoding. isConfigured
// needs the vocabulary and the rescorer; the spotter is checked separately before use.
struct SlidingWindowAsrManager::VocabularyBoosting {
    std::optional<CustomVocabularyContext> customVocabulary;
    std::optional<CtcKeywordSpotter> ctcSpotter;
    std::optional<VocabularyRescorer> vocabularyRescorer;
    std::optional<ContextBiasingConstants::VocabSizeConfig> vocabSizeConfig;

    bool isConfigured() const { return customVocabulary && vocabularyRescorer; }
};

// Shared by the manager and the task's own closure. The task thread sets hasEnded as its last
// step, whether recognition ended normally or by an exception, and startStreaming reads it to
// allow a new stream.
struct SlidingWindowAsrManager::RecognitionTask {
    std::atomic<bool> hasEnded{false};
    std::optional<platform::concurrency::Task<void>> task;
};

// Validates before anything is built, so a bad configuration throws invalidConfiguration and no
// input stream exists. The manager lives in a shared_ptr because the recognition task and the
// update handlers reach it through weak_from_this.
std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrManager::create(SlidingWindowAsrConfig config) {
    config.validate();
    return std::shared_ptr<SlidingWindowAsrManager>(
        new SlidingWindowAsrManager(std::move(config), InputStream::makeStream()));
}

// Sample counts are derived once here; the schedule works only with these afterwards, never with
// config_'s seconds.
SlidingWindowAsrManager::SlidingWindowAsrManager(SlidingWindowAsrConfig config,
                                                 std::pair<InputStream, InputStream::Continuation> input)
    : config_(std::move(config)),
      chunkSamples_(config_.chunkSamples()),
      leftContextSamples_(config_.leftContextSamples()),
      rightContextSamples_(config_.rightContextSamples()),
      inputSequence_(std::move(input.first)),
      inputBuilder_(std::move(input.second)),
      audioConverter_(static_cast<double>(ASRConstants::sampleRate)) {
    logger_.info("Initialized SlidingWindowAsrManager with config: chunk=" + describe(config_.chunkSeconds) +
                 "s left=" + describe(config_.leftContextSeconds) + "s right=" + describe(config_.rightContextSeconds) +
                 "s");
}

// The order is cancel, close the input, then wait for the task, unless the destructor runs on that
// task's thread, where waiting would never end.
SlidingWindowAsrManager::~SlidingWindowAsrManager() {
    // Cancelled before the input closes, so that the flush the closing starts decodes nothing.
    if (recognizerTask_ && recognizerTask_->task) recognizerTask_->task->cancel();
    inputBuilder_.finish();
    if (!recognizerTask_ || !recognizerTask_->task) return;
    // The thread reaches this manager only through a weak reference, which is expired now: it
    // ends at its next step.
    if (slidingWindowTaskOwner != this) recognizerTask_->task->value();
}

std::shared_ptr<AsrManager> SlidingWindowAsrManager::recognizer() const {
    std::lock_guard lock(mutex_);
    return asrManager_;
}

// Downloads and loads the v3 int8 models, then hands them to the other overload.
void SlidingWindowAsrManager::loadModels(const std::optional<std::filesystem::path>& directory,
                                         const DownloadUtils::ProgressHandler& progressHandler) {
    logger_.info("Loading ASR models...");
    const auto folder =
        AsrModels::download(directory, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, progressHandler);
    const AsrModels models =
        AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, progressHandler);
    loadModels(models);
}

// The recognizer is built and loaded outside the lock and swapped in afterwards, so readers never
// see a half-loaded one. A running task takes the new recognizer from its next window on.
void SlidingWindowAsrManager::loadModels(const AsrModels& models) {
    logger_.info("Loading SlidingWindowAsrManager with provided models");
    auto recognizer = AsrManager::create(ASRConfig::defaultConfig());
    recognizer->loadModels(models);
    {
        std::lock_guard lock(mutex_);
        asrManager_ = std::move(recognizer);
    }
    logger_.info("SlidingWindowAsrManager loaded successfully");
}

// Needs loaded models, otherwise it throws ASRError::notInitialized. Only the decoder state and
// the accumulated tokens start fresh here; the sample buffer, the schedule and the transcripts are
// cleared only by reset().
void SlidingWindowAsrManager::startStreaming(AudioSource source) {
    const auto asr = recognizer();
    if (!asr) throw ASRError::notInitialized();
    TdtDecoderState fresh = TdtDecoderState::make(asr->decoderLayerCount());
    {
        std::lock_guard lock(mutex_);
        // Two threads taking buffers from one queue would split the audio between them.
        if (recognizerTask_ && !recognizerTask_->hasEnded) throw SlidingWindowAsrError::streamAlreadyExists(source);
        logger_.info("Starting sliding-window ASR engine for source: " + sourceText(source) + "...");
        audioSource_ = source;
        decoderState_ = std::move(fresh);
        accumulatedTokens_.clear();
        auto task = std::make_shared<RecognitionTask>();
        // The thread keeps its own record alive: a manager released on that thread goes first.
        task->task.emplace(platform::concurrency::Task<void>::detached(
            [weak = weak_from_this(), input = inputSequence_, record = task]() mutable {
                try {
                    runRecognition(weak, std::move(input));
                } catch (const std::exception& error) {
                    AppLogger("SlidingWindowASR").error("Recognition task failed: " + describeError(error));
                }
                // Set even after a failure was logged, so a failed stream does not block the next
                // startStreaming.
                record->hasEnded = true;
            }));
        recognizerTask_ = std::move(task);
    }
    logger_.info("Sliding-window ASR engine started successfully");
}

// Only queues the buffer; conversion and decoding happen on the recognition task in arrival order.
void SlidingWindowAsrManager::streamAudio(platform::audio::PCMBuffer buffer) { inputBuilder_.yield(std::move(buffer)); }

// Only one update stream receives at a time, and a new call replaces the previous producer. Each
// stream gets an id: when stream 1 is replaced by stream 2, its termination handler calls
// clearUpdateContinuation(1), finds id 2 current and leaves it alone.
SlidingWindowAsrManager::UpdateStream SlidingWindowAsrManager::transcriptionUpdates() {
    auto [stream, continuation] = UpdateStream::makeStream();
    std::optional<UpdateStream::Continuation> replaced;
    uint64_t streamId = 0;
    {
        std::lock_guard lock(mutex_);
        streamId = ++updateStreamId_;
        replaced = std::exchange(updateContinuation_, continuation);
    }
    continuation.onTermination([weak = weak_from_this(), streamId](platform::concurrency::StreamTermination) {
        if (auto self = weak.lock()) self->clearUpdateContinuation(streamId);
    });
    // Outside the lock: dropping the last producer of the replaced stream ends it, and its
    // termination handler takes the lock.
    replaced.reset();
    return std::move(stream);
}

// ended is destroyed after the lock is released, for the same reason as replaced in
// transcriptionUpdates.
void SlidingWindowAsrManager::clearUpdateContinuation(uint64_t streamId) {
    std::optional<UpdateStream::Continuation> ended;
    {
        std::lock_guard lock(mutex_);
        // Only the stream that ended gives up its producer; a newer stream keeps receiving.
        if (streamId != updateStreamId_) return;
        ended = std::exchange(updateContinuation_, std::nullopt);
    }
}

// The blank id is the vocabulary size, the class just after the last token. The settings are
// stored in two swaps: spotter, vocabulary and size config first, then the rescorer, whose
// creation runs between the two without the lock. Each swap copies the current set, changes the
// copy and replaces the pointer under the lock.
void SlidingWindowAsrManager::configureVocabularyBoosting(CustomVocabularyContext vocabulary, CtcModels ctcModels,
                                                          std::optional<VocabularyRescorer::Config> config) {
    const auto variant = ctcModels.variant;
    const int blankId = static_cast<int>(ctcModels.vocabulary.size());
    CtcKeywordSpotter spotter(std::move(ctcModels), blankId);
    const auto termCount = static_cast<int64_t>(vocabulary.terms.size());
    const auto sizeConfig = ContextBiasingConstants::rescorerConfig(termCount);
    const auto store = [this](const std::function<void(VocabularyBoosting&)>& change) {
        std::lock_guard lock(mutex_);
        auto next = boosting_ ? std::make_shared<VocabularyBoosting>(*boosting_) : std::make_shared<VocabularyBoosting>();
        change(*next);
        boosting_ = std::move(next);
    };
    store([&](VocabularyBoosting& boosting) {
        boosting.customVocabulary = vocabulary;
        boosting.ctcSpotter = spotter;
        boosting.vocabSizeConfig = sizeConfig;
    });
    VocabularyRescorer rescorer =
        VocabularyRescorer::create(spotter, vocabulary, config.value_or(VocabularyRescorer::Config::defaultConfig()),
                                   CtcModels::defaultCacheDirectory(variant));
    store([&](VocabularyBoosting& boosting) { boosting.vocabularyRescorer = std::move(rescorer); });
    // Vocabularies of more than 10 terms are logged as large.
    logger_.info("Vocabulary boosting configured with " + std::to_string(termCount) +
                 " terms (isLargeVocab: " + (termCount > 10 ? "true" : "false") + ")");
}

// Closes the input, waits for the task's final flush unless called on the task's own thread, then
// picks the final text.
std::string SlidingWindowAsrManager::finish() {
    logger_.info("Finishing sliding-window ASR...");
    inputBuilder_.finish();
    std::shared_ptr<RecognitionTask> task;
    {
        std::lock_guard lock(mutex_);
        task = recognizerTask_;
    }
    if (task && task->task && slidingWindowTaskOwner != this) task->task->value();

    std::string text;
    std::vector<int> tokens;
    std::shared_ptr<AsrManager> asr;
    {
        std::lock_guard lock(mutex_);
        if (boosting_ && boosting_->isConfigured()) {
            // Every window's own text, rescored where it was, so that no window replaced while
            // volatile is lost.
            text = joinedNonEmpty(windowTexts_);
        } else if (!accumulatedTokens_.empty() && asrManager_) {
            tokens = accumulatedTokens_;
            asr = asrManager_;
        } else {
            text = joinedNonEmpty({confirmedTranscript_, volatileTranscript_});
        }
    }
    // Conversion runs after the lock is released, on a copy of the tokens.
    if (asr) text = asr->convertTokensToText(tokens);
    logger_.info("Final transcription: " + std::to_string(platform::text::graphemeCount(text)) + " characters");
    return text;
}

// Clears the buffer, schedule, transcripts, tokens and window texts, and bumps resetGeneration_. A
// window decoding at this moment then commits nothing, and the task resets its converter at the
// next buffer. The decoder state is replaced only when models are loaded. The task keeps running,
// and the next samples start a schedule at 0.
void SlidingWindowAsrManager::reset() {
    const auto asr = recognizer();
    std::optional<TdtDecoderState> fresh;
    if (asr) fresh = TdtDecoderState::make(asr->decoderLayerCount());
    AudioSource source;
    {
        std::lock_guard lock(mutex_);
        volatileTranscript_.clear();
        confirmedTranscript_.clear();
        processedChunks_ = 0;
        sampleBuffer_.clear();
        bufferStartIndex_ = 0;
        nextWindowCenterStart_ = 0;
        accumulatedTokens_.clear();
        windowTexts_.clear();
        if (fresh) decoderState_ = std::move(fresh);
        ++resetGeneration_;
        source = audioSource_;
    }
    logger_.info("SlidingWindowAsrManager reset for source: " + sourceText(source));
}

// Ends both streams: the task is cancelled, the input closed, and the update stream finished
// outside the lock.
void SlidingWindowAsrManager::cancel() {
    std::optional<UpdateStream::Continuation> continuation;
    {
        std::lock_guard lock(mutex_);
        // The task first: closing the input starts its final flush, whose decoding must already
        // see the cancellation, or it would publish a window after cancel() returned.
        if (recognizerTask_ && recognizerTask_->task) recognizerTask_->task->cancel();
        continuation = updateContinuation_;
    }
    inputBuilder_.finish();
    if (continuation) continuation->finish();
    logger_.info("SlidingWindowAsrManager cancelled");
}

// Releases the recognizer after cancelling; recognizer() then returns null, so startStreaming
// throws until models are loaded again.
void SlidingWindowAsrManager::cleanup() {
    cancel();
    std::shared_ptr<AsrManager> asr;
    {
        std::lock_guard lock(mutex_);
        asr = std::exchange(asrManager_, nullptr);
    }
    if (asr) asr->cleanup();
    logger_.info("SlidingWindowAsrManager resources cleaned up");
}

std::string SlidingWindowAsrManager::volatileTranscript() const {
    std::lock_guard lock(mutex_);
    return volatileTranscript_;
}

std::string SlidingWindowAsrManager::confirmedTranscript() const {
    std::lock_guard lock(mutex_);
    return confirmedTranscript_;
}

AudioSource SlidingWindowAsrManager::source() const {
    std::lock_guard lock(mutex_);
    return audioSource_;
}

// Each step locks the weak reference only for its own work and stops once the manager is gone. A
// cancelled wait leaves the loop but still runs the final flush, whose decoding sees the
// cancellation and publishes nothing. A false from takeBuffer means cancellation and skips the
// flush.
void SlidingWindowAsrManager::runRecognition(const std::weak_ptr<SlidingWindowAsrManager>& weak, InputStream input) {
    {
        const auto self = weak.lock();
        if (!self) return;
        // Marks this thread as the manager's, so finish() and the destructor do not wait for
        // themselves.
        slidingWindowTaskOwner = self.get();
        self->logger_.info("Recognition task started, waiting for audio...");
    }
    // No reference is held while waiting, so the last holder's release stops the thread.
    for (;;) {
        std::optional<platform::audio::PCMBuffer> buffer;
        try {
            buffer = input.next();
        } catch (const platform::concurrency::CancellationError&) {
            break;
        }
        if (!buffer) break;
        const auto self = weak.lock();
        if (!self || !self->takeBuffer(&*buffer)) return;
    }
    const auto self = weak.lock();
    if (!self) return;
    // The converter's tail joins the stream before the last windows are cut.
    if (!self->takeBuffer(nullptr)) return;
    self->flushRemaining();
    self->logger_.info("Recognition task completed");
}

// A null buffer flushes the samples the converter holds instead of converting new ones. Returns
// false only on cancellation. Any other failure is logged and handed to attemptErrorRecovery; the
// buffer's audio is dropped and recognition continues.
bool SlidingWindowAsrManager::takeBuffer(const platform::audio::PCMBuffer* buffer) {
    {
        std::lock_guard lock(mutex_);
        // What the converter holds belongs to the stream a reset() ended.
        if (conversionGeneration_ != resetGeneration_) audioConverter_.reset();
        conversionGeneration_ = resetGeneration_;
    }
    std::vector<float> samples;
    try {
        if (buffer != nullptr) {
            audioConverter_.convert(*buffer, samples);
        } else {
            audioConverter_.flush(samples);
        }
    } catch (const platform::concurrency::CancellationError&) {
        return false;
    } catch (...) {
        if (platform::concurrency::isCancelled()) return false;
        const auto error = SlidingWindowAsrError::audioBufferProcessingFailed(std::current_exception());
        logger_.error("Audio buffer processing error: " + error.description());
        attemptErrorRecovery(std::make_exception_ptr(error));
        return true;
    }
    appendSamplesAndProcess(samples);
    return true;
}

// Appends the samples, then cuts every window whose right context has fully arrived. With the
// streaming preset (176000-sample chunk, 32000 left and right), the first window is [0, 208000).
// After it the center start is 176000 and 144000 samples are dropped, so the second window is
// [144000, 384000), 240000 samples. A reset during the loop ends it at the next check.
void SlidingWindowAsrManager::appendSamplesAndProcess(const std::vector<float>& samples) {
    uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        generation = resetGeneration_;
        sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
    }
    for (;;) {
        std::optional<std::vector<float>> window;
        int64_t windowStart = 0;
        {
            std::lock_guard lock(mutex_);
            if (generation != resetGeneration_) return;
            const int64_t end = bufferStartIndex_ + static_cast<int64_t>(sampleBuffer_.size());
            const int64_t windowEnd = nextWindowCenterStart_ + chunkSamples_ + rightContextSamples_;
            if (end < windowEnd) return;
            windowStart = std::max<int64_t>(0, nextWindowCenterStart_ - leftContextSamples_);
            window = bufferedSamplesLocked(windowStart, windowEnd);
            if (!window) return;
        }
        // The schedule moves on even when decoding failed, so a failed window's center is skipped
        // rather than retried.
        processWindow(*window, windowStart, false, generation);
        if (!advanceScheduleAfterWindow(chunkSamples_, generation)) return;
    }
}

// At the end of input no right context can arrive, so centers are cut up to the buffered end, at
// most chunkSamples each, and the window reaching the end is flagged as last. With the streaming
// preset, one window done and 300000 samples received: center 176000, length 124000, window
// [144000, 300000), last; then the center reaches 300000 and the loop stops.
void SlidingWindowAsrManager::flushRemaining() {
    uint64_t generation = 0;
    int64_t end = 0;
    {
        std::lock_guard lock(mutex_);
        generation = resetGeneration_;
        end = bufferStartIndex_ + static_cast<int64_t>(sampleBuffer_.size());
    }
    for (;;) {
        std::optional<std::vector<float>> window;
        int64_t windowStart = 0;
        int64_t length = 0;
        bool isLastChunk = false;
        {
            std::lock_guard lock(mutex_);
            if (generation != resetGeneration_ || nextWindowCenterStart_ >= end) return;
            // No right context is left: pieces of at most one center each, with left context.
            length = std::min(end - nextWindowCenterStart_, chunkSamples_);
            windowStart = std::max<int64_t>(0, nextWindowCenterStart_ - leftContextSamples_);
            const int64_t windowEnd = nextWindowCenterStart_ + length;
            window = bufferedSamplesLocked(windowStart, windowEnd);
            if (!window) return;
            isLastChunk = windowEnd >= end;
        }
        processWindow(*window, windowStart, isLastChunk, generation);
        if (!advanceScheduleAfterWindow(length, generation)) return;
    }
}

// The caller holds mutex_. Absolute sample positions become buffer indices, and a start before the
// buffer is clamped to its first sample. An empty range, or an end not yet buffered, gives
// nullopt.
std::optional<std::vector<float>> SlidingWindowAsrManager::bufferedSamplesLocked(int64_t windowStart,
                                                                                 int64_t windowEnd) const {
    const int64_t from = std::max<int64_t>(0, windowStart - bufferStartIndex_);
    const int64_t to = windowEnd - bufferStartIndex_;
    if (from >= to || to > static_cast<int64_t>(sampleBuffer_.size())) return std::nullopt;
    return std::vector<float>(sampleBuffer_.begin() + from, sampleBuffer_.begin() + to);
}

// Returns false when a reset happened after the window was cut, which ends the caller's loop.
bool SlidingWindowAsrManager::advanceScheduleAfterWindow(int64_t centerSamples, uint64_t generation) {
    std::lock_guard lock(mutex_);
    // After a reset() the schedule starts again at 0 and is not moved by an older window.
    if (generation != resetGeneration_) return false;
    nextWindowCenterStart_ += centerSamples;
    // Only the next window's left context is kept.
    const int64_t drop = std::max<int64_t>(0, nextWindowCenterStart_ - leftContextSamples_) - bufferStartIndex_;
    if (drop > 0 && drop <= static_cast<int64_t>(sampleBuffer_.size())) {
        sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + drop);
        bufferStartIndex_ += drop;
    }
    return true;
}

// Counts every sample since the last reset, including those already dropped: a buffer start of
// 144000 plus 64000 buffered samples is 208000 samples, or 13 s.
double SlidingWindowAsrManager::receivedSecondsLocked() const {
    return static_cast<double>(bufferStartIndex_ + static_cast<int64_t>(sampleBuffer_.size())) /
           ASRConstants::sampleRate;
}

// Adds the whole encoder frames before the window's start to each window-relative frame;
// processWindow adds the leftover part of a frame in seconds.
std::vector<int> SlidingWindowAsrManager::applyGlobalFrameOffset(std::vector<int> frames, int64_t windowStartSample) {
    const auto offset = static_cast<int>(windowStartSample / ASRConstants::samplesPerEncoderFrame);
    if (frames.empty() || offset == 0) return frames;
    for (int& frame : frames) frame += offset;
    return frames;
}

// Works in three phases. Under the lock it copies the recognizer, the kept tokens and the decoder
// state. Without the lock it decodes, deduplicates, times and possibly rescores. Back under the
// lock it commits and publishes, but only if no reset or cancellation came in between. The copied
// state passed to the decoder replaces the shared one only on commit.
void SlidingWindowAsrManager::processWindow(const std::vector<float>& windowSamples, int64_t windowStartSample,
                                            bool isLastChunk, uint64_t generation) {
    const auto started = std::chrono::steady_clock::now();
    std::shared_ptr<AsrManager> asr;
    std::vector<int> previous;
    std::optional<TdtDecoderState> state;
    {
        std::lock_guard lock(mutex_);
        if (generation != resetGeneration_) return;
        if (!decoderState_) {
            logger_.error("Decoder state not initialized");
            return;
        }
        if (!asrManager_) return;
        asr = asrManager_;
        previous = accumulatedTokens_;
        state = decoderState_;
    }

    // Only windows decoded before any token was kept are aligned to whole encoder frames.
    auto aligned = AsrManager::frameAlignedAudio(windowSamples, previous.empty());
    // Shorter windows are padded with zeros to the model's full input size; the length passed with
    // them is the frame-aligned length, not the padded one.
    if (aligned.samples.size() < static_cast<size_t>(ASRConstants::maxModelSamples)) {
        aligned.samples.resize(ASRConstants::maxModelSamples, 0.0f);
    }
    AsrManager::WindowResult decoded;
    try {
        decoded = asr->executeMLInferenceWithTimings(aligned.samples, aligned.frameAlignedLength, std::nullopt, *state,
                                                     0, isLastChunk, 0, std::nullopt);
    } catch (const platform::concurrency::CancellationError&) {
        return;
    } catch (...) {
        if (platform::concurrency::isCancelled()) return;
        const auto error = SlidingWindowAsrError::modelProcessingFailed(std::current_exception());
        logger_.error("Model processing error: " + error.description());
        attemptErrorRecovery(std::make_exception_ptr(error));
        return;
    }

    std::vector<int> tokens = std::move(decoded.hypothesis.ySequence);
    std::vector<int> frames = std::move(decoded.hypothesis.timestamps);
    std::vector<float> confidences = std::move(decoded.hypothesis.tokenConfidences);
    // removedCount entries are cut from the front of frames and confidences, clamped to their
    // sizes, so they stay parallel with the deduplicated tokens. A negative count cuts nothing.
    if (!previous.empty() && !tokens.empty()) {
        auto deduplicated = asr->removeDuplicateTokenSequence(previous, tokens, slidingWindowMaxOverlapTokens);
        const auto removed = static_cast<size_t>(std::max(deduplicated.removedCount, 0));
        if (removed >= 1) {
            frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(std::min(removed, frames.size())));
            confidences.erase(confidences.begin(),
                              confidences.begin() + static_cast<std::ptrdiff_t>(std::min(removed, confidences.size())));
        }
        tokens = std::move(deduplicated.deduped);
    }

    // Whole frames of the window's start come from the offset; the rest of the start (a start
    // between two frame boundaries) is added in seconds, so that every window's times are exact.
    const std::vector<int> streamFrames = applyGlobalFrameOffset(frames, windowStartSample);
    // A window starting 2.5 encoder frames into the stream gets 2 frames from the offset and half
    // a frame's worth of seconds here.
    const double startRemainderSeconds =
        static_cast<double>(windowStartSample % ASRConstants::samplesPerEncoderFrame) / ASRConstants::sampleRate;
    std::vector<TokenTiming> timings = asr->createTokenTimings(tokens, streamFrames, confidences, {});
    for (auto& timing : timings) {
        timing.startTime += startRemainderSeconds;
        timing.endTime += startRemainderSeconds;
    }
    const double processingTime =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::string text = asr->convertTokensToText(tokens);
    const float confidence =
        asr->calculateConfidence(static_cast<int>(tokens.size()), transcript_text::isBlank(text), confidences);
    ASRResult result;
    result.text = std::move(text);
    result.confidence = confidence;
    // The duration counts the whole window, context included.
    result.duration = static_cast<double>(windowSamples.size()) / ASRConstants::sampleRate;
    result.processingTime = processingTime;
    result.tokenTimings = std::move(timings);

    bool shouldConfirm = false;
    std::shared_ptr<const VocabularyBoosting> boosting;
    {
        std::lock_guard lock(mutex_);
        // A reset() meanwhile owns the state now; a cancelled thread publishes nothing more.
        if (generation != resetGeneration_ || platform::concurrency::isCancelled()) return;
        decoderState_ = std::move(state);
        accumulatedTokens_.insert(accumulatedTokens_.end(), tokens.begin(), tokens.end());
        ++processedChunks_;
        logger_.debug("Chunk " + std::to_string(processedChunks_) + ": '" + result.text +
                      "', time: " + formatC("%.3f", processingTime) + "s)");
        // Confirms only when the window's confidence reaches the threshold and enough audio has
        // arrived overall. With the defaults, 0.9 after 8 s stays volatile, while 0.9 after 12 s
        // confirms.
        shouldConfirm = static_cast<double>(result.confidence) >= config_.confirmationThreshold &&
                        receivedSecondsLocked() >= config_.minContextForConfirmation;
        boosting = boosting_;
    }

    // Only confirmed windows are rescored, outside the lock, with the boosting set taken in the
    // block above.
    if (shouldConfirm && boosting && boosting->isConfigured()) {
        // The CTC log-probabilities are those of the window's own samples: the rescorer gets the
        // token times from the window's start, while the update keeps the stream's clock.
        const auto windowTimings = asr->createTokenTimings(tokens, frames, confidences, {});
        // Replacements that carry a word count as detected, and those marked shouldReplace count
        // as applied too; an empty list is passed as absent.
        if (auto output = applyVocabularyRescoring(*boosting, result.text, windowTimings, windowSamples)) {
            std::vector<std::string> detected;
            std::vector<std::string> applied;
            for (const auto& replacement : output->replacements) {
                if (!replacement.replacementWord) continue;
                detected.push_back(*replacement.replacementWord);
                if (replacement.shouldReplace) applied.push_back(*replacement.replacementWord);
            }
            result = result.withRescoring(
                output->text, detected.empty() ? std::nullopt : std::optional(std::move(detected)),
                applied.empty() ? std::nullopt : std::optional(std::move(applied)));
        }
    }

    std::optional<UpdateStream::Continuation> continuation;
    {
        std::lock_guard lock(mutex_);
        // Checked again because rescoring ran without the lock.
        if (generation != resetGeneration_ || platform::concurrency::isCancelled()) return;
        updateTranscriptionStateLocked(result, shouldConfirm);
        // Collects every published window's final, possibly rescored text, which finish() joins
        // when boosting is configured.
        windowTexts_.push_back(result.text);
        continuation = updateContinuation_;
    }
    if (!continuation) return;
    // Published outside the lock with stream-clock timings; the tokens are the window's
    // deduplicated ones.
    continuation->yield({result.text, shouldConfirm, result.confidence, std::chrono::system_clock::now(),
                         std::move(tokens), result.tokenTimings.value_or(std::vector<TokenTiming>{})});
}

// Runs the keyword spotter on the window's own samples and hands its matrix to the rescorer.
// Spotter failures are logged and give nullopt, as do missing settings, empty timings, an empty
// matrix or an unmodified text. cbw falls back to 3.0 without a size config, and minSimilarity is
// the larger of the vocabulary's value and the size config's, or 0.5 without one.
std::optional<VocabularyRescorer::RescoreOutput> SlidingWindowAsrManager::applyVocabularyRescoring(
    const VocabularyBoosting& boosting, const std::string& text, const std::vector<TokenTiming>& tokenTimings,
    const std::vector<float>& windowSamples) const {
    if (!boosting.ctcSpotter || !boosting.vocabularyRescorer || !boosting.customVocabulary || tokenTimings.empty()) {
        return std::nullopt;
    }
    CtcKeywordSpotter::SpotKeywordsResult spotted;
    try {
        spotted = boosting.ctcSpotter->spotKeywordsWithLogProbs(windowSamples, *boosting.customVocabulary, std::nullopt);
    } catch (const platform::concurrency::CancellationError&) {
        return std::nullopt;
    } catch (const std::exception& error) {
        logger_.warning("Vocabulary rescoring failed: " + describeError(error));
        return std::nullopt;
    }
    if (spotted.logProbs.empty()) {
        logger_.debug("Vocabulary rescoring skipped: no log probs from CTC");
        return std::nullopt;
    }
    const float cbw = boosting.vocabSizeConfig ? boosting.vocabSizeConfig->cbw : 3.0f;
    const float minSimilarity = std::max(boosting.customVocabulary->minSimilarity,
                                         boosting.vocabSizeConfig ? boosting.vocabSizeConfig->minSimilarity : 0.5f);
    auto output = boosting.vocabularyRescorer->ctcTokenRescore(text, tokenTimings, spotted.logProbs,
                                                               spotted.frameDuration, cbw, 0.5, minSimilarity);
    if (!output.wasModified) return std::nullopt;
    logger_.info("Vocabulary rescoring applied " + std::to_string(output.replacements.size()) +
                 " replacement(s) in streaming chunk");
    for (const auto& replacement : output.replacements) {
        if (!replacement.shouldReplace) continue;
        logger_.debug("  '" + replacement.originalWord + "' \xE2\x86\x92 '" + replacement.replacementWord.value_or("") + "'");
    }
    return output;
}

// Confirmed text lags one window behind. On confirm, the previous volatile text is appended to the
// confirmed text and the new window becomes volatile: volatile "a" and confirmed "", followed by a
// confirmed "b", give confirmed "a" and volatile "b". Without confirmation the volatile text is
// simply replaced.
void SlidingWindowAsrManager::updateTranscriptionStateLocked(const ASRResult& result, bool shouldConfirm) {
    const double received = receivedSecondsLocked();
    if (shouldConfirm) {
        if (!volatileTranscript_.empty()) {
            confirmedTranscript_ =
                confirmedTranscript_.empty() ? volatileTranscript_ : confirmedTranscript_ + " " + volatileTranscript_;
        }
        volatileTranscript_ = result.text;
        logger_.debug("CONFIRMED (" + describe(result.confidence) + ", " + formatC("%.1f", received) +
                      "s context): promoted to confirmed; new volatile '" + result.text + "'");
        return;
    }
    volatileTranscript_ = result.text;
    const std::string reason = received >= config_.minContextForConfirmation
                                   ? "low confidence"
                                   : "insufficient context (" + formatC("%.1f", received) + "s)";
    logger_.debug("VOLATILE (" + describe(result.confidence) + "): " + reason + " - updated volatile '" + result.text +
                  "'");
}

// Only modelProcessingFailed and errors of any other type reset the decoder state; every other
// case is just logged.
void SlidingWindowAsrManager::attemptErrorRecovery(const std::exception_ptr& error) {
    logger_.warning("Attempting error recovery for: " + describeError(error));
    using Case = SlidingWindowAsrError::Case;
    try {
        std::rethrow_exception(error);
    } catch (const SlidingWindowAsrError& failure) {
        switch (failure.kind()) {
            case Case::streamAlreadyExists:
                logger_.error("Stream already exists - cannot recover automatically");
                return;
            case Case::audioBufferProcessingFailed:
                logger_.info("Recovering from audio buffer error");
                return;
            case Case::audioConversionFailed:
                logger_.info("Recovering from audio conversion error");
                return;
            case Case::modelProcessingFailed:
                logger_.info("Recovering from model processing error - resetting decoder state");
                resetDecoderForRecovery();
                return;
            case Case::invalidConfiguration:
                logger_.error("Configuration error cannot be recovered automatically");
                return;
            case Case::modelsNotLoaded:
                logger_.error("Models not loaded - cannot recover automatically");
                return;
            case Case::bufferOverflow:
                logger_.info("Buffer overflow handled automatically");
                return;
        }
    } catch (...) {
        resetDecoderForRecovery();
    }
}

// Makes a fresh state for the loaded recognizer; the kept tokens, buffer and schedule stay as they
// are, and nothing happens without models.
void SlidingWindowAsrManager::resetDecoderForRecovery() {
    const auto asr = recognizer();
    if (!asr) return;
    TdtDecoderState fresh = TdtDecoderState::make(asr->decoderLayerCount());
    {
        std::lock_guard lock(mutex_);
        decoderState_ = std::move(fresh);
    }
    logger_.info("Successfully reset decoder state during error recovery");
}

}  // namespace tessaro
