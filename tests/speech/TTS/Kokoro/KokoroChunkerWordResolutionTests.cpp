/*
 * Tests how one word becomes phoneme tokens and which words are reported missing. Resolution looks
 * first in the lexicons by the word as written and by its lexicon form, then tries the -s, -ed and
 * -ing stem rules. After those come numbers spelled out, single letters by name, and finally the
 * G2P model, scripted per word by ChunkerG2PHome. Further tests cover the suffix appenders, number
 * spelling and the resolution of phonetic overrides against the allowed vocabulary.
 */
#include "speech/TTS/Kokoro/KokoroChunker.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/TTS/G2P/G2PModel.h"
#include "tests/support/ExpectErrorCase.h"
#include "tests/support/LogCapture.h"
#include "tests/support/tts/ChunkerLexicon.h"
#include "tests/support/tts/G2PModels.h"
#include "tests/support/tts/KokoroRepository.h"

namespace tessaro {
namespace {

using testing::tts::ChunkerG2PHome;
using testing::tts::G2PWordScript;
using Tokens = std::vector<std::string>;
using G2PError = G2PModel::G2PModelError;

const testing::tts::ChunkerLexicons& fixture() { return testing::tts::chunkerLexicons(); }

// Resolves one word as the chunk builder does, with the fixture's lexicons unless others are given.
struct Resolution {
    // When the word cannot be voiced the tokens are empty, and missing gains the name that is
    // reported.
    std::optional<Tokens> tokens;
    std::set<std::string> missing;
};
Resolution resolve(const std::string& word, const KokoroChunker::Lexicon& lexicon = fixture().lower,
                   const KokoroChunker::AllowedTokens& allowed = fixture().vocabulary,
                   std::optional<MultilingualG2PLanguage> language = std::nullopt) {
    Resolution result;
    // The lexicon form comes from normalize, as it does in the builder, and missing is filled in
    // place.
    result.tokens = KokoroChunker::resolvePhonemes(word, KokoroChunker::normalize(word), lexicon,
                                                   fixture().caseSensitive, allowed, result.missing, language);
    return result;
}

TEST(KokoroChunkerWordResolution, StemsPluralsPastsAndGerundsWithTheirSuffixRules) {
    // No word here reaches the model: the empty script would give nothing anyway.
    const ChunkerG2PHome home;
    // A sibilant ending adds "ᵻz", and "ies" goes back to a "y" stem. A possessive is treated like
    // a plural. "agreed" drops only the "d". "making" restores the "e", "running" undoes the
    // doubled consonant, and "picnicking" drops the added "k".
    const struct {
        std::string word;
        Tokens tokens;
    } cases[] = {
        {"cats", {"k", "æ", "t", "s"}},
        {"buses", {"b", "ʌ", "s", "ᵻ", "z"}},
        {"cities", {"s", "ɪ", "t", "i", "z"}},
        {"boss's", {"b", "ɔ", "s", "ᵻ", "z"}},
        {"rated", {"ɹ", "A", "ɾ", "ᵻ", "d"}},    // flapped after a vowel
        {"wanted", {"w", "ɑ", "n", "t", "ᵻ", "d"}},  // not after "n"
        {"needed", {"n", "i", "d", "ᵻ", "d"}},
        {"agreed", {"ə", "ɡ", "ɹ", "i", "d"}},
        {"making", {"m", "A", "k", "ɪ", "ŋ"}},
        {"running", {"ɹ", "ʌ", "n", "ɪ", "ŋ"}},
        {"getting", {"ɡ", "ɛ", "ɾ", "ɪ", "ŋ"}},
        {"picnicking", {"p", "ɪ", "k", "n", "ɪ", "k", "ɪ", "ŋ"}},
        {"Cats", {"k", "æ", "t", "s"}},  // looked up by the lexicon form
    };
    for (const auto& c : cases) {
        const Resolution result = resolve(c.word);
        EXPECT_EQ(result.tokens, c.tokens) << c.word;
        EXPECT_TRUE(result.missing.empty()) << c.word;
    }
}

TEST(KokoroChunkerWordResolution, StemRulesStopWhereTheWordEndsSo) {
    // Stems that would be wrong are in the lexicon, so a rule that cut them would find them.
    const KokoroChunker::Lexicon lexicon{{"clas", {"k"}}, {"spe", {"s"}}, {"spee", {"s"}}, {"ru", {"ɹ"}}};
    const auto& allowed = fixture().vocabulary;
    EXPECT_EQ(KokoroChunker::stemS("class", lexicon, allowed), std::nullopt);   // "ss" is not a plural
    EXPECT_EQ(KokoroChunker::stemS("us", lexicon, allowed), std::nullopt);      // too short
    EXPECT_EQ(KokoroChunker::stemEd("speed", lexicon, allowed), (Tokens{"s", "t"}));  // "spee" + the -ed of "s"
    EXPECT_EQ(KokoroChunker::stemEd("speed", {{"spe", {"s"}}}, allowed), std::nullopt);  // "eed" stops at one cut
    EXPECT_EQ(KokoroChunker::stemIng("ruing", lexicon, allowed), std::nullopt);  // five letters: no bare stem
    EXPECT_EQ(KokoroChunker::stemS("cats", {}, allowed), std::nullopt);
}

TEST(KokoroChunkerWordResolution, SuffixesFollowTheLastSound) {
    const struct {
        Tokens stem;
        Tokens s;
        Tokens ed;
        Tokens ing;
    } cases[] = {
        {{"k", "æ", "p"}, {"k", "æ", "p", "s"}, {"k", "æ", "p", "t"}, {"k", "æ", "p", "ɪ", "ŋ"}},
        {{"b", "ʌ", "ʤ"}, {"b", "ʌ", "ʤ", "ᵻ", "z"}, {"b", "ʌ", "ʤ", "d"}, {"b", "ʌ", "ʤ", "ɪ", "ŋ"}},
        {{"w", "ɑ", "n", "t"}, {"w", "ɑ", "n", "t", "s"}, {"w", "ɑ", "n", "t", "ᵻ", "d"}, {"w", "ɑ", "n", "t", "ɪ", "ŋ"}},
        {{"t"}, {"t", "s"}, {"t", "ᵻ", "d"}, {"t", "ɪ", "ŋ"}},  // no vowel before the "t"
        {{}, {}, {}, {}},
        {{"a", ""}, {"a", ""}, {"a", ""}, {"a", ""}},
    };
    for (const auto& c : cases) {
        // "s" is voiceless after "p" and "t" and becomes "ᵻz" after "ʤ". "-ed" gives "t" after
        // "p", "d" after "ʤ" and "ᵻd" after "t". "-ing" always adds "ɪŋ". An empty stem, or one
        // that ends in an empty token, comes back unchanged.
        EXPECT_EQ(KokoroChunker::appendSSuffix(c.stem), c.s);
        EXPECT_EQ(KokoroChunker::appendEdSuffix(c.stem), c.ed);
        EXPECT_EQ(KokoroChunker::appendIngSuffix(c.stem), c.ing);
    }
}

TEST(KokoroChunkerWordResolution, AStemWithoutAllowedTokensFallsThroughToTheModel) {
    const KokoroChunker::Lexicon lexicon{{"cat", {"X", "Y"}}};
    {
        // The stem "cat" maps only to tokens outside the vocabulary, so the rule fails and the
        // model is asked about "cats".
        const ChunkerG2PHome home(ChunkerG2PHome::Script{{"cats", G2PWordScript::pronounced({"s", "i", "%"})}});
        const Resolution result = resolve("cats", lexicon);
        EXPECT_EQ(result.tokens, (Tokens{"s", "i"}));  // the model's tokens, filtered
        EXPECT_TRUE(result.missing.empty());
    }
    // When the model also gives nothing, the word itself is reported missing.
    const ChunkerG2PHome home(ChunkerG2PHome::Script{{"cats", G2PWordScript::nothing()}});
    const Resolution result = resolve("cats", lexicon);
    EXPECT_EQ(result.tokens, std::nullopt);
    EXPECT_EQ(result.missing, std::set<std::string>{"cats"});
}

TEST(KokoroChunkerWordResolution, AnEntryWithoutAllowedTokensIsAMissNotAFallThrough) {
    const ChunkerG2PHome home(ChunkerG2PHome::Script{{"zork", G2PWordScript::pronounced({"z"})}});
    // The model would say "z", but the lexicon entry stops resolution; the lowercase lexicon form
    // is what is reported.
    const Resolution result = resolve("Zork", {{"zork", {"X"}}});
    EXPECT_EQ(result.tokens, std::nullopt);
    EXPECT_EQ(result.missing, std::set<std::string>{"zork"});
}

TEST(KokoroChunkerWordResolution, NumbersAreSpelledOutWordByWord) {
    const ChunkerG2PHome home(ChunkerG2PHome::Script{{"42", G2PWordScript::nothing()}});
    // Each number word is looked up on its own, with a blank token between them only while " " is
    // in the vocabulary.
    EXPECT_EQ(resolve("42").tokens, (Tokens{"f", "ɔ", "ɹ", "t", "i", " ", "t", "u"}));
    auto withoutBlank = fixture().vocabulary;
    withoutBlank.erase(" ");
    EXPECT_EQ(resolve("42", fixture().lower, withoutBlank).tokens, (Tokens{"f", "ɔ", "ɹ", "t", "i", "t", "u"}));

    // "twenty" has no entry, the model gives nothing and it is no letter: the number is missing.
    const Resolution twentyOne = resolve("21");
    EXPECT_EQ(twentyOne.tokens, std::nullopt);
    EXPECT_EQ(twentyOne.missing, std::set<std::string>{"21"});
}

TEST(KokoroChunkerWordResolution, SingleLettersAreSpokenByName) {
    const ChunkerG2PHome home;
    // A single letter is spoken by its name, where a token such as "əl" can span two characters.
    // Two unknown letters are not spelled out and count as missing.
    EXPECT_EQ(resolve("x").tokens, (Tokens{"ɛ", "k", "s"}));
    EXPECT_EQ(resolve("W").tokens, (Tokens{"d", "ʌ", "b", "əl", "j", "u"}));
    const Resolution unknown = resolve("zq");
    EXPECT_EQ(unknown.tokens, std::nullopt);
    EXPECT_EQ(unknown.missing, std::set<std::string>{"zq"});
}

TEST(KokoroChunkerWordResolution, TheCaseSensitiveEntryForTheWordAsWrittenWins) {
    const ChunkerG2PHome home;
    // Only the uppercase "US" matches its case-sensitive entry; "us" and "Us" both go through the
    // lexicon form.
    EXPECT_EQ(resolve("US").tokens, (Tokens{"j", "u", "ɛ", "s"}));
    EXPECT_EQ(resolve("us").tokens, (Tokens{"ʌ", "s"}));
    EXPECT_EQ(resolve("Us").tokens, (Tokens{"ʌ", "s"}));
}

TEST(KokoroChunkerWordResolution, AFailingModelEndsTheResolutionWithItsError) {
    const ChunkerG2PHome home(ChunkerG2PHome::Script{{"zork", G2PWordScript::failure()}});
    std::set<std::string> missing;
    testing::expectErrorCase<G2PError>(G2PError::Case::decoderPredictionFailed, [&] {
        KokoroChunker::resolvePhonemes("zork", "zork", fixture().lower, fixture().caseSensitive, fixture().vocabulary,
                                       missing, std::nullopt);
    });
    // The error leaves before the word could be recorded as missing.
    EXPECT_TRUE(missing.empty());
}

TEST(KokoroChunkerWordResolution, AnUnavailableModelUnderCILetsTheWordFallThrough) {
    const ChunkerG2PHome home(std::nullopt);  // no model files at all
    {
        // With CI set, the missing model is logged and the word is treated as unknown. Without it,
        // the load error propagates, as the last check shows.
        const testing::ScopedEnvironment ci("CI", "1");
        const testing::LogCapture capture;
        EXPECT_EQ(resolve("x").tokens, (Tokens{"ɛ", "k", "s"}));
        const Resolution zork = resolve("zork");
        EXPECT_EQ(zork.tokens, std::nullopt);
        EXPECT_EQ(zork.missing, std::set<std::string>{"zork"});
        EXPECT_FALSE(capture.entriesContaining("G2P unavailable in CI").empty());
    }
    testing::expectErrorCase<G2PError>(G2PError::Case::vocabLoadFailed, [] { resolve("zork"); });
}

TEST(KokoroChunkerWordResolution, MultilingualWordsGoThroughTheIpaMapping) {
    const ChunkerG2PHome home(std::nullopt);
    testing::tts::writeMultilingualG2PModels(testing::tts::kokoroCacheFolder(home.home()));
    // The copy model echoes the word's letters; "q" is not a vocabulary token and is dropped.
    EXPECT_EQ(resolve("baq", {}, fixture().vocabulary, MultilingualG2PLanguage::spanish).tokens,
              (Tokens{"b", "a"}));
}

TEST(KokoroChunkerWordResolution, SpelledOutTokensTakeOnlyDecimalIntegers) {
    const struct {
        std::string text;
        std::optional<Tokens> words;
    } cases[] = {
        {"21", Tokens{"twenty", "one"}},
        {"1234", Tokens{"one", "thousand", "two", "hundred", "thirty", "four"}},
        {"0", Tokens{"zero"}},
        {"", std::nullopt},
        {"4a", std::nullopt},
        {"\xD9\xA4\xD9\xA2", std::nullopt},  // Arabic-Indic digits are decimal but not ASCII
        {"99999999999999999999", std::nullopt},  // beyond 64 bits
    };
    for (const auto& c : cases) EXPECT_EQ(KokoroChunker::spelledOutTokens(c.text), c.words) << c.text;
}

TEST(KokoroChunkerWordResolution, OverridesTryTheirTokensTheIpaMappingAndTheirScalars) {
    const auto& allowed = fixture().vocabulary;
    const struct {
        const char* name;
        TtsPhoneticOverride phoneticOverride;
        Tokens tokens;
    } cases[] = {
        {"allowed tokens", {0, {"k", "%", "æ"}, {}, "", "x"}, {"k", "æ"}},
        {"mapped tokens", {0, {"t\u0283"}, {}, "", "x"}, {"ʧ"}},
        {"mapped scalars", {0, {"kæt?"}, {"k", "æ", "t"}, "", "x"}, {"k", "æ", "t"}},
        {"nothing", {0, {"Q"}, {}, "", "x"}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(KokoroChunker::resolveOverride(c.phoneticOverride, allowed), c.tokens) << c.name;
}

}  // namespace
}  // namespace tessaro
