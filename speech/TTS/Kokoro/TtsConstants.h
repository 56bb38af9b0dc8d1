#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {
class RegularExpression;
}

namespace tessaro {

// The fixed values of the Kokoro engine.
struct TtsConstants {
    TtsConstants() = delete;

    static constexpr int audioSampleRate = 24000;
    // Samples one predicted duration frame stands for (25 ms at 24 kHz).
    static constexpr int kokoroFrameSamples = 600;
    // Audio of the 5-second model shorter than this loses its last guard frames.
    static constexpr double shortVariantGuardThresholdSeconds = 4.5;
    static constexpr int shortVariantGuardFrameCount = 4;
    static constexpr int shortSentenceMergeTokenThreshold = 242;

    static constexpr std::string_view recommendedVoice = "af_heart";
    // The voices the model repository offers, in its order; a numeric speaker id maps onto it by
    // position. Two letters (language, then f or m), an underscore and a name.
    static const std::vector<std::string>& availableVoices();

    // Characters deleted from the input before synthesis: ( ) [ ] { }.
    static const std::set<char32_t>& delimiterCharacters();
    // \s+: every run of white space becomes one blank before synthesis. Compiled once, shared.
    static const platform::text::RegularExpression& whitespacePattern();

    static constexpr std::string_view defaultRepository = "Tessarlab/kokoro-82m-coreml";
    static constexpr std::string_view defaultModelsSubdirectory = "Models";
};

}  // namespace tessaro
