#include <array>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/CancellationScope.h"
#include "platform/ml/Model.h"
#include "platform/text/Utf8.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinBertTokenizer.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinBopomofoMap.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.h"
#include "speech/TTS/KokoroAne/KokoroAneError.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/tts/MandarinAssets.h"

namespace tessaro {
namespace {

// Readings as the dictionary stores them (tone marks). 行, 长 and 了 are polyphones; 空 has an
// empty single list and 空空 an empty phrase list.
MandarinPinyinDict pipelineFixtureDict(MandarinPinyinDict::Phrases extraPhrases = {}) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> singles = {
        {"你", {"nǐ"}},  {"好", {"hǎo"}},  {"中", {"zhōng"}}, {"我", {"wǒ"}},  {"十", {"shí"}},
        {"二", {"èr"}},  {"月", {"yuè"}},  {"花", {"huā"}},   {"儿", {"ér"}},  {"朵", {"duǒ"}},
        {"然", {"rán"}}, {"而", {"ér"}},   {"很", {"hěn"}},   {"卡", {"kǎ"}},  {"拉", {"lā"}},
        {"行", {"xíng", "háng"}}, {"长", {"cháng", "zhǎng"}}, {"了", {"le", "liǎo"}}, {"空", {}},
    };
    MandarinPinyinDict::Singles byScalar;
    for (const auto& [character, readings] : singles) {
        size_t i = 0;
        byScalar.emplace(platform::text::nextScalar(character, i), readings);
    }
    MandarinPinyinDict::Phrases phrases = {{"你好", {"nǐ", "hǎo"}},
                                           {"花儿", {"huā", "ér"}},
                                           {"然而", {"rán", "ér"}},
                                           {"行长", {"háng", "zhǎng"}},
                                           {"空空", {}}};
    phrases.merge(extraPhrases);
    return MandarinPinyinDict(std::move(phrases), std::move(byScalar));
}

struct PipelineCase {
    std::string text;
    std::string phonemes;     // when it succeeds
    std::string errorDetail;  // when it fails
};

void expectPipelineCases(const MandarinG2P& g2p, const std::vector<PipelineCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.errorDetail.empty()) {
            EXPECT_EQ(g2p.phonemize(c.text), c.phonemes);
            continue;
        }
        const auto error = testing::errorThrownBy<KokoroAneError>([&] { g2p.phonemize(c.text); });
        EXPECT_EQ(error.kind(), KokoroAneError::Case::inputProcessingFailed);
        EXPECT_EQ(error.detail(), c.errorDetail);
    }
}

TEST(MandarinG2PTest, DictionaryPipelineCases) {
    const MandarinG2P g2p(pipelineFixtureDict(), std::nullopt, nullptr);
    expectPipelineCases(g2p, {
        {"", "", "(empty input)"},
        {" \t\r\n\u3000 ", "", "(empty input)"},
        // A punctuation segment alone is output enough.
        {"\u3002", ".", ""},
        {"abc", "abc", ""},
        {"a  b", "a b", ""},
        // The literal ab, 中 read alone, the literal c.
        {"ab中c", "abㄓ中1c", ""},
        {"  你好  ", "ㄋㄧ2ㄏㄠ3", ""},
        {"你，好。", "ㄋㄧ3,ㄏㄠ3.", ""},
        // 12 is read 十二: its "er" is 二's, not 儿's, so it stays a syllable.
        {"12月", "ㄕ十2ㄦ4月4", ""},
        {"然而", "ㄖㄢ2ㄦ2", ""},
        // 儿 through a phrase and through its single reading.
        {"花儿", "ㄏ穵ㄦ1", ""},
        {"朵儿", "ㄉ我ㄦ3", ""},
        // An empty single list is no reading; an empty phrase list still covers its characters.
        {"空", "空", ""},
        {"我空", "我3空", ""},
        {"我空空", "我3", ""},
        {"空空", "", "Mandarin G2P produced no phonemes for input '空空'"},
        // Characters without a reading are copied and end the sandhi stretch.
        {"你😀好", "ㄋㄧ3😀ㄏㄠ3", ""},
        {"é中", "éㄓ中1", ""},
    });
}

