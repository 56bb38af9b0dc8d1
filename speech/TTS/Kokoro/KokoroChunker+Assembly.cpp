/*
 * Turns one segment into Kokoro phoneme chunks, each kept within capacity tokens where the words
 * allow. tokenCountForSegment walks the same atoms to count tokens without building anything.
 * buildChunks runs a ChunkBuilder, which places each word's tokens and each allowed punctuation
 * mark into the pending chunk and flushes when the next item would overflow. wordIndex and
 * overrideIndex are passed by reference, so overrides line up across consecutive segments.
 */
#include "speech/TTS/Kokoro/KokoroChunker.h"

#include <string>

#include "platform/text/CharacterProperties.h"
#include "speech/TTS/Kokoro/TtsCustomLexicon.h"

namespace tessaro {

using Tokens = std::vector<std::string>;

namespace {

constexpr const char* blankToken = " ";
constexpr size_t maxListedInvalidTokens = 12;

// The tokens of the custom lexicon's entry for the word that the model knows; nothing when there
// is no entry or none of its tokens is allowed.
std::optional<Tokens> allowedCustomTokens(const std::optional<Tokens>& entry, const KokoroChunker::AllowedTokens& allowed) {
    if (!entry) return std::nullopt;
    Tokens tokens = KokoroChunker::filtered(*entry, allowed);
    if (tokens.empty()) return std::nullopt;
    return tokens;
}

// The separator goes only between items; an empty list gives an empty string.
std::string joinedWords(const std::vector<std::string>& words, std::string_view separator) {
    std::string joined;
    for (const std::string& word : words) {
        if (!joined.empty()) joined += separator;
        joined += word;
    }
    return joined;
}

// One chunk-builder run over one segment.
class ChunkBuilder {
public:
    ChunkBuilder(const KokoroChunker::Lexicon& lexicon, const KokoroChunker::Lexicon& caseSensitiveLexicon,
                 const TtsCustomLexicon* customLexicon, const KokoroChunker::AllowedTokens& allowed, int capacity,
                 std::optional<MultilingualG2PLanguage> language)
        : lexicon_(lexicon),
          caseSensitiveLexicon_(caseSensitiveLexicon),
          customLexicon_(customLexicon),
          allowed_(allowed),
          capacity_(capacity),
          language_(language) {}

    std::vector<TextChunk> build(std::string_view segment, int& wordIndex,
                                 const std::vector<TtsPhoneticOverride>& overrides, size_t& overrideIndex) {
        for (const KokoroChunker::AtomToken& atom : KokoroChunker::tokenizeAtoms(segment)) {
            if (!atom.isWord()) {
                placePunctuation(atom.text);
                continue;
            }
            const std::string normalized = KokoroChunker::normalize(atom.text);
            // Word indices advance for every word atom, even one that normalizes to empty or
            // resolves to no tokens, so the count matches the override numbering.
            if (normalized.empty()) {
                ++wordIndex;
                continue;
            }
            // An override for this word index wins, then the custom lexicon, then resolvePhonemes
            // with the lexicons and the language.
            std::optional<Tokens> tokens = overrideTokens(wordIndex, overrides, overrideIndex);
            if (!tokens) tokens = customTokens(atom.text);
            if (!tokens) {
                tokens = KokoroChunker::resolvePhonemes(atom.text, normalized, lexicon_, caseSensitiveLexicon_,
                                                        allowed_, missing_, language_);
            }
            // A word with no tokens is left out of phonemes, words and text, but it still counts
            // as a word.
            if (tokens) placeWord(atom.text, *tokens);
            ++wordIndex;
        }
        flushChunk();
        // resolvePhonemes records unknown words in missing_; as a set, it lists each once, sorted,
        // in one warning per build.
        if (!missing_.empty()) {
            KokoroChunker::logger().warning("Missing phoneme entries for: " +
                                            joinedWords({missing_.begin(), missing_.end()}, ", "));
        }
        return std::move(chunks_);
    }

private:
    void placePunctuation(const std::string& mark) {
        if (!allowed_.contains(mark)) return;
        // A flush only happens on a non-empty chunk, so an item larger than capacity still goes
        // into an empty chunk rather than being lost.
        if (pendingCount_ + 1 > capacity_ && !phonemes_.empty()) flushChunk();
        phonemes_.push_back(mark);
        atoms_.push_back(mark);
        ++pendingCount_;
        // Clearing the flag places the next word with no blank before it.
        hasSpace_ = false;
    }

