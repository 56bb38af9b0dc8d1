#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio/PCMBuffer.h"
#include "platform/concurrency/AsyncStream.h"
#include "speech/ASR/Parakeet/ASRResult.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcModels.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowTranscriptionUpdate.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrModels.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.h"
#include "speech/ASR/Shared/LiveAudioConverter.h"
#include "speech/DownloadUtils.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioSource.h"

namespace tessaro {

class AsrManager;

// Live transcription over the batch recognizer: buffers handed in from any thread are converted
// to 16 kHz mono by one converter for the stream, cut into overlapping windows (left context,
// center, right context) and decoded one by one on a recognition thread, with the decoder state
// carried from window to window and tokens that repeat the kept ones removed. Each decoded window
// is published as one update and becomes the volatile text; a confident window heard with enough
// context promotes the volatile text to the confirmed text. finish() flushes the rest and returns
// the whole transcript. With vocabulary boosting, every window that confirms is first rescored
// against the user's terms.
//
// Held in a std::shared_ptr; every member may be called from any thread. The lock is never held
// across a call into the batch recognizer, so the texts, transcriptionUpdates(), reset(), finish()
// and cancel() are answered while a window decodes. The recognition thread holds the manager
// weakly: dropping the last reference stops it and waits for it.
class SlidingWindowAsrManager : public std::enable_shared_from_this<SlidingWindowAsrManager> {
public:
    using UpdateStream = platform::concurrency::AsyncStream<SlidingWindowTranscriptionUpdate>;

    // Throws SlidingWindowAsrError::invalidConfiguration for a configuration validate() refuses.
    static std::shared_ptr<SlidingWindowAsrManager> create(
        SlidingWindowAsrConfig config = SlidingWindowAsrConfig::defaultConfig());
    ~SlidingWindowAsrManager();
    SlidingWindowAsrManager(const SlidingWindowAsrManager&) = delete;
    SlidingWindowAsrManager& operator=(const SlidingWindowAsrManager&) = delete;

    const SlidingWindowAsrConfig& config() const noexcept { return config_; }

    // Fetches (unless present) and loads the v3 int8 models into `directory` (absent: the default
    // cache) and installs them. Download and load errors pass through.
    void loadModels(const std::optional<std::filesystem::path>& directory,
                    const DownloadUtils::ProgressHandler& progressHandler);
    // Installs loaded models in a recognizer of its own, replacing any earlier one.
    void loadModels(const AsrModels& models);

    // Starts the recognition thread for the source with a fresh decoder state. Throws
    // ASRError::notInitialized without models, and SlidingWindowAsrError::streamAlreadyExists
    // while an earlier recognition thread still takes buffers (one consumer per input queue).
    void startStreaming(AudioSource source);
    // Queues the buffer and returns at once; safe on an audio thread. Dropped once the input is
    // closed by finish() or cancel().
    void streamAudio(platform::audio::PCMBuffer buffer);
    // A new stream of updates; only the most recently obtained stream receives them.
    UpdateStream transcriptionUpdates();

    // Closes the input, waits until every queued buffer is decoded and the rest flushed, and
    // returns the final text. Nothing is cleared; the update stream stays open.
    std::string finish();
    // Empties the texts, buffer, token history and window schedule; audio arriving afterwards
    // starts at stream index 0. A window decoding meanwhile is discarded.
    void reset();
    // Cancels the recognition thread, closes the input and ends the update stream; once it
    // returns nothing more is published.
    void cancel();
    // cancel(), then releases the recognizer.
    void cleanup();

    // From now on every confirming window is rescored: the CTC models score the window's audio
    // and the rescorer puts the vocabulary's terms in where their score wins. Replaces earlier
    // boosting state. Throws the CTC tokenizer's errors (its "tokenizer.json" is read from the
    // variant's default cache folder); the vocabulary and spotter stay set then, but windows are
    // confirmed without rescoring until a call succeeds.
    void configureVocabularyBoosting(CustomVocabularyContext vocabulary, CtcModels ctcModels,
                                     std::optional<VocabularyRescorer::Config> config = std::nullopt);

    std::string volatileTranscript() const;
    std::string confirmedTranscript() const;
    AudioSource source() const;

