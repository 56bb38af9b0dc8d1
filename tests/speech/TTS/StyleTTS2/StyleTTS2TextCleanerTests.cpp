#include "speech/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessaro {
namespace {

using SymbolIds = std::vector<int32_t>;

TEST(StyleTTS2TextCleanerTest, TableHoldsTheModelsSymbolIds) {
    // SymbolIds by position: pad, 16 punctuation marks, 26 + 26 letters, 105 single IPA code points,
    // then the apostrophe with U+0329 as one symbol, the apostrophe alone and U+1D7B.
    EXPECT_EQ(StyleTTS2TextCleaner::vocabularySize(), 177);
    EXPECT_EQ(StyleTTS2TextCleaner::symbols().size(), 177u);
    EXPECT_EQ(StyleTTS2TextCleaner::dictionary().size(), 177u);
    const struct {
        std::string symbol;
        int32_t id;
    } cases[] = {
        {"$", 0},         {";", 1},          {" ", 16},          {"A", 17},      {"Z", 42},
        {"a", 43},        {"z", 68},         {"\u0251", 69},     {"\u0250", 70}, {"\u2198", 173},
        {"'\u0329", 174}, {"'", 175},        {"\u1D7B", 176},    {"\u201D", 15}, {"\u026A", 102},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StyleTTS2TextCleaner::dictionary().at(c.symbol), c.id) << c.symbol;
        EXPECT_EQ(StyleTTS2TextCleaner::symbols()[static_cast<size_t>(c.id)], c.symbol);
        EXPECT_EQ(StyleTTS2TextCleaner::encode(c.symbol, false), SymbolIds{c.id}) << c.symbol;
    }
}

TEST(StyleTTS2TextCleanerTest, EncodingDropsCharactersOutsideTheTable) {
    const struct {
        std::string phonemes;
        bool prependPad;
        SymbolIds ids;
    } cases[] = {
        {"a", true, {0, 43}},
        {"a", false, {43}},
        {"", true, {0}},
        {"", false, {}},
        {"a1(b)2", false, {43, 44}},            // digits and parentheses
        {"\u1D4Aa", false, {43}},               // superscript schwa
        {"n\u0329a", false, {43}},              // "n" with its mark is one character, dropped whole
        {"'\u0329'", true, {0, 174, 175}},
        {"h\u0259, \u028A!", false, {50, 83, 3, 16, 135, 5}},
    };
    for (const auto& c : cases) EXPECT_EQ(StyleTTS2TextCleaner::encode(c.phonemes, c.prependPad), c.ids) << c.phonemes;
}

TEST(StyleTTS2TextCleanerTest, SymbolsMatchInAnyCanonicalSpelling) {
    const struct {
        std::string phonemes;
        SymbolIds ids;
    } cases[] = {
        {"\u00E7", {78}},              // "ç" precomposed
        {"c\u0327", {78}},             // "c" with the combining cedilla
        {"ac\u0327a", {43, 78, 43}},
        {"e\u0301", {}},               // "é" in either spelling is outside the table
        {"\u00E9", {}},
        {"'\u0329", {174}},            // no precomposed form: stays one symbol
    };
    for (const auto& c : cases) EXPECT_EQ(StyleTTS2TextCleaner::encode(c.phonemes, false), c.ids) << c.phonemes;
}

}  // namespace
}  // namespace tessaro
