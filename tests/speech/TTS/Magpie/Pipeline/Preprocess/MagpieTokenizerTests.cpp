/*
 * Checks MagpieTokenizer against tiny token tables written into a temporary home before each test.
 * Text becomes a fixed 256-entry window: the real ids, the end id 7, then zero padding, with a
 * mask marking the real part. Phoneme languages look words up in a dictionary and spell out the
 * rest, while the French character tokenizer maps each character. Text between '|' delimiters
 * passes through as IPA tokens when allowed. Per-language tokenizers are built from their files on
 * first use and kept once built; after a failure, a later call builds them again.
 */
#include "speech/TTS/Magpie/Pipeline/Preprocess/MagpieTokenizer.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/Json.h"
#include "speech/TTS/Magpie/MagpieError.h"
#include "speech/TTS/Magpie/Pipeline/Preprocess/MagpieIpaOverride.h"
#include "tests/support/Files.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
// Passed as the end id to the tokenizer. No token table below uses 7, so it cannot be confused
// with a looked-up id.
constexpr int32_t textEos = 7;

// Tiny tokenizer files: English and Italian share phonemes, German adds a heteronym list, French
// is a character table with a token for "|".
void writeTokenizerFiles(const fs::path& folder) {
    const std::string englishTokens =
        R"({" ": 1, ",": 2, "!": 3, "h": 4, "ə": 5, "HH": 10, "AY1": 11, "DH": 12, "EH1": 13, "R": 14,)"
        R"( "X": 22, "Y": 23, "Z": 24})";
    testing::writeFileContents(folder / "english_phoneme_token2id.json", englishTokens);
    testing::writeFileContents(folder / "english_phoneme_phoneme_dict.json",
                               R"({"HI": ["HH", "AY1"], "THERE": ["DH", "EH1", "MISSING", "R"]})");
    const std::string romanceTokens =
        R"({" ": 1, "m": 30, "o": 31, "d": 32, "e": 33, "r": 34, "n": 35, "a": 36, "u": 37, "s": 38,)"
        R"( "MO": 40, "DERN": 41, "HAUS": 42, "CHI": 43, "TA": 44})";
    // "città" is keyed in its decomposed spelling.
    const std::string romanceDictionary =
        "{\"modern\": [\"MO\", \"DERN\"], \"haus\": [\"HAUS\"], \"citta\xCC\x80\": [\"CHI\", \"TA\"]}";
    for (const char* name : {"german_phoneme", "italian_phoneme"}) {
        testing::writeFileContents(folder / (std::string(name) + "_token2id.json"), romanceTokens);
        testing::writeFileContents(folder / (std::string(name) + "_phoneme_dict.json"), romanceDictionary);
    }
    testing::writeFileContents(folder / "german_phoneme_heteronyms.json", R"(["modern"])");
    testing::writeFileContents(folder / "italian_phoneme_heteronyms.json", R"(["modern"])");
    // "é" is keyed precomposed.
    testing::writeFileContents(folder / "french_chartokenizer_token2id.json",
                               "{\"a\": 50, \"|\": 51, \"\xC3\xA9\": 52, \" \": 53}");
}

// The first realLength ids of the window, end id included.
std::vector<int32_t> realIds(const MagpieTokenizedText& text) {
    return {text.paddedIds.begin(), text.paddedIds.begin() + text.realLength};
}

MagpieSynthesisOptions ipaAllowed(bool allowed) {
    auto options = MagpieSynthesisOptions::defaultOptions();
    options.allowIpaOverride = allowed;
    return options;
}

class MagpieTokenizerTest : public ::testing::Test {
protected:
    void SetUp() override { writeTokenizerFiles(folder()); }
    fs::path folder() const { return home_.root() / "tokenizer"; }
    std::vector<int32_t> ids(std::string_view text, MagpieLanguage language, bool allowIpa = true) {
        return realIds(tokenizer_.tokenize(text, language, ipaAllowed(allowIpa)));
    }

    testing::TemporaryHome home_;
    // Declared after home_ so that home_ is constructed before its root is read here.
    MagpieTokenizer tokenizer_{home_.root() / "tokenizer", textEos};
};

TEST_F(MagpieTokenizerTest, WindowHoldsTheIdsTheEndIdAndPadding) {
    const auto empty = tokenizer_.tokenize("", MagpieLanguage::english, ipaAllowed(true));
    ASSERT_EQ(empty.paddedIds.size(), 256u);
    ASSERT_EQ(empty.mask.size(), 256u);
    // Empty text still yields one real id, the end id.
    EXPECT_EQ(empty.realLength, 1);
    EXPECT_EQ(empty.paddedIds[0], textEos);
    EXPECT_EQ(empty.paddedIds[1], 0);
    EXPECT_EQ(empty.mask[0], 1.0f);
    EXPECT_EQ(empty.mask[1], 0.0f);

    // 255 characters plus the end id fill all 256 slots.
    const auto full = tokenizer_.tokenize(std::string(255, 'a'), MagpieLanguage::french, ipaAllowed(true));
    EXPECT_EQ(full.realLength, 256);
    EXPECT_EQ(full.paddedIds.back(), textEos);
    EXPECT_EQ(std::count(full.mask.begin(), full.mask.end(), 1.0f), 256);

    const auto error = testing::errorThrownBy<MagpieError>(
        [&] { tokenizer_.tokenize(std::string(256, 'a'), MagpieLanguage::french, ipaAllowed(true)); });
    EXPECT_EQ(error.kind(), MagpieError::Case::textTooLong);
    EXPECT_EQ(error.number(), 257);
    EXPECT_EQ(error.limit(), 256);
}

