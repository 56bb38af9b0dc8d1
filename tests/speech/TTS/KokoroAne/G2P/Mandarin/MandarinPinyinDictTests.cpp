#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/PlatformError.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.h"
#include "tests/support/Files.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/tts/MandarinAssets.h"

namespace tessaro {
namespace {

using Dict = MandarinPinyinDict;
using Strings = std::vector<std::string>;
using testing::tts::pinyinPhrasesBytes;
using testing::tts::pinyinSinglesBytes;

std::string dictFailure(std::string_view data, bool singles) {
    const auto error = testing::errorThrownBy<Dict::LoadError>([&] {
        if (singles) Dict::parseSingles(data);
        else Dict::parsePhrases(data);
    });
    EXPECT_EQ(error.description(), "Mandarin G2P dict " + error.text() + " is truncated");
    return error.text();
}

TEST(MandarinPinyinDict, EveryTruncationFailsAtItsPoint) {
    const std::string single = pinyinSinglesBytes({{0x4E2D, {"zhong1", "zhong4"}}});  // 5 + 7 + 7 bytes
    const std::string phrase = pinyinPhrasesBytes({{"中国", {"zhong1", "guo2"}}});        // 2 + 6 + 1 + 7 + 5
    struct Row {
        std::string data;
        bool singles;
        std::string text;
    };
    const std::vector<Row> rows = {
        {single + "\x01", true, "singles"},
        {single + std::string("\x01\x02\x03\x04", 4), true, "singles"},
        {single.substr(0, 12), true, "singles pinyin"},  // ends where the second length byte lies
        {single.substr(0, 15), true, "singles pinyin payload"},
        {pinyinSinglesBytes({{0x4E2D, {"\xC3"}}}), true, "singles pinyin utf8"},
        {phrase + "\x01", false, "phrases"},
        {phrase + std::string("\x01\x00", 2), false, "phrases"},
        {phrase.substr(0, 8), false, "phrases payload"},  // text whole, count byte missing
        {pinyinPhrasesBytes({{"\xE4\xB8", {"zhong1"}}}), false, "phrases utf8"},
        {phrase.substr(0, 16), false, "phrases pinyin"},
        {phrase.substr(0, 18), false, "phrases pinyin payload"},
        {pinyinPhrasesBytes({{"中", {"\xFF"}}}), false, "phrases pinyin utf8"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(dictFailure(row.data, row.singles), row.text);
    }
}

TEST(MandarinPinyinDict, ReadsRecordsLittleEndian) {
    const auto singles = Dict::parseSingles(std::string("\x2D\x4E\x00\x00\x01\x06zhong1", 12));
    ASSERT_EQ(singles.size(), 1u);
    EXPECT_EQ(singles.at(0x4E2D), Strings{"zhong1"});

    const auto phrases = Dict::parsePhrases(std::string("\x06\x00中国\x02\x06zhong1\x04guo2", 21));
    EXPECT_EQ(phrases.at("中国"), (Strings{"zhong1", "guo2"}));
}

TEST(MandarinPinyinDict, EmptyCountsAndRepeatedKeys) {
    EXPECT_TRUE(Dict::parseSingles("").empty());
    EXPECT_TRUE(Dict::parsePhrases("").empty());

    const auto singles = Dict::parseSingles(pinyinSinglesBytes({{0x4E2D, {"zhong1"}},
                                                               {0x4E00, {}},
                                                               {0xFFFFFFFF, {""}},
                                                               {0x4E2D, {"zhong4", "zhong1"}}}));
    EXPECT_EQ(singles.at(0x4E2D), (Strings{"zhong4", "zhong1"}));
    EXPECT_TRUE(singles.at(0x4E00).empty());
    EXPECT_EQ(singles.at(0xFFFFFFFF), Strings{""});

    const auto phrases = Dict::parsePhrases(pinyinPhrasesBytes({{"", {"a1"}}, {"中国", {"x"}}, {"中国", {"y"}}}));
    EXPECT_EQ(phrases.at(""), Strings{"a1"});
    EXPECT_EQ(phrases.at("中国"), Strings{"y"});
}

TEST(MandarinPinyinDict, MaxPhraseCountsCharacters) {
    EXPECT_EQ(Dict().maxPhraseCharCount(), 1);
    EXPECT_EQ(Dict({{"中", {"zhong1"}}}, {}).maxPhraseCharCount(), 1);
    EXPECT_EQ(Dict({{"中华人", {"a", "b", "c"}}, {"中国", {"a", "b"}}}, {}).maxPhraseCharCount(), 3);
    EXPECT_EQ(Dict({{"e\xCC\x81" "e\xCC\x81", {"a"}}}, {}).maxPhraseCharCount(), 2);
    // Canonically equivalent texts are one key.
    const Dict dict({{"e\xCC\x81", {"e2"}}}, {});
    ASSERT_NE(dict.phraseReadings("\xC3\xA9"), nullptr);
    EXPECT_EQ(*dict.phraseReadings("\xC3\xA9"), Strings{"e2"});
}

TEST(MandarinPinyinDict, LoadsBothFilesAndStopsAtTheFirstFailure) {
    const testing::TemporaryHome folder;
    const auto singlesPath = folder.root() / "pinyin_single.bin";
    const auto phrasesPath = folder.root() / "pinyin_phrases.bin";
    testing::writeFileContents(singlesPath, pinyinSinglesBytes({{0x4E2D, {"zhong1"}}}));
    testing::writeFileContents(phrasesPath, "");
    const Dict dict = Dict::load(singlesPath, phrasesPath);
    EXPECT_EQ(dict.singles().at(0x4E2D), Strings{"zhong1"});
    EXPECT_TRUE(dict.phrases().empty());
    EXPECT_EQ(dict.maxPhraseCharCount(), 1);

    testing::errorThrownBy<platform::foundation::PlatformException>(
        [&] { Dict::load(singlesPath, folder.root() / "missing.bin"); });
    // A bad singles file fails before the phrases file is looked at.
    testing::writeFileContents(singlesPath, "\x01");
    EXPECT_EQ(testing::errorThrownBy<Dict::LoadError>([&] { Dict::load(singlesPath, folder.root() / "missing.bin"); })
                  .text(),
              "singles");
}

}  // namespace
}  // namespace tessaro
