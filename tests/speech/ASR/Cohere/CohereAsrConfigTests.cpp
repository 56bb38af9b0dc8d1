/*
 * Checks the language table of CohereAsrConfig, its derived timing constants and the messages of
 * CohereAsrError. Each language case must come in declared order with one code, one English name
 * and one token id, survive a round trip through its code, and put its token twice into the
 * prompt. Each error factory must give its kind and a message made of a prefix and the detail.
 */
#include "speech/ASR/Cohere/CohereAsrConfig.h"

#include <gtest/gtest.h>

#include <iterator>
#include <unordered_set>

#include "speech/ASR/Cohere/CohereAsrError.h"

namespace tessaro {
namespace {

using CohereLanguage = CohereAsrConfig::Language;

// The two prompts differ only in their fifth and sixth entries, which equal each language's token
// id in the table below: 76 for German, 28 for Arabic.
TEST(CohereAsrConfig, PromptsCarryTheLanguageTokenTwice) {
    EXPECT_EQ(CohereLanguage(CohereLanguage::german).promptSequence(),
              (std::vector<int32_t>{13764, 7, 4, 16, 76, 76, 5, 9, 11, 13}));
    EXPECT_EQ(CohereLanguage(CohereLanguage::arabic).promptSequence(),
              (std::vector<int32_t>{13764, 7, 4, 16, 28, 28, 5, 9, 11, 13}));
}

TEST(CohereAsrConfig, LanguagesMatchTheirCodeExactly) {
    EXPECT_EQ(CohereLanguage::fromRawValue("de"), CohereLanguage(CohereLanguage::german));
    // Lookup is exact: another letter case, a region suffix, surrounding spaces and the empty
    // string all give no language, and the quotes in the failure message show any spaces.
    for (const char* text : {"DE", "De", "de-DE", "de_AT", " de", "de ", ""}) {
        EXPECT_FALSE(CohereLanguage::fromRawValue(text).has_value()) << '"' << text << '"';
    }
}

TEST(CohereAsrConfig, AllCasesInDeclaredOrderWithTheirCodesNamesAndTokens) {
    const struct {
        CohereLanguage::Case language;
        const char* code;
        const char* englishName;
        int32_t tokenId;
    } table[] = {
        {CohereLanguage::english, "en", "English", 62},      {CohereLanguage::french, "fr", "French", 69},
        {CohereLanguage::german, "de", "German", 76},        {CohereLanguage::spanish, "es", "Spanish", 169},
        {CohereLanguage::italian, "it", "Italian", 97},      {CohereLanguage::portuguese, "pt", "Portuguese", 149},
        {CohereLanguage::dutch, "nl", "Dutch", 60},          {CohereLanguage::polish, "pl", "Polish", 148},
        {CohereLanguage::greek, "el", "Greek", 77},          {CohereLanguage::arabic, "ar", "Arabic", 28},
        {CohereLanguage::japanese, "ja", "Japanese", 98},    {CohereLanguage::chinese, "zh", "Chinese", 50},
        {CohereLanguage::vietnamese, "vi", "Vietnamese", 194}, {CohereLanguage::korean, "ko", "Korean", 110},
    };
    const auto& all = CohereLanguage::allCases();
    ASSERT_EQ(all.size(), std::size(table));
    // Compared index by index, so reordering allCases fails even when the set of languages stays
    // the same.
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i], CohereLanguage(table[i].language)) << table[i].code;
        EXPECT_EQ(all[i].rawValue(), table[i].code);
        EXPECT_EQ(all[i].englishName(), table[i].englishName);
        EXPECT_EQ(all[i].tokenId(), table[i].tokenId) << table[i].code;
    }
    // The set needs a std::hash for the language type, and 14 entries prove that no two cases
    // compare equal.
    std::unordered_set<CohereLanguage> distinct;
    for (const CohereLanguage language : all) {
        EXPECT_EQ(CohereLanguage::fromRawValue(language.rawValue()), language);
        distinct.insert(language);
    }
    EXPECT_EQ(distinct.size(), 14u);
}

TEST(CohereAsrConfig, HopIsComputedFromWindowAndOverlap) {
    // Because this is a static_assert, a window or overlap that moves the hop off 30 seconds stops
    // the build.
    static_assert(CohereAsrConfig::chunkHopSeconds() == 30.0f);
    // maxSamples must be the whole seconds of maxAudioSeconds times sampleRate, multiplied as
    // int64_t.
    EXPECT_EQ(CohereAsrConfig::maxSamples, static_cast<int64_t>(CohereAsrConfig::maxAudioSeconds) * CohereAsrConfig::sampleRate);
}

TEST(CohereAsrError, DescriptionsArePrefixAndDetail) {
    struct Case {
        CohereAsrError error;
        CohereAsrError::Case kind;
        const char* description;
    };
    // Each factory puts a fixed phrase for its kind and a colon before the detail, and keeps the
    // detail verbatim, even a full sentence.
    const Case cases[] = {
        {CohereAsrError::modelNotFound("a"), CohereAsrError::Case::modelNotFound, "Model not found: a"},
        {CohereAsrError::encodingFailed("b"), CohereAsrError::Case::encodingFailed, "Encoding failed: b"},
        {CohereAsrError::decodingFailed("c"), CohereAsrError::Case::decodingFailed, "Decoding failed: c"},
        {CohereAsrError::invalidInput("Audio too short to extract mel features"), CohereAsrError::Case::invalidInput,
         "Invalid input: Audio too short to extract mel features"},
        {CohereAsrError::generationFailed("e"), CohereAsrError::Case::generationFailed, "Generation failed: e"},
    };
    for (const auto& testCase : cases) {
        EXPECT_STREQ(testCase.error.what(), testCase.description);
        EXPECT_EQ(testCase.error.kind(), testCase.kind);
    }
}

}  // namespace
}  // namespace tessaro
