/*
 * Encodes French and Hindi text one grapheme cluster at a time against the language's token table.
 * Inline IPA tokens are looked up directly in the same table.
 */
#include "speech/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpieCharTokenizer.h"

#include "platform/text/Graphemes.h"
#include "platform/text/Normalization.h"
#include "speech/TTS/Magpie/Assets/MagpieTokenizerFiles.h"
#include "speech/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpiePhonemeTokenizer.h"

namespace tessaro {

MagpieCharTokenizer::MagpieCharTokenizer(MagpieLanguage language, const std::filesystem::path& tokenizerDir)
    : language_(language),
      token2id_(MagpiePhonemeTokenizer::loadTokenMap(
          tokenizerDir / (MagpieTokenizerFiles::tokenizerName(language) + "_token2id.json"))) {}

std::vector<int32_t> MagpieCharTokenizer::encode(std::string_view text) const {
    // Normalising to NFC first makes composed and decomposed accents form the same cluster,
    // matching the NFC table keys. Clusters missing from the table are dropped without error.
    const std::string prepared = platform::text::nfc(text);
    std::vector<int32_t> ids;
    for (const auto character : platform::text::graphemeClusters(prepared))
        magpie_text::appendTokenId(token2id_, std::string(character), ids);
    return ids;
}

std::vector<int32_t> MagpieCharTokenizer::encodeIpaTokens(const std::vector<std::string>& tokens) const {
    std::vector<int32_t> ids;
    magpie_text::appendIpaTokenIds(token2id_, tokens, rawValue(language_), ids);
    return ids;
}

}  // namespace tessaro
