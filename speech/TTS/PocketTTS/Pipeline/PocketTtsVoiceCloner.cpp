/*
 * Turns a reference recording into PocketTTS voice data and moves that data to and from files.
 * loadAudio resamples any file to 24 kHz mono. cloneVoice checks the duration, pads the samples
 * with zeros to whole 1920-sample frames, runs the encoder and keeps at most 250 conditioning
 * rows. saveVoice writes the rows' memory as raw floats with no header. loadVoice checks the
 * file's size before it reads anything. Errors raised here are processingFailed; errors from the
 * platform pass through unchanged.
 */
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "platform/audio/AudioFormat.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/FileContents.h"
#include "platform/foundation/TextFormat.h"
#include "platform/ml/FeatureProvider.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsArrays.h"
#include "speech/TTS/PocketTTS/PocketTTSError.h"
#include "speech/TTS/PocketTTS/PocketTtsConstants.h"

namespace tessaro {

namespace {

namespace fs = std::filesystem;
using platform::foundation::formatC;

// saveVoice and loadVoice copy float memory as it lies, so the file's byte order is the machine's;
// this assert keeps that order little-endian.
static_assert(std::endian::native == std::endian::little, "voice files hold little-endian floats");

constexpr int64_t kEmbeddingDim = PocketTtsConstants::embeddingDim;
// Bytes in one conditioning row: 1024 floats, which is 4096 bytes with 4-byte floats.
constexpr int64_t kBytesPerRow = kEmbeddingDim * static_cast<int64_t>(sizeof(float));

// A function-local static, built on its first use.
const AppLogger& clonerLogger() {
    static const AppLogger logger("PocketTtsVoiceCloner");
    return logger;
}

// Only the file name is logged, never its folder.
std::string fileLabel(const fs::path& file) { return file.filename().string(); }

}  // namespace

PocketTtsVoiceData PocketTtsVoiceCloner::cloneVoice(const fs::path& audioFile, const platform::ml::Model& encoder) {
    return cloneVoice(loadAudio(audioFile), encoder);
}

std::vector<float> PocketTtsVoiceCloner::loadAudio(const fs::path& audioFile) {
    // The target format is 24000 Hz with 1 channel; a format that cannot be built fails before the
    // file is opened.
    const auto format = platform::audio::AudioFormat::standard(static_cast<double>(sampleRate), 1);
    if (!format) throw PocketTTSError::processingFailed("Failed to create target audio format");
    // Every std::exception raised in this block, the no-samples one included, leaves as
    // processingFailed with the failure's description appended.
    try {
        auto samples = AudioConverter(*format).resampleAudioFile(audioFile);
        if (samples.empty()) throw PocketTTSError::processingFailed("Audio file contains no samples");
        return samples;
    } catch (const std::exception& failure) {
        throw PocketTTSError::processingFailed("Failed to load audio file: " + describeError(failure));
    }
}

PocketTtsVoiceData PocketTtsVoiceCloner::cloneVoice(std::span<const float> samples,
                                                    const platform::ml::Model& encoder) {
    // Duration comes from the sample count, e.g. 36000 samples give 1.5 s; exactly 1.0 s and
    // exactly 30.0 s both pass.
    const double durationSeconds = static_cast<double>(samples.size()) / static_cast<double>(sampleRate);
    if (durationSeconds < minDurationSeconds) {
        throw PocketTTSError::processingFailed("Audio too short for voice cloning: " +
                                               formatC("%.1f", durationSeconds) + "s (minimum " +
                                               platform::foundation::describe(minDurationSeconds) + "s required)");
    }
    if (durationSeconds > maxDurationSeconds) {
        throw PocketTTSError::processingFailed("Audio too long for voice cloning: " +
                                               formatC("%.1f", durationSeconds) + "s (maximum " +
                                               platform::foundation::describe(maxDurationSeconds) + "s allowed)");
    }
    const auto count = static_cast<int64_t>(samples.size());
    // Rounds up to a whole number of 1920-sample frames, e.g. 36000 gives (36000 + 1919) / 1920 =
    // 19 frames, which is 36480 samples, so 480 samples of padding.
    const int64_t padded = (count + frameSize - 1) / frameSize * frameSize;
    clonerLogger().info("Encoding " + std::to_string(padded) + " samples (" + formatC("%.1f", durationSeconds) +
                        "s)");

    // The samples fill the front of the zeroed array, so the padding stays silent.
    platform::ml::MultiArray audio({1, 1, padded}, platform::ml::MultiArrayDataType::float32);  // zero-filled
    std::copy(samples.begin(), samples.end(), audio.data<float>());
    // The encoder takes the input "audio" and is read for the output "conditioning".
    const auto outputs = encoder.prediction(platform::ml::DictionaryFeatureProvider{{"audio", audio}});
    const platform::ml::MultiArray* conditioning = outputs.multiArrayPointer("conditioning");
    // Dimension 1 is read as frames and dimension 2 as the row width, so fewer than three
    // dimensions are rejected.
    if (!conditioning || conditioning->shape().size() < 3) {
        throw PocketTTSError::processingFailed("Failed to get conditioning output from encoder");
    }
    const int64_t frames = conditioning->shape()[1];
    const int64_t embDim = conditioning->shape()[2];
    // Only the first 250 frames are kept, e.g. an output of 375 frames gives 250 rows.
    const int64_t used = std::min(frames, maxVoiceFrames);
    clonerLogger().info("Encoded to " + std::to_string(frames) + " frames, using " + std::to_string(used));

    PocketTtsVoiceData voice;
    voice.audioPrompt = extractConditioning(*conditioning, used, embDim);
    // promptLength counts rows, not floats.
    voice.promptLength = used;
    return voice;
}

std::vector<float> PocketTtsVoiceCloner::extractConditioning(const platform::ml::MultiArray& output, int64_t frames,
                                                             int64_t embDim) {
    return pocket_tts::readLeadingFloats(output, frames * embDim, "Mimi encoder conditioning output");
}

void PocketTtsVoiceCloner::saveVoice(const PocketTtsVoiceData& voice, const fs::path& file) {
    // The file holds the rows alone, so its size fixes the row count on load.
    const size_t byteCount = voice.audioPrompt.size() * sizeof(float);
    platform::foundation::writeFileAtomically(file, voice.audioPrompt.data(), byteCount);
    // KB is truncated by integer division.
    clonerLogger().info("Saved voice to " + fileLabel(file) + " (" + std::to_string(byteCount / 1024) + " KB)");
}

PocketTtsVoiceData PocketTtsVoiceCloner::loadVoice(const fs::path& file) {
    // The size is checked before anything is read, so a huge file costs no allocation.
    const auto opened = platform::foundation::RegularFile::open(file);
    const uintmax_t byteCount = opened.sizeBytes();
    // A file needs at least one float, and its float count must be a multiple of 1024. The
    // division by 4 drops 1 to 3 trailing bytes, e.g. 4099 bytes count as 1024 floats and pass; an
    // empty file fails.
    if (byteCount < 4 || (byteCount / 4) % kEmbeddingDim != 0) {
        throw PocketTTSError::processingFailed("Invalid voice file size: " + std::to_string(byteCount) +
                                               " bytes (not divisible by embedding dim " +
                                               std::to_string(kEmbeddingDim) + ")");
    }
    // e.g. 4099 bytes give 4099 / 4096 = 1 row.
    const uintmax_t rows = byteCount / static_cast<uintmax_t>(kBytesPerRow);
    // More than 250 rows is refused before the prompt buffer is sized.
    if (rows > static_cast<uintmax_t>(maxVoiceFrames)) {
        throw PocketTTSError::processingFailed("Voice file too large: " + std::to_string(rows) + " frames (max " +
                                               std::to_string(maxVoiceFrames) + ")");
    }
    PocketTtsVoiceData voice;
    // Sized to the whole rows only, so the read takes exactly rows x 4096 bytes from offset 0 and
    // skips any trailing bytes.
    voice.audioPrompt.resize(static_cast<size_t>(rows) * static_cast<size_t>(kEmbeddingDim));
    opened.readAt(0, voice.audioPrompt.data(), voice.audioPrompt.size() * sizeof(float));
    voice.promptLength = static_cast<int64_t>(rows);
    clonerLogger().info("Loaded voice from " + fileLabel(file) + ": " + std::to_string(rows) + " frames (" +
                        std::to_string(byteCount / 1024) + " KB)");
    return voice;
}

}  // namespace tessaro
