/*
 * Checks reading KokoroAne assets from disk: the phoneme vocabulary JSON, its encoding of phoneme
 * text into model ids, and the fixed-size voice pack with its per-length style slices. The fixture
 * writes each file under a temporary home before it is loaded. The tests then compare the data
 * that was kept, or the exact error kind and message for a rejected file.
 */
#include "speech/TTS/KokoroAne/Assets/KokoroAneVocab.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/TTS/KokoroAne/KokoroAneError.h"
#include "speech/TTS/KokoroAne/Pipeline/KokoroAneVoicePack.h"
#include "tests/support/Files.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/tts/KokoroAneModels.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using testing::errorThrownBy;

// Fixture whose write() stores the given contents under the temporary home's root and returns the
// path; each test gets a fresh home.
class KokoroAneFilesTest : public ::testing::Test {
protected:
    fs::path write(const std::string& name, const std::string& contents) {
        const fs::path path = home_.root() / name;
        testing::writeFileContents(path, contents);
        return path;
    }
    testing::TemporaryHome home_;
};

TEST_F(KokoroAneFilesTest, VocabularyKeepsOnlyOneCharacterKeysWithIntegralIds) {
    // Only a, g, j and the last three keys survive. Longer or empty keys, fractions, strings,
    // arrays, objects, null, booleans and numbers outside 32 bits (2147483648, 1e20) are dropped
    // without error. 7.0 counts as the integer 7, and -2147483648 fits exactly.
    const fs::path path = write("vocab.json", R"({"a": 1, "ab": 2, "b": 2.5, "c": "3", "d": [4], "e": {"x": 1},
        "f": null, "": 6, "g": 7.0, "h": true, "i": 2147483648, "j": -2147483648, "k": 1e20,
        "e\u0301": 9, "\ud83d\udc4d\ud83c\udffd": 10, "\u0283": 11})");
    const KokoroAneVocab vocab = KokoroAneVocab::load(path);
    // "é" written as e and a combining accent is one character, as is a thumb with its skin tone.
    const std::map<std::string, int32_t> expected{{"a", 1},
                                                  {"g", 7},
                                                  {"j", INT32_MIN},
                                                  {"e\xCC\x81", 9},
                                                  {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 10},
                                                  {"\xCA\x83", 11}};
    EXPECT_EQ(vocab.map, expected);
    // An empty object loads as an empty map rather than failing.
    EXPECT_TRUE(KokoroAneVocab::load(write("empty.json", "{}")).map.empty());
}

TEST_F(KokoroAneFilesTest, VocabularyFailures) {
    const fs::path missing = home_.root() / "nothing" / "vocab.json";
    // A file that does not exist raises vocabMissing, carrying the full path that was tried.
    const auto absent = errorThrownBy<KokoroAneError>([&] { KokoroAneVocab::load(missing); });
    EXPECT_EQ(absent.kind(), KokoroAneError::Case::vocabMissing);
    EXPECT_EQ(absent.what(), "KokoroAne vocab.json not found at " + missing.string() + ".");

    // Valid JSON that is not an object is rejected with this loader's own vocabParseFailed.
    const fs::path array = write("array.json", "[1, 2]");
    const auto notObject = errorThrownBy<KokoroAneError>([&] { KokoroAneVocab::load(array); });
    EXPECT_EQ(notObject.what(), "KokoroAne vocab.json at " + array.string() + " is malformed: expected top-level JSON object");
    // Malformed text and a bare value are the JSON reader's own errors.
    for (const char* text : {R"({"a": 1, "b")", "7"}) {
        const fs::path path = write("broken.json", text);
        // The case passes only if some std::exception other than KokoroAneError escapes. No throw
        // at all, or a KokoroAneError, fails it.
        try {
            KokoroAneVocab::load(path);
            ADD_FAILURE() << text;
        } catch (const KokoroAneError& error) {
            ADD_FAILURE() << error.what();
        } catch (const std::exception&) {
        }
    }
}