TEST(MandarinG2PTest, CustomLexiconCases) {
    const auto lexicon = MandarinCustomLexicon::parse("卡拉OK ka3 la1 @ㄛㄎㄟ4\nOK卡 ke4\n十二 shi2 er4\n");
    const MandarinG2P g2p(pipelineFixtureDict(), lexicon);
    expectPipelineCases(g2p, {
        // Matched across the ASCII letters; the syllables and the verbatim symbols in order.
        {"卡拉OK", "ㄎㄚ3ㄌㄚ1ㄛㄎㄟ4", ""},
        // A key starting with ASCII never matches.
        {"OK卡", "OKㄎㄚ3", ""},
        // The run before the key is resolved first, and joins the lexicon's sandhi stretch.
        {"我卡拉OK", "我2ㄎㄚ3ㄌㄚ1ㄛㄎㄟ4", ""},
        // The user's syllables merge any "er".
        {"12月", "ㄕ十ㄦ2月4", ""},
    });
}

// A phrase key or a lexicon word of tens of thousands of characters changes no other reading,
// and still matches when the text holds it whole.
TEST(MandarinG2PTest, VeryLongKeysChangeNoOtherReading) {
    std::string longPhrase;
    std::string longWord;
    for (int i = 0; i < 10000; ++i) {
        longPhrase += "你好";
        longWord += "花儿";
    }
    const MandarinG2P plain(pipelineFixtureDict(), MandarinCustomLexicon::empty());
    const MandarinG2P withLongKeys(pipelineFixtureDict({{longPhrase, {"\u0101"}}}),
                                   MandarinCustomLexicon(std::map<std::string, std::vector<std::string>>{{longWord, {"zi4"}}}));
    EXPECT_EQ(withLongKeys.dict().maxPhraseCharCount(), 20000);
    for (const std::string text : {"你好你好花儿", "你好，花儿花儿然而", "花儿你好你好你"}) {
        EXPECT_EQ(withLongKeys.phonemize(text), plain.phonemize(text)) << text;
    }
    EXPECT_EQ(withLongKeys.phonemize(longPhrase + "花儿"), "ㄚ1ㄏ穵ㄦ1");
    EXPECT_EQ(withLongKeys.phonemize("你" + longWord), "ㄋㄧ3ㄗㄭ4");
}

// The syllables of the tone digits a case lists, spelled.
std::string spelled(const std::vector<std::pair<std::string, int64_t>>& syllables) {
    std::string out;
    for (const auto& [base, tone] : syllables) out += MandarinBopomofoMap::encode(base, tone, false).value_or("?");
    return out;
}

// A 一 read from digits keeps tone 1 where it is read out on its own or ends a group before
// 万 or 亿; a 一 written as a character, a lone 1 counting something, or the 一 opening 一万,
// follows the 一 rule. 一月 is a phrase, so the marks also hold through phrase readings.
TEST(MandarinG2PTest, YiReadFromDigitsKeepsItsTone) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> singles = {
        {"一", {"yī"}}, {"二", {"èr"}},   {"五", {"wǔ"}},   {"十", {"shí"}}, {"月", {"yuè"}},
        {"点", {"diǎn"}}, {"个", {"gè"}}, {"年", {"nián"}}, {"零", {"líng"}}, {"百", {"bǎi"}},
        {"万", {"wàn"}},  {"亿", {"yì"}},  {"号", {"hào"}},  {"日", {"rì"}},  {"元", {"yuán"}},
    };
    MandarinPinyinDict::Singles byScalar;
    for (const auto& [character, readings] : singles) {
        size_t i = 0;
        byScalar.emplace(platform::text::nextScalar(character, i), readings);
    }
    const MandarinG2P g2p(MandarinPinyinDict({{"一月", {"yī", "yuè"}}}, std::move(byScalar)), std::nullopt, nullptr);
    const struct {
        std::string text;
        std::string prefix;
        std::vector<std::pair<std::string, int64_t>> syllables;
    } cases[] = {
        {"1月", "", {{"yi", 1}, {"yue", 4}}},
        {"11点", "", {{"shi", 2}, {"yi", 1}, {"dian", 3}}},
        {"2001年", "", {{"er", 4}, {"ling", 2}, {"ling", 2}, {"yi", 1}, {"nian", 2}}},
        {"1.5", "", {{"yi", 1}, {"dian", 2}, {"wu", 3}}},
        {"21个", "", {{"er", 4}, {"shi", 2}, {"yi", 1}, {"ge", 4}}},
        {"一个", "", {{"yi", 2}, {"ge", 4}}},
        {"一百", "", {{"yi", 4}, {"bai", 3}}},
        {"一月", "", {{"yi", 2}, {"yue", 4}}},
        {"1个", "", {{"yi", 2}, {"ge", 4}}},
        {"100", "", {{"yi", 4}, {"bai", 3}}},
        {"110000", "", {{"shi", 2}, {"yi", 1}, {"wan", 4}}},
        {"210000", "", {{"er", 4}, {"shi", 2}, {"yi", 1}, {"wan", 4}}},
        {"1100000000", "", {{"shi", 2}, {"yi", 1}, {"yi", 4}}},
        {"10000", "", {{"yi", 2}, {"wan", 4}}},
        {"1点", "", {{"yi", 1}, {"dian", 3}}},
        {"1号", "", {{"yi", 1}, {"hao", 4}}},
        {"12月1日", "", {{"shi", 2}, {"er", 4}, {"yue", 4}, {"yi", 1}, {"ri", 4}}},
        {"1日元", "", {{"yi", 2}, {"ri", 4}, {"yuan", 2}}},
        // The marks move with the text through full-width punctuation and white space.
        {" \uFF0C 1月", ", ", {{"yi", 1}, {"yue", 4}}},
    };
    for (const auto& c : cases) EXPECT_EQ(g2p.phonemize(c.text), c.prefix + spelled(c.syllables)) << c.text;
}

