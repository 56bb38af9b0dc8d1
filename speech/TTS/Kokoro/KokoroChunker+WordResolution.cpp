/*
 * Resolves one word to Kokoro phoneme tokens by trying sources in a fixed order: the
 * case-sensitive lexicon, then the general lexicon, then English -s/-ed/-ing stems rebuilt with a
 * suffix, then a grapheme-to-phoneme model, then digits spelled out as number words, and last a
 * letter's name. Every source's output passes through filtered, so only allowed tokens come out,
 * and a found entry whose tokens all filter away counts as unresolved. The anonymous helpers serve
 * resolvePhonemes. The suffix appenders choose the ending from the first scalar of the stem's last
 * token. resolveOverride separately turns a caller's phonetic override into allowed tokens.
 */
#include "speech/TTS/Kokoro/KokoroChunker.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "platform/text/CaseMapping.h"
#include "platform/text/CharacterProperties.h"
#include "platform/text/Graphemes.h"
#include "platform/text/SpellOutFormatter.h"
#include "platform/text/Utf8.h"
#include "speech/TTS/G2P/G2PModel.h"
#include "speech/TTS/G2P/MultilingualG2PModel.h"
#include "speech/TTS/Kokoro/PhonemeMapper.h"
#include "speech/TTS/SSML/SayAsInterpreter.h"

