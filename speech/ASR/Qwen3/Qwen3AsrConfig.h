#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro {

// The constants the Qwen3 recognizer, its bundle and its streaming wrapper share: model
// dimensions, the prompt's special token ids and the languages a caller may name.
struct Qwen3AsrConfig {
    static constexpr int64_t sampleRate = 16000;
    static constexpr int64_t numMelBins = 128;
    static constexpr int64_t melWindowSize = 100;
    static constexpr int64_t convDownsampleFactor = 8;
    static constexpr int64_t outputFramesPerWindow = 13;
    static constexpr int64_t encoderDModel = 896;
    static constexpr int64_t encoderOutputDim = 1024;
    static constexpr int64_t encoderNumLayers = 18;
    static constexpr int64_t encoderNumHeads = 14;
    static constexpr int64_t hiddenSize = 1024;
    static constexpr int64_t intermediateSize = 3072;
    static constexpr int64_t numDecoderLayers = 28;
    static constexpr int64_t numAttentionHeads = 16;
    static constexpr int64_t numKVHeads = 8;
    static constexpr int64_t headDim = 128;
    static constexpr int64_t vocabSize = 151936;
    static constexpr double ropeTheta = 1000000.0;
    static constexpr int64_t mropeSection[3] = {24, 20, 20};
    static constexpr int64_t audioStartTokenId = 151669;
    static constexpr int64_t audioEndTokenId = 151670;
    static constexpr int64_t audioTokenId = 151676;
    static constexpr int64_t asrTextTokenId = 151704;
    static constexpr int64_t imStartTokenId = 151644;
    static constexpr int64_t imEndTokenId = 151645;
    static constexpr int64_t systemTokenId = 8948;
    static constexpr int64_t userTokenId = 872;
    static constexpr int64_t assistantTokenId = 77091;
    static constexpr int64_t newlineTokenId = 198;
    static constexpr int64_t maxSequenceLength = 4096;
    static constexpr double maxAudioSeconds = 30.0;
    static constexpr int64_t maxCacheSeqLen = 512;

    // Generation stops at any of these: 151645 and 151643.
    static const std::set<int64_t>& eosTokenIds();

    // A language the caller may name: its code (raw value), English name and the language part
    // of its transcription instruction.
    class Language {
    public:
        enum class Case {
            chinese, english, cantonese, arabic, german, french, spanish, portuguese, indonesian, italian,
            korean, russian, thai, vietnamese, japanese, turkish, hindi, malay, dutch, swedish, danish,
            finnish, polish, czech, filipino, persian, greek, hungarian, macedonian, romanian,
        };
        // Implicit, so Language::english (a Case) stands for the language.
        constexpr Language(Case kind) : kind_(kind) {}  // NOLINT

        // Exact, case-sensitive match of the code.
        static std::optional<Language> fromRawValue(std::string_view rawValue);
        // A code or an English name in any letter case (full Unicode lower-casing, nothing trimmed).
        static std::optional<Language> from(std::string_view text);
        // The 30 languages in declaration order.
        static const std::vector<Language>& allCases();

        Case kind() const { return kind_; }
        std::string rawValue() const;
        std::string englishName() const;
        // The ids between the instruction's fixed head and tail.
        const std::vector<int32_t>& languageTokenIds() const;

        friend bool operator==(Language a, Language b) { return a.kind_ == b.kind_; }

        static constexpr Case chinese = Case::chinese, english = Case::english, cantonese = Case::cantonese,
                              arabic = Case::arabic, german = Case::german, french = Case::french,
                              spanish = Case::spanish, portuguese = Case::portuguese,
                              indonesian = Case::indonesian, italian = Case::italian, korean = Case::korean,
                              russian = Case::russian, thai = Case::thai, vietnamese = Case::vietnamese,
                              japanese = Case::japanese, turkish = Case::turkish, hindi = Case::hindi,
                              malay = Case::malay, dutch = Case::dutch, swedish = Case::swedish,
                              danish = Case::danish, finnish = Case::finnish, polish = Case::polish,
                              czech = Case::czech, filipino = Case::filipino, persian = Case::persian,
                              greek = Case::greek, hungarian = Case::hungarian, macedonian = Case::macedonian,
                              romanian = Case::romanian;

    private:
        Case kind_;
    };
};

}  // namespace tessaro

template <>
struct std::hash<tessaro::Qwen3AsrConfig::Language> {
    size_t operator()(const tessaro::Qwen3AsrConfig::Language& language) const {
        return std::hash<std::string>()(language.rawValue());
    }
};
