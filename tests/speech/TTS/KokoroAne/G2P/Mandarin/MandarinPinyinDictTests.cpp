/*
 * Checks how MandarinPinyinDict reads its two binary files: singles keyed by a code point and
 * phrases keyed by UTF-8 text, each record holding a count byte and length-prefixed readings.
 * Records come from the pinyinSinglesBytes and pinyinPhrasesBytes helpers, or are spelled byte by
 * byte where the layout itself is under test, and then go to parseSingles or parsePhrases. Cut or
 * malformed input must raise a LoadError naming the point where reading stopped. Repeated and
 * canonically equal keys keep the later record. load reads the singles file first and refuses
 * either file when it holds no records.
 */
#include <filesystem>
#include <iterator>
#include <optional>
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

// The readings of a key as texts; nothing when the key is absent.
template <typename Table, typename Key>
std::optional<Strings> readingsOf(const Table& table, const Key& key) {
    // find yields something that tests false for an absent key; strings() turns the packed
    // readings into a Strings value that EXPECT_EQ can compare.
    const auto readings = table.find(key);
    if (!readings) return std::nullopt;
    return readings->strings();
}

// Runs the singles or the phrases parser and expects a truncated LoadError whose description
// embeds its text; returning only that text lets each row name the reading point it expects, such
// as "singles pinyin".
std::string dictFailure(std::string_view data, bool singles) {
    const auto error = testing::errorThrownBy<Dict::LoadError>([&] {
        if (singles) Dict::parseSingles(data);
        else Dict::parsePhrases(data);
    });
    EXPECT_EQ(error.kind(), Dict::LoadError::Case::truncated);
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
    // single is 19 bytes: a 4-byte key and a count byte, then two readings of one length byte and
    // six letters each. Cut at 12 it keeps the key, the count and the first reading; cut at 15 it
    // has the second length byte but only two of its letters. phrase is 21 bytes, cut at 16 before
    // guo2's length byte and at 18 inside its letters. Trailing bytes too few for a whole record
    // fail under the bare name.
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
    // Twelve bytes: the key 0x4E2D stored low byte first, a count of 1, a length of 6, then the
    // six letters of zhong1.
    const auto singles = Dict::parseSingles(std::string("\x2D\x4E\x00\x00\x01\x06zhong1", 12));
    ASSERT_EQ(singles.size(), 1u);
    EXPECT_EQ(readingsOf(singles, 0x4E2D), Strings{"zhong1"});

    // Twenty-one bytes: the text length 6 as two bytes, low byte first, the six UTF-8 bytes of 中国,
    // a count of 2, then zhong1 and guo2, each behind its length byte.
    const auto phrases = Dict::parsePhrases(std::string("\x06\x00中国\x02\x06zhong1\x04guo2", 21));
    EXPECT_EQ(readingsOf(phrases, "中国"), (Strings{"zhong1", "guo2"}));
}

TEST(MandarinPinyinDict, EmptyCountsAndRepeatedKeys) {
    // Four records for three keys: 0x4E2D comes twice, 0x4E00 has a count of zero, and 0xFFFFFFFF,
    // the largest four-byte key, holds one empty reading.
    const auto singles = Dict::parseSingles(pinyinSinglesBytes({{0x4E2D, {"zhong1"}},
                                                               {0x4E00, {}},
                                                               {0xFFFFFFFF, {""}},
                                                               {0x4E2D, {"zhong4", "zhong1"}}}));
    // The second 0x4E2D record replaces the first rather than adding to it, so zhong4 now leads
    // and zhong1 appears once.
    EXPECT_EQ(readingsOf(singles, 0x4E2D), (Strings{"zhong4", "zhong1"}));
    // A zero-count record still makes its key present with no readings, unlike 0x4E01, which was
    // never written and finds nothing.
    EXPECT_EQ(readingsOf(singles, 0x4E00), Strings{});
    EXPECT_EQ(readingsOf(singles, 0xFFFFFFFF), Strings{""});
    EXPECT_EQ(readingsOf(singles, 0x4E01), std::nullopt);
    EXPECT_EQ(singles.size(), 3u);

    // Canonically equal keys are one key, and the later record wins whichever form it is in.
    const auto phrases = Dict::parsePhrases(pinyinPhrasesBytes({{"", {"a1"}},
                                                               {"中国", {"x"}},
                                                               {"中国", {"y"}},
                                                               {"e\xCC\x81", {"decomposed"}},
                                                               {"\xC3\xA9", {"composed"}},
                                                               {"\xC3\xA8", {"composed"}},
                                                               {"e\xCC\x80", {"decomposed"}}}));
    EXPECT_EQ(readingsOf(phrases, ""), Strings{"a1"});
    EXPECT_EQ(readingsOf(phrases, "中国"), Strings{"y"});
    EXPECT_EQ(readingsOf(phrases, "e\xCC\x81"), Strings{"composed"});
    EXPECT_EQ(readingsOf(phrases, "\xC3\xA8"), Strings{"decomposed"});
    // Seven records fold into four keys: the empty text, 中国, and one key for each accented letter,
    // and the lookup in either form returns whichever record came last.
    EXPECT_EQ(phrases.size(), 4u);
}

