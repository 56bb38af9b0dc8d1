/*
 * Tests the three parts of the Mandarin polyphone step: a catalog parsed from hanzi and bopomofo
 * lines, a BERT vocabulary tokenizer, and the g2pW model that combines them on a synthetic ML
 * backend. The catalog sorts all labels into one shared list and gives each character its
 * candidate label indices in file order. The tokenizer maps characters to ids between [CLS] and
 * [SEP] and pads them to a fixed length. The model encodes the sentence, runs once per target
 * character, and picks the best-scoring candidate. Scores are scripted per token id, and the
 * backend records the token position of each call, so tests can check which targets were asked and
 * in what order.
 */
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/PlatformError.h"
#include "platform/ml/Model.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinBertTokenizer.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.h"
#include "tests/support/Files.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/tts/MandarinAssets.h"

namespace tessaro {
namespace {

using Catalog = MandarinPolyphoneCatalog;
using Tokenizer = MandarinBertTokenizer;
using Labels = std::map<int64_t, std::string>;
using platform::ml::MultiArrayDataType;
using testing::tts::G2pwModelOptions;

// Builds a catalog that must fail and checks that the description is the fixed file prefix
// followed by the error text. It returns that text so callers compare only the message.
std::string catalogFailure(std::string_view text) {
    const auto error = testing::errorThrownBy<Catalog::LoadError>([&] { Catalog{text}; });
    EXPECT_EQ(error.description(), "POLYPHONIC_CHARS.txt parse error: " + error.text());
    return error.text();
}

TEST(MandarinPolyphoneCatalog, SeparatorsCommentsAndLineBreaksGiveTheSameEntries) {
    // A prefix sorts first, so ㄓㄨㄥ is label 0 and ㄓㄨㄥˋ is label 1; 中 lists ㄓㄨㄥˋ first, which gives
    // candidates {1, 0}.
    const Catalog tabbed("\u4E2D\t\u3113\u3128\u3125\u02CB\n\u4E2D\t\u3113\u3128\u3125\n");
    // Comment lines, blank and whitespace-only lines, CRLF and lone CR endings, and spaces around
    // both columns are all ignored, so this text loads to the same entries as the tabbed one.
    const Catalog spaced(
        "# comment\r\n  \t \r\n\r\n \u4E2D  \u3113\u3128\u3125\u02CB \r\n\u4E2D \u3113\u3128\u3125\r\n\u4E2D\t\u3113\u3128\u3125\r");
    for (const Catalog* catalog : {&tabbed, &spaced}) {
        EXPECT_EQ(catalog->chars(), std::vector<std::string>{"\u4E2D"});
        // Sorted labels, while the character keeps its file order; the repeated pair adds nothing.
        EXPECT_EQ(catalog->labels(), (std::vector<std::string>{"\u3113\u3128\u3125", "\u3113\u3128\u3125\u02CB"}));
        EXPECT_EQ(*catalog->candidates("\u4E2D"), (std::vector<int64_t>{1, 0}));
        EXPECT_EQ(catalog->charIndex().at("\u4E2D"), 0);
    }
    // Everything after the first separator run is the label, inner spaces included.
    const Catalog inner("\u884C\t\t\u310F\u3124 x\t\u02CA\n");
    EXPECT_EQ(inner.labels(), std::vector<std::string>{"\u310F\u3124 x\t\u02CA"});
}

TEST(MandarinPolyphoneCatalog, CharactersAreKeyedByCanonicalEquivalence) {
    // é spelled decomposed on one line and composed on the next is a single character, stored in
    // its composed form, with labels a and b as candidates 0 and 1; 行 is therefore the second
    // character, at index 1.
    const Catalog catalog("e\u0301\ta\n\u00E9\tb\n\u884C\ta\n");
    EXPECT_EQ(catalog.chars(), (std::vector<std::string>{"\u00E9", "\u884C"}));
    ASSERT_NE(catalog.candidates("e\u0301"), nullptr);
    EXPECT_EQ(*catalog.candidates("e\u0301"), (std::vector<int64_t>{0, 1}));
    // A character missing from the catalog gives a null pointer, not an empty list.
    EXPECT_EQ(catalog.candidates("\u4E2D"), nullptr);
    EXPECT_EQ(catalog.charIndex().at("\u884C"), 1);
}

// Each character keeps its own readings in file order, each once, however its lines interleave
// with other characters' and however often a pair repeats.
TEST(MandarinPolyphoneCatalog, InterleavedAndRepeatedLinesKeepEachCharactersOrder) {
    const Catalog catalog("\u884C\tb\n\u4E2D\tb\n\u884C\ta\n\u4E2D\tc\n\u884C\tb\n\u4E2D\tb\n\u884C\tc\n\u884C\ta\n");
    EXPECT_EQ(catalog.labels(), (std::vector<std::string>{"a", "b", "c"}));
    // Labels sort to a, b, c. 行 reads b, a, b, c, a, and its first-seen order b, a, c gives {1, 0,
    // 2}; 中 reads b, c, b, which gives {1, 2}.
    EXPECT_EQ(*catalog.candidates("\u884C"), (std::vector<int64_t>{1, 0, 2}));
    EXPECT_EQ(*catalog.candidates("\u4E2D"), (std::vector<int64_t>{1, 2}));
}

TEST(MandarinPolyphoneCatalog, MalformedLinesStopTheLoadWithTheirTexts) {
    // The first line is valid, but the second, trimmed to 中ㄓ with no separator, still fails the
    // whole load.
    EXPECT_EQ(catalogFailure("\u4E2D\ta\n \u4E2D\u3113 \n"), "expected '<hanzi><sep><bopomofo>', got '\u4E2D\u3113'");
    EXPECT_EQ(catalogFailure("\u4E2D\u570B\t\u3113"), "expected single hanzi in column 1, got '\u4E2D\u570B'");
    // A line whose label is empty is reported as having no separator, and the error quotes the
    // trimmed line.
    EXPECT_EQ(catalogFailure("\u4E2D\t\n"), "expected '<hanzi><sep><bopomofo>', got '\u4E2D'");
}

TEST(MandarinPolyphoneCatalog, LabelsAndToneDigits) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"\u3113\u3128\u3125\u02CB", "\u3113\u3128\u31254"}, {"\u3113\u3128\u3125", "\u3113\u3128\u31251"},
        {"\u310F\u3124\u02CA", "\u310F\u31242"},               {"\u310F\u3124\u02C7", "\u310F\u31243"},
        {"\u3109\u311C\u02D9", "\u3109\u311C5"},               {"\u02D9\u3109\u311C", "\u02D9\u3109\u311C1"},
        {"", ""}};
    // ˊ, ˇ, ˋ and a trailing ˙ become the digits 2, 3, 4 and 5. A label with no final mark gets 1,
    // including one that only starts with ˙, and the empty label stays empty.
    for (const auto& [label, expected] : cases) EXPECT_EQ(Catalog::toneDigitForm(label), expected) << label;

    const Catalog catalog("\u4E2D\t\u3113\u3128\u3125\u02CB\n");
    EXPECT_EQ(catalog.bopomofo(0), "\u3113\u3128\u3125\u02CB");
    EXPECT_EQ(catalog.bopomofoDigitForm(0), "\u3113\u3128\u31254");
    // Indices outside the label list on either side give nullopt rather than an error.
    EXPECT_EQ(catalog.bopomofo(1), std::nullopt);
    EXPECT_EQ(catalog.bopomofo(-1), std::nullopt);
    EXPECT_EQ(catalog.bopomofoDigitForm(1), std::nullopt);
}

