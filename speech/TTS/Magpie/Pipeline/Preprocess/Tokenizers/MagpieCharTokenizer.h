#pragma once

#include <filesystem>

#include "speech/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpieLanguageTokenizer.h"
#include "speech/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpieTokenizerData.h"

namespace tessaro {

// French and Hindi: every character looked up as it is, without case change or word split.
class MagpieCharTokenizer final : public MagpieLanguageTokenizer {
public:
    // Reads name + "_token2id.json" only.
    MagpieCharTokenizer(MagpieLanguage language, const std::filesystem::path& tokenizerDir);

    MagpieLanguage language() const override { return language_; }
    std::vector<int32_t> encode(std::string_view text) const override;
    // Each token's id, without a space id in front.
    std::vector<int32_t> encodeIpaTokens(const std::vector<std::string>& tokens) const override;

private:
    MagpieLanguage language_;
    magpie_text::TokenMap token2id_;
};

}  // namespace tessaro