// Readings are kept packed: the longest a file holds and the most a record holds read back
// whole, in order, beside their neighbours.
TEST(MandarinPinyinDict, ReadingsOfEveryLengthReadBack) {
    Strings readings;
    // Lengths run from 1 to 255, the most a length byte holds, and 255 readings is also the most a
    // count byte holds; the letter is 'a' + length % 26, so length 1 is "b" and length 26 wraps
    // back to "a".
    for (size_t length = 1; length <= 255; ++length) readings.push_back(std::string(length, static_cast<char>('a' + length % 26)));
    // Keys 1 and 3 sit on either side of the 255-reading record with an empty reading and a
    // one-letter reading, so any slip in where packed readings start or end shows up in a
    // neighbour.
    const auto singles = Dict::parseSingles(pinyinSinglesBytes({{1, {""}}, {2, readings}, {3, {"y"}}}));
    EXPECT_EQ(readingsOf(singles, 1), Strings{""});
    EXPECT_EQ(readingsOf(singles, 2), readings);
    EXPECT_EQ(readingsOf(singles, 3), Strings{"y"});
    // find returns a handle onto the packed readings; its size, its front and its begin/end range
    // must all agree with the 255 readings written.
    const auto packed = singles.find(2);
    ASSERT_TRUE(packed);
    EXPECT_EQ(packed->size(), 255u);
    EXPECT_EQ(packed->front(), "b");
    EXPECT_EQ(std::distance(packed->begin(), packed->end()), 255);

    // The constructor takes the phrase map first and the singles map second, and its readings must
    // come back the same as parsed ones.
    const Dict dict({{"中国", readings}}, {{2, readings}});
    EXPECT_EQ(dict.phraseReadings("中国")->strings(), readings);
    EXPECT_EQ(readingsOf(dict.singles(), 2), readings);
}

TEST(MandarinPinyinDict, MaxPhraseCountsCharacters) {
    // With no phrases at all, the count is still 1, not 0.
    EXPECT_EQ(Dict().maxPhraseCharCount(), 1);
    EXPECT_EQ(Dict({{"中", {"zhong1"}}}, {}).maxPhraseCharCount(), 1);
    // 中华人 is nine UTF-8 bytes but counts 3; the longest phrase sets the value.
    EXPECT_EQ(Dict({{"中华人", {"a", "b", "c"}}, {"中国", {"a", "b"}}}, {}).maxPhraseCharCount(), 3);
    // Two decomposed é, six bytes and four code points, count as 2 characters.
    EXPECT_EQ(Dict({{"e\xCC\x81" "e\xCC\x81", {"a"}}}, {}).maxPhraseCharCount(), 2);
    // Canonically equivalent texts are one key.
    const Dict dict({{"e\xCC\x81", {"e2"}}}, {});
    ASSERT_TRUE(dict.phraseReadings("\xC3\xA9"));
    EXPECT_EQ(dict.phraseReadings("\xC3\xA9")->strings(), Strings{"e2"});
}

TEST(MandarinPinyinDict, LoadsBothFilesAndStopsAtTheFirstFailure) {
    // TemporaryHome supplies a scratch folder for the two good files, an empty file and a path
    // that is never written.
    const testing::TemporaryHome folder;
    const auto singlesPath = folder.root() / "pinyin_single.bin";
    const auto phrasesPath = folder.root() / "pinyin_phrases.bin";
    testing::writeFileContents(singlesPath, pinyinSinglesBytes({{0x4E2D, {"zhong1"}}}));
    testing::writeFileContents(phrasesPath, pinyinPhrasesBytes({{"中", {"zhong1"}}}));
    const Dict dict = Dict::load(singlesPath, phrasesPath);
    EXPECT_EQ(readingsOf(dict.singles(), 0x4E2D), Strings{"zhong1"});
    EXPECT_EQ(readingsOf(dict.phrases(), "中"), Strings{"zhong1"});
    EXPECT_EQ(dict.maxPhraseCharCount(), 1);

    // A file on disk without records is refused as a fetched body is: Mandarin text would pass
    // through unread.
    const auto emptyPath = folder.root() / "empty.bin";
    testing::writeFileContents(emptyPath, "");
    // The third row pairs an empty singles file with a missing phrases file and still gets the
    // empty-singles error, so the singles file is read and checked for records before the phrases
    // file is opened.
    const struct {
        std::filesystem::path singles;
        std::filesystem::path phrases;
        std::string description;
    } empty[] = {
        {emptyPath, phrasesPath, "Mandarin G2P dict singles holds no records"},
        {singlesPath, emptyPath, "Mandarin G2P dict phrases holds no records"},
        {emptyPath, folder.root() / "missing.bin", "Mandarin G2P dict singles holds no records"},
    };
    for (const auto& row : empty) {
        const auto error = testing::errorThrownBy<Dict::LoadError>([&] { Dict::load(row.singles, row.phrases); });
        EXPECT_EQ(error.kind(), Dict::LoadError::Case::empty) << row.description;
        EXPECT_EQ(error.description(), row.description);
    }

    // A missing phrases file surfaces as the platform's own exception, not as a LoadError.
    testing::errorThrownBy<platform::foundation::PlatformException>(
        [&] { Dict::load(singlesPath, folder.root() / "missing.bin"); });
    // A bad singles file fails before the phrases file is looked at.
    testing::writeFileContents(singlesPath, "\x01");
    // The one-byte singles file fails as truncated "singles" before the unopenable phrases path
    // matters.
    EXPECT_EQ(testing::errorThrownBy<Dict::LoadError>([&] { Dict::load(singlesPath, folder.root() / "missing.bin"); })
                  .text(),
              "singles");
}

}  // namespace
}  // namespace tessaro