TEST(MandarinPolyphoneCatalog, LoadReadsTheFileAndPassesOnReadFailures) {
    const testing::TemporaryHome folder;
    const auto file = folder.root() / "POLYPHONIC_CHARS.txt";
    testing::writeFileContents(file, testing::tts::polyphonicCharsText({{"\u884C", "\u310F\u3124\u02CA"}}));
    EXPECT_EQ(Catalog::load(file).labels(), std::vector<std::string>{"\u310F\u3124\u02CA"});
    // A missing file surfaces as the platform's read error, not as a catalog LoadError.
    testing::errorThrownBy<platform::foundation::PlatformException>([&] { Catalog::load(folder.root() / "none"); });
}

// Writes the text to vocab.txt in the given folder and loads it back, so each case goes through
// file reading.
Tokenizer loadVocab(const testing::TemporaryHome& folder, std::string_view text) {
    const auto file = folder.root() / "vocab.txt";
    testing::writeFileContents(file, text);
    return Tokenizer::load(file);
}

TEST(MandarinBertTokenizer, VocabLinesAreIds) {
    const testing::TemporaryHome folder;
    const Tokenizer plain = loadVocab(folder, "[PAD]\n[UNK]\n[CLS]\n[SEP]\n\u4E2D\n");
    EXPECT_EQ(plain.vocab().size(), 5u);
    // The trailing newline does not add an empty token.
    EXPECT_FALSE(plain.vocab().contains(""));
    EXPECT_EQ(std::vector<int32_t>({plain.clsId(), plain.sepId(), plain.padId(), plain.unkId()}),
              std::vector<int32_t>({2, 3, 0, 1}));

    // An empty middle line is the empty token; CRs before LF and at the end go; the later line wins.
    const Tokenizer edged = loadVocab(folder, "[PAD]\r\n\n[UNK]\n[CLS]\n[SEP]\n[PAD]\r");
    // The ids run 0 [PAD], 1 empty, 2 [UNK], 3 [CLS], 4 [SEP], 5 [PAD]: six lines but five keys,
    // with [PAD] ending at 5.
    EXPECT_EQ(edged.vocab().at(""), 1);
    EXPECT_EQ(edged.padId(), 5);
    EXPECT_EQ(edged.vocab().size(), 5u);
}