// encode() puts a 0 before and after the ids of the characters it knows and skips unknown ones.
// Empty or all-unknown text therefore gives just {0, 0}.
TEST(KokoroAneVocabTest, EncodingFramesKnownCharactersWithZeros) {
    const KokoroAneVocab vocab({{"a", 5}, {"\xCA\x83", 6}, {" ", 7}});
    EXPECT_EQ(vocab.encode(""), (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(vocab.encode("xyz?"), (std::vector<int32_t>{0, 0}));
    // Trace: 'a' gives 5, the space gives 7, 'x' is skipped and the last character gives 6, framed
    // as {0, 5, 7, 6, 0}.
    EXPECT_EQ(vocab.encode("a x\xCA\x83"), (std::vector<int32_t>{0, 5, 7, 6, 0}));
    // The 510 limit counts input characters before unknown ones are dropped. 510 known letters
    // give 512 ids, 510 unknown ones give 2, and 511 of either throw with count() 511.
    EXPECT_EQ(vocab.encode(std::string(510, 'a')).size(), 512u);
    EXPECT_EQ(vocab.encode(std::string(510, 'q')).size(), 2u);
    for (const std::string& text : {std::string(511, 'a'), std::string(511, 'q')}) {
        const auto error = errorThrownBy<KokoroAneError>([&] { vocab.encode(text); });
        EXPECT_EQ(error.kind(), KokoroAneError::Case::phonemeSequenceTooLong);
        EXPECT_EQ(error.count(), 511);
    }
    // Characters, not bytes or code points: 510 two-byte letters with a combining mark each pass.
    std::string marked;
    for (int i = 0; i < 510; ++i) marked += "\xCA\x83\xCC\x81";
    EXPECT_EQ(vocab.encode(marked), (std::vector<int32_t>{0, 0}));
}

TEST(KokoroAneVocabTest, CharactersFindCanonicallyEquivalentKeys) {
    // é composed and ö decomposed as keys; ü both ways with different ids, where the spelling decides.
    const KokoroAneVocab vocab({{"\xC3\xA9", 5}, {"o\xCC\x88", 6}, {"\xC3\xBC", 7}, {"u\xCC\x88", 8}});
    // Lookup falls back from the exact spelling to a canonically equivalent key. When both forms
    // are separate keys, each spelling finds its own id, 7 and 8.
    const struct {
        std::string phonemes;
        std::vector<int32_t> ids;
    } cases[] = {
        {"\xC3\xA9", {0, 5, 0}},           // as written
        {"e\xCC\x81", {0, 5, 0}},          // decomposed finds the composed key
        {"\xC3\xB6", {0, 6, 0}},           // composed finds the decomposed key
        {"\xC3\xBC" "u\xCC\x88", {0, 7, 8, 0}},
        {"e\xCC\x81\xCC\xA3", {0, 0}},    // another mark makes another character
    };
    for (const auto& c : cases) EXPECT_EQ(vocab.encode(c.phonemes), c.ids) << c.phonemes;
}

// The pack file is 510 rows of 256 fp32 values: 510 × 256 = 130560 floats, and 4 × 130560 = 522240
// bytes.
TEST_F(KokoroAneFilesTest, VoicePackSizesAndSlices) {
    const std::string bytes = testing::tts::voicePackBytes(1.0f);
    ASSERT_EQ(bytes.size(), 522240u);
    const KokoroAneVoicePack pack = KokoroAneVoicePack::load(write("af.bin", bytes));
    EXPECT_EQ(pack.storage.size(), 130560u);

    const struct {
        int64_t characters;
        int64_t row;
    } slices[] = {{0, 0}, {1, 0}, {2, 1}, {-5, 0}, {510, 509}, {600, 509}};
    // slice(n) reads row n − 1 clamped to 0…509: 0 and −5 give row 0, 2 gives row 1, and 510 and
    // 600 give row 509. The row's first 128 columns are the timbre half and its last 128 the style
    // half, returned style first.
    for (const auto& [characters, row] : slices) {
        const auto [styleS, styleTimbre] = pack.slice(characters);
        ASSERT_EQ(styleS.size(), 128u);
        ASSERT_EQ(styleTimbre.size(), 128u);
        for (int64_t column = 0; column < 128; ++column) {
            EXPECT_EQ(styleTimbre[column], testing::tts::voicePackValue(row, column)) << characters;
            EXPECT_EQ(styleS[column], testing::tts::voicePackValue(row, column + 128)) << characters;
        }
    }

    const struct {
        std::string label;
        std::string contents;
        std::string detail;
    } broken[] = {
        {"one float short", bytes.substr(4), "expected 130560 fp32 elements, got 130559"},
        {"one byte short", bytes.substr(1), "file size 522239 is not a multiple of sizeof(Float)=4"},
        {"empty", "", "expected 130560 fp32 elements, got 0"},
        {"one float long", bytes + "abcd", "expected 130560 fp32 elements, got 130561"},
    };
    // The byte count is checked for a multiple of 4 before the element count. Dropping one byte
    // therefore reports the file size, while dropping four reports 130559 elements.
    for (const auto& [label, contents, detail] : broken) {
        const auto error = errorThrownBy<KokoroAneError>([&] { KokoroAneVoicePack::load(write(label, contents)); });
        EXPECT_EQ(error.kind(), KokoroAneError::Case::invalidVoicePack) << label;
        EXPECT_EQ(error.what(), "KokoroAne voice pack is invalid: " + detail) << label;
    }

    // Every value goes to the models as it is: one that is not a number refuses the whole pack.
    const struct {
        int64_t row;
        int64_t column;
        float value;
        std::string found;
    } notFinite[] = {
        {0, 0, std::numeric_limits<float>::quiet_NaN(), "nan at row 0, column 0"},
        {3, 130, -std::numeric_limits<float>::infinity(), "-inf at row 3, column 130"},
        {509, 255, std::numeric_limits<float>::infinity(), "inf at row 509, column 255"},
    };
    // Each bad value is reported with the file path, its printed form and its row and column in
    // the 510 × 256 layout. Column 130 lies in the style half.
    for (const auto& [row, column, value, found] : notFinite) {
        const fs::path path = write("bad.bin", testing::tts::voicePackBytesWith(row, column, value));
        const auto error = errorThrownBy<KokoroAneError>([&] { KokoroAneVoicePack::load(path); });
        EXPECT_EQ(error.kind(), KokoroAneError::Case::invalidVoicePack) << found;
        EXPECT_EQ(error.what(), "KokoroAne voice pack is invalid: " + path.string() +
                                    " holds a value that is not a finite number (" + found + ")");
    }
    const fs::path missing = home_.root() / "none.bin";
    const auto absent = errorThrownBy<KokoroAneError>([&] { KokoroAneVoicePack::load(missing); });
    EXPECT_EQ(absent.what(), "KokoroAne voice pack not found at " + missing.string() + ".");
    // The constructor applies the same element-count check to a vector in memory, so 10 floats
    // throw.
    EXPECT_THROW(KokoroAneVoicePack(std::vector<float>(10)), KokoroAneError);
}

}  // namespace
}  // namespace tessaro
