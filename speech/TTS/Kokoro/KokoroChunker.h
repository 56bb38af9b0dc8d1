#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "speech/Shared/AppLogger.h"
#include "speech/TTS/G2P/MultilingualG2PLanguage.h"
#include "speech/TTS/Kokoro/TextChunk.h"
#include "speech/TTS/SSML/TtsPhoneticOverride.h"

namespace tessaro {

class TtsCustomLexicon;

// Turns normalized text into Kokoro chunks of phoneme tokens within the model's token capacity:
// sentences merged or cut at clause marks, every word resolved through the lexicons, stemming,
// the grapheme-to-phoneme models, spelled-out numbers or letter names, the caller's overrides
// applied. Static and stateless; calls may run concurrently on any threads.
struct KokoroChunker {
    KokoroChunker() = delete;

    // Word -> Kokoro phoneme tokens; the lexicon cache's maps have this type.
    using Lexicon = std::unordered_map<std::string, std::vector<std::string>>;
    using AllowedTokens = std::set<std::string>;

    // The chunks of the text in order, possibly none. Words and marks that cannot be voiced are
    // dropped with a warning; only a grapheme-to-phoneme model's error is thrown, and then no
    // chunk is returned. `phoneticOverrides` may come in any order.
    static std::vector<TextChunk> chunk(std::string_view text, const Lexicon& wordToPhonemes,
                                        const Lexicon& caseSensitiveLexicon, const TtsCustomLexicon* customLexicon,
                                        int targetTokens, bool hasLanguageToken, const AllowedTokens& allowedPhonemes,
                                        const std::vector<TtsPhoneticOverride>& phoneticOverrides,
                                        std::optional<MultilingualG2PLanguage> multilingualLanguage);

    // Category "KokoroChunker" of the subsystem "com.tessaro.tts".
    static const AppLogger& logger();

    // ---- The steps of chunk(), for it and its tests; no other caller uses them. ----

    // Text segmentation.
    struct WordAtom {
        std::string text;
        bool operator==(const WordAtom&) const = default;
    };
    struct PunctuationAtom {
        std::string text;
        bool operator==(const PunctuationAtom&) const = default;
    };
    using AtomKind = std::variant<WordAtom, PunctuationAtom>;
    struct AtomToken {
        std::string text;
        AtomKind kind;
        bool isWord() const { return std::holds_alternative<WordAtom>(kind); }
        bool operator==(const AtomToken&) const = default;
    };
    struct Sentences {
        std::vector<std::string> sentences;
        std::optional<std::string> language;  // the language the sentence rules were chosen for
    };

    // U+0027, U+2019, U+02BC, U+201B, U+2035, U+2032: all become U+0027 inside words.
    static const std::set<char32_t>& apostropheCharacters();
    // Marks never preceded by a blank when pieces of text are joined.
    static const std::set<char32_t>& noPrespaceCharacters();

    static std::string collapseNewlines(std::string_view text);
    static Sentences splitIntoSentences(std::string_view text);
    static std::vector<AtomToken> tokenizeAtoms(std::string_view text);
    // The lexicon form of a word: lower-cased, only letters, marks, decimal digits and U+0027.
    static std::string normalize(std::string_view word);
    static std::vector<std::string> splitByPunctuation(std::string_view text);
    static std::string appendSegment(std::string_view base, std::string_view segment);

    // The tokens that are in the allowed set, in their order.
    static std::vector<std::string> filtered(const std::vector<std::string>& tokens, const AllowedTokens& allowed);

    // Word phoneme resolution. `missing` collects the lexicon forms no source resolved.
    static std::optional<std::vector<std::string>> resolvePhonemes(
        const std::string& word, const std::string& normalized, const Lexicon& lexicon,
        const Lexicon& caseSensitiveLexicon, const AllowedTokens& allowed, std::set<std::string>& missing,
        std::optional<MultilingualG2PLanguage> multilingualLanguage);
    static std::optional<std::vector<std::string>> stemS(const std::string& word, const Lexicon& lexicon,
                                                         const AllowedTokens& allowed);
    static std::optional<std::vector<std::string>> stemEd(const std::string& word, const Lexicon& lexicon,
                                                          const AllowedTokens& allowed);
    static std::optional<std::vector<std::string>> stemIng(const std::string& word, const Lexicon& lexicon,
                                                           const AllowedTokens& allowed);
    static std::vector<std::string> appendSSuffix(std::vector<std::string> tokens);
    static std::vector<std::string> appendEdSuffix(std::vector<std::string> tokens);
    static std::vector<std::string> appendIngSuffix(std::vector<std::string> tokens);
    // "21" -> "twenty", "one"; nothing unless the text is decimal digits that fit 64 bits.
    static std::optional<std::vector<std::string>> spelledOutTokens(std::string_view text);
    static std::vector<std::string> resolveOverride(const TtsPhoneticOverride& phoneticOverride,
                                                    const AllowedTokens& allowed);

    // Chunk assembly and token counting.
    static int tokenCountForSegment(std::string_view segment, const Lexicon& lexicon,
                                    const Lexicon& caseSensitiveLexicon, const TtsCustomLexicon* customLexicon,
                                    const AllowedTokens& allowed, int capacity,
                                    std::optional<MultilingualG2PLanguage> multilingualLanguage);
    // `overrides` sorted by word index; `wordIndex` and `overrideIndex` carry on across segments.
    static std::vector<TextChunk> buildChunks(std::string_view segment, const Lexicon& lexicon,
                                              const Lexicon& caseSensitiveLexicon,
                                              const TtsCustomLexicon* customLexicon, const AllowedTokens& allowed,
                                              int capacity, int& wordIndex,
                                              const std::vector<TtsPhoneticOverride>& overrides, size_t& overrideIndex,
                                              std::optional<MultilingualG2PLanguage> multilingualLanguage);

    // Segment planning. The capacity leaves room for the boundary ids (and the language token)
    // and 12 tokens more, never less than 1; the merge threshold is at most the capacity.
    static int chunkCapacity(int targetTokens, bool hasLanguageToken);
    static int mergeThreshold(int capacity);
    static std::vector<std::string> mergeShortSentences(const std::vector<std::string>& sentences,
                                                        const Lexicon& lexicon, const Lexicon& caseSensitiveLexicon,
                                                        const TtsCustomLexicon* customLexicon,
                                                        const AllowedTokens& allowed, int capacity,
                                                        std::optional<MultilingualG2PLanguage> multilingualLanguage);
};

}  // namespace tessaro