TEST(MandarinBertTokenizer, BadVocabFilesFailWithTheFirstMissingToken) {
    const testing::TemporaryHome folder;
    // The reported token follows a fixed check order. A lone newline lacks all four special tokens
    // yet names [CLS], while a file that has [CLS], [SEP] and [UNK] names [PAD].
    const std::vector<std::pair<std::string, std::string>> cases{
        {"[CLS]\r\n[SEP]\r\n[UNK]\r\n", "[PAD]"}, {"\n", "[CLS]"}, {"[CLS]\n[PAD]\n[UNK]", "[SEP]"}};
    for (const auto& [text, token] : cases) {
        const auto error = testing::errorThrownBy<Tokenizer::LoadError>([&] { loadVocab(folder, text); });
        EXPECT_EQ(error.kind(), Tokenizer::LoadError::Kind::missingSpecialToken);
        EXPECT_EQ(error.description(), "BERT vocab is missing required special token '" + token + "'");
    }
    // Only a file with no lines at all counts as empty; a lone newline does not. The error quotes
    // the path that was loaded.
    const auto empty = testing::errorThrownBy<Tokenizer::LoadError>([&] { loadVocab(folder, ""); });
    EXPECT_EQ(empty.kind(), Tokenizer::LoadError::Kind::emptyVocab);
    EXPECT_EQ(empty.description(), "BERT vocab at " + (folder.root() / "vocab.txt").string() + " is empty");
    testing::errorThrownBy<platform::foundation::PlatformException>(
        [&] { Tokenizer::load(folder.root() / "missing.txt"); });
}

// Ids 0 to 3 are the special tokens; 行, 中 and 人 take 4, 5 and 6, the ids that the scripted model
// scores are keyed on.
const Tokenizer::Vocab fixtureVocab{{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3},
                                    {"\u884C", 4}, {"\u4E2D", 5}, {"\u4EBA", 6}};

TEST(MandarinBertTokenizer, EncodesCharactersToFixedLengthLists) {
    const Tokenizer tokenizer(fixtureVocab);
    const auto encoded = tokenizer.encode({"\u884C", "x", "\u4E2D"}, 8);
    // [CLS] at slot 0 shifts every character by one, so the positions are {1, 2, 3}. x is unknown
    // and becomes [UNK] 1, and the three padding slots carry id 0 and mask 0.
    EXPECT_EQ(encoded, (Tokenizer::Encoded{{2, 4, 1, 5, 3, 0, 0, 0},
                                           {1, 1, 1, 1, 1, 0, 0, 0},
                                           {0, 0, 0, 0, 0, 0, 0, 0},
                                           {1, 2, 3}}));

    // Of 600 characters, only 510 fit between [CLS] and [SEP] in 512 slots. The last kept
    // character sits at 510 and [SEP] at 511, with no padding left.
    const auto cut = tokenizer.encode(std::vector<std::string>(600, "\u4EBA"), 512);
    ASSERT_EQ(cut.inputIds.size(), 512u);
    EXPECT_EQ(cut.tokenPositionForChar.size(), 510u);
    EXPECT_EQ(cut.tokenPositionForChar.back(), 510);
    EXPECT_EQ(cut.inputIds[510], 6);
    EXPECT_EQ(cut.inputIds[511], 3);
    EXPECT_EQ(cut.attentionMask, std::vector<int32_t>(512, 1));
    EXPECT_EQ(cut.tokenTypeIds, std::vector<int32_t>(512, 0));
}

