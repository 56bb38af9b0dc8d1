#include "speech/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2Phonemizer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system/SystemLog.h"
#include "speech/TTS/G2P/G2PModel.h"
#include "speech/TTS/StyleTTS2/StyleTTS2Error.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/tts/G2PModels.h"
#include "tests/support/tts/KokoroRepository.h"

namespace tessaro {
namespace {

using SymbolIds = std::vector<int32_t>;
using platform::system::LogType;

// The synthetic English G2P model spells a, b, c, h and s as "æ", "b", "k", "h" and "ʃ" and knows
// no other grapheme: "cab" is "kæb", and a word without a known grapheme ("qq") gives nothing.
class StyleTTS2PhonemizerTest : public ::testing::Test {
protected:
    StyleTTS2PhonemizerTest() { G2PModel::shared().resetForTesting(); }
    ~StyleTTS2PhonemizerTest() override { G2PModel::shared().resetForTesting(); }

    void writeG2P(const testing::tts::EnglishG2PModelOptions& options = {}) const {
        testing::tts::writeEnglishG2PModels(testing::tts::kokoroCacheFolder(home_), options);
    }
    static StyleTTS2Phonemizer lexiconPhonemizer() {
        return StyleTTS2Phonemizer({{"hello", {"h", "\u0259", "l", "O"}},
                                    {"us", {"\u0259", "s"}},
                                    {"wellknown", {"w", "\u025B", "l", "n", "O", "n"}},
                                    {"day", {"d", "A"}}},
                                   {{"US", {"j", "u", "\u025B", "s"}}, {"Hello", {"h", "\u025B", "l", "o"}}});
    }