TEST(MandarinG2PTest, ReplacingTheLexiconLeavesCopiesAlone) {
    MandarinG2P g2p(pipelineFixtureDict(), std::nullopt, nullptr);
    const MandarinG2P before = g2p;
    g2p.setCustomLexicon(MandarinCustomLexicon::parse("你好 @ㄋㄧ3\n"));
    EXPECT_EQ(g2p.phonemize("你好"), "ㄋㄧ3");
    EXPECT_EQ(before.phonemize("你好"), "ㄋㄧ2ㄏㄠ3");
    EXPECT_TRUE(before.customLexicon().isEmpty());
}

TEST(MandarinG2PTest, LooksLikeHanziOnlyInTheTwoRanges) {
    const struct {
        std::string text;
        bool expected;
    } cases[] = {
        {"", false}, {"abc", false}, {"\u3002", false}, {"\u4DC0", false}, {"\uA000", false},
        {"a\u4E00", true}, {"\u9FFF", true}, {"\u3400", true}, {"\u4DBF", true},
    };
    for (const auto& c : cases) EXPECT_EQ(MandarinG2P::looksLikeHanzi(c.text), c.expected) << c.text;
}

// Labels in order: 0 ㄏㄤˊ, 1 ㄒㄧㄥˊ, 2 ㄓㄤˇ, 3 ㄔㄤˊ; 了 is not in the catalogue.
const char* const pipelineCatalogText = "行\tㄏㄤˊ\n行\tㄒㄧㄥˊ\n长\tㄔㄤˊ\n长\tㄓㄤˇ\n";
const MandarinBertTokenizer::Vocab pipelineVocab = {{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}, {"行", 4},
                                                    {"长", 5},     {"了", 6},     {"很", 7},     {"你", 8}};

class MandarinG2PWithG2pwTest : public ::testing::Test {
protected:
    void SetUp() override { testing::SyntheticBackend::install().clearRecordedCalls(); }
    void TearDown() override { testing::SyntheticBackend::install().clearRecordedCalls(); }

    // 行 (token 4) is read háng, 长 (token 5) zhǎng: never the dictionary's first reading.
    std::shared_ptr<MandarinG2pwModel> g2pw(std::string outputName = "logits") {
        testing::tts::G2pwModelOptions options;
        options.scoresByToken = {{4, {9.0, 0.0, 0.0, 0.0}}, {5, {0.0, 0.0, 9.0, 0.0}}};
        options.defaultScores = {0.0, 0.0, 0.0, 0.0};
        options.outputName = std::move(outputName);
        const auto bundle = testing::tts::writeG2pwModel(folder_.root(), options);
        return std::make_shared<MandarinG2pwModel>(platform::ml::Model::load(bundle),
                                                   MandarinBertTokenizer(pipelineVocab),
                                                   MandarinPolyphoneCatalog(pipelineCatalogText), 512);
    }