namespace tessaro {

namespace text = platform::text;
using Tokens = std::vector<std::string>;

namespace {

// English letter names as token lists, keyed by lowercase ASCII letter; letterTokens looks up the
// whole lexicon form, so only a one-letter word can match here.
const std::unordered_map<std::string, Tokens>& letterPronunciations() {
    // Function-local static: built on the first call and shared by every later call.
    static const std::unordered_map<std::string, Tokens> letters{
        {"a", {"e", "ɪ"}},      {"b", {"b", "i"}},      {"c", {"s", "i"}},
        {"d", {"d", "i"}},      {"e", {"i"}},           {"f", {"ɛ", "f"}},
        {"g", {"ʤ", "i"}},      {"h", {"e", "ɪ", "ʧ"}}, {"i", {"a", "ɪ"}},
        {"j", {"ʤ", "e"}},      {"k", {"k", "e"}},      {"l", {"ɛ", "l"}},
        {"m", {"ɛ", "m"}},      {"n", {"ɛ", "n"}},      {"o", {"o"}},
        {"p", {"p", "i"}},      {"q", {"k", "j", "u"}}, {"r", {"ɑ", "r"}},
        {"s", {"ɛ", "s"}},      {"t", {"t", "i"}},      {"u", {"j", "u"}},
        {"v", {"v", "i"}},      {"w", {"d", "ʌ", "b", "əl", "j", "u"}},
        {"x", {"ɛ", "k", "s"}}, {"y", {"w", "a", "ɪ"}}, {"z", {"z", "i"}},
    };
    return letters;
}

// Vowels (and ɹ) after which a final "t" is flapped before -ed and -ing.
bool isUsTau(char32_t c) {
    static constexpr std::u32string_view usTaus = U"AIOWYiuæɑəɛɪɹʊʌ";
    return usTaus.find(c) != std::u32string_view::npos;
}

// Decodes only the first Unicode scalar of a token, so multi-scalar tokens such as "əl" are judged
// by their leading scalar.
char32_t firstScalar(std::string_view token) {
    size_t i = 0;
    return text::nextScalar(token, i);
}

bool isOneOf(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

// True when the token list ends in "t" after a flapping vowel; the suffix then replaces the "t".
bool endsInFlappedT(const Tokens& tokens) {
    // Both callers return early on an empty list, so back() is valid; the size check guards the
    // look at the token before the "t". E.g. {"ɪ","t"} gives true, {"s","t"} gives false.
    return firstScalar(tokens.back()) == U't' && tokens.size() >= 2 && isUsTau(firstScalar(tokens[tokens.size() - 2]));
}

// Characters of a lexicon form: the byte count for ASCII, else the grapheme clusters.
size_t characterCount(std::string_view word) {
    // Suffixes elsewhere are cut by bytes because they are ASCII; this count only sets the minimum
    // word lengths, e.g. "cats" counts 4.
    return text::isAsciiText(word) ? word.size() : text::graphemeCount(word);
}

// Requires bytes <= word.size(); the stemmers cut only after confirming the suffix with ends_with.
std::string_view withoutLast(std::string_view word, size_t bytes) { return word.substr(0, word.size() - bytes); }

// The first candidate stem the lexicon has, its tokens filtered and suffixed; nothing when none is
// there or its entry has no allowed token.
std::optional<Tokens> suffixedStem(const KokoroChunker::Lexicon& lexicon, const KokoroChunker::AllowedTokens& allowed,
                                   const std::vector<std::string>& candidates, Tokens (*appendSuffix)(Tokens)) {
    // Candidate order decides the result: the first stem present in the lexicon wins, even when a
    // later candidate would also match.
    for (const std::string& stem : candidates) {
        const auto found = lexicon.find(stem);
        if (found == lexicon.end()) continue;
        Tokens tokens = KokoroChunker::filtered(found->second, allowed);
        // A found stem whose tokens all filter out ends the search; later candidates are not
        // tried.
        if (tokens.empty()) return std::nullopt;
        return appendSuffix(std::move(tokens));
    }
    return std::nullopt;
}

// The word through the grapheme-to-phoneme model of the language, as allowed tokens; nothing when
// the model gives none. A model failure is thrown on.
std::optional<Tokens> modelTokens(const std::string& word, const KokoroChunker::AllowedTokens& allowed,
                                  std::optional<MultilingualG2PLanguage> language) {
    std::optional<Tokens> tokens;
    // With a language, the multilingual model's IPA is mapped onto Kokoro tokens by PhonemeMapper
    // before filtering; without one, the default model's output is only filtered.
    if (language) {
        if (const auto ipa = MultilingualG2PModel::shared().phonemize(word, *language))
            tokens = KokoroChunker::filtered(PhonemeMapper::mapIPA(*ipa, allowed), allowed);
    } else if (const auto phonemes = G2PModel::shared().phonemize(word)) {
        tokens = KokoroChunker::filtered(*phonemes, allowed);
    }
    // A model result that filters to nothing is reported as no result, so the caller moves on to
    // its next source.
    if (tokens && tokens->empty()) return std::nullopt;
    return tokens;
}

std::optional<Tokens> letterTokens(const std::string& letter, const KokoroChunker::AllowedTokens& allowed) {
    const auto found = letterPronunciations().find(letter);
    // Lookup is by the exact string, so uppercase or multi-character text never matches.
    if (found == letterPronunciations().end()) return std::nullopt;
    Tokens tokens = KokoroChunker::filtered(found->second, allowed);
    if (tokens.empty()) return std::nullopt;
    return tokens;
}

// The number's words, each resolved; nothing when any word cannot be.
std::optional<Tokens> numberTokens(const Tokens& words, const KokoroChunker::Lexicon& lexicon,
                                   const KokoroChunker::AllowedTokens& allowed,
                                   std::optional<MultilingualG2PLanguage> language) {
    Tokens combined;
    // Example: {"twenty","one"} resolves each word and joins them as the tokens for "twenty", then
    // " ", then the tokens for "one".
    for (size_t i = 0; i < words.size(); ++i) {
        std::optional<Tokens> part;
        if (const auto found = lexicon.find(words[i]); found != lexicon.end()) {
            part = KokoroChunker::filtered(found->second, allowed);
            // A lexicon entry that filters to nothing fails the whole number instead of falling
            // back to the model.
            if (part->empty()) return std::nullopt;
        } else {
            part = modelTokens(words[i], allowed, language);
            if (!part) part = letterTokens(words[i], allowed);
            if (!part) return std::nullopt;
        }
        if (i > 0) combined.emplace_back(" ");
        combined.insert(combined.end(), part->begin(), part->end());
    }
    // This final filter drops the " " separators unless " " is itself an allowed token.
    return KokoroChunker::filtered(combined, allowed);
}

}  // namespace

// Keeps duplicates and the input order; with an empty allowed set the result is always empty.
Tokens KokoroChunker::filtered(const Tokens& tokens, const AllowedTokens& allowed) {
    Tokens kept;
    kept.reserve(tokens.size());
    for (const std::string& token : tokens) {
        if (allowed.contains(token)) kept.push_back(token);
    }
    return kept;
}

std::optional<Tokens> KokoroChunker::resolvePhonemes(const std::string& word, const std::string& normalized,
                                                     const Lexicon& lexicon, const Lexicon& caseSensitiveLexicon,
                                                     const AllowedTokens& allowed, std::set<std::string>& missing,
                                                     std::optional<MultilingualG2PLanguage> multilingualLanguage) {
    // Each failed path records the lexicon form, not the raw word, in missing.
    const auto recordMiss = [&]() -> std::optional<Tokens> {
        missing.insert(normalized);
        return std::nullopt;
    };
    const auto nonEmpty = [&](Tokens tokens) -> std::optional<Tokens> {
        // An empty list from a found source counts as a miss, and later sources are not tried.
        if (tokens.empty()) return recordMiss();
        return tokens;
    };

    // Lookup order: the raw word in the case-sensitive lexicon, then its normalized form there,
    // then the normalized form in the general lexicon; the first hit ends resolution.
    for (const auto& [table, key] : {std::pair{&caseSensitiveLexicon, &word}, std::pair{&caseSensitiveLexicon, &normalized},
                                     std::pair{&lexicon, &normalized}}) {
        if (const auto found = table->find(*key); found != table->end()) return nonEmpty(filtered(found->second, allowed));
    }
    // Stemming uses the normalized form and the general lexicon only, trying -s before -ed and
    // -ing.
    for (const auto stem : {&stemS, &stemEd, &stemIng}) {
        if (auto tokens = stem(normalized, lexicon, allowed)) return nonEmpty(filtered(*tokens, allowed));
    }
    // A model error leaves this method as an exception; model tokens are returned without
    // recording a miss.
    if (auto tokens = modelTokens(normalized, allowed, multilingualLanguage)) return tokens;
    // Reached only when the model gives nothing; the digits become number words that are resolved
    // one by one.
    if (const auto words = spelledOutTokens(normalized)) {
        if (auto tokens = numberTokens(*words, lexicon, allowed, multilingualLanguage)) return tokens;
    }
    // Last resort: a single letter read as its name.
    if (auto tokens = letterTokens(normalized, allowed)) return tokens;
    return recordMiss();
}

// Trace: "cats" (4) gives "cat"; "boxes" gives "boxe" then "box"; "cities" gives "citie" then
// "city"; "dog's" gives "dog'" then "dog". Words of two characters or fewer yield nothing, and so
// do words like "class" that end in "ss" without "es".
std::optional<Tokens> KokoroChunker::stemS(const std::string& word, const Lexicon& lexicon, const AllowedTokens& allowed) {
    const size_t length = characterCount(word);
    if (length <= 2 || !word.ends_with('s')) return std::nullopt;
    std::vector<std::string> candidates;
    if (!word.ends_with("ss")) candidates.emplace_back(withoutLast(word, 1));
    if (word.ends_with("'s") || (length > 4 && word.ends_with("es") && !word.ends_with("ies")))
        candidates.emplace_back(withoutLast(word, 2));
    if (length > 4 && word.ends_with("ies")) candidates.push_back(std::string(withoutLast(word, 3)) + "y");
    return suffixedStem(lexicon, allowed, candidates, &appendSSuffix);
}

// Trace: "walked" tries "walke" then "walk"; "freed" tries only "free", because an "eed" word
// keeps its "e"; five characters is the minimum.
std::optional<Tokens> KokoroChunker::stemEd(const std::string& word, const Lexicon& lexicon, const AllowedTokens& allowed) {
    if (characterCount(word) <= 4 || !word.ends_with("ed")) return std::nullopt;
    std::vector<std::string> candidates{std::string(withoutLast(word, 1))};
    if (!word.ends_with("eed")) candidates.emplace_back(withoutLast(word, 2));
    return suffixedStem(lexicon, allowed, candidates, &appendEdSuffix);
}

// Trace: "running" (7) tries "runn", "runne", then "run" for the doubled n; "using" (5) tries only
// "use", because the bare base is skipped for five-character words.
std::optional<Tokens> KokoroChunker::stemIng(const std::string& word, const Lexicon& lexicon,
                                             const AllowedTokens& allowed) {
    const size_t length = characterCount(word);
    if (length <= 4 || !word.ends_with("ing")) return std::nullopt;
    const std::string_view base = withoutLast(word, 3);
    std::vector<std::string> candidates;
    if (length > 5) candidates.emplace_back(base);
    candidates.push_back(std::string(base) + "e");
    // Undoubling needs at least six characters and a base longer than one byte, so
    // base[base.size() - 2] is valid.
    if (length >= 6 && base.size() > 1) {
        // A doubled final consonant ("running") or the "ck" of "picnicking" was added for the suffix.
        static constexpr std::string_view doubled = "bcdgklmnprstvxz";
        const char last = base.back();
        const bool isDoubled = last == base[base.size() - 2] && doubled.find(last) != std::string_view::npos;
        // For "ck" only the final "k" is dropped, e.g. "picnicking" adds the candidate "picnic".
        if (isDoubled || base.ends_with("ck")) candidates.emplace_back(withoutLast(base, 1));
    }
    return suffixedStem(lexicon, allowed, candidates, &appendIngSuffix);
}

Tokens KokoroChunker::appendSSuffix(Tokens tokens) {
    // An empty list or an empty last token comes back unchanged, with no suffix added.
    if (tokens.empty() || tokens.back().empty()) return tokens;
    const char32_t c = firstScalar(tokens.back());
    // A voiceless final takes "s" (cat to cats), a sibilant takes "ᵻ","z", and anything else takes
    // "z".
    if (isOneOf(c, U"ptkfθ")) {
        tokens.emplace_back("s");
    } else if (isOneOf(c, U"szʃʒʧʤ")) {
        tokens.insert(tokens.end(), {"ᵻ", "z"});
    } else {
        tokens.emplace_back("z");
    }
    return tokens;
}

Tokens KokoroChunker::appendEdSuffix(Tokens tokens) {
    if (tokens.empty() || tokens.back().empty()) return tokens;
    const char32_t c = firstScalar(tokens.back());
    // Voiceless finals take "t", "d" takes "ᵻ","d", other non-"t" finals take "d"; a final "t"
    // takes "ᵻ","d", first becoming "ɾ" after a flapping vowel, e.g. {"ɪ","t"} becomes
    // {"ɪ","ɾ","ᵻ","d"}.
    if (isOneOf(c, U"pkfθʃsʧ")) {
        tokens.emplace_back("t");
    } else if (c == U'd') {
        tokens.insert(tokens.end(), {"ᵻ", "d"});
    } else if (c != U't') {
        tokens.emplace_back("d");
    } else if (endsInFlappedT(tokens)) {
        tokens.back() = "ɾ";
        tokens.insert(tokens.end(), {"ᵻ", "d"});
    } else {
        tokens.insert(tokens.end(), {"ᵻ", "d"});
    }
    return tokens;
}

Tokens KokoroChunker::appendIngSuffix(Tokens tokens) {
    if (tokens.empty() || tokens.back().empty()) return tokens;
    // Only the flap changes before "ɪ","ŋ" is added; any other final is kept as it is.
    if (endsInFlappedT(tokens)) tokens.back() = "ɾ";
    tokens.insert(tokens.end(), {"ɪ", "ŋ"});
    return tokens;
}

std::optional<Tokens> KokoroChunker::spelledOutTokens(std::string_view value) {
    if (value.empty()) return std::nullopt;
    // Every scalar must be a decimal digit, so signs, spaces and separators make the text
    // unspellable.
    for (size_t i = 0; i < value.size();) {
        if (text::generalCategory(text::nextScalar(value, i)) != text::GeneralCategory::decimalNumber)
            return std::nullopt;
    }
    int64_t number = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    // from_chars reads only ASCII digits, so other decimal digits stop it early and fail the end
    // check; values that do not fit 64 bits fail with an out-of-range error.
    if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    const std::optional<std::string> words = spellOutFormatter().string(number);
    if (!words) return std::nullopt;
    Tokens pieces;
    std::string piece;
    // Lower-casing makes the pieces look like lexicon forms, which normalize lower-cases.
    const std::string lower = platform::text::lowercased(*words);
    // The loop runs one step past the end with a synthetic space so the last piece is flushed like
    // the others; hyphens and whitespace both split, e.g. "twenty-one" gives "twenty","one".
    for (size_t i = 0; i <= lower.size();) {
        const size_t start = i;
        const char32_t scalar = i < lower.size() ? text::nextScalar(lower, i) : (++i, U' ');
        if (scalar == U'-' || text::contains(text::ScalarSet::whitespacesAndNewlines, scalar)) {
            if (!piece.empty()) pieces.push_back(std::move(piece));
            piece.clear();
        } else {
            piece.append(lower, start, i - start);
        }
    }
    // Spelled-out text made only of separators yields no pieces and so no result.
    if (pieces.empty()) return std::nullopt;
    return pieces;
}

Tokens KokoroChunker::resolveOverride(const TtsPhoneticOverride& phoneticOverride, const AllowedTokens& allowed) {
    // Tried in order: the override's tokens taken as Kokoro tokens, then the same tokens mapped
    // from IPA, then the per-scalar tokens mapped from IPA; an empty result means none of these
    // worked.
    if (Tokens tokens = filtered(phoneticOverride.tokens, allowed); !tokens.empty()) return tokens;
    if (Tokens tokens = PhonemeMapper::mapIPA(phoneticOverride.tokens, allowed); !tokens.empty()) return tokens;
    if (phoneticOverride.scalarTokens.empty()) return {};
    return PhonemeMapper::mapIPA(phoneticOverride.scalarTokens, allowed);
}

}  // namespace tessaro