// Tokens and characters match by canonical equivalence; of equivalent tokens the later line wins.
TEST(MandarinBertTokenizer, CharactersMatchCanonicallyEquivalentTokens) {
    const testing::TemporaryHome folder;
    // Ids 4 to 8 hold two spellings each of é and è, plus x. The later spelling of each pair wins,
    // giving é id 5 and è id 8 whichever form is encoded, and the vocab keeps seven keys.
    const Tokenizer tokenizer = loadVocab(folder, "[PAD]\n[UNK]\n[CLS]\n[SEP]\ne\xCC\x81\n\xC3\xA9\n\xC3\xA8\nx\ne\xCC\x80\n");
    const auto encoded = tokenizer.encode({"\xC3\xA9", "e\xCC\x81", "\xC3\xA8", "e\xCC\x80", "x"}, 8);
    EXPECT_EQ(encoded.inputIds, (std::vector<int32_t>{2, 5, 5, 8, 8, 7, 3, 0}));
    EXPECT_EQ(tokenizer.vocab().size(), 7u);

    // Built from a map, the composed é resolves to 9, the id of the decomposed entry, rather than
    // to its own 4.
    const Tokenizer built({{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}, {"e\xCC\x81", 9}, {"\xC3\xA9", 4}});
    EXPECT_EQ(built.encode({"\xC3\xA9"}, 3).inputIds, (std::vector<int32_t>{2, 9, 3}));
}

// Labels in order: 0 ㄏㄤˊ, 1 ㄒㄧㄥˊ, 2 ㄓㄨㄥ, 3 ㄓㄨㄥˋ; 行 has [0, 1], 中 has [3, 2].
const char* const fixtureCatalogText =
    "\u884C\t\u310F\u3124\u02CA\n\u884C\t\u3112\u3127\u3125\u02CA\n\u4E2D\t\u3113\u3128\u3125\u02CB\n"
    "\u4E2D\t\u3113\u3128\u3125\n";
// These are the labels as the fixture catalog sorts them: hang is 0, xing is 1 and zhong4 is 3.
const std::string hang = "\u310F\u3124\u02CA";
const std::string xing = "\u3112\u3127\u3125\u02CA";
const std::string zhong4 = "\u3113\u3128\u3125\u02CB";

// Each test gets a fresh temporary folder for the model bundle. The synthetic backend's record of
// calls is cleared before and after each test, so the recorded targets belong to one test only.
class MandarinG2pwModelTest : public ::testing::Test {
protected:
    void SetUp() override { testing::SyntheticBackend::install().clearRecordedCalls(); }
    void TearDown() override { testing::SyntheticBackend::install().clearRecordedCalls(); }

    // Writes a scripted g2pW bundle and pairs it with the fixture vocab and catalog; maxLength
    // defaults to the 512 used in the tokenizer tests.
    MandarinG2pwModel model(const G2pwModelOptions& options, int64_t maxLength = 512) {
        const auto bundle = testing::tts::writeG2pwModel(folder_.root(), options);
        return MandarinG2pwModel(platform::ml::Model::load(bundle), Tokenizer(fixtureVocab), Catalog(fixtureCatalogText),
                                 maxLength);
    }

    // 行 scores a non-candidate highest, 中 ties its two candidates, anything else is all NaN.
    static G2pwModelOptions scripted(MultiArrayDataType dataType = MultiArrayDataType::float32) {
        G2pwModelOptions options;
        // Score rows are indexed by label. For 行 (token 4), labels 2 and 3 score 9 but are not its
        // candidates, so candidate 1 (score 5) beats 0 (score 0). For 中 (token 5), candidates 3
        // and 2 both score 7, and the first, 3, wins.
        options.scoresByToken = {{4, {0.0, 5.0, 9.0, 9.0}}, {5, {0.0, 0.0, 7.0, 7.0}}};
        options.defaultScores = {std::nullopt, std::nullopt, std::nullopt, std::nullopt};
        options.dataType = dataType;
        return options;
    }

private:
    testing::TemporaryHome folder_;
};

