/*
 * Converts Mandarin text into phoneme and tone ids. The constructor loads the optional pinyin
 * dictionaries and the required phoneme, tone, letter and token tables, and records the longest
 * phrase key. encode walks grapheme clusters, trying the longest dictionary phrase first, then the
 * single character, then the letter table, then the raw token. appendSyllables splits each pinyin
 * syllable into its base's phonemes and a tone token.
 */
#include "speech/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpieMandarinTokenizer.h"

#include <algorithm>

#include "platform/text/CharacterProperties.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Normalization.h"
#include "speech/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpiePhonemeTokenizer.h"

namespace tessaro {

namespace fs = std::filesystem;

namespace {

constexpr const char* mandarinLanguageName = "mandarin";

// A dictionary whose absence, or whose damage, only costs pronunciations.
magpie_text::StringListMap optionalPinyinDictionary(const fs::path& path) {
    // Any exception from reading or parsing gives an empty dictionary, so encoding falls back to
    // the letter table and raw tokens.
    try {
        return magpie_text::readStringListMap(path);
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

MagpieMandarinTokenizer::MagpieMandarinTokenizer(const fs::path& tokenizerDir) {
    phraseDict_ = optionalPinyinDictionary(tokenizerDir / "mandarin_pypinyin_phrase_dict.json");
    charDict_ = optionalPinyinDictionary(tokenizerDir / "mandarin_pypinyin_char_dict.json");
    const fs::path pinyinFile = tokenizerDir / "mandarin_phoneme_pinyin_dict.json";
    magpie_text::requireFile(pinyinFile, mandarinLanguageName);
    pinyinDict_ = magpie_text::readStringListMap(pinyinFile);
    const fs::path toneFile = tokenizerDir / "mandarin_phoneme_tone_dict.json";
    magpie_text::requireFile(toneFile, mandarinLanguageName);
    toneDict_ = magpie_text::readStringMap(toneFile);
    const fs::path letterFile = tokenizerDir / "mandarin_phoneme_ascii_letter_dict.json";
    magpie_text::requireFile(letterFile, mandarinLanguageName);
    asciiLetterDict_ = magpie_text::readStringMap(letterFile);
    token2id_ = MagpiePhonemeTokenizer::loadTokenMap(tokenizerDir / "mandarin_phoneme_token2id.json");
    // Length is counted in grapheme clusters, the same way encode counts characters. It stays 1
    // when the phrase dictionary is empty, and since phrase lengths start at 2, phrase matching is
    // then skipped entirely.
    for (const auto& entry : phraseDict_)
        maxPhraseLength_ = std::max(maxPhraseLength_, platform::text::graphemeCount(entry.first));
}

std::vector<int32_t> MagpieMandarinTokenizer::encode(std::string_view text) const {
    const std::string prepared = platform::text::nfc(text);
    const auto characters = platform::text::graphemeClusters(prepared);
    std::vector<int32_t> ids;
    size_t i = 0;
    while (i < characters.size()) {
        bool matchedPhrase = false;
        // The longest span is tried first, shrinking down to 2. For example, with maxPhraseLength_
        // 4 and 3 characters left, lengths 3 and then 2 are tried.
        for (size_t length = std::min(characters.size() - i, maxPhraseLength_); length >= 2; --length) {
            // The clusters are adjacent views of one string, so a run of them is one view.
            const auto begin = characters[i].data();
            const auto end = characters[i + length - 1].data() + characters[i + length - 1].size();
            const auto phrase = phraseDict_.find(std::string(begin, end));
            if (phrase == phraseDict_.end()) continue;
            appendSyllables(phrase->second, ids);
            i += length;
            matchedPhrase = true;
            break;
        }
        if (matchedPhrase) continue;
        // When no phrase matched, the single character tries the character dictionary first. Next
        // it tries the letter table, used only when the mapped token has an id, and finally its
        // own token id. An unknown character adds nothing.
        const std::string character(characters[i]);
        if (const auto entry = charDict_.find(character); entry != charDict_.end()) {
            appendSyllables(entry->second, ids);
        } else if (const auto letter = asciiLetterDict_.find(character);
                   letter != asciiLetterDict_.end() && token2id_.contains(letter->second)) {
            ids.push_back(token2id_.at(letter->second));
        } else {
            magpie_text::appendTokenId(token2id_, character, ids);
        }
        ++i;
    }
    return ids;
}

void MagpieMandarinTokenizer::appendSyllables(const std::vector<std::string>& syllables,
                                              std::vector<int32_t>& ids) const {
    for (const auto& syllable : syllables) {
        std::string base = syllable;
        std::string tone;
        // A trailing numeric cluster is taken as the tone. For example, "ma3" splits into base
        // "ma" and tone "3".
        if (!syllable.empty()) {
            const auto characters = platform::text::graphemeClusters(syllable);
            const auto last = characters.back();
            if (platform::text::numericType(magpie_text::firstScalar(last)) != platform::text::NumericType::none) {
                tone = std::string(last);
                base = syllable.substr(0, syllable.size() - last.size());
            }
        }
        // A base missing from the pinyin dictionary is looked up as a single token. A tone missing
        // from the tone dictionary adds no id.
        if (const auto phonemes = pinyinDict_.find(base); phonemes != pinyinDict_.end()) {
            for (const auto& phoneme : phonemes->second) magpie_text::appendTokenId(token2id_, phoneme, ids);
        } else {
            magpie_text::appendTokenId(token2id_, base, ids);
        }
        if (tone.empty()) continue;
        if (const auto toneToken = toneDict_.find(tone); toneToken != toneDict_.end())
            magpie_text::appendTokenId(token2id_, toneToken->second, ids);
    }
}

std::vector<int32_t> MagpieMandarinTokenizer::encodeIpaTokens(const std::vector<std::string>& tokens) const {
    std::vector<int32_t> ids;
    magpie_text::appendIpaTokenIds(token2id_, tokens, mandarinLanguageName, ids);
    return ids;
}

}  // namespace tessaro