    // Every character unknown: whatever the cut, the words join back to the run.
    static MandarinJiebaHmm hmm() {
        const double never = -std::numeric_limits<double>::infinity();
        std::array<MandarinJiebaHmmTables::Row, 4> trans;
        trans.fill({-1.0, -1.0, -1.0, -1.0});
        return MandarinJiebaHmm(MandarinJiebaHmmTables({-1.0, never, never, -1.0}, trans, {}));
    }

private:
    testing::TemporaryHome folder_;
};

TEST_F(MandarinG2PWithG2pwTest, OverridesOnlyRunPolyphonesAndSplitTheStretch) {
    const struct {
        std::string text;
        std::string phonemes;
        std::vector<int32_t> targets;  // token positions asked: the character's index + 1
    } cases[] = {
        // No polyphone: the model is not called.
        {"你好", "ㄋㄧ2ㄏㄠ3", {}},
        // The override ends one stretch and starts another; each gets its own sandhi (without
        // the split, ni hen zhang ni would all turn to tone 2).
        {"你很长你很", "ㄋㄧ2ㄏㄣ3ㄓㄤ3ㄋㄧ2ㄏㄣ3", {3}},
        // 行长 is a phrase: its 行 is never a target; the 行 read alone is.
        {"行长很行", "ㄏㄤ2ㄓㄤ2ㄏㄣ3ㄏㄤ2", {4}},
        // 了 is no catalogue character: the answer leaves it out and its first reading stays.
        {"长了", "ㄓㄤ3ㄌㄜ5", {1}},
    };
    const auto model = g2pw();
    for (const auto& jiebaHmm : {std::optional<MandarinJiebaHmm>{}, std::optional<MandarinJiebaHmm>{hmm()}}) {
        const MandarinG2P g2p(pipelineFixtureDict(), jiebaHmm, model);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.text + (jiebaHmm ? " with the HMM" : ""));
            testing::SyntheticBackend::install().clearRecordedCalls();
            EXPECT_EQ(g2p.phonemize(c.text), c.phonemes);
            EXPECT_EQ(testing::tts::recordedG2pwTargets(), c.targets);
        }
    }
}

TEST_F(MandarinG2PWithG2pwTest, FailingModelFallsBackToTheDictionaryWithOneWarning) {
    const MandarinG2P dictOnly(pipelineFixtureDict(), std::nullopt, nullptr);
    const MandarinG2P failing(pipelineFixtureDict(), std::nullopt, g2pw("scores"));
    const std::string text = "你很长你很，行长很行";
    const std::string expected = dictOnly.phonemize(text);
    EXPECT_EQ(expected, "ㄋㄧ2ㄏㄣ3ㄔㄤ2ㄋㄧ2ㄏㄣ3,ㄏㄤ2ㄓㄤ2ㄏㄣ3ㄒ应2");

    testing::LogCapture logs;
    EXPECT_EQ(failing.phonemize(text), expected);
    const auto warnings = logs.entriesContaining("g2pW disambiguation failed");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].category, "MandarinG2P");
    EXPECT_EQ(warnings[0].message,
              "g2pW disambiguation failed (g2pW model output 'logits' is missing) \u2014 falling back to dict pick");
}

// A cancelled request ends: it is not a model failure to fall back from.
TEST_F(MandarinG2PWithG2pwTest, CancellationDuringDisambiguationEndsTheRequest) {
    const MandarinG2P g2p(pipelineFixtureDict(), std::nullopt, g2pw());
    platform::concurrency::CancellationScope scope;
    const testing::ScopedPredictionHook cancel("g2pw", [&scope](const platform::ml::FeatureProvider&) {
        scope.cancel();
        platform::concurrency::checkCancellation();
    });
    testing::LogCapture logs;
    EXPECT_THROW(scope.run([&] { return g2p.phonemize("长"); }), platform::concurrency::CancellationError);
    EXPECT_TRUE(logs.entriesContaining("g2pW disambiguation failed").empty());
}

}  // namespace
}  // namespace tessaro
