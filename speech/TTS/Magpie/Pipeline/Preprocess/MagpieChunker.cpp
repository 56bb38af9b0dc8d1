/*
 * Splits text for Magpie synthesis into chunks whose estimated code count stays at or below 220,
 * each carrying the pause to play after it. chunk() trims the text, splits it into sentences by
 * locale and merges short neighbours. Any entry still over the limit is then broken first at
 * clause punctuation, then at a connector word near its middle, then by packing whole words. The
 * estimate is grapheme count times a per-language ratio, rounded up. chunkForStreaming() also cuts
 * the first sentence under a smaller cap so the first chunk is small, then chunks the rest with
 * chunk().
 */
#include "speech/TTS/Magpie/Pipeline/Preprocess/MagpieChunker.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>

#include "platform/text/CaseMapping.h"
#include "platform/text/CharacterProperties.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Normalization.h"
#include "platform/text/TextSegmentation.h"
#include "speech/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpieTokenizerData.h"

namespace tessaro {

namespace {

using platform::text::ScalarSet;

// The em and en dashes split clauses here but give only the default pause, because they are absent
// from clauseEndings.
constexpr std::array<std::string_view, 8> punctuationSplitChars = {",", ";", ":", "\u2014", "\u2013",
                                                                   "\uFF0C", "\uFF1B", "\uFF1A"};
constexpr std::array<std::string_view, 10> connectorPhrases = {
    " and ", " but ", " or ", " because ", " however ", " therefore ", " so ", " while ", " although ", " though "};
constexpr std::array<std::string_view, 6> sentenceEndings = {"\u3002", "\uFF1F", "\uFF01", ".", "?", "!"};
constexpr std::array<std::string_view, 6> clauseEndings = {",", ";", ":", "\uFF0C", "\uFF1B", "\uFF1A"};

template <size_t N>
bool isOneOf(std::string_view character, const std::array<std::string_view, N>& set) {
    for (const auto member : set)
        if (character == member) return true;
    return false;
}

std::string trimmedText(std::string_view text) {
    return std::string(platform::text::trimmed(text, ScalarSet::whitespacesAndNewlines));
}

// Codes per grapheme: Vietnamese 3.0, Mandarin and Hindi 7.0, every other language 2.3. For
// example, 100 English characters estimate ceil(230) = 230 codes, just over the 220 limit.
double codesPerCharacter(MagpieLanguage language) {
    switch (language) {
        case MagpieLanguage::vietnamese: return 3.0;
        case MagpieLanguage::mandarin:
        case MagpieLanguage::hindi: return 7.0;
        default: return 2.3;
    }
}

// Rounding up makes any non-empty text cost at least one code. For example, 3 Mandarin characters
// give 21.
int codesFor(size_t characters, double ratio) {
    return static_cast<int>(std::ceil(ratio * static_cast<double>(characters)));
}

std::string joinedWithSpaces(const std::vector<std::string>& parts, size_t begin, size_t end) {
    std::string joined;
    for (size_t i = begin; i < end; ++i) {
        if (i > begin) joined += ' ';
        joined += parts[i];
    }
    return joined;
}

// The language codes serve as sentence locales; Chinese is the simplified script.
std::string sentenceLocale(MagpieLanguage language) {
    return language == MagpieLanguage::mandarin ? "zh-Hans" : std::string(rawValue(language));
}

// Ranges that trim to nothing are dropped, so the result can be empty even for non-empty input.
std::vector<std::string> splitSentences(std::string_view text, MagpieLanguage language) {
    std::vector<std::string> sentences;
    for (const auto& range : platform::text::sentenceRanges(text, sentenceLocale(language))) {
        auto sentence = trimmedText(text.substr(range.begin, range.end - range.begin));
        if (!sentence.empty()) sentences.push_back(std::move(sentence));
    }
    return sentences;
}

std::vector<std::string> mergeShortSentences(const std::vector<std::string>& sentences, MagpieLanguage language) {
    std::vector<std::string> merged;
    for (const auto& sentence : sentences) {
        if (merged.empty()) {
            merged.push_back(sentence);
            continue;
        }
        const int here = MagpieChunker::estimatedCodes(sentence, language);
        const int last = MagpieChunker::estimatedCodes(merged.back(), language);
        const int sum = here + last;
        // Short sentences gather up to 220; two of normal length stay apart beyond 165.
        if (sum > 220 || (last >= 30 && here >= 30 && sum > 165)) {
            merged.push_back(sentence);
        } else {
            // The merged entry is re-estimated on the next pass, so a run of short sentences keeps
            // absorbing until a threshold would be passed.
            merged.back() += ' ' + sentence;
        }
    }
    return merged;
}

MagpieTextChunk makeChunk(std::string text, int codes) {
    const auto characters = platform::text::graphemeClusters(text);
    int pause = MagpieChunker::pauseDefaultMs;
    // The last grapheme picks the pause. Sentence-final marks, ASCII or ideographic, give
    // pauseSentenceMs and clause marks give pauseClauseMs. Everything else, including empty text
    // and dashes, gives pauseDefaultMs.
    if (!characters.empty()) {
        if (isOneOf(characters.back(), sentenceEndings)) {
            pause = MagpieChunker::pauseSentenceMs;
        } else if (isOneOf(characters.back(), clauseEndings)) {
            pause = MagpieChunker::pauseClauseMs;
        }
    }
    return {std::move(text), codes, pause};
}

// Pieces ending at clause punctuation, the punctuation kept at the end of its piece.
std::vector<std::string> splitAtClausePunctuation(std::string_view text) {
    std::vector<std::string> pieces;
    std::string buffer;
    const auto keep = [&] {
        auto piece = trimmedText(buffer);
        if (!piece.empty()) pieces.push_back(std::move(piece));
        buffer.clear();
    };
    // Iterating grapheme clusters lets multi-byte marks such as the full-width comma match as one
    // unit.
    for (const auto character : platform::text::graphemeClusters(text)) {
        buffer += character;
        if (isOneOf(character, punctuationSplitChars)) keep();
    }
    keep();
    return pieces;
}

// Cuts at the connector occurrence nearest the middle; the connector itself is not kept.
std::vector<std::string> splitOnPhrases(const std::string& piece) {
    const auto characters = platform::text::graphemeClusters(piece);
    const std::string lowered = platform::text::nfc(platform::text::lowercased(piece));
    const auto loweredCharacters = platform::text::graphemeClusters(lowered);
    // Full lower-casing keeps each character one character, so offsets carry over to the piece.
    const size_t count = loweredCharacters.size();
    std::optional<std::pair<size_t, size_t>> best;  // start and length in characters
    size_t bestScore = 0;
    for (const auto phrase : connectorPhrases) {
        const size_t length = phrase.size();  // ASCII: one byte per character
        size_t i = 0;
        while (i + length <= count) {
            bool matches = true;
            for (size_t k = 0; k < length && matches; ++k) matches = loweredCharacters[i + k] == phrase.substr(k, 1);
            if (!matches) {
                ++i;
                continue;
            }
            const size_t before = i;
            const size_t after = count - (i + length);
            // The score is the gap between the characters before and after the match. In 100
            // characters, a 5-character match at 40 scores |40 - 55| = 15. The strict < keeps the
            // first match found on ties, in connector-list order.
            const size_t score = before > after ? before - after : after - before;
            if (!best || score < bestScore) {
                best = {i, length};
                bestScore = score;
            }
            // Jumping past the match means overlapping occurrences are not tried.
            i += length;
        }
    }
    // The piece is returned whole when no connector occurs. It is also returned whole when
    // lowering changed the character count, since offsets would then not map back.
    if (!best || characters.size() != count) return {piece};
    const auto byteOffset = [&](size_t index) {
        // Converts a character index to a byte offset from each cluster's position inside piece.
        // The index one past the end maps to piece.size().
        return index == characters.size() ? piece.size() : static_cast<size_t>(characters[index].data() - piece.data());
    };
    const std::string_view whole(piece);
    std::vector<std::string> parts;
    for (auto part : {trimmedText(whole.substr(0, byteOffset(best->first))),
                      trimmedText(whole.substr(byteOffset(best->first + best->second)))}) {
        if (!part.empty()) parts.push_back(std::move(part));
    }
    return parts;
}

// The extra character per word stands for the separating space. For example, "hello" in English
// costs ceil(2.3 × 6) = 14.
int wordCost(const std::string& word, double ratio) { return codesFor(platform::text::graphemeCount(word) + 1, ratio); }

std::vector<std::string> splitOnWhitespace(const std::string& piece, MagpieLanguage language) {
    const auto words = magpie_text::splitAtWhiteSpace(piece);
    if (words.empty()) return {piece};
    const double ratio = codesPerCharacter(language);
    std::vector<std::string> lines;
    std::string line;
    int sum = 0;
    for (const auto& word : words) {
        const int cost = wordCost(word, ratio);
        // The !line.empty() guard puts a single word worth more than 220 on a line of its own,
        // instead of first emitting an empty line.
        if (sum + cost > 220 && !line.empty()) {
            lines.push_back(trimmedText(line));
            line.clear();
            sum = 0;
        }
        if (!line.empty()) line += ' ';
        line += word;
        sum += cost;
    }
    if (!line.empty()) lines.push_back(trimmedText(line));
    if (lines.size() >= 2) {
        const int last = MagpieChunker::estimatedCodes(lines.back(), language);
        const int before = MagpieChunker::estimatedCodes(lines[lines.size() - 2], language);
        // A tail under 30 codes joins the line before it when the pair still fits. For example,
        // 190 + 25 = 215 joins, but 200 + 25 = 225 stays apart.
        if (last <= 29 && last + before <= 220) {
            lines[lines.size() - 2] += ' ' + lines.back();
            lines.pop_back();
        }
    }
    return lines;
}

bool anyAboveLimit(const std::vector<std::string>& pieces, MagpieLanguage language) {
    for (const auto& piece : pieces)
        if (MagpieChunker::estimatedCodes(piece, language) > 220) return true;
    return false;
}

// Replaces every piece above the limit with its split.
template <typename Split>
std::vector<std::string> splitPiecesAboveLimit(const std::vector<std::string>& pieces, MagpieLanguage language,
                                               Split split) {
    std::vector<std::string> result;
    for (const auto& piece : pieces) {
        if (MagpieChunker::estimatedCodes(piece, language) <= 220) {
            result.push_back(piece);
            continue;
        }
        for (auto& part : split(piece)) result.push_back(std::move(part));
    }
    return result;
}

void appendChunks(const std::vector<std::string>& pieces, MagpieLanguage language,
                  std::vector<MagpieTextChunk>& chunks) {
    for (const auto& piece : pieces) chunks.push_back(makeChunk(piece, MagpieChunker::estimatedCodes(piece, language)));
}

void splitIfTooLong(const std::string& entry, MagpieLanguage language, std::vector<MagpieTextChunk>& chunks) {
    const int codes = MagpieChunker::estimatedCodes(entry, language);
    // Splitting escalates only while some piece is still over the limit, and each stage touches
    // only the pieces that are over. A piece still over after word packing, such as one huge word,
    // is emitted as it is.
    if (codes <= 220) {
        chunks.push_back(makeChunk(entry, codes));
        return;
    }
    auto pieces = splitAtClausePunctuation(entry);
    if (anyAboveLimit(pieces, language)) {
        pieces =
            splitPiecesAboveLimit(pieces, language, [](const std::string& piece) { return splitOnPhrases(piece); });
    }
    if (anyAboveLimit(pieces, language)) {
        pieces = splitPiecesAboveLimit(pieces, language,
                                       [&](const std::string& piece) { return splitOnWhitespace(piece, language); });
    }
    appendChunks(pieces, language, chunks);
}

std::vector<MagpieTextChunk> chunkSentences(const std::vector<std::string>& sentences, MagpieLanguage language) {
    std::vector<MagpieTextChunk> chunks;
    for (const auto& entry : mergeShortSentences(sentences, language)) splitIfTooLong(entry, language, chunks);
    return chunks;
}

// The parts before the first one that would take the head past the cap, and the parts from it on.
std::optional<std::pair<std::string, std::string>> headCut(const std::vector<std::string>& parts, int cap,
                                                           const std::function<int(const std::string&)>& cost) {
    // Fewer than two parts cannot be cut.
    if (parts.size() < 2) return std::nullopt;
    int sum = 0;
    for (size_t j = 0; j < parts.size(); ++j) {
        const int partCost = cost(parts[j]);
        // j > 0 keeps the first part in the head even if it alone passes the cap. For example,
        // costs 30, 40 and 50 with cap 80 give a head of parts 0–1 (70) and a tail from part 2.
        if (j > 0 && sum + partCost > cap)
            return std::make_pair(joinedWithSpaces(parts, 0, j), joinedWithSpaces(parts, j, parts.size()));
        sum += partCost;
    }
    // No cut when all the parts together fit under the cap.
    return std::nullopt;
}

}  // namespace

int MagpieChunker::estimatedCodes(std::string_view text, MagpieLanguage language) {
    return codesFor(platform::text::graphemeCount(text), codesPerCharacter(language));
}

// Empty or whitespace-only text gives no chunks.
std::vector<MagpieTextChunk> MagpieChunker::chunk(std::string_view text, MagpieLanguage language) {
    const std::string trimmed = trimmedText(text);
    if (trimmed.empty()) return {};
    return chunkSentences(splitSentences(trimmed, language), language);
}

std::vector<MagpieTextChunk> MagpieChunker::chunkForStreaming(std::string_view text, MagpieLanguage language,
                                                              int firstChunkCap) {
    const std::string trimmed = trimmedText(text);
    if (trimmed.empty()) return {};
    const auto sentences = splitSentences(trimmed, language);
    if (sentences.empty()) return {};
    // A first sentence already within the cap needs no special cut.
    if (estimatedCodes(sentences.front(), language) <= firstChunkCap) return chunkSentences(sentences, language);

    auto cut = headCut(splitAtClausePunctuation(sentences.front()), firstChunkCap,
                       [&](const std::string& piece) { return estimatedCodes(piece, language); });
    // Falls back to words when the clause pieces give no cut, for example when the sentence has
    // fewer than two pieces.
    if (!cut) {
        const double ratio = codesPerCharacter(language);
        cut = headCut(magpie_text::splitAtWhiteSpace(sentences.front()), firstChunkCap,
                      [&](const std::string& word) { return wordCost(word, ratio); });
    }
    // When no usable cut exists the text is chunked normally, so the first chunk can then exceed
    // the cap.
    if (!cut || cut->first.empty() || cut->second.empty()) return chunkSentences(sentences, language);

    // The head always gets the clause pause, whatever its last character, and is neither merged
    // nor re-split.
    std::vector<MagpieTextChunk> chunks{{cut->first, estimatedCodes(cut->first, language), pauseClauseMs}};
    std::vector<std::string> rest{cut->second};
    rest.insert(rest.end(), sentences.begin() + 1, sentences.end());
    // The tail is joined with the remaining sentences and chunked from scratch, so it can merge
    // with short sentences that follow.
    const auto restChunks = chunk(joinedWithSpaces(rest, 0, rest.size()), language);
    chunks.insert(chunks.end(), restChunks.begin(), restChunks.end());
    return chunks;
}

}  // namespace tessaro
