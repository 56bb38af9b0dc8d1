#include "speech/TTS/Kokoro/PhonemeMapper.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessaro {
namespace {

using IpaSymbols = std::vector<std::string>;

TEST(PhonemeMapper, AllowedSymbolsPassPairsJoinAndTheRestFoldsOrDrops) {
    const struct {
        IpaSymbols symbols;
        std::set<std::string> allowed;
        IpaSymbols mapped;
    } cases[] = {
        {{"t", "\u0283", "\u0259"}, {"\u0283", "\u0259", "\u02A7"}, {"\u02A7", "\u0259"}},  // the pair folds
        {{"t", "\u0283"}, {"t", "\u0283"}, {"t", "\u0283"}},                                 // a single symbol wins
        {{"e", "\u026A"}, {"e", "\u026A"}, {"e", "\u026A"}},
        {{"e\u026A"}, {"e"}, {"e"}},
        {{"\u0279"}, {"r"}, {"r"}},
        {{"\u027E"}, {"t"}, {"t"}},
        {{"\u02C8", "k", "\u00E6"}, {"k", "\u00E6"}, {"k", "\u00E6"}},  // a stress mark the vocabulary lacks
        {{"a", "\u026A"}, {"a\u026A"}, {"a\u026A"}},                    // a pair the vocabulary has
        {{"a", "\u026A"}, {"a"}, {"a"}},                                 // else the pair's folding
        {{"\u0279"}, {}, {}},                                           // folded, but not allowed
        {{}, {"a"}, {}},
        {{"T", "\u0283"}, {"\u02A7", "\u0283"}, {"\u0283"}},            // exact comparison
    };
    for (const auto& c : cases) EXPECT_EQ(PhonemeMapper::mapIPA(c.symbols, c.allowed), c.mapped);
}

// Every row of the folding table, as one symbol and, where it is two, as a pair of symbols.
TEST(PhonemeMapper, FoldingTable) {
    const struct {
        IpaSymbols ipa;  // the row's symbols, one per entry
        std::string kokoro;
    } table[] = {
        {{"t\u0361", "\u0283"}, "\u02A7"}, {{"t", "\u0283"}, "\u02A7"}, {{"d\u0361", "\u0292"}, "\u02A4"},
        {{"d", "\u0292"}, "\u02A4"},       {{"\u0283"}, "\u0283"},       {{"\u0292"}, "\u0292"},
        {{"\u03B8"}, "\u03B8"},            {{"\u00F0"}, "\u00F0"},       {{"\u0279"}, "r"},
        {{"\u027E"}, "t"},                 {{"\u026B"}, "l"},            {{"\u014B"}, "\u014B"},
        {{"\u00E6"}, "\u00E6"},            {{"\u0251"}, "\u0251"},       {{"\u0252"}, "\u0251"},
        {{"\u028C"}, "\u028C"},            {{"\u026A"}, "\u026A"},       {{"i"}, "i"},
        {{"\u028A"}, "\u028A"},            {{"u"}, "u"},                 {{"\u0259"}, "\u0259"},
        {{"\u025A"}, "\u025A"},            {{"\u025D"}, "\u025D"},       {{"\u025B"}, "\u025B"},
        {{"e"}, "e"},                      {{"o"}, "o"},                 {{"\u0254"}, "\u0254"},
        {{"e", "\u026A"}, "e"},            {{"o", "\u028A"}, "o"},       {{"a", "\u026A"}, "a"},
        {{"a", "\u028A"}, "a"},            {{"\u0254", "\u026A"}, "\u0254"},
    };
    ASSERT_EQ(std::size(table), 32u);
    for (const auto& row : table) {
        std::string joined;
        for (const auto& symbol : row.ipa) joined += symbol;
        const std::set<std::string> allowed{row.kokoro};
        EXPECT_EQ(PhonemeMapper::mapIPA({joined}, allowed), IpaSymbols{row.kokoro}) << joined;
        EXPECT_TRUE(PhonemeMapper::mapIPA({joined}, {}).empty()) << joined;
        // As two symbols the pair folds (or, for eɪ, oʊ, aɪ, aʊ, ɔɪ, its allowed first symbol
        // passes and the second drops).
        if (row.ipa.size() == 2) {
            EXPECT_EQ(PhonemeMapper::mapIPA(row.ipa, allowed), IpaSymbols{row.kokoro}) << joined;
        }
    }
}

}  // namespace
}  // namespace tessaro
