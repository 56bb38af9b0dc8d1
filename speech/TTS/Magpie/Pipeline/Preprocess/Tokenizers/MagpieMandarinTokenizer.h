#pragma once

#include <filesystem>

#include "speech/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpieLanguageTokenizer.h"
#include "speech/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpieTokenizerData.h"

namespace tessaro {

// Mandarin: Chinese characters become dictionary pinyin (longest phrase first), each syllable its
// base's phonemes and a tone token; Latin letters go through the letter table, anything else is
// looked up as it is.
class MagpieMandarinTokenizer final : public MagpieLanguageTokenizer {
public:
    // The phrase and character dictionaries are optional; the pinyin, tone and letter
    // dictionaries and the token table are required.
    explicit MagpieMandarinTokenizer(const std::filesystem::path& tokenizerDir);

    MagpieLanguage language() const override { return MagpieLanguage::mandarin; }
    std::vector<int32_t> encode(std::string_view text) const override;
    // Each token's id, without a space id in front.
    std::vector<int32_t> encodeIpaTokens(const std::vector<std::string>& tokens) const override;

    // Characters of the longest phrase key; at least 1.
    size_t maxPhraseLength() const { return maxPhraseLength_; }

private:
    void appendSyllables(const std::vector<std::string>& syllables, std::vector<int32_t>& ids) const;

    magpie_text::StringListMap phraseDict_;
    magpie_text::StringListMap charDict_;
    magpie_text::StringListMap pinyinDict_;
    magpie_text::StringMap toneDict_;
    magpie_text::StringMap asciiLetterDict_;
    magpie_text::TokenMap token2id_;
    size_t maxPhraseLength_ = 1;
};

}  // namespace tessaro