    void placeWord(const std::string& word, const Tokens& tokens) {
        // The blank between words counts toward capacity. With capacity 10, 8 pending and a blank
        // due, a 3-token word needs 4, and 12 exceeds 10, so the chunk flushes. Flushing clears
        // the flag, so the word opens the new chunk with 3 tokens and no blank.
        const int needed = static_cast<int>(tokens.size()) + (hasSpace_ ? 1 : 0);
        if (pendingCount_ + needed > capacity_ && !phonemes_.empty()) flushChunk();
        if (hasSpace_) {
            phonemes_.emplace_back(blankToken);
            ++pendingCount_;
        }
        phonemes_.insert(phonemes_.end(), tokens.begin(), tokens.end());
        pendingCount_ += static_cast<int>(tokens.size());
        words_.push_back(word);
        atoms_.push_back(word);
        hasSpace_ = true;
    }

    // Stale overrides (their word passed) are skipped with a warning; the one for this word is
    // used up whether or not it gives tokens.
    std::optional<Tokens> overrideTokens(int wordIndex, const std::vector<TtsPhoneticOverride>& overrides,
                                         size_t& overrideIndex) const {
        // Overrides must be sorted by wordIndex, since the scan stops at the first one ahead of
        // this word: at word 5, one for 3 is skipped as stale, one for 5 is used, and one for 7
        // waits.
        while (overrideIndex < overrides.size()) {
            const TtsPhoneticOverride& candidate = overrides[overrideIndex];
            if (candidate.wordIndex > wordIndex) return std::nullopt;
            ++overrideIndex;
            if (candidate.wordIndex < wordIndex) {
                KokoroChunker::logger().warning("Skipping stale phonetic override for word: " + candidate.word +
                                                " (index " + std::to_string(candidate.wordIndex) + ")");
                continue;
            }
            Tokens tokens = KokoroChunker::resolveOverride(candidate, allowed_);
            if (!tokens.empty()) return tokens;
            KokoroChunker::logger().warning("Phonetic override for word index " + std::to_string(candidate.wordIndex) +
                                            " (word: " + candidate.word +
                                            ") produced no valid tokens; falling back to lexicon");
            return std::nullopt;
        }
        return std::nullopt;
    }

    std::optional<Tokens> customTokens(const std::string& word) {
        if (customLexicon_ == nullptr) return std::nullopt;
        const std::optional<Tokens> entry = customLexicon_->phonemes(word);
        if (!entry) return std::nullopt;
        if (auto tokens = allowedCustomTokens(entry, allowed_)) return tokens;
        // Each distinct word is warned about once per builder.
        if (!warnedCustomWords_.insert(word).second) return std::nullopt;
        Tokens invalid;
        for (const std::string& token : *entry) {
            // At most twelve invalid tokens are listed.
            if (invalid.size() == maxListedInvalidTokens) break;
            if (!allowed_.contains(token)) invalid.push_back(token);
        }
        // No invalid token means every token passed the allowed check yet filtering left none, as
        // with an empty entry.
        if (invalid.empty()) {
            KokoroChunker::logger().warning("Custom lexicon entry for '" + word + "' produced no usable phoneme tokens.");
        } else {
            KokoroChunker::logger().warning("Custom lexicon entry for '" + word +
                                            "' has no tokens in Kokoro vocabulary (first invalid: " +
                                            joinedWords(invalid, " ") +
                                            "). Ensure your custom phonemes match the Kokoro vocabulary.");
        }
        return std::nullopt;
    }

