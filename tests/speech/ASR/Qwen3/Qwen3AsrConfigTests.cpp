/*
 * Checks Qwen3AsrConfig's language table and the per-language task prompts that Qwen3AsrManager
 * builds from it. Language::from accepts a code or English name in any letter case but rejects any
 * other spelling, while fromRawValue accepts only the exact code. The second test walks allCases
 * against a thirty-row table in order, checking each code, name, language token ids and prompt. It
 * then spot-checks two prompts and the end-of-sequence id set.
 */
#include "speech/ASR/Qwen3/Qwen3AsrConfig.h"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "speech/ASR/Qwen3/Qwen3AsrManager.h"

namespace tessaro {
namespace {

using Language = Qwen3AsrConfig::Language;

TEST(Qwen3AsrConfig, LanguagesResolveFromCodesAndEnglishNamesInAnyCase) {
    // The rejected inputs are a regional suffix, a leading space, a name other than the listed
    // English one, and the empty string.
    const std::pair<std::string, std::optional<Language>> cases[] = {
        {"ZH", Language::chinese},      {"zh", Language::chinese},        {"Chinese", Language::chinese},
        {"CHINESE", Language::chinese}, {"fil", Language::filipino},      {"Filipino", Language::filipino},
        {"yue", Language::cantonese},   {"cantonese", Language::cantonese}, {"zh-CN", std::nullopt},
        {" en", std::nullopt},          {"Mandarin", std::nullopt},       {"", std::nullopt},
    };
    // Streaming the input text makes a failing case identify itself.
    for (const auto& [text, expected] : cases) EXPECT_EQ(Language::from(text), expected) << text;
    EXPECT_EQ(Language::fromRawValue("zh"), Language::chinese);
    EXPECT_EQ(Language::fromRawValue("ZH"), std::nullopt);
    EXPECT_EQ(Language::fromRawValue("Chinese"), std::nullopt);
}

TEST(Qwen3AsrConfig, ThirtyLanguagesInOrderWithTheirInstructions) {
    const struct {
        Language language;
        const char* code;
        const char* englishName;
        std::vector<int32_t> ids;
    } table[] = {
        {Language::chinese, "zh", "Chinese", {8449}},         {Language::english, "en", "English", {6364}},
        {Language::cantonese, "yue", "Cantonese", {56782, 26730}}, {Language::arabic, "ar", "Arabic", {17900}},
        {Language::german, "de", "German", {6581}},           {Language::french, "fr", "French", {8620}},
        {Language::spanish, "es", "Spanish", {14610}},        {Language::portuguese, "pt", "Portuguese", {42322}},
        {Language::indonesian, "id", "Indonesian", {66986}},  {Language::italian, "it", "Italian", {15333}},
        {Language::korean, "ko", "Korean", {15791}},          {Language::russian, "ru", "Russian", {10479}},
        {Language::thai, "th", "Thai", {40764}},              {Language::vietnamese, "vi", "Vietnamese", {48416}},
        {Language::japanese, "ja", "Japanese", {11411}},      {Language::turkish, "tr", "Turkish", {38703}},
        {Language::hindi, "hi", "Hindi", {43083}},            {Language::malay, "ms", "Malay", {80985}},
        {Language::dutch, "nl", "Dutch", {19227}},            {Language::swedish, "sv", "Swedish", {54259}},
        {Language::danish, "da", "Danish", {39093}},          {Language::finnish, "fi", "Finnish", {56391}},
        {Language::polish, "pl", "Polish", {34827}},          {Language::czech, "cs", "Czech", {51728}},
        {Language::filipino, "fil", "Filipino", {66847}},     {Language::persian, "fa", "Persian", {59181}},
        {Language::greek, "el", "Greek", {18173}},            {Language::hungarian, "hu", "Hungarian", {57751}},
        {Language::macedonian, "mk", "Macedonian", {17067, 103881}}, {Language::romanian, "ro", "Romanian", {56949}},
    };
    const auto& all = Language::allCases();
    // The size check uses ASSERT, so a mismatch stops the test before the indexed loop can read
    // past the table.
    ASSERT_EQ(all.size(), std::size(table));
    for (size_t i = 0; i < all.size(); ++i) {
        const auto& row = table[i];
        EXPECT_EQ(all[i], row.language) << row.code;
        EXPECT_EQ(all[i].rawValue(), row.code);
        EXPECT_EQ(all[i].englishName(), row.englishName);
        EXPECT_EQ(all[i].languageTokenIds(), row.ids) << row.code;
        EXPECT_EQ(Language::fromRawValue(row.code), row.language);
        // Each prompt is the same five ids, then the language's one or two token ids, then the
        // same two closing ids. The prompt is built here and compared with taskTokens.
        std::vector<int32_t> instruction{3246, 56541, 279, 7461, 311};
        instruction.insert(instruction.end(), row.ids.begin(), row.ids.end());
        instruction.insert(instruction.end(), {1467, 13});
        EXPECT_EQ(Qwen3AsrManager::taskTokens().at(row.language), instruction) << row.code;
    }
    // Literal prompts for a one-id and a two-id language, which guard against the loop's own
    // construction being wrong in the same way as the code under test.
    EXPECT_EQ(Qwen3AsrManager::taskTokens().at(Language::english),
              (std::vector<int32_t>{3246, 56541, 279, 7461, 311, 6364, 1467, 13}));
    EXPECT_EQ(Qwen3AsrManager::taskTokens().at(Language::macedonian),
              (std::vector<int32_t>{3246, 56541, 279, 7461, 311, 17067, 103881, 1467, 13}));
    // The end-of-sequence set must include both imEndTokenId and 151643.
    EXPECT_EQ(Qwen3AsrConfig::eosTokenIds().count(Qwen3AsrConfig::imEndTokenId), 1u);
    EXPECT_EQ(Qwen3AsrConfig::eosTokenIds().count(151643), 1u);
}

}  // namespace
}  // namespace tessaro