TEST_F(MagpieTokenizerTest, PaddingReadyIdsAddsNoSecondEndId) {
    // Ids that already end in the end id are kept as they are; otherwise one end id is appended,
    // and an empty list becomes just the end id.
    const auto ending = tokenizer_.pad({{5, 6, textEos}, MagpieLanguage::english});
    EXPECT_EQ(realIds(ending), (std::vector<int32_t>{5, 6, textEos}));
    EXPECT_EQ(realIds(tokenizer_.pad({{5, 6}, MagpieLanguage::english})), (std::vector<int32_t>{5, 6, textEos}));
    EXPECT_EQ(realIds(tokenizer_.pad({{}, MagpieLanguage::english})), (std::vector<int32_t>{textEos}));
    const auto error = testing::errorThrownBy<MagpieError>(
        [&] { tokenizer_.pad({std::vector<int32_t>(257, 5), MagpieLanguage::english}); });
    EXPECT_EQ(error.what(), std::string("Text produced 258 tokens; Magpie accepts at most 256."));
}

// English spells 'xyz' with the uppercase X, Y and Z tokens, and both spaces around '€7' remain as
// id 1.
TEST_F(MagpieTokenizerTest, PhonemeTokenizerLooksUpWordsAndSpellsTheRest) {
    const struct {
        const char* text;
        MagpieLanguage language;
        std::vector<int32_t> expected;
    } cases[] = {
        // HI, ",", " ", THERE (its phoneme without a token skipped), "!".
        {"hi, there!", MagpieLanguage::english, {10, 11, 2, 1, 12, 13, 14, 3}},
        {"HI, There!", MagpieLanguage::english, {10, 11, 2, 1, 12, 13, 14, 3}},
        // Unknown words are spelled; "€" and "7" have no token and vanish.
        {"xyz €7 hi", MagpieLanguage::english, {22, 23, 24, 1, 1, 10, 11}},
        // German keeps the case: "haus" is in the dictionary, "Haus" is spelled without "H".
        {"haus Haus", MagpieLanguage::german, {42, 1, 36, 37, 38}},
        // A German heteronym is spelled even though the dictionary knows it; Italian looks it up.
        {"modern", MagpieLanguage::german, {30, 31, 32, 33, 34, 35}},
        {"modern", MagpieLanguage::italian, {40, 41}},
        // Precomposed text finds the decomposed key.
        {"citt\xC3\xA0", MagpieLanguage::italian, {43, 44}},
        {"citta\xCC\x80", MagpieLanguage::italian, {43, 44}},
    };
    for (const auto& c : cases) {
        // Each case lists only the word ids; the end id is appended here.
        std::vector<int32_t> expected = c.expected;
        expected.push_back(textEos);
        EXPECT_EQ(ids(c.text, c.language), expected) << c.text;
    }
}

TEST_F(MagpieTokenizerTest, CharacterTokenizerLooksUpEveryCharacter) {
    // Decomposed "é" finds the precomposed key; "b" has no token.
    EXPECT_EQ(ids("ae\xCC\x81 b", MagpieLanguage::french), (std::vector<int32_t>{50, 52, 53, textEos}));
}