    testing::TemporaryHome home_;
    testing::ScopedEnvironment noCI_{"CI", std::nullopt};
};

TEST_F(StyleTTS2PhonemizerTest, BlankTextAndPunctuationNeedNoWords) {
    const StyleTTS2Phonemizer phonemizer({}, {});
    EXPECT_EQ(phonemizer.phonemize(""), "");
    EXPECT_EQ(phonemizer.phonemize(" \n\t "), "");
    EXPECT_EQ(phonemizer.encode(""), SymbolIds{0});
    EXPECT_EQ(phonemizer.phonemize("?!"), "? !");
    EXPECT_EQ(phonemizer.encode(" ?! "), (SymbolIds{0, 6, 16, 5}));
    EXPECT_EQ(phonemizer.phonemize("\u201C\u2026\u201D"), "\u201C \u2026 \u201D");
}

TEST_F(StyleTTS2PhonemizerTest, LexiconEntriesAreFoundByCaseAndNormalisedKey) {
    const StyleTTS2Phonemizer phonemizer = lexiconPhonemizer();
    const struct {
        std::string text;
        std::string phonemes;
    } cases[] = {
        {"HELLO", "h\u0259lo\u028A"},            // lower-case lexicon, whatever the case
        {"Hello", "h\u025Blo"},                  // the exact case-sensitive entry comes first
        {"US", "ju\u025Bs"},
        {"Us", "\u0259s"},                       // normalised key in the lower-case lexicon
        {"well-known,", "w\u025Blno\u028An ,"},  // one token; the key drops the hyphen
        {"day", "de\u026A"},                     // shorthand expanded
        {"hello. US", "h\u0259lo\u028A . ju\u025Bs"},
    };
    for (const auto& c : cases) EXPECT_EQ(phonemizer.phonemize(c.text), c.phonemes) << c.text;
}

TEST_F(StyleTTS2PhonemizerTest, LexiconWordsMatchInAnyCanonicalSpelling) {
    // "café" stored composed, "naïve" with a combining diaeresis, "Zoë" case-sensitive and
    // composed; "résumé" under both spellings, the composed one holding the entry to keep.
    const StyleTTS2Phonemizer phonemizer(
        {{"caf\u00E9", {"k", "\u00E6", "f", "A"}},
         {"nai\u0308ve", {"n", "\u0251", "i", "v"}},
         {"r\u00E9sum\u00E9", {"r", "\u025B", "z"}},
         {"re\u0301sume\u0301", {"x"}}},
        {{"Zo\u00EB", {"z", "O"}}});
    const struct {
        std::string text;
        std::string phonemes;
    } cases[] = {
        {"cafe\u0301", "k\u00E6fe\u026A"},      // decomposed text, composed entry
        {"caf\u00E9", "k\u00E6fe\u026A"},
        {"CAFE\u0301", "k\u00E6fe\u026A"},      // through the normalised key
        {"na\u00EFve", "n\u0251iv"},             // composed text, decomposed entry
        {"Zoe\u0308", "zo\u028A"},               // the case-sensitive lexicon too
        {"re\u0301sume\u0301", "r\u025Bz"},
    };
    for (const auto& c : cases) EXPECT_EQ(phonemizer.phonemize(c.text), c.phonemes) << c.text;
}

TEST_F(StyleTTS2PhonemizerTest, GraphemeModelFillsInAndGraphemesPassThroughUnexpanded) {
    writeG2P();
    const StyleTTS2Phonemizer phonemizer = lexiconPhonemizer();
    testing::LogCapture capture;
    EXPECT_EQ(phonemizer.phonemize("day cab QA"), "de\u026A k\u00E6b QA");
    // "A" from the lexicon is "eɪ"; the "A" passed through stays id 17 ("Q" is 33).
    EXPECT_EQ(phonemizer.encode("day QA"), (SymbolIds{0, 46, 47, 102, 16, 33, 17}));
    EXPECT_EQ(capture.entriesContaining("G2P returned nil for 'QA'; passing graphemes").size(), 2u);
    EXPECT_EQ(capture.entriesContaining("Phonemized 3 tokens \u2014 lexicon hits: 1, G2P fallback: 1").size(), 1u);
    for (const auto& entry : capture.entriesContaining("G2P returned nil")) EXPECT_EQ(entry.type, LogType::defaultType);
}

TEST_F(StyleTTS2PhonemizerTest, NothingResolvedFailsQuotingFortyCharacters) {
    writeG2P();
    const StyleTTS2Phonemizer phonemizer = lexiconPhonemizer();
    testing::LogCapture capture;
    const std::string input = "  " + std::string(50, 'q');
    const auto error = testing::errorThrownBy<StyleTTS2Error>([&] { phonemizer.phonemize(input); });
    EXPECT_EQ(error.kind(), StyleTTS2Error::Case::phonemizationFailed);
    EXPECT_EQ(error.text(), "no words resolved by lexicon or G2P (input='  " + std::string(38, 'q') + "')");
    // Graphemes passed through do not count as resolved, whatever else the text holds.
    EXPECT_THROW(phonemizer.phonemize("qq (qq)"), StyleTTS2Error);
}

TEST_F(StyleTTS2PhonemizerTest, FailingGraphemeModelIsLoggedAndPassedOver) {
    // No G2P files: without CI the load error reaches the phonemizer, which warns; with CI the
    // model gives nothing, which is a notice.
    const StyleTTS2Phonemizer phonemizer = lexiconPhonemizer();
    {
        testing::LogCapture capture;
        EXPECT_EQ(phonemizer.phonemize("day cab"), "de\u026A cab");
        const auto warnings = capture.entriesContaining("G2P failed for 'cab': ");
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].message.find("; passing graphemes"), std::string::npos);
        EXPECT_NE(capture.standardErrorText().find("[Tessaro.StyleTTS2Phonemizer] G2P failed for 'cab': "),
                  std::string::npos);
    }
    {
        testing::ScopedEnvironment ci("CI", "true");
        testing::LogCapture capture;
        EXPECT_EQ(phonemizer.phonemize("day cab"), "de\u026A cab");
        EXPECT_EQ(capture.entriesContaining("G2P returned nil for 'cab'; passing graphemes").size(), 1u);
        EXPECT_TRUE(capture.entriesContaining("G2P failed").empty());
    }
}

TEST_F(StyleTTS2PhonemizerTest, EmptyGraphemeModelResultIsNoResult) {
    testing::tts::EnglishG2PModelOptions options;
    options.ending = testing::tts::G2PEnding::first;
    writeG2P(options);
    const StyleTTS2Phonemizer phonemizer({}, {});
    testing::LogCapture capture;
    EXPECT_THROW(phonemizer.phonemize("cab"), StyleTTS2Error);
    EXPECT_EQ(capture.entriesContaining("G2P returned nil for 'cab'; passing graphemes").size(), 1u);
    // An empty lower-case lexicon writes no summary.
    EXPECT_TRUE(capture.entriesContaining("Phonemized").empty());
}

}  // namespace
}  // namespace tessaro