    void flushChunk() {
        if (phonemes_.empty()) return;
        // A trailing blank is removed, so a chunk never ends with a word separator.
        if (phonemes_.back() == blankToken) phonemes_.pop_back();
        std::string text;
        // Joining with appendSegment attaches marks such as "," to the preceding word without a
        // space.
        for (const std::string& atom : atoms_) text = KokoroChunker::appendSegment(text, atom);
        text = std::string(platform::text::trimmed(text, platform::text::ScalarSet::whitespacesAndNewlines));
        // The moved-from buffers are cleared below so they are empty for the next chunk whatever
        // the move left in them.
        chunks_.push_back({std::move(words_), std::move(atoms_), std::move(phonemes_), 0, 0, std::move(text)});
        words_.clear();
        atoms_.clear();
        phonemes_.clear();
        pendingCount_ = 0;
        hasSpace_ = false;
    }

    const KokoroChunker::Lexicon& lexicon_;
    const KokoroChunker::Lexicon& caseSensitiveLexicon_;
    const TtsCustomLexicon* customLexicon_;
    const KokoroChunker::AllowedTokens& allowed_;
    const int capacity_;
    const std::optional<MultilingualG2PLanguage> language_;

    Tokens phonemes_;
    std::vector<std::string> atoms_;
    std::vector<std::string> words_;
    int pendingCount_ = 0;
    bool hasSpace_ = false;
    std::vector<TextChunk> chunks_;
    std::set<std::string> warnedCustomWords_;
    std::set<std::string> missing_;
};

}  // namespace

// Counts like build but ignores overrides and keeps no word index. It stops as soon as the count
// exceeds capacity, so the result is exact only within capacity; a larger value only tells the
// caller the segment does not fit.
int KokoroChunker::tokenCountForSegment(std::string_view segment, const Lexicon& lexicon,
                                        const Lexicon& caseSensitiveLexicon, const TtsCustomLexicon* customLexicon,
                                        const AllowedTokens& allowed, int capacity,
                                        std::optional<MultilingualG2PLanguage> multilingualLanguage) {
    int count = 0;
    bool hasSpace = false;
    std::set<std::string> missing;
    for (const AtomToken& atom : tokenizeAtoms(segment)) {
        if (!atom.isWord()) {
            if (!allowed.contains(atom.text)) continue;
            ++count;
            hasSpace = false;
        } else {
            const std::string normalized = normalize(atom.text);
            if (normalized.empty()) continue;
            std::optional<Tokens> tokens;
            if (customLexicon != nullptr) tokens = allowedCustomTokens(customLexicon->phonemes(atom.text), allowed);
            if (!tokens) {
                tokens = resolvePhonemes(atom.text, normalized, lexicon, caseSensitiveLexicon, allowed, missing,
                                         multilingualLanguage);
            }
            if (!tokens) continue;
            count += static_cast<int>(tokens->size()) + (hasSpace ? 1 : 0);
            hasSpace = true;
        }
        if (count > capacity) return count;
    }
    return count;
}

std::vector<TextChunk> KokoroChunker::buildChunks(std::string_view segment, const Lexicon& lexicon,
                                                  const Lexicon& caseSensitiveLexicon,
                                                  const TtsCustomLexicon* customLexicon, const AllowedTokens& allowed,
                                                  int capacity, int& wordIndex,
                                                  const std::vector<TtsPhoneticOverride>& overrides,
                                                  size_t& overrideIndex,
                                                  std::optional<MultilingualG2PLanguage> multilingualLanguage) {
    // A fresh builder per call: pending state, warned words and missing words last for this
    // segment only.
    ChunkBuilder builder(lexicon, caseSensitiveLexicon, customLexicon, allowed, capacity, multilingualLanguage);
    return builder.build(segment, wordIndex, overrides, overrideIndex);
}

}  // namespace tessaro
