/*
 * Turns text into a phoneme string, then into token ids, for StyleTTS2. phonemize trims the input
 * and splits it into words and single non-word characters. Tokens made only of punctuation pass
 * through. Words are looked up in the two lexicons, then sent to the shared G2P model, with the
 * raw graphemes as a last fallback. Lexicon keys are composed once at construction, and lookups
 * compose what they search for, so a match does not depend on the Unicode normalization of the
 * input. Shorthand letters are expanded in each resolved word before the pieces are joined with
 * spaces.
 */
#include "speech/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2Phonemizer.h"

#include <algorithm>
#include <exception>

#include "platform/text/CaseMapping.h"
#include "platform/text/CharacterProperties.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Utf8.h"
#include "speech/TTS/G2P/G2PModel.h"
#include "speech/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.h"
#include "speech/TTS/StyleTTS2/StyleTTS2Error.h"

namespace tessaro {

namespace {

namespace text = platform::text;

char32_t firstScalarOfCharacter(std::string_view character) {
    size_t i = 0;
    return text::nextScalar(character, i);
}

// A character that continues a word: a letter (its first scalar Alphabetic), a number, the
// apostrophe or the hyphen.
bool continuesStyleWord(std::string_view character) {
    // The apostrophe and hyphen keep forms like don't or well-known as one token; any other
    // punctuation splits off.
    if (character == "'" || character == "-") return true;
    const char32_t scalar = firstScalarOfCharacter(character);
    return text::isAlphabetic(scalar) || text::numericType(scalar) != text::NumericType::none;
}

bool isStylePunctuation(std::string_view character) {
    // Built once, on first use, from the cleaner's punctuation set.
    static const std::vector<std::string_view> marks = text::graphemeClusters(StyleTTS2TextCleaner::punctuation);
    for (const auto mark : marks) {
        if (mark == character) return true;
    }
    return false;
}

std::string joinedPieces(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out += separator;
        out += pieces[i];
    }
    return out;
}

std::string leadingCharacters(std::string_view input, size_t count) {
    const auto characters = text::graphemeClusters(input);
    // Returns the input whole when it has at most count characters. Otherwise it returns the bytes
    // up to the end of the count-th grapheme cluster, so no character is cut in half.
    if (characters.size() <= count) return std::string(input);
    const auto& last = characters[count - 1];
    return std::string(input.substr(0, static_cast<size_t>(last.data() + last.size() - input.data())));
}

}  // namespace

StyleTTS2Phonemizer::StyleTTS2Phonemizer(WordMap wordToPhonemes, WordMap caseSensitiveWordToPhonemes)
    : wordToPhonemes_(composedKeys(std::move(wordToPhonemes))),
      caseSensitiveWordToPhonemes_(composedKeys(std::move(caseSensitiveWordToPhonemes))) {}

StyleTTS2Phonemizer::WordMap StyleTTS2Phonemizer::composedKeys(WordMap words) {
    std::vector<std::string> decomposed;
    for (const auto& [word, phonemes] : words) {
        // ASCII words are skipped because composition cannot change them.
        if (!text::isAsciiText(word) && StyleTTS2TextCleaner::composed(word) != word) decomposed.push_back(word);
    }
    // Where spellings meet, a word already composed keeps its entry, else the first spelling in
    // byte order: never the map's hash order.
    std::sort(decomposed.begin(), decomposed.end());
    for (const auto& word : decomposed) {
        // The decomposed key is removed first. If the composed key is already taken, try_emplace
        // leaves it alone and the moved entry is dropped.
        auto entry = words.extract(word);
        words.try_emplace(StyleTTS2TextCleaner::composed(word), std::move(entry.mapped()));
    }
    return words;
}

