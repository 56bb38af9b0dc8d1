#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech/TTS/Magpie/MagpieConstants.h"

namespace tessaro {

// A language Magpie speaks; its raw value is the language code.
enum class MagpieLanguage { english, spanish, german, french, italian, vietnamese, mandarin, hindi };

struct MagpieLanguages {
    // Every case, in declaration order.
    static const std::array<MagpieLanguage, 8>& allCases();
    // Exact, case-sensitive match of the code: only the eight lower-case codes convert.
    static std::optional<MagpieLanguage> fromRawValue(std::string_view rawValue);
};

// "en", "es", "de", "fr", "it", "vi", "zh", "hi".
std::string_view rawValue(MagpieLanguage language);

// A built-in speaker; its raw value is the index of its embedding in the constants bundle.
enum class MagpieSpeaker { john = 0, sofia = 1, aria = 2, jason = 3, leo = 4 };

struct MagpieSpeakers {
    static const std::array<MagpieSpeaker, 5>& allCases();
    // 0 to 4; any other integer gives no speaker.
    static std::optional<MagpieSpeaker> fromRawValue(int64_t rawValue);
};

int rawValue(MagpieSpeaker speaker);
std::string_view displayName(MagpieSpeaker speaker);  // "John", "Sofia", "Aria", "Jason", "Leo"

// Options of one synthesis, not validated here: the stage that uses a field (sampler, decoding
// loop, tokenizer, pipeline) decides what a zero or negative value does.
struct MagpieSynthesisOptions {
    float temperature = MagpieConstants::defaultTemperature;
    int topK = MagpieConstants::defaultTopK;
    int maxSteps = MagpieConstants::maxSteps;
    int minFrames = MagpieConstants::minFrames;
    float cfgScale = MagpieConstants::defaultCfgScale;  // exactly 1.0 turns guidance off
    std::optional<uint64_t> seed;                       // absent: a fresh random seed
    bool peakNormalize = true;
    bool allowIpaOverride = true;

    static MagpieSynthesisOptions defaultOptions() { return {}; }
};

// Ready phoneme token ids of one language's tokenizer, unpadded.
struct MagpiePhonemeTokens {
    std::vector<int32_t> tokenIds;
    MagpieLanguage language = MagpieLanguage::english;
};

// Seconds spent in each stage of a synthesis.
struct MagpieSynthesisTimings {
    double textEncoderSeconds = 0;
    double prefillSeconds = 0;
    double arLoopSeconds = 0;
    double decoderStepSeconds = 0;
    double samplerSeconds = 0;
    double nanocodecSeconds = 0;
};

// The audio of a whole-text synthesis: mono samples at sampleRate.
struct MagpieSynthesisResult {
    std::vector<float> samples;
    int sampleRate = MagpieConstants::audioSampleRate;
    int codeCount = 0;
    bool finishedOnEos = false;
    MagpieSynthesisTimings timings;

    // 0 when sampleRate is not positive.
    double durationSeconds() const;
};

// One piece of a streamed synthesis: a chunk's audio followed by its pause unless it is the last.
struct MagpieAudioChunk {
    std::vector<float> samples;
    int sampleRate = MagpieConstants::audioSampleRate;
    int sequenceIndex = 0;
    bool isFinal = false;
    std::string text;
    int codeCount = 0;
    bool finishedOnEos = false;

    // 0 when sampleRate is not positive.
    double durationSeconds() const;
};

}  // namespace tessaro
