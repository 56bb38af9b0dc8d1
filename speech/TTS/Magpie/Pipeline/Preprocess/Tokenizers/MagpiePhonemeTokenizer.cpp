/*
 * Encodes alphabetic words through a phoneme dictionary and everything else character by
 * character. encode gathers runs of alphabetic clusters into words, and appendWord maps each word
 * to its dictionary phonemes or spells it. Other clusters become their own tokens, except that any
 * white space becomes the single space token. English and Spanish text is upper-cased first to
 * match their tables.
 */
#include "speech/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpiePhonemeTokenizer.h"

#include "platform/text/CaseMapping.h"
#include "platform/text/CharacterProperties.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Normalization.h"
#include "speech/TTS/Magpie/Assets/MagpieTokenizerFiles.h"

namespace tessaro {

namespace fs = std::filesystem;

namespace {

constexpr const char* germanHeteronymsFile = "german_phoneme_heteronyms.json";

// English and Spanish dictionaries and token tables are upper-case.
bool looksUpUpperCased(MagpieLanguage language) {
    return language == MagpieLanguage::english || language == MagpieLanguage::spanish;
}

// Clusters without an id are skipped, so a word made only of unknown characters adds nothing.
void spellWord(const magpie_text::TokenMap& token2id, std::string_view word, std::vector<int32_t>& ids) {
    for (const auto character : platform::text::graphemeClusters(word))
        magpie_text::appendTokenId(token2id, std::string(character), ids);
}

}  // namespace

magpie_text::TokenMap MagpiePhonemeTokenizer::loadTokenMap(const fs::path& file) {
    magpie_text::requireFile(file, file.stem().string());
    return magpie_text::readTokenMap(file);
}

MagpiePhonemeTokenizer::MagpiePhonemeTokenizer(MagpieLanguage language, const fs::path& tokenizerDir)
    : language_(language) {
    const std::string name = MagpieTokenizerFiles::tokenizerName(language);
    token2id_ = loadTokenMap(tokenizerDir / (name + "_token2id.json"));
    const fs::path dictionary = tokenizerDir / (name + "_phoneme_dict.json");
    magpie_text::requireFile(dictionary, dictionary.stem().string());
    phonemeDict_ = magpie_text::readStringListMap(dictionary);
    if (language == MagpieLanguage::german) {
        // Optional: without the list every word goes through the dictionary.
        try {
            heteronyms_ = magpie_text::readStringSet(tokenizerDir / germanHeteronymsFile);
        } catch (const std::exception&) {
            heteronyms_.clear();
        }
    }
}

std::vector<int32_t> MagpiePhonemeTokenizer::encode(std::string_view text) const {
    const std::string prepared =
        platform::text::nfc(looksUpUpperCased(language_) ? platform::text::uppercased(text) : std::string(text));
    std::vector<int32_t> ids;
    std::string word;
    const auto endWord = [&] {
        if (word.empty()) return;
        appendWord(word, ids);
        word.clear();
    };
    for (const auto character : platform::text::graphemeClusters(prepared)) {
        // Only the first code point is classified, so a letter carrying combining marks stays
        // inside the word.
        const char32_t first = magpie_text::firstScalar(character);
        if (platform::text::isAlphabetic(first)) {
            word += character;
            continue;
        }
        endWord();
        // For example, English "Hi, you" gives the phonemes of "HI", the "," token, the space
        // token and then the phonemes of "YOU". A tab or newline also maps to the space token.
        magpie_text::appendTokenId(
            token2id_, platform::text::isWhiteSpace(first) ? std::string(" ") : std::string(character), ids);
    }
    endWord();
    return ids;
}

void MagpiePhonemeTokenizer::appendWord(const std::string& word, std::vector<int32_t>& ids) const {
    // Listed heteronyms are checked first, so they are spelled even when the dictionary has an
    // entry for them.
    if (heteronyms_.contains(word)) return spellWord(token2id_, word, ids);
    const auto entry = phonemeDict_.find(word);
    if (entry == phonemeDict_.end()) return spellWord(token2id_, word, ids);
    for (const auto& phoneme : entry->second) magpie_text::appendTokenId(token2id_, phoneme, ids);
}

std::vector<int32_t> MagpiePhonemeTokenizer::encodeIpaTokens(const std::vector<std::string>& tokens) const {
    std::vector<int32_t> ids;
    // A space id comes before the IPA ids. appendTokenId adds nothing if the table has no space
    // token.
    magpie_text::appendTokenId(token2id_, " ", ids);
    magpie_text::appendIpaTokenIds(token2id_, tokens, rawValue(language_), ids);
    return ids;
}

}  // namespace tessaro
