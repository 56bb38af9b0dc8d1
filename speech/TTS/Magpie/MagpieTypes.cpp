/*
 * Gives the Magpie enums their string and integer forms: language codes, speaker indexes and
 * display names. The reverse lookups from raw values to cases scan the fixed allCases arrays.
 * Result and chunk durations share one helper that divides sample count by sample rate.
 */
#include "speech/TTS/Magpie/MagpieTypes.h"

namespace tessaro {

namespace {

double durationOf(size_t sampleCount, int sampleRate) {
    // The guard keeps a zero or negative rate from dividing. For example, 44,100 samples at 22,050
    // Hz give 2.0 s, and the same samples at rate 0 give 0.
    if (sampleRate <= 0) return 0;
    return static_cast<double>(sampleCount) / static_cast<double>(sampleRate);
}

}  // namespace

const std::array<MagpieLanguage, 8>& MagpieLanguages::allCases() {
    // Function-local static constexpr arrays, so the returned references stay valid for the whole
    // program.
    static constexpr std::array<MagpieLanguage, 8> cases = {
        MagpieLanguage::english, MagpieLanguage::spanish,    MagpieLanguage::german,   MagpieLanguage::french,
        MagpieLanguage::italian, MagpieLanguage::vietnamese, MagpieLanguage::mandarin, MagpieLanguage::hindi,
    };
    return cases;
}

std::optional<MagpieLanguage> MagpieLanguages::fromRawValue(std::string_view rawValue) {
    // A linear scan over the eight cases, comparing the whole code, so "en-US" finds nothing.
    for (const MagpieLanguage language : allCases()) {
        if (tessaro::rawValue(language) == rawValue) return language;
    }
    return std::nullopt;
}

std::string_view rawValue(MagpieLanguage language) {
    switch (language) {
        case MagpieLanguage::english: return "en";
        case MagpieLanguage::spanish: return "es";
        case MagpieLanguage::german: return "de";
        case MagpieLanguage::french: return "fr";
        case MagpieLanguage::italian: return "it";
        case MagpieLanguage::vietnamese: return "vi";
        case MagpieLanguage::mandarin: return "zh";
        case MagpieLanguage::hindi: return "hi";
    }
    // Reached only for a value outside the listed enumerators, such as one cast from an integer.
    return "";
}

const std::array<MagpieSpeaker, 5>& MagpieSpeakers::allCases() {
    static constexpr std::array<MagpieSpeaker, 5> cases = {
        MagpieSpeaker::john, MagpieSpeaker::sofia, MagpieSpeaker::aria, MagpieSpeaker::jason, MagpieSpeaker::leo,
    };
    return cases;
}

std::optional<MagpieSpeaker> MagpieSpeakers::fromRawValue(int64_t rawValue) {
    for (const MagpieSpeaker speaker : allCases()) {
        if (tessaro::rawValue(speaker) == rawValue) return speaker;
    }
    return std::nullopt;
}

// The enumerators are numbered 0 to 4 explicitly, so this cast is the embedding index itself.
int rawValue(MagpieSpeaker speaker) { return static_cast<int>(speaker); }

std::string_view displayName(MagpieSpeaker speaker) {
    switch (speaker) {
        case MagpieSpeaker::john: return "John";
        case MagpieSpeaker::sofia: return "Sofia";
        case MagpieSpeaker::aria: return "Aria";
        case MagpieSpeaker::jason: return "Jason";
        case MagpieSpeaker::leo: return "Leo";
    }
    return "";
}

double MagpieSynthesisResult::durationSeconds() const { return durationOf(samples.size(), sampleRate); }

double MagpieAudioChunk::durationSeconds() const { return durationOf(samples.size(), sampleRate); }

}  // namespace tessaro