    // Frame indices moved onto the stream's clock by the window's start in whole 1280-sample
    // frames; the remainder of the start is left to the caller.
    static std::vector<int> applyGlobalFrameOffset(std::vector<int> frames, int64_t windowStartSample);

private:
    using InputStream = platform::concurrency::AsyncStream<platform::audio::PCMBuffer>;
    struct RecognitionTask;
    struct VocabularyBoosting;

    SlidingWindowAsrManager(SlidingWindowAsrConfig config, std::pair<InputStream, InputStream::Continuation> input);

    static void runRecognition(const std::weak_ptr<SlidingWindowAsrManager>& weak, InputStream input);
    // Converts the buffer (null: flushes the converter's tail at the end of the input) and decodes
    // the windows it completes. False when the recognition thread must end at once (cancelled
    // during conversion).
    bool takeBuffer(const platform::audio::PCMBuffer* buffer);
    void appendSamplesAndProcess(const std::vector<float>& samples);
    void flushRemaining();
    // Decodes one window and commits its outcome unless a reset() came in between (the
    // generation changed) or the recognition thread was cancelled.
    void processWindow(const std::vector<float>& windowSamples, int64_t windowStartSample, bool isLastChunk,
                       uint64_t generation);
    void updateTranscriptionStateLocked(const ASRResult& result, bool shouldConfirm);
    // The window's text rescored with its token timings measured from the window's start (the
    // time origin of the CTC log-probabilities of its samples); nothing when nothing changed.
    std::optional<VocabularyRescorer::RescoreOutput> applyVocabularyRescoring(
        const VocabularyBoosting& boosting, const std::string& text, const std::vector<TokenTiming>& tokenTimings,
        const std::vector<float>& windowSamples) const;
    void attemptErrorRecovery(const std::exception_ptr& error);
    void resetDecoderForRecovery();
    // Buffered samples of stream indices [windowStart, windowEnd); none when the range is empty or
    // not all buffered.
    std::optional<std::vector<float>> bufferedSamplesLocked(int64_t windowStart, int64_t windowEnd) const;
    // Moves the next window's center on and drops what no later window needs; false (and nothing
    // done) when a reset() came since the window began.
    bool advanceScheduleAfterWindow(int64_t centerSamples, uint64_t generation);
    double receivedSecondsLocked() const;
    void clearUpdateContinuation(uint64_t streamId);
    std::shared_ptr<AsrManager> recognizer() const;

    const AppLogger logger_{"SlidingWindowASR"};
    const SlidingWindowAsrConfig config_;
    const int64_t chunkSamples_;
    const int64_t leftContextSamples_;
    const int64_t rightContextSamples_;
    // The input queue: made once, closed for good by finish() and cancel().
    InputStream inputSequence_;
    InputStream::Continuation inputBuilder_;
    // Used by the recognition thread alone: one converter for the stream, started afresh when a
    // reset() came since the last buffer (conversionGeneration_ against resetGeneration_).
    LiveAudioConverter audioConverter_;
    uint64_t conversionGeneration_ = 0;

    mutable std::mutex mutex_;
    std::optional<UpdateStream::Continuation> updateContinuation_;
    uint64_t updateStreamId_ = 0;  // identifies the stream updateContinuation_ feeds
    std::shared_ptr<AsrManager> asrManager_;
    std::shared_ptr<RecognitionTask> recognizerTask_;
    AudioSource audioSource_ = AudioSource::microphone;
    std::optional<TdtDecoderState> decoderState_;
    std::vector<int> accumulatedTokens_;
    std::vector<float> sampleBuffer_;
    int64_t bufferStartIndex_ = 0;
    int64_t nextWindowCenterStart_ = 0;
    std::string volatileTranscript_;
    std::string confirmedTranscript_;
    int processedChunks_ = 0;
    // The text of every decoded window, in order: the final text under vocabulary boosting.
    std::vector<std::string> windowTexts_;
    // Counts reset() calls; a window begun under an older value commits nothing.
    uint64_t resetGeneration_ = 0;
    // Replaced whole by configureVocabularyBoosting; the recognition thread reads a snapshot.
    std::shared_ptr<const VocabularyBoosting> boosting_;
};

}  // namespace tessaro
