#pragma once

#include <filesystem>
#include <unordered_set>

#include "speech/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpieLanguageTokenizer.h"
#include "speech/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpieTokenizerData.h"

namespace tessaro {

// English, Spanish, German, Italian and Vietnamese: words through a phoneme dictionary, spelled
// character by character when missing or (German) listed as heteronyms.
class MagpiePhonemeTokenizer final : public MagpieLanguageTokenizer {
public:
    // Reads name + "_token2id.json", name + "_phoneme_dict.json" and, for German only, the
    // optional "german_phoneme_heteronyms.json".
    MagpiePhonemeTokenizer(MagpieLanguage language, const std::filesystem::path& tokenizerDir);

    // A missing file throws MagpieError::tokenizerDataMissing(file stem, file name).
    static magpie_text::TokenMap loadTokenMap(const std::filesystem::path& file);

    MagpieLanguage language() const override { return language_; }
    std::vector<int32_t> encode(std::string_view text) const override;
    // The space id first (when the table has one), then each token's id.
    std::vector<int32_t> encodeIpaTokens(const std::vector<std::string>& tokens) const override;

private:
    void appendWord(const std::string& word, std::vector<int32_t>& ids) const;

    MagpieLanguage language_;
    magpie_text::StringListMap phonemeDict_;
    std::unordered_set<std::string> heteronyms_;
    magpie_text::TokenMap token2id_;
};

}  // namespace tessaro
