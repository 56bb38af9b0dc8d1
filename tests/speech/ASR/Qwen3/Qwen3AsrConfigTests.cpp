#include "speech/ASR/Qwen3/Qwen3AsrConfig.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "speech/ASR/Qwen3/Qwen3AsrManager.h"

namespace tessaro {
namespace {

using Language = Qwen3AsrConfig::Language;

TEST(Qwen3AsrConfig, LanguagesResolveFromCodesAndEnglishNamesInAnyCase) {
    const std::pair<std::string, std::optional<Language>> cases[] = {
        {"ZH", Language::chinese},      {"zh", Language::chinese},        {"Chinese", Language::chinese},
        {"CHINESE", Language::chinese}, {"fil", Language::filipino},      {"Filipino", Language::filipino},
        {"yue", Language::cantonese},   {"cantonese", Language::cantonese}, {"zh-CN", std::nullopt},
        {" en", std::nullopt},          {"Mandarin", std::nullopt},       {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(Language::from(text), expected) << text;
    EXPECT_EQ(Language::fromRawValue("zh"), Language::chinese);
    EXPECT_EQ(Language::fromRawValue("ZH"), std::nullopt);
    EXPECT_EQ(Language::fromRawValue("Chinese"), std::nullopt);
}

TEST(Qwen3AsrConfig, ThirtyLanguagesInOrderWithTheirInstructions) {
    const auto& all = Language::allCases();
    ASSERT_EQ(all.size(), 30u);
    EXPECT_EQ(all[0], Language::chinese);
    EXPECT_EQ(all[1], Language::english);
    EXPECT_EQ(all[2], Language::cantonese);
    EXPECT_EQ(all[29], Language::romanian);
    for (const Language language : all) {
        EXPECT_EQ(Language::fromRawValue(language.rawValue()), language);
        const size_t expectedLength =
            language == Language::cantonese || language == Language::macedonian ? 9u : 8u;
        EXPECT_EQ(Qwen3AsrManager::taskTokens().at(language).size(), expectedLength) << language.rawValue();
    }
    EXPECT_EQ(Qwen3AsrManager::taskTokens().at(Language::english),
              (std::vector<int32_t>{3246, 56541, 279, 7461, 311, 6364, 1467, 13}));
    EXPECT_EQ(Qwen3AsrManager::taskTokens().at(Language::macedonian),
              (std::vector<int32_t>{3246, 56541, 279, 7461, 311, 17067, 103881, 1467, 13}));
    EXPECT_EQ(Qwen3AsrConfig::eosTokenIds().count(Qwen3AsrConfig::imEndTokenId), 1u);
    EXPECT_EQ(Qwen3AsrConfig::eosTokenIds().count(151643), 1u);
}

}  // namespace
}  // namespace tessaro