TEST(MagpieIpaOverrideTest, SegmentsTextAndDelimitedSpans) {
    using Text = MagpieIpaOverride::Text;
    using Ipa = MagpieIpaOverride::Ipa;
    using Segments = std::vector<MagpieIpaOverride::Segment>;
    // A lone or unclosed '|' stays ordinary text, an empty span produces no segment, and the text
    // on either side is not joined. Inside a span, runs of spaces separate tokens.
    const std::pair<const char*, Segments> cases[] = {
        {"", {}},
        {"plain text ", {Text{"plain text "}}},
        {"say |h  ə| now", {Text{"say "}, Ipa{{"h", "ə"}}, Text{" now"}}},
        {"|a|", {Ipa{{"a"}}}},
        {"end |", {Text{"end "}, Text{"|"}}},
        {"a |x y", {Text{"a "}, Text{"|x y"}}},
        {"a |  | b", {Text{"a "}, Text{" b"}}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(MagpieIpaOverride::segment(text), expected) << text;
}

TEST_F(MagpieTokenizerTest, InlineIpaPassesStraightThrough) {
    // The phoneme tokenizer puts the space id in front of the span, the character tokenizer not.
    EXPECT_EQ(ids("hi |h ə| there", MagpieLanguage::english),
              (std::vector<int32_t>{10, 11, 1, 1, 4, 5, 1, 12, 13, 14, textEos}));
    EXPECT_EQ(ids("a|a|a", MagpieLanguage::french), (std::vector<int32_t>{50, 50, 50, textEos}));

    // An IPA token missing from the language's table is refused with invalidConstants rather than
    // dropped.
    const auto error = testing::errorThrownBy<MagpieError>([&] { ids("hi |h q|", MagpieLanguage::english); });
    EXPECT_EQ(error.kind(), MagpieError::Case::invalidConstants);
    EXPECT_EQ(error.what(), std::string("Magpie constants invalid: IPA override token 'q' is not in en token2id map"));
    EXPECT_EQ(testing::errorThrownBy<MagpieError>([&] { ids("|b|", MagpieLanguage::french); }).text(),
              "IPA override token 'b' is not in fr token2id map");
}

TEST_F(MagpieTokenizerTest, WithoutInlineIpaTheDelimiterIsACharacter) {
    // With IPA off, French maps each '|' to its own id, 51.
    EXPECT_EQ(ids("a|a|a", MagpieLanguage::french, false), (std::vector<int32_t>{50, 51, 50, 51, 50, textEos}));
    // English has no "|" token: it is dropped, and "q" is spelled (and dropped) rather than refused.
    EXPECT_EQ(ids("hi |q|", MagpieLanguage::english, false), (std::vector<int32_t>{10, 11, 1, textEos}));
}

TEST_F(MagpieTokenizerTest, FilesAreReadOnceAndAFailedCreationIsRetried) {
    // The English tokenizer built here is kept, so later calls return the same object even after
    // its files are deleted.
    const auto english = tokenizer_.tokenizer(MagpieLanguage::english);
    fs::remove_all(folder());
    EXPECT_EQ(tokenizer_.tokenizer(MagpieLanguage::english), english);
    EXPECT_EQ(ids("hi", MagpieLanguage::english), (std::vector<int32_t>{10, 11, textEos}));

    // German was never built, so its missing token table is reported with both the table name and
    // the file name.
    auto error = testing::errorThrownBy<MagpieError>([&] { tokenizer_.tokenizer(MagpieLanguage::german); });
    EXPECT_EQ(error.what(),
              std::string("Tokenizer data missing for german_phoneme_token2id: german_phoneme_token2id.json"));
    writeTokenizerFiles(folder());
    fs::remove(folder() / "german_phoneme_phoneme_dict.json");
    // The failed German creation was not kept: this retry reads the files again and now fails on
    // the dictionary instead.
    error = testing::errorThrownBy<MagpieError>([&] { tokenizer_.tokenizer(MagpieLanguage::german); });
    EXPECT_EQ(error.kind(), MagpieError::Case::tokenizerDataMissing);
    EXPECT_EQ(error.text(), "german_phoneme_phoneme_dict");
    EXPECT_EQ(error.secondText(), "german_phoneme_phoneme_dict.json");

    writeTokenizerFiles(folder());
    fs::remove(folder() / "german_phoneme_heteronyms.json");  // optional
    // Without a heteronym file, German looks 'modern' up the way Italian does.
    EXPECT_EQ(ids("modern", MagpieLanguage::german), (std::vector<int32_t>{40, 41, textEos}));
}

TEST_F(MagpieTokenizerTest, TokenTablesAreCheckedBeforeAnythingIsKept) {
    const auto table = folder() / "french_chartokenizer_token2id.json";
    // Values just past the int32 range on either side, and the largest unsigned 64-bit value, are
    // each rejected with the table's file name in the message.
    for (const char* tooLarge : {R"({"a": 2147483648})", R"({"a": -2147483649})", R"({"a": 18446744073709551615})"}) {
        testing::writeFileContents(table, tooLarge);
        // Each failed load is retried by the next call, so the rewritten table is read every time
        // round the loop.
        const auto error = testing::errorThrownBy<MagpieError>([&] { tokenizer_.tokenizer(MagpieLanguage::french); });
        EXPECT_EQ(error.kind(), MagpieError::Case::invalidConstants);
        EXPECT_NE(std::string(error.what()).find("french_chartokenizer_token2id.json"), std::string::npos)
            << error.what();
    }
    testing::writeFileContents(table, R"({"a": "one"})");
    // A string value fails during JSON decoding, so the error is a DecodingError rather than a
    // MagpieError.
    testing::errorThrownBy<platform::foundation::DecodingError>([&] { tokenizer_.tokenizer(MagpieLanguage::french); });
    testing::writeFileContents(table, R"({"a": 2147483647, "b": -2147483648})");
    // The int32 extremes themselves load and come out unchanged.
    EXPECT_EQ(ids("ab", MagpieLanguage::french), (std::vector<int32_t>{2147483647, -2147483648, textEos}));
}

}  // namespace
}  // namespace tessaro