std::string StyleTTS2Phonemizer::phonemize(std::string_view input) const {
    const std::string_view trimmed = text::trimmed(input, text::ScalarSet::whitespacesAndNewlines);
    if (trimmed.empty()) return {};

    const std::vector<std::string> tokens = splitWords(trimmed);
    std::vector<std::string> pieces;
    int lexiconHits = 0;
    int g2pHits = 0;
    bool isResolved = false;
    for (const auto& token : tokens) {
        if (token.empty()) continue;
        bool isAllPunctuation = true;
        // A token counts as punctuation only if every one of its grapheme clusters is in the
        // punctuation set.
        for (const auto character : text::graphemeClusters(token)) isAllPunctuation &= isStylePunctuation(character);
        if (isAllPunctuation) {
            pieces.push_back(token);
            isResolved = true;
            continue;
        }
        // An entry that is present but empty counts as a miss and falls through to G2P.
        if (const auto entry = lookupLexicon(token); entry && !entry->empty()) {
            pieces.push_back(expandMisakiShorthand(joinedPieces(*entry, "")));
            ++lexiconHits;
            isResolved = true;
            continue;
        }
        try {
            const auto phonemes = G2PModel::shared().phonemize(token);
            if (phonemes && !phonemes->empty()) {
                pieces.push_back(expandMisakiShorthand(joinedPieces(*phonemes, "")));
                ++g2pHits;
                isResolved = true;
            } else {
                // Passed-through graphemes do not set isResolved, so they alone cannot satisfy the
                // check below.
                logger_.notice("G2P returned nil for '" + token + "'; passing graphemes");
                pieces.push_back(token);
            }
        } catch (const std::exception& error) {
            logger_.warning("G2P failed for '" + token + "': " + describeError(error) + "; passing graphemes");
            pieces.push_back(token);
        }
    }
    // Logged only when a case-insensitive lexicon is loaded.
    if (!wordToPhonemes_.empty()) {
        logger_.debug("Phonemized " + std::to_string(tokens.size()) + " tokens \u2014 lexicon hits: " +
                      std::to_string(lexiconHits) + ", G2P fallback: " + std::to_string(g2pHits));
    }
    // Throws only when no token was punctuation, a lexicon hit or a G2P hit. A single resolved
    // token lets the rest pass as graphemes. The message quotes at most 40 characters of the
    // untrimmed input.
    if (!isResolved) {
        throw StyleTTS2Error::phonemizationFailed("no words resolved by lexicon or G2P (input='" +
                                                  leadingCharacters(input, 40) + "')");
    }
    return joinedPieces(pieces, " ");
}

std::vector<int32_t> StyleTTS2Phonemizer::encode(std::string_view input) const {
    return StyleTTS2TextCleaner::encode(phonemize(input), true);
}

std::string StyleTTS2Phonemizer::expandMisakiShorthand(std::string_view phonemes) {
    std::string out;
    out.reserve(phonemes.size() + 8);
    for (const auto character : text::graphemeClusters(phonemes)) {
        // Whole grapheme clusters are compared, so a capital carrying a combining mark is not
        // expanded. For example, "hAt" becomes "heɪt".
        if (character == "A") {
            out += "e\u026A";
        } else if (character == "O") {
            out += "o\u028A";
        } else if (character == "I") {
            out += "a\u026A";
        } else if (character == "Y") {
            out += "\u0254\u026A";
        } else if (character == "W") {
            out += "a\u028A";
        } else {
            out += character;
        }
    }
    return out;
}

std::vector<std::string> StyleTTS2Phonemizer::splitWords(std::string_view input) {
    std::vector<std::string> tokens;
    std::string word;
    const auto endWord = [&] {
        if (!word.empty()) tokens.push_back(std::move(word));
        word.clear();
    };
    for (const auto character : text::graphemeClusters(input)) {
        // Whitespace ends a word, and every other non-word character becomes a token of its own.
        // For example, "hi, you" splits into hi, the comma and you.
        if (text::isWhiteSpace(firstScalarOfCharacter(character))) {
            endWord();
        } else if (continuesStyleWord(character)) {
            word += character;
        } else {
            endWord();
            tokens.emplace_back(character);
        }
    }
    endWord();
    return tokens;
}

std::optional<std::vector<std::string>> StyleTTS2Phonemizer::lookupLexicon(const std::string& written) const {
    // The lexicon's words are composed (see composedKeys); so is what is looked up.
    const std::string word = StyleTTS2TextCleaner::composed(written);
    // Lookup order: the exact composed spelling in the case-sensitive map, then the normalized key
    // in the case-sensitive map, then the key in the case-insensitive map.
    if (const auto found = caseSensitiveWordToPhonemes_.find(word); found != caseSensitiveWordToPhonemes_.end()) {
        return found->second;
    }
    const std::string key = normalizeKey(word);
    // A word with no letters, marks, decimal digits or apostrophes, such as a lone hyphen, has no
    // key and is a miss.
    if (key.empty()) return std::nullopt;
    if (const auto found = caseSensitiveWordToPhonemes_.find(key); found != caseSensitiveWordToPhonemes_.end()) {
        return found->second;
    }
    if (const auto found = wordToPhonemes_.find(key); found != wordToPhonemes_.end()) return found->second;
    return std::nullopt;
}

std::string StyleTTS2Phonemizer::normalizeKey(std::string_view word) {
    const std::string lower = text::lowercased(word);
    std::string key;
    for (size_t i = 0; i < lower.size();) {
        const char32_t scalar = text::nextScalar(lower, i);
        const auto category = text::generalCategory(scalar);
        // Keeps letters, marks, decimal digits and the apostrophe, and drops everything else. For
        // example, "Well-Known" gives the key "wellknown".
        if (text::isLetter(category) || text::isMark(category) || category == text::GeneralCategory::decimalNumber ||
            scalar == U'\'') {
            text::appendUtf8(key, scalar);
        }
    }
    // Lower-casing and dropping characters may leave a mark beside a letter it composes with.
    return StyleTTS2TextCleaner::composed(key);
}

}  // namespace tessaro
