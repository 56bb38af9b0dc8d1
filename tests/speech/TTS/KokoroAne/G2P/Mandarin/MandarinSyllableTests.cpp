/*
 * Exercises the Mandarin syllable layer, where a syllable is a base spelling, a tone number (5
 * when nothing marks one) and an erhua flag. MandarinPinyinNormalizer turns tone-marked or
 * digit-suffixed pinyin into syllables. MandarinErhua folds a following "er" into the syllable
 * before it. MandarinToneSandhi and MandarinToneSandhiPOS then rewrite tones in place, guided
 * optionally by per-syllable origins or by word ranges and tags, and MandarinBopomofoMap spells
 * each syllable as symbols and a tone digit. The last test chains them in that order on one
 * phrase.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinBopomofoMap.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinErhua.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinToneSandhi.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinToneSandhiPOS.h"

namespace tessaro {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;
using Syllables = std::vector<Syllable>;
using Origins = std::vector<MandarinPinyinNormalizer::SyllableOrigin>;

// Builds syllables with erhua off from two parallel lists; tones must be at least as long as
// bases.
Syllables withTones(const std::vector<std::string>& bases, const std::vector<int64_t>& tones) {
    Syllables syllables;
    for (size_t i = 0; i < bases.size(); ++i) syllables.push_back({bases[i], tones[i], false});
    return syllables;
}

std::vector<int64_t> tonesOf(const Syllables& syllables) {
    std::vector<int64_t> tones;
    for (const auto& syllable : syllables) tones.push_back(syllable.tone);
    return tones;
}

TEST(MandarinPinyinNormalizerTest, NormalizeReadsToneMarks) {
    // The tone is read from a precomposed vowel or a combining mark alike, and ü in either form
    // becomes v; case and digits pass through untouched, and a syllable with no mark gets tone 5.
    const struct {
        std::string text;
        Syllable expected;
    } cases[] = {
        {"zh\u014Dng", {"zhong", 1, false}},
        {"l\u01DC", {"lv", 4, false}},
        {"l\u00FC", {"lv", 5, false}},   // ü marks no tone
        {"ma", {"ma", 5, false}},
        {"Zh\u014Dng", {"Zhong", 1, false}},
        {"zho\u0304ng", {"zhong", 1, false}},  // o with a combining macron
        {"lu\u0308\u0300", {"lv", 4, false}},  // u, combining diaeresis, combining grave
        {"h\u01CEo\u00E0", {"haoa", 4, false}},  // the later mark wins
        {"\u1E3F", {"m", 2, false}},
        {"n\u01F9", {"nn", 4, false}},
        {"ma1", {"ma1", 5, false}},  // digits are kept as letters
    };
    for (const auto& c : cases) EXPECT_EQ(MandarinPinyinNormalizer::normalize(c.text), c.expected) << c.text;
    // Pins the mark table at 29 entries, so adding or dropping an entry fails here.
    EXPECT_EQ(MandarinPinyinNormalizer::table().size(), 29u);
}

TEST(MandarinPinyinNormalizerTest, ParseDigitFormTakesLettersAndOneToneDigit) {
    // Unlike normalize, the letters are lowercased and the tone must be one ASCII digit from 1 to
    // 5 closing the text; a missing, zero, six, doubled or full-width digit, a tone-marked letter,
    // a hyphen or a text without letters all give nullopt.
    const struct {
        std::string text;
        std::optional<Syllable> expected;
    } cases[] = {
        {"zi4", Syllable{"zi", 4, false}},
        {"NV3", Syllable{"nv", 3, false}},
        {"l\u00FC3", Syllable{"lv", 3, false}},
        {"lu\u03083", Syllable{"lv", 3, false}},
        {"L\u00DC2", Syllable{"lv", 2, false}},
        {"ng2", Syllable{"ng", 2, false}},
        {"a5", Syllable{"a", 5, false}},
        {"zi", std::nullopt},
        {"zi0", std::nullopt},
        {"zi6", std::nullopt},
        {"4", std::nullopt},
        {"zi-4", std::nullopt},
        {"", std::nullopt},
        {"z\u01D04", std::nullopt},  // a tone mark is no letter here
        {"zi\uFF14", std::nullopt},  // full-width digit
        {"zi44", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(MandarinPinyinNormalizer::parseDigitForm(c.text), c.expected) << c.text;
}

TEST(MandarinErhuaTest, MergesErIntoThePreviousSyllable) {
    // A merge drops the "er", keeps the earlier syllable's tone and sets its erhua flag; an "er"
    // that opens the list, follows another "er" or follows an empty base stays where it is.
    const struct {
        Syllables input;
        Syllables expected;
    } cases[] = {
        {{{"hua", 1, false}, {"er", 2, false}}, {{"hua", 1, true}}},
        {{{"er", 2, false}, {"er", 2, false}}, {{"er", 2, false}, {"er", 2, false}}},
        {{{"shi", 2, false}, {"er", 4, false}}, {{"shi", 2, true}}},
        {{{"er", 2, false}}, {{"er", 2, false}}},
        {{{"", 5, false}, {"er", 2, false}}, {{"", 5, false}, {"er", 2, false}}},
        // Each merge skips the syllable it merged into.
        {{{"wan", 2, false}, {"er", 5, false}, {"yi", 1, false}, {"dian", 3, false}, {"er", 5, false}},
         {{"wan", 2, true}, {"yi", 1, false}, {"dian", 3, true}}},
        {{{"na", 4, false}, {"er", 2, false}, {"er", 2, false}}, {{"na", 4, true}, {"er", 2, false}}},
    };
    for (const auto& c : cases) {
        Syllables syllables = c.input;
        MandarinErhua::merge(syllables);
        EXPECT_EQ(syllables, c.expected);
    }
}

// Origins written as letters: 'r' an "er" read from 儿, '-' anything else.
Origins originsOf(std::string_view letters) {
    // Only the first field varies; the second, which the sandhi tests use to keep a tone, stays
    // false.
    Origins origins;
    for (const char letter : letters) origins.push_back({letter == 'r', false});
    return origins;
}

TEST(MandarinErhuaTest, MergesOnlyTheMarkedErAndKeepsOriginsAligned) {
    // With origins, only an "er" marked as read from 儿 may merge, so shi before an unmarked er
    // stays apart although the one-argument merge joins them; each merge removes the matching
    // origin, so both lists keep the same length.
    const struct {
        Syllables input;
        std::string origins;
        Syllables expected;
        std::string expectedOrigins;
    } cases[] = {
        // 十二儿: 二's "er" may not merge, and an "er" before 儿's never takes the r-colouring.
        {{{"shi", 2, false}, {"er", 4, false}, {"er", 2, false}}, "--r",
         {{"shi", 2, false}, {"er", 4, false}, {"er", 2, false}}, "--r"},
        {{{"hua", 1, false}, {"er", 2, false}, {"ran", 2, false}, {"er", 2, false}}, "-r--",
         {{"hua", 1, true}, {"ran", 2, false}, {"er", 2, false}}, "---"},
        // Indices below a removal keep their origins.
        {{{"na", 3, false}, {"er", 2, false}, {"zhe", 4, false}, {"er", 5, false}}, "-r-r",
         {{"na", 3, true}, {"zhe", 4, true}}, "--"},
        // Origins shorter than the list never merge what they do not cover.
        {{{"hua", 1, false}, {"er", 2, false}}, "r", {{"hua", 1, false}, {"er", 2, false}}, "r"},
    };
    for (const auto& c : cases) {
        Syllables syllables = c.input;
        Origins origins = originsOf(c.origins);
        MandarinErhua::merge(syllables, origins);
        EXPECT_EQ(syllables, c.expected) << c.origins;
        EXPECT_EQ(origins, originsOf(c.expectedOrigins)) << c.origins;
    }
}

TEST(MandarinToneSandhiTest, BuYiAndThirdTones) {
    // bu and yi before tone 4 become 2, and yi before tone 1 or 3 becomes 4, but yi before tone 5
    // is left alone. In a third-tone run every syllable but the last becomes 2, and a tone-5
    // syllable ends the run, so ni hao ma wo hao gives 2 3 5 2 3. A lone syllable never changes.
    const struct {
        std::vector<std::string> bases;
        std::vector<int64_t> tones;
        std::vector<int64_t> expected;
    } cases[] = {
        {{"bu", "shi"}, {4, 4}, {2, 4}},
        {{"yi", "ge"}, {1, 4}, {2, 4}},
        {{"yi", "tian"}, {1, 1}, {4, 1}},
        {{"yi", "qi"}, {1, 3}, {4, 3}},
        {{"yi", "ge"}, {1, 5}, {1, 5}},
        {{"ni", "hao"}, {3, 3}, {2, 3}},
        {{"zhan", "lan", "guan"}, {3, 3, 3}, {2, 2, 3}},
        {{"bu", "hao"}, {4, 3}, {4, 3}},
        {{"ni"}, {3}, {3}},
        {{"yi"}, {1}, {1}},
        {{"ni", "hao", "ma", "wo", "hao"}, {3, 3, 5, 3, 3}, {2, 3, 5, 2, 3}},
    };
    for (const auto& c : cases) {
        Syllables syllables = withTones(c.bases, c.tones);
        MandarinToneSandhi::apply(syllables);
        EXPECT_EQ(tonesOf(syllables), c.expected) << c.bases.front();
    }
}

// A 一 read from digits keeps tone 1; every other rule still applies around it.
TEST(MandarinToneSandhiTest, YiThatKeepsItsToneIsLeftOutOfTheYiRule) {
    // yi yi ge shows that a kept yi still counts as a tone-1 neighbour: the first yi becomes 4
    // before it, while the kept one stays 1 before ge. The keep flag touches only yi, so a flagged
    // bu still turns to 2.
    const struct {
        std::vector<std::string> bases;
        std::vector<int64_t> tones;
        std::vector<bool> keepsTone;
        std::vector<int64_t> expected;
    } cases[] = {
        {{"yi", "yue"}, {1, 4}, {true, false}, {1, 4}},
        {{"shi", "yi", "dian"}, {2, 1, 3}, {false, true, false}, {2, 1, 3}},
        {{"yi", "yi", "ge"}, {1, 1, 4}, {false, true, false}, {4, 1, 4}},
        {{"yi", "ni", "hao"}, {1, 3, 3}, {true, false, false}, {1, 2, 3}},
        {{"bu", "shi"}, {4, 4}, {true, true}, {2, 4}},
        // Syllables past the origins follow the rules.
        {{"yi", "ge"}, {1, 4}, {}, {2, 4}},
    };
    for (const auto& c : cases) {
        Syllables syllables = withTones(c.bases, c.tones);
        Origins origins;
        // Only the keep flag comes from the case; the 儿 mark stays false.
        for (const bool keeps : c.keepsTone) origins.push_back({false, keeps});
        MandarinToneSandhi::apply(syllables, origins);
        EXPECT_EQ(tonesOf(syllables), c.expected) << c.bases.front() << " " << c.bases.back();
    }
}

TEST(MandarinToneSandhiPOSTest, WordsAndTagsGuideTheRules) {
    using Word = MandarinToneSandhiPOS::WordRange;
    // Words are half-open syllable ranges, each with one tag. bu between two copies of one verb
    // keeps tone 4; a yi that is a whole numeral word stays 1, while a yi inside a longer m word
    // still changes; with an empty tag list the plain rules still run.
    const struct {
        std::vector<std::string> bases;
        std::vector<int64_t> tones;
        std::vector<Word> words;
        std::vector<std::string> tags;
        std::vector<int64_t> expected;
    } cases[] = {
        // A-not-A: 是不是.
        {{"shi", "bu", "shi"}, {4, 4, 4}, {{0, 1}, {1, 2}, {2, 3}}, {"v", "d", "v"}, {4, 4, 4}},
        {{"bu", "shi"}, {4, 4}, {{0, 2}}, {"v"}, {2, 4}},
        // A numeral 一 standing alone keeps tone 1.
        {{"yi", "wan"}, {1, 4}, {{0, 1}, {1, 2}}, {"m", "m"}, {1, 4}},
        {{"yi", "ge"}, {1, 4}, {{0, 2}}, {"m"}, {2, 4}},
        {{"yi", "tian"}, {1, 1}, {{0, 1}, {1, 2}}, {"d", "n"}, {4, 1}},
        // The inner run gives 2, 3; the boundary then turns the second into 2.
        {{"zhan", "lan", "guan"}, {3, 3, 3}, {{0, 2}, {2, 3}}, {"v", "n"}, {2, 2, 3}},
        {{"ni"}, {3}, {{0, 1}}, {"r"}, {3}},
        // Ranges past the syllables are cut to them.
        {{"ni", "hao"}, {3, 3}, {{0, 5}}, {}, {2, 3}},
    };
    for (const auto& c : cases) {
        Syllables syllables = withTones(c.bases, c.tones);
        MandarinToneSandhiPOS::apply(syllables, c.words, c.tags);
        EXPECT_EQ(tonesOf(syllables), c.expected) << c.bases.front() << " " << c.bases.back();
    }
}

TEST(MandarinBopomofoMapTest, EncodeSpellsSyllables) {
    // Output is the initial's symbol, then the final's, then the tone digit; erhua puts ㄦ before
    // the digit, and tones 0 and 6 drop the digit. Lowercase is required, and after n only the v
    // spelling is accepted: nue, ng, Zhong and the empty base give nullopt, while nve encodes. jue
    // and nve share their final symbol, and qu ends in the symbol that yu gives.
    const struct {
        std::string base;
        int64_t tone;
        bool erhua;
        std::optional<std::string> expected;
    } cases[] = {
        {"zhong", 1, false, "ㄓ中1"},
        {"zi", 4, false, "ㄗㄭ4"},
        {"shi", 4, false, "ㄕ十4"},
        {"ri", 4, false, "ㄖ十4"},
        {"yi", 1, false, "ㄧ1"},
        {"yu", 2, false, "ㄩ2"},
        {"jue", 2, false, "ㄐ月2"},
        {"gui", 4, false, "ㄍ为4"},
        {"liu", 2, false, "ㄌ又2"},
        {"hua", 1, true, "ㄏ穵ㄦ1"},
        {"a", 5, false, "ㄚ5"},
        {"n", 2, false, "ㄋ2"},
        {"ng", 2, false, std::nullopt},
        {"nue", 4, false, std::nullopt},
        {"nve", 4, false, "ㄋ月4"},
        {"jun", 4, false, "ㄐ云4"},
        {"qu", 4, false, "ㄑㄩ4"},
        {"xuan", 1, false, "ㄒ元1"},
        {"lun", 2, false, "ㄌ文2"},
        {"wei", 4, false, "为4"},
        {"zhong", 0, false, "ㄓ中"},
        {"zhong", 6, false, "ㄓ中"},
        {"", 1, false, std::nullopt},
        {"", 1, true, std::nullopt},
        {"Zhong", 1, false, std::nullopt},
        {"er", 0, false, "ㄦ"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MandarinBopomofoMap::encode(c.base, c.tone, c.erhua), c.expected) << c.base << c.tone;
    }
}

TEST(MandarinBopomofoMapTest, TablesHaveTheirSizes) {
    // The sizes are pinned, so a table that gains or loses an entry fails here.
    EXPECT_EQ(MandarinBopomofoMap::initialMap().size(), 21u);
    EXPECT_EQ(MandarinBopomofoMap::finalMap().size(), 38u);
    EXPECT_EQ(MandarinBopomofoMap::allowedPunctuation().size(), 15u);
    EXPECT_TRUE(MandarinBopomofoMap::allowedPunctuation().contains(" "));
    EXPECT_TRUE(MandarinBopomofoMap::allowedPunctuation().contains("\u2026"));
}

// Tone-marked text as the pipeline meets it: normalize, merge, sandhi, encode.
TEST(MandarinBopomofoMapTest, MarkedPinyinThroughTheWholeSyllableLayer) {
    // nǐ hǎo huā ér normalize to ni 3, hao 3, hua 1 and er 2. The merge folds er into hua as erhua
    // and removes it, and sandhi turns the 3 3 pair into 2 3, leaving three syllables to spell.
    Syllables syllables;
    for (const char* text : {"n\u01D0", "h\u01CEo", "hu\u0101", "\u00E9r"}) {
        syllables.push_back(MandarinPinyinNormalizer::normalize(text));
    }
    MandarinErhua::merge(syllables);
    MandarinToneSandhi::apply(syllables);
    std::string spelled;
    for (const auto& syllable : syllables) {
        // value_or("?") keeps a syllable the map refuses visible in the compared string instead of
        // stopping the loop.
        spelled += MandarinBopomofoMap::encode(syllable.base, syllable.tone, syllable.erhua).value_or("?");
    }
    EXPECT_EQ(spelled, "ㄋㄧ2ㄏㄠ3ㄏ穵ㄦ1");
}

}  // namespace
}  // namespace tessaro
