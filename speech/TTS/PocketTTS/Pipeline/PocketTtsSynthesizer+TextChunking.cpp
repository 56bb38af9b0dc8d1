/*
 * Splits text into chunks of at most maxTokens tokens and prepares each chunk's text for
 * generation. chunkText keeps the trimmed text whole when it fits. Otherwise it splits the text
 * into sentences at '.', '!' and '?', where a period after an abbreviation or a single capital
 * letter, or before a digit, does not end a sentence. A sentence that is too long is split at
 * clause punctuation, and a clause that is too long at spaces. The pieces are then merged back
 * greedily, and every limit check re-encodes the candidate text with the tokenizer. normalizeText
 * collapses white space, drops trailing clause punctuation, capitalizes the first letter, ensures
 * final punctuation and sets the frames allowed after EOS; estimateMaxFrames bounds the frame
 * count by the number of words.
 */
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.h"

#include <array>
#include <unordered_set>

#include "platform/text/CaseMapping.h"
#include "platform/text/CharacterProperties.h"
#include "platform/text/Graphemes.h"
#include "platform/text/RegularExpression.h"
#include "platform/text/Utf8.h"
#include "speech/TTS/PocketTTS/PocketTtsConstants.h"
#include "speech/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.h"

namespace tessaro {

namespace {

using platform::text::ScalarSet;

const std::unordered_set<std::string_view>& chunkingAbbreviations() {
    // These are matched against the lowercased last word with its period removed, so "Dr." and
    // "DR." both keep a sentence going.
    static const std::unordered_set<std::string_view> words{
        "dr",  "mr",  "mrs", "ms",  "prof", "sr",  "jr",  "st",     "vs",  "etc", "inc", "ltd",
        "co",  "corp", "dept", "univ", "govt", "approx", "avg", "est", "gen", "gov", "hon", "sgt",
        "cpl", "pvt", "capt", "lt",  "col",  "maj", "cmdr", "adm", "rev", "sen", "rep"};
    return words;
}

int64_t chunkTokenCount(std::string_view text, const SentencePieceTokenizer& tokenizer) {
    // Empty text counts as zero tokens without calling the tokenizer.
    return text.empty() ? 0 : static_cast<int64_t>(tokenizer.encode(text).size());
}

char32_t chunkFirstScalar(std::string_view character) {
    size_t i = 0;
    // The first Unicode scalar of a grapheme cluster, or 0 for an empty one.
    return character.empty() ? 0 : platform::text::nextScalar(character, i);
}

bool isNumericChunkCharacter(std::string_view character) {
    // Any Unicode numeric type counts, not only the ASCII digits.
    return !character.empty() &&
           platform::text::numericType(chunkFirstScalar(character)) != platform::text::NumericType::none;
}

// The non-empty pieces of the text split at the space character.
std::vector<std::string_view> chunkSpaceSeparatedWords(std::string_view text) {
    std::vector<std::string_view> words;
    size_t start = 0;
    // Using `<=` lets the last pass take the piece after the final space. For "a  b" this gives
    // "a" and "b", skipping the empty piece between the two spaces; "" gives no words.
    while (start <= text.size()) {
        const size_t space = std::min(text.find(' ', start), text.size());
        if (space > start) words.push_back(text.substr(start, space - start));
        start = space + 1;
    }
    return words;
}

std::string chunkWordsJoined(const std::vector<std::string_view>& words) {
    std::string text;
    for (const auto word : words) {
        if (!text.empty()) text += ' ';
        text += word;
    }
    return text;
}

void appendTrimmedChunkPiece(std::vector<std::string>& out, std::string_view text) {
    const auto piece = platform::text::trimmed(text, ScalarSet::whitespaces);
    if (!piece.empty()) out.emplace_back(piece);
}

// Whether the period just appended to `sentence` belongs to an abbreviation, an initial or a
// decimal number rather than ending the sentence.
bool chunkPeriodContinuesSentence(std::string_view sentence, std::string_view nextCharacter) {
    auto body = platform::text::trimmed(sentence, ScalarSet::whitespaces);
    // Callers pass a piece that ends with the period just appended; trimming white space never
    // removes it.
    body.remove_suffix(1);  // the period
    const auto words = chunkSpaceSeparatedWords(body);
    // With no space-separated words, the whole remaining body is the last word, which may be
    // empty.
    const std::string_view lastWord = words.empty() ? body : words.back();
    if (chunkingAbbreviations().contains(platform::text::lowercased(lastWord))) return true;
    const auto clusters = platform::text::graphemeClusters(lastWord);
    // A single uppercase grapheme before the period, as in "J. Smith", is taken as an initial.
    if (clusters.size() == 1 && platform::text::isUppercase(chunkFirstScalar(clusters.front()))) return true;
    // A digit right after the period, as in "3.5", marks a decimal point.
    return isNumericChunkCharacter(nextCharacter);
}

// Walks the characters, ending a piece after each character for which endsAfter(characters, index,
// piece so far) holds; pieces are trimmed of horizontal white space and kept when not empty.
template <typename EndsAfter>
std::vector<std::string> splitAfterEndingCharacters(std::string_view text, EndsAfter&& endsAfter) {
    const auto characters = platform::text::graphemeClusters(text);
    std::vector<std::string> pieces;
    std::string current;
    for (size_t i = 0; i < characters.size(); ++i) {
        current += characters[i];
        // current already includes character i when endsAfter is asked.
        if (endsAfter(characters, i, current)) {
            appendTrimmedChunkPiece(pieces, current);
            current.clear();
        }
    }
    // Text after the last ending character is kept as a final piece.
    appendTrimmedChunkPiece(pieces, current);
    return pieces;
}

}  // namespace

std::vector<std::string> PocketTtsSynthesizer::chunkText(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                                         int64_t maxTokens) {
    const std::string trimmedText(platform::text::trimmed(text, ScalarSet::whitespacesAndNewlines));
    // Text that fits stays one chunk. Empty or blank input also returns here, as a single empty
    // chunk.
    if (chunkTokenCount(trimmedText, tokenizer) <= maxTokens) return {trimmedText};

    std::vector<std::string> pieces;
    for (auto& sentence : splitSentences(trimmedText)) {
        if (chunkTokenCount(sentence, tokenizer) <= maxTokens) {
            pieces.push_back(std::move(sentence));
        } else {
            for (auto& piece : splitOversizedSentence(sentence, tokenizer, maxTokens)) pieces.push_back(std::move(piece));
        }
    }

    // Greedy merge; a closed chunk is never revisited.
    std::vector<std::string> chunks;
    std::string current;
    for (const auto& piece : pieces) {
        // The limit is checked on the joined string itself, re-encoded, rather than on a sum of
        // piece counts.
        std::string candidate = current.empty() ? piece : current + " " + piece;
        if (chunkTokenCount(candidate, tokenizer) > maxTokens) {
            if (!current.empty()) chunks.push_back(std::move(current));
            // A piece over the limit on its own, such as a single long word, still becomes a
            // chunk, so chunks can exceed maxTokens.
            current = piece;
        } else {
            current = std::move(candidate);
        }
    }
    if (!current.empty()) chunks.push_back(std::move(current));
    if (chunks.empty()) return {trimmedText};
    return chunks;
}

std::vector<std::string> PocketTtsSynthesizer::splitSentences(std::string_view text) {
    return splitAfterEndingCharacters(text, [](const auto& characters, size_t i, std::string_view current) {
        const std::string_view character = characters[i];
        // '!' and '?' always end a sentence; only a period needs context.
        if (character != ".") return character == "!" || character == "?";
        const std::string_view next = i + 1 < characters.size() ? characters[i + 1] : std::string_view();
        return !chunkPeriodContinuesSentence(current, next);
    });
}

std::vector<std::string> PocketTtsSynthesizer::splitOversizedSentence(const std::string& sentence,
                                                                      const SentencePieceTokenizer& tokenizer,
                                                                      int64_t maxTokens) {
    std::vector<std::string> result;
    std::string current;
    for (auto& clause : splitAtClauseBoundaries(sentence)) {
        std::string candidate = current.empty() ? clause : current + " " + clause;
        if (chunkTokenCount(candidate, tokenizer) > maxTokens) {
            if (!current.empty()) result.push_back(std::move(current));
            current.clear();
            // A clause still over the limit goes to word splitting. Its parts are pushed directly
            // and are never merged with the following clauses.
            if (chunkTokenCount(clause, tokenizer) > maxTokens) {
                for (auto& piece : splitAtWordBoundaries(clause, tokenizer, maxTokens)) result.push_back(std::move(piece));
            } else {
                current = std::move(clause);
            }
        } else {
            current = std::move(candidate);
        }
    }
    if (!current.empty()) result.push_back(std::move(current));
    // Fallback when no clause produced any text.
    if (result.empty()) return {sentence};
    return result;
}

std::vector<std::string> PocketTtsSynthesizer::splitAtClauseBoundaries(std::string_view text) {
    return splitAfterEndingCharacters(text, [](const auto& characters, size_t i, std::string_view) {
        const std::string_view character = characters[i];
        if (character != "," && character != ";" && character != ":") return false;
        // A thousands separator, as in 1,000, joins its digits.
        return !(character == "," && i > 0 && i + 1 < characters.size() &&
                 isNumericChunkCharacter(characters[i - 1]) && isNumericChunkCharacter(characters[i + 1]));
    });
}

std::vector<std::string> PocketTtsSynthesizer::splitAtWordBoundaries(const std::string& clause,
                                                                     const SentencePieceTokenizer& tokenizer,
                                                                     int64_t maxTokens) {
    const auto words = chunkSpaceSeparatedWords(clause);
    // A single word cannot be split further and is returned whole, even over the limit.
    if (words.size() < 2) return {clause};
    std::vector<std::string> result;
    std::vector<std::string_view> list;
    for (const auto word : words) {
        list.push_back(word);
        // The size check keeps a lone word that is over the limit as its own piece instead of
        // emitting an empty piece before it.
        if (list.size() > 1 && chunkTokenCount(chunkWordsJoined(list), tokenizer) > maxTokens) {
            list.pop_back();
            result.push_back(chunkWordsJoined(list));
            // The word that overflowed the limit starts the next piece.
            list = {word};
        }
    }
    if (!list.empty()) result.push_back(chunkWordsJoined(list));
    return result;
}

PocketTtsSynthesizer::NormalizedText PocketTtsSynthesizer::normalizeText(std::string_view text) {
    // A set, not the class escape, so a run of blanks of any length is one backtracking state.
    static const platform::text::RegularExpression whiteSpaceRuns("[\\s]+");
    std::string normalized = whiteSpaceRuns.replacingMatches(
        platform::text::trimmed(text, ScalarSet::whitespacesAndNewlines), " ");
    // Drops trailing clause punctuation left at the end of a chunk, e.g. "well," becomes "well".
    while (!normalized.empty() &&
           (normalized.back() == ',' || normalized.back() == ';' || normalized.back() == ':')) {
        normalized.pop_back();
    }
    // Trimmed again because the removal can expose a trailing space, as in "a ,".
    normalized = std::string(platform::text::trimmed(normalized, ScalarSet::whitespaces));
    if (!normalized.empty()) {
        const std::string_view first = platform::text::graphemeClusters(normalized).front();
        if (platform::text::isLetter(platform::text::generalCategory(chunkFirstScalar(first)))) {
            // Only the first grapheme is uppercased; the uppercase form may be longer in bytes
            // than the original.
            normalized = platform::text::uppercased(first) + normalized.substr(first.size());
        }
        const char last = normalized.back();
        // Text without final sentence punctuation gets a period, e.g. "Hello" becomes "Hello.".
        if (last != '.' && last != '!' && last != '?') normalized += '.';
    }
    const auto wordCount = static_cast<int64_t>(chunkSpaceSeparatedWords(normalized).size());
    // Texts at or above the word threshold keep their text and get longTextExtraFrames. Shorter
    // ones, including empty text with 0 words, get eight leading spaces and shortTextPadFrames.
    if (wordCount >= PocketTtsConstants::shortTextWordThreshold) {
        return {normalized, PocketTtsConstants::longTextExtraFrames};
    }
    return {std::string(8, ' ') + normalized, PocketTtsConstants::shortTextPadFrames};
}

int64_t PocketTtsSynthesizer::estimateMaxFrames(std::string_view text) {
    const auto words = static_cast<double>(chunkSpaceSeparatedWords(text).size());
    // Two words are added and each allows 12.5 frames, truncated: 10 words give 150, 1 word gives
    // 37, 0 words give 25.
    return static_cast<int64_t>((words + 2) * 12.5);
}

}  // namespace tessaro
