/*
 * Plans and builds the chunks for a whole text. The text is split into sentences, short
 * neighbouring sentences are merged up to a token threshold, and segments over capacity are
 * repacked at clause marks; each resulting segment then goes to buildChunks. Every packing
 * decision counts tokens with tokenCountForSegment on the joined text, which takes the same
 * lexicons, model language and capacity as buildChunks. Phonetic overrides are sorted once and
 * consumed in word order, with the word and override positions shared across all segments, and any
 * overrides left over are logged.
 */
#include "speech/TTS/Kokoro/KokoroChunker.h"

#include <algorithm>
#include <string>

#include "platform/text/CharacterProperties.h"
#include "speech/TTS/Kokoro/TtsConstants.h"

namespace tessaro {

namespace {

// Caps how many leftover override words the warning names.
constexpr size_t maxListedUnusedOverrides = 5;
// Positions kept free of phonemes: the model's headroom beyond the boundary ids.
constexpr int reservedTokens = 12;

std::string trimmedCopy(std::string_view value) {
    return std::string(platform::text::trimmed(value, platform::text::ScalarSet::whitespacesAndNewlines));
}

}  // namespace

// Example: targetTokens 510 with a language token gives 510 - 3 - 12 = 495; the result never drops
// below 1, even for tiny or negative targets.
int KokoroChunker::chunkCapacity(int targetTokens, bool hasLanguageToken) {
    const int boundaryTokens = hasLanguageToken ? 3 : 2;
    return std::max(targetTokens - boundaryTokens - reservedTokens, 1);
}

int KokoroChunker::mergeThreshold(int capacity) {
    // Raises the capacity to at least 1, then caps it by the configured short-sentence threshold.
    return std::min(std::max(capacity, 1), TtsConstants::shortSentenceMergeTokenThreshold);
}

std::vector<std::string> KokoroChunker::mergeShortSentences(const std::vector<std::string>& sentences,
                                                            const Lexicon& lexicon, const Lexicon& caseSensitiveLexicon,
                                                            const TtsCustomLexicon* customLexicon,
                                                            const AllowedTokens& allowed, int capacity,
                                                            std::optional<MultilingualG2PLanguage> multilingualLanguage) {
    // Sentences above the threshold are emitted alone; shorter ones collect in a buffer while the
    // joined text stays within the threshold, keeping their order.
    const int threshold = mergeThreshold(capacity);
    const auto count = [&](std::string_view text) {
        return tokenCountForSegment(text, lexicon, caseSensitiveLexicon, customLexicon, allowed, capacity,
                                    multilingualLanguage);
    };
    std::vector<std::string> result;
    std::string buffer;
    bool hasMerged = false;
    const auto flushBuffer = [&] {
        if (std::string trimmed = trimmedCopy(buffer); !trimmed.empty()) result.push_back(std::move(trimmed));
        buffer.clear();
    };
    for (const std::string& untrimmed : sentences) {
        const std::string sentence = trimmedCopy(untrimmed);
        if (sentence.empty()) continue;
        // A long sentence first flushes the buffer, so the output order matches the input order.
        if (count(sentence) > threshold) {
            flushBuffer();
            result.push_back(sentence);
        } else if (buffer.empty()) {
            buffer = sentence;
        } else if (std::string candidate = appendSegment(buffer, sentence); count(candidate) > threshold) {
            flushBuffer();
            buffer = sentence;
        } else {
            buffer = std::move(candidate);
            hasMerged = true;
        }
    }
    // The final flush emits whatever is still buffered; a buffer that trims to empty adds nothing.
    flushBuffer();
    // Only merges are logged; when every sentence passes through unchanged, no message is written.
    if (hasMerged) {
        logger().debug("Merged short sentences into " + std::to_string(result.size()) +
                       " segments (threshold=" + std::to_string(threshold) + " tokens)");
    }
    return result;
}

std::vector<TextChunk> KokoroChunker::chunk(std::string_view text, const Lexicon& wordToPhonemes,
                                            const Lexicon& caseSensitiveLexicon, const TtsCustomLexicon* customLexicon,
                                            int targetTokens, bool hasLanguageToken,
                                            const AllowedTokens& allowedPhonemes,
                                            const std::vector<TtsPhoneticOverride>& phoneticOverrides,
                                            std::optional<MultilingualG2PLanguage> multilingualLanguage) {
    const std::string trimmed = trimmedCopy(text);
    // Blank text returns no chunks, and no override warning is logged even when overrides were
    // given.
    if (trimmed.empty()) return {};
    // All counting and packing below uses this one capacity.
    const int capacity = chunkCapacity(targetTokens, hasLanguageToken);
    const auto count = [&](std::string_view segment) {
        return tokenCountForSegment(segment, wordToPhonemes, caseSensitiveLexicon, customLexicon, allowedPhonemes,
                                    capacity, multilingualLanguage);
    };

    std::vector<std::string> sentences;
    // Newlines are collapsed before sentence splitting, and sentences that trim to nothing are
    // dropped.
    for (const std::string& sentence : splitIntoSentences(collapseNewlines(trimmed)).sentences) {
        if (std::string kept = trimmedCopy(sentence); !kept.empty()) sentences.push_back(std::move(kept));
    }
    const std::vector<std::string> segments = mergeShortSentences(sentences, wordToPhonemes, caseSensitiveLexicon,
                                                                  customLexicon, allowedPhonemes, capacity,
                                                                  multilingualLanguage);

    // Over-long segments are packed clause by clause; one that no packing fits stays whole and is
    // cut between words by the chunk builder.
    std::vector<std::string> refined;
    for (size_t i = 0; i < segments.size(); ++i) {
        const std::string& segment = segments[i];
        // Segments within capacity pass through untouched.
        if (count(segment) <= capacity) {
            refined.push_back(segment);
            continue;
        }
        std::vector<std::string> pieces;
        std::string current;
        bool isAbandoned = false;
        for (const std::string& untrimmed : splitByPunctuation(segment)) {
            const std::string clause = trimmedCopy(untrimmed);
            if (clause.empty()) continue;
            // Clauses are packed greedily: each joins the current piece while the joined count
            // stays within capacity.
            std::string candidate = current.empty() ? clause : appendSegment(current, clause);
            // An over-capacity candidate splits only when something is already packed, so the
            // first clause is always taken into the current piece.
            if (count(candidate) > capacity && !current.empty()) {
                if (std::string piece = trimmedCopy(current); !piece.empty()) pieces.push_back(std::move(piece));
                current = clause;
                // A clause that alone exceeds capacity abandons the whole split, and the pieces
                // gathered so far are discarded.
                if (count(clause) > capacity) {
                    isAbandoned = true;
                    break;
                }
            } else {
                current = std::move(candidate);
            }
        }
        if (isAbandoned) {
            logger().warning("segmentsByPeriodsSplit[" + std::to_string(i) +
                             "]: no punctuation-based split within capacity; deferring to chunk builder");
            // The unsplit segment goes on intact, and buildChunks cuts it between words.
            refined.push_back(segment);
            continue;
        }
        if (std::string piece = trimmedCopy(current); !piece.empty()) pieces.push_back(std::move(piece));
        // If every clause trimmed to empty, the original segment is kept.
        if (pieces.empty()) {
            refined.push_back(segment);
        } else {
            refined.insert(refined.end(), pieces.begin(), pieces.end());
        }
    }

    std::vector<TtsPhoneticOverride> overrides = phoneticOverrides;
    // The stable sort keeps overrides for the same word in the caller's order.
    std::stable_sort(overrides.begin(), overrides.end(),
                     [](const TtsPhoneticOverride& a, const TtsPhoneticOverride& b) { return a.wordIndex < b.wordIndex; });
    // Both counters are passed by reference and advance across segments, so word indices run over
    // the whole text rather than per segment.
    int wordIndex = 0;
    size_t overrideIndex = 0;
    std::vector<TextChunk> chunks;
    for (const std::string& segment : refined) {
        std::vector<TextChunk> built = buildChunks(segment, wordToPhonemes, caseSensitiveLexicon, customLexicon,
                                                   allowedPhonemes, capacity, wordIndex, overrides, overrideIndex,
                                                   multilingualLanguage);
        chunks.insert(chunks.end(), std::make_move_iterator(built.begin()), std::make_move_iterator(built.end()));
    }

    // Overrides from overrideIndex onward were never matched; at most five of their words are
    // named.
    if (overrideIndex < overrides.size()) {
        std::string words;
        const size_t end = std::min(overrides.size(), overrideIndex + maxListedUnusedOverrides);
        for (size_t i = overrideIndex; i < end; ++i) {
            if (i > overrideIndex) words += ", ";
            words += overrides[i].word;
        }
        logger().warning("Unused phonetic overrides for words: " + words);
    }
    return chunks;
}

}  // namespace tessaro
