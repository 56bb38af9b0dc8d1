#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "speech/ASR/Qwen3/Qwen3AsrConfig.h"
#include "speech/ASR/Qwen3/Qwen3AsrManager.h"

namespace tessaro {

struct Qwen3StreamingConfig {
    double minAudioSeconds = 1.0;   // no transcription below this much buffered audio
    double chunkSeconds = 2.0;      // new audio needed since the last transcription
    double maxAudioSeconds = 30.0;  // the buffer is cut to this much of the newest audio
    std::optional<Qwen3AsrConfig::Language> language;

    static Qwen3StreamingConfig defaultConfig() { return {}; }
};

struct Qwen3StreamingResult {
    std::string transcript;
    double audioDuration = 0.0;  // seconds in the buffer
    bool isFinal = false;
};

// Gives the whole-utterance recognizer a live interface: keeps the newest audio and transcribes
// the whole buffer again whenever enough new audio has arrived. Any thread may call it; the lock
// is not held while the recognizer runs, so audio added meanwhile is buffered.
class Qwen3StreamingManager {
public:
    // Throws std::invalid_argument for a negative or non-finite minimum or maximum length.
    Qwen3StreamingManager(std::shared_ptr<Qwen3AsrManager> asrManager,
                          Qwen3StreamingConfig config = Qwen3StreamingConfig::defaultConfig());

    void configure(Qwen3StreamingConfig config);
    void reset();
    // 16 kHz mono samples; a result when this call transcribed. A recognizer error passes on and
    // the samples stay buffered for the next try.
    std::optional<Qwen3StreamingResult> addAudio(const std::vector<float>& samples);
    // A last pass over new audio, then the state of this utterance is cleared. Audio added while
    // the pass runs is kept as the start of the next utterance.
    Qwen3StreamingResult finish();
    std::string currentTranscript() const;
    double currentAudioDuration() const;

private:
    std::string transcribeBuffer(const std::vector<float>& samples, const Qwen3StreamingConfig& config);

    std::shared_ptr<Qwen3AsrManager> asrManager_;
    mutable std::mutex mutex_;
    Qwen3StreamingConfig config_;
    std::vector<float> audioBuffer_;
    // Position of audioBuffer_'s first sample among every sample ever added: a finish() that ran
    // while addAudio() trimmed the buffer still knows which samples it covered.
    int64_t bufferStartIndex_ = 0;
    std::string lastTranscript_;
    double lastTranscribeTime_ = 0.0;
    int64_t samplesSinceLastTranscribe_ = 0;
};

}  // namespace tessaro
