#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "platform/ml/Model.h"
#include "speech/TTS/PocketTTS/PocketTtsVoiceData.h"

namespace tessaro {

// Makes a PocketTTS voice from a short reference recording with the Mimi encoder, and stores and
// restores such voices as files of raw conditioning rows. Stateless; any thread may call it.
// Its own failures are PocketTTSError::processingFailed; platform errors pass on.
class PocketTtsVoiceCloner {
public:
    static constexpr int64_t sampleRate = 24000;
    static constexpr int64_t frameSize = 1920;  // samples per encoder frame (80 ms)
    static constexpr int64_t maxVoiceFrames = 250;
    static constexpr double minDurationSeconds = 1.0;
    static constexpr double maxDurationSeconds = 30.0;

    // Any audio file the converter reads, as 24 kHz mono.
    static PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile, const platform::ml::Model& encoder);
    // Samples at 24 kHz, mono, of 1 to 30 seconds.
    static PocketTtsVoiceData cloneVoice(std::span<const float> samples, const platform::ml::Model& encoder);

    // Writes the prompt rows as little-endian floats; the old file stays whole until the new one
    // replaces it.
    static void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
    // A file of 1 to 250 rows of 1024 floats; up to 3 trailing bytes are ignored.
    static PocketTtsVoiceData loadVoice(const std::filesystem::path& file);

    PocketTtsVoiceCloner() = delete;

private:
    static std::vector<float> loadAudio(const std::filesystem::path& audioFile);
    static std::vector<float> extractConditioning(const platform::ml::MultiArray& output, int64_t frames,
                                                  int64_t embDim);
};

}  // namespace tessaro
