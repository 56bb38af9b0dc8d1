/*
 * Buffers incoming audio and runs the whole-utterance recognizer over the buffer each time enough
 * new audio has arrived. addAudio() and finish() copy the buffer and settings under the mutex, run
 * the recognizer without the lock, then take the lock again to store the result. bufferStartIndex_
 * counts samples ever added, which lets finish() drop exactly the audio its pass covered.
 */
#include "speech/ASR/Qwen3/Qwen3StreamingManager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "platform/foundation/TextFormat.h"
#include "platform/text/Graphemes.h"
#include "speech/Shared/AppLogger.h"

namespace tessaro {

namespace {

using platform::foundation::formatC;

constexpr double qwen3StreamingRate = static_cast<double>(Qwen3AsrConfig::sampleRate);
constexpr int64_t qwen3StreamingMaxNewTokens = 512;

const AppLogger& qwen3StreamingLogger() {
    static const AppLogger logger("Qwen3StreamingManager");
    return logger;
}

// chunkSeconds is not checked; a zero or negative value means any call that meets the minimum
// length transcribes.
void checkQwen3StreamingConfig(const Qwen3StreamingConfig& config) {
    for (const double seconds : {config.minAudioSeconds, config.maxAudioSeconds}) {
        if (!std::isfinite(seconds) || seconds < 0.0) {
            throw std::invalid_argument("Qwen3 streaming lengths must be finite and not negative, got " +
                                        platform::foundation::describe(seconds));
        }
    }
}

double qwen3Seconds(size_t samples) { return static_cast<double>(samples) / qwen3StreamingRate; }

// Wall-clock seconds since the epoch, not a steady clock.
double qwen3Now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

Qwen3StreamingManager::Qwen3StreamingManager(std::shared_ptr<Qwen3AsrManager> asrManager, Qwen3StreamingConfig config)
    : asrManager_(std::move(asrManager)), config_(std::move(config)) {
    checkQwen3StreamingConfig(config_);
}

void Qwen3StreamingManager::configure(Qwen3StreamingConfig config) {
    checkQwen3StreamingConfig(config);
    const std::lock_guard lock(mutex_);
    config_ = std::move(config);
}

// Advancing bufferStartIndex_ past the cleared samples makes a finish() already in flight find
// that it covered none of the audio added after this reset, so it keeps that audio.
void Qwen3StreamingManager::reset() {
    const std::lock_guard lock(mutex_);
    bufferStartIndex_ += static_cast<int64_t>(audioBuffer_.size());
    audioBuffer_.clear();
    lastTranscript_.clear();
    lastTranscribeTime_ = 0.0;
    samplesSinceLastTranscribe_ = 0;
}

std::string Qwen3StreamingManager::transcribeBuffer(const std::vector<float>& samples,
                                                    const Qwen3StreamingConfig& config) {
    std::optional<std::string> language;
    // With no language set, the recognizer is passed no language.
    if (config.language) language = config.language->englishName();
    return asrManager_->transcribe(samples, language, qwen3StreamingMaxNewTokens);
}

std::optional<Qwen3StreamingResult> Qwen3StreamingManager::addAudio(const std::vector<float>& samples) {
    std::vector<float> snapshot;
    Qwen3StreamingConfig config;
    {
        const std::lock_guard lock(mutex_);
        audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
        samplesSinceLastTranscribe_ += static_cast<int64_t>(samples.size());
        // With the defaults at 16 kHz, a call transcribes only once the buffer holds at least
        // 16000 samples and at least 32000 have arrived since the last transcription.
        if (qwen3Seconds(audioBuffer_.size()) < config_.minAudioSeconds ||
            static_cast<double>(samplesSinceLastTranscribe_) / qwen3StreamingRate < config_.chunkSeconds) {
            return std::nullopt;
        }
        // With a 30 s limit the cap is 480000 samples; a buffer of 500000 loses its oldest 20000,
        // and bufferStartIndex_ grows by 20000.
        const auto maxSamples = static_cast<size_t>(config_.maxAudioSeconds * qwen3StreamingRate);
        if (audioBuffer_.size() > maxSamples) {
            const size_t removed = audioBuffer_.size() - maxSamples;
            audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<ptrdiff_t>(removed));
            bufferStartIndex_ += static_cast<int64_t>(removed);
            qwen3StreamingLogger().debug(formatC("Trimmed %ld samples to stay under %fs limit",
                                                 static_cast<long>(removed), config_.maxAudioSeconds));
        }
        snapshot = audioBuffer_;
        config = config_;
    }
    // If this throws, samplesSinceLastTranscribe_ stays unreset, so the next call tries again. The
    // trim above is kept.
    const std::string text = transcribeBuffer(snapshot, config);
    const std::lock_guard lock(mutex_);
    lastTranscript_ = text;
    lastTranscribeTime_ = qwen3Now();
    samplesSinceLastTranscribe_ = 0;
    // The duration is measured on the buffer as it is now, which may include audio added while the
    // recognizer ran.
    const double seconds = qwen3Seconds(audioBuffer_.size());
    std::string preview;
    const auto characters = platform::text::graphemeClusters(text);
    for (size_t i = 0; i < characters.size() && i < 50; ++i) preview += characters[i];
    qwen3StreamingLogger().debug(formatC("Streaming update: %.1fs audio -> \"%s...\"", seconds, preview.c_str()));
    return Qwen3StreamingResult{text, seconds, false};
}

Qwen3StreamingResult Qwen3StreamingManager::finish() {
    std::vector<float> snapshot;
    Qwen3StreamingConfig config;
    bool needsPass = false;
    int64_t finishedEndIndex = 0;
    {
        const std::lock_guard lock(mutex_);
        // The last pass runs only if audio arrived after the last transcription and the buffer
        // meets the minimum; otherwise the latest transcript from addAudio() is returned, which
        // may be empty.
        needsPass = samplesSinceLastTranscribe_ > 0 &&
                    audioBuffer_.size() >= static_cast<size_t>(config_.minAudioSeconds * qwen3StreamingRate);
        snapshot = audioBuffer_;
        finishedEndIndex = bufferStartIndex_ + static_cast<int64_t>(audioBuffer_.size());
        config = config_;
    }
    std::optional<std::string> finalText;
    if (needsPass) finalText = transcribeBuffer(snapshot, config);

    const std::lock_guard lock(mutex_);
    if (finalText) lastTranscript_ = *finalText;
    qwen3StreamingLogger().info(formatC("Streaming finished: %.1fs audio", qwen3Seconds(snapshot.size())));
    // Start index 0 and 100000 buffered samples give finishedEndIndex 100000. If addAudio() adds
    // 40000 during the pass and trims 10000, then bufferStartIndex_ is 10000, covered is 90000,
    // and 40000 samples stay, starting at index 100000.
    Qwen3StreamingResult result{lastTranscript_, qwen3Seconds(snapshot.size()), true};
    // Only the samples this pass covered end the utterance, wherever addAudio() trimmed the
    // buffer meanwhile; newer ones start the next one.
    const auto covered = static_cast<size_t>(
        std::clamp<int64_t>(finishedEndIndex - bufferStartIndex_, 0, static_cast<int64_t>(audioBuffer_.size())));
    audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<ptrdiff_t>(covered));
    bufferStartIndex_ += static_cast<int64_t>(covered);
    lastTranscript_.clear();
    lastTranscribeTime_ = 0.0;
    // The samples left over count as new, so the next utterance can transcribe them without
    // waiting for more audio.
    samplesSinceLastTranscribe_ = static_cast<int64_t>(audioBuffer_.size());
    return result;
}

std::string Qwen3StreamingManager::currentTranscript() const {
    const std::lock_guard lock(mutex_);
    return lastTranscript_;
}

double Qwen3StreamingManager::currentAudioDuration() const {
    const std::lock_guard lock(mutex_);
    return qwen3Seconds(audioBuffer_.size());
}

}  // namespace tessaro