TEST_F(MandarinG2pwModelTest, NoTargetsCallsNothing) {
    auto g2pw = model(scripted());
    EXPECT_EQ(g2pw.disambiguate({"\u884C", "\u4E2D"}, {}), Labels{});
    EXPECT_TRUE(testing::tts::recordedG2pwTargets().empty());
}

TEST_F(MandarinG2pwModelTest, ChoosesAmongCandidatesOnlyWithTiesToTheFirst) {
    for (const auto dataType : {MultiArrayDataType::float32, MultiArrayDataType::float16, MultiArrayDataType::float64}) {
        // The fixture clears the record only once per test, so each data type clears it again and
        // checks only its own calls.
        testing::SyntheticBackend::install().clearRecordedCalls();
        auto g2pw = model(scripted(dataType));
        // 人 is not in the catalog, -1 and 4 are out of range: none of them is asked.
        const auto labels = g2pw.disambiguate({"\u884C", "\u4E2D", "\u4EBA", "\u884C"}, {0, 1, 2, 3, -1, 4, 0});
        EXPECT_EQ(labels, (Labels{{0, xing}, {1, zhong4}, {3, xing}})) << platform::ml::dataTypeName(dataType);
        // Each kept target is asked in one call, in the given order, at its character index plus
        // one for [CLS]. The repeated target 0 is asked twice, which gives {1, 2, 4, 1}.
        EXPECT_EQ(testing::tts::recordedG2pwTargets(), (std::vector<int32_t>{1, 2, 4, 1}));
    }
}

TEST_F(MandarinG2pwModelTest, NaNAndMissingScoresKeepTheFirstCandidate) {
    G2pwModelOptions options;
    options.defaultScores = {std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    auto allNaN = model(options);
    // All-NaN scores favour no label, so each character keeps its first candidate: 中 keeps 3 and 行
    // keeps 0.
    EXPECT_EQ(allNaN.disambiguate({"\u4E2D", "\u884C"}, {0, 1}), (Labels{{0, zhong4}, {1, hang}}));

    // One score only: both of 中's candidates lie outside it, and the first stays.
    options.defaultScores = {-1.0};
    // 行's candidate 0 does score -1 here, but with candidate 1 outside the scores it still stays
    // on 0.
    auto short1 = model(options);
    EXPECT_EQ(short1.disambiguate({"\u4E2D", "\u884C"}, {0, 1}), (Labels{{0, zhong4}, {1, hang}}));
}

TEST_F(MandarinG2pwModelTest, TargetsCutOffBySequenceLengthAreLeftOut) {
    auto g2pw = model(scripted());
    // Only characters 0 to 509 fit in 512 slots. Target 509 is asked at position 510, and targets
    // 510 and 599 are dropped without a call.
    const auto labels = g2pw.disambiguate(std::vector<std::string>(600, "\u884C"), {509, 510, 599});
    EXPECT_EQ(labels, (Labels{{509, xing}}));
    EXPECT_EQ(testing::tts::recordedG2pwTargets(), std::vector<int32_t>{510});
}

TEST_F(MandarinG2pwModelTest, AnOutputOfAnotherNameFailsEveryCall) {
    G2pwModelOptions options = scripted();
    options.outputName = "scores";
    auto g2pw = model(options);
    // The first call fails on the missing 'logits' output and the error propagates. The second
    // target is never asked, as the single recorded target 1 shows.
    const auto error = testing::errorThrownBy<MandarinG2pwModel::InferenceError>(
        [&] { g2pw.disambiguate({"\u884C", "\u4E2D"}, {0, 1}); });
    EXPECT_EQ(error.kind(), MandarinG2pwModel::InferenceError::Kind::missingOutput);
    EXPECT_EQ(error.description(), "g2pW model output 'logits' is missing");
    EXPECT_EQ(testing::tts::recordedG2pwTargets(), std::vector<int32_t>{1});
}

}  // namespace
}  // namespace tessaro
