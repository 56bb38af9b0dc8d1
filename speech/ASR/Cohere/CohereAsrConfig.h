#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro {

// The fixed numbers of the Cohere recognizer: audio format and window lengths, model dimensions,
// front-end settings, the decoder's special token ids and the fourteen languages with their prompt.
struct CohereAsrConfig {
    static constexpr int64_t sampleRate = 16000;
    static constexpr float maxAudioSeconds = 35.0f;
    static constexpr int64_t maxSamples = 560000;
    static constexpr float chunkOverlapSeconds = 5.0f;
    // Distance between the starts of consecutive long-audio windows.
    static constexpr float chunkHopSeconds() { return maxAudioSeconds - chunkOverlapSeconds; }
    static constexpr int64_t vocabSize = 16384;
    static constexpr int64_t encoderHiddenSize = 1280;
    static constexpr int64_t decoderHiddenSize = 1024;
    static constexpr int64_t numEncoderLayers = 48;
    static constexpr int64_t numDecoderLayers = 8;
    static constexpr int64_t numDecoderHeads = 8;
    static constexpr int64_t headDim = 128;
    // Decoder positions: the cache length and the limit of prompt plus generated tokens.
    static constexpr int64_t maxSeqLen = 108;
    static constexpr int64_t numMelBins = 128;

    struct MelSpec {
        static constexpr int64_t nFFT = 512;
        static constexpr int64_t hopLength = 160;
        static constexpr int64_t nMels = 128;
        static constexpr float fMin = 0.0f;
        static constexpr float fMax = 8000.0f;
        static constexpr float preemphasis = 0.97f;
    };

    struct SpecialTokens {
        static constexpr int32_t unkToken = 0;
        static constexpr int32_t noSpeechToken = 1;
        static constexpr int32_t padToken = 2;
        static constexpr int32_t eosToken = 3;
        static constexpr int32_t startToken = 4;
        static constexpr int32_t pnc = 5;
        static constexpr int32_t startOfContext = 7;
        static constexpr int32_t noitn = 9;
        static constexpr int32_t notimestamp = 11;
        static constexpr int32_t nodiarize = 13;
        static constexpr int32_t emoUndefined = 16;
        static constexpr int32_t wordBoundary = 13764;
    };

    // A supported language: its code (raw value), English name and decoder token.
    class Language {
    public:
        enum class Case {
            english, french, german, spanish, italian, portuguese, dutch, polish, greek, arabic, japanese,
            chinese, vietnamese, korean,
        };
        // Implicit, so Language::german (a Case) stands for the language.
        constexpr Language(Case kind) : kind_(kind) {}  // NOLINT

        // Exact, case-sensitive match of the code; nothing is trimmed.
        static std::optional<Language> fromRawValue(std::string_view rawValue);
        // The fourteen languages in declaration order.
        static const std::vector<Language>& allCases();

        Case kind() const { return kind_; }
        std::string rawValue() const;
        std::string englishName() const;
        int32_t tokenId() const;
        // The ten tokens fed before the model's own: word boundary, start of context, start,
        // undefined emotion, the language token twice, punctuation, no ITN, no timestamps, no diarization.
        std::vector<int32_t> promptSequence() const;

        friend bool operator==(Language a, Language b) { return a.kind_ == b.kind_; }

        static constexpr Case english = Case::english, french = Case::french, german = Case::german,
                              spanish = Case::spanish, italian = Case::italian, portuguese = Case::portuguese,
                              dutch = Case::dutch, polish = Case::polish, greek = Case::greek, arabic = Case::arabic,
                              japanese = Case::japanese, chinese = Case::chinese, vietnamese = Case::vietnamese,
                              korean = Case::korean;

    private:
        Case kind_;
    };
};

}  // namespace tessaro

template <>
struct std::hash<tessaro::CohereAsrConfig::Language> {
    size_t operator()(const tessaro::CohereAsrConfig::Language& language) const {
        return std::hash<std::string>()(language.rawValue());
    }
};
