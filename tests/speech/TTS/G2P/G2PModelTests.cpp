/*
 * Checks the English grapheme-to-phoneme model end to end against synthetic encoder and decoder
 * bundles written into a temporary Kokoro cache folder. Each test writes a vocabulary and the two
 * bundles, then calls phonemize or ensureModelsAvailable. It then checks one or more of the
 * returned phoneme tokens, the encoder input ids the synthetic backend recorded, log entries, or
 * the kind and text of the thrown error. The fixture clears the backend's recorded calls when
 * built and unsets CI, so a missing file throws unless a test sets CI itself.
 */
#include "speech/TTS/G2P/G2PModel.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/Json.h"
#include "platform/ml/Model.h"
#include "platform/ml/ModelError.h"
#include "tests/support/ExpectErrorCase.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/tts/G2PModels.h"
#include "tests/support/tts/KokoroRepository.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using platform::foundation::Json;
using testing::tts::EnglishG2PModelOptions;
using testing::tts::G2PEnding;
using G2PError = G2PModel::G2PModelError;
using G2PTokens = std::vector<std::string>;

class G2PModelTest : public ::testing::Test {
protected:
    // The backend is reached through a static install call, so recorded calls are cleared here to
    // keep calls made by earlier tests out of this test's counts.
    G2PModelTest() { backend().clearRecordedCalls(); }

    fs::path folder() const { return testing::tts::kokoroCacheFolder(home_); }
    void write(EnglishG2PModelOptions options = {}) {
        // Both bundles are marked to record their calls, which encodedIds and the decoder call
        // counts read; tests that call writeEnglishG2PModels directly get bundles without this
        // flag.
        options.bundleParameters["G2PEncoder.mlmodelc"]["record"] = true;
        options.bundleParameters["G2PDecoder.mlmodelc"]["record"] = true;
        testing::tts::writeEnglishG2PModels(folder(), options);
    }
    static testing::SyntheticBackend& backend() { return testing::SyntheticBackend::install(); }
    // The ids of each encoder call.
    static std::vector<std::vector<int32_t>> encodedIds() {
        std::vector<std::vector<int32_t>> calls;
        for (const auto& call : backend().recordedCalls("G2PEncoder")) {
            // The dereference expects every recorded encoder call to carry an input_ids array.
            const auto ids = *call.inputs.multiArray("input_ids");
            std::vector<int32_t> values;
            for (int64_t i = 0; i < ids.count(); ++i) values.push_back(static_cast<int32_t>(ids.value(i)));
            calls.push_back(values);
        }
        return calls;
    }

    testing::TemporaryHome home_;
    // CI stays unset for the fixture's lifetime, so missing files raise errors rather than giving
    // the nullopt a CI run gets.
    testing::ScopedEnvironment noCI_{"CI", std::nullopt};
    // A new model per test; the log checks show it loads its vocabulary and models on first use,
    // and only once, rather than when constructed.
    G2PModel model_;
};

TEST_F(G2PModelTest, VocabularyRulesShapeTheInputAndTheOutput) {
    write();
    testing::LogCapture capture;
    const struct {
        std::string word;
        std::vector<int32_t> encoded;
        std::optional<G2PTokens> phonemes;
    } cases[] = {
        {"cab", {1, 12, 10, 11, 2}, G2PTokens{"k", "\u00E6", "b"}},
        {"ch", {1, 12, 13, 2}, G2PTokens{"k", "h"}},        // the two-character key is skipped
        {"sz", {1, 15, 16, 2}, G2PTokens{"\u0283"}},         // "+7" maps 7; "x8" maps nothing
        {"aqA", {1, 10, 3, 3, 2}, G2PTokens{"\u00E6"}},     // unknown (and upper-case) graphemes
        {"q", {1, 3, 2}, std::nullopt},                  // only special ids: none
    };
    // Every word goes through the same model_. With the default vocabulary, id 1 opens, 2 closes
    // and 3 stands for an unknown grapheme. So "cab" encodes as 1, 12, 10, 11, 2, and "q" leaves
    // only special ids.
    for (const auto& c : cases) EXPECT_EQ(model_.phonemize(c.word), c.phonemes) << c.word;
    std::vector<std::vector<int32_t>> expected;
    for (const auto& c : cases) expected.push_back(c.encoded);
    // One encoder call per word, in the order phonemized, including "q" whose result is nullopt.
    EXPECT_EQ(encodedIds(), expected);
    // Loaded once; "ch" and "x8" are not counted.
    EXPECT_EQ(capture.entriesContaining("Loaded G2P vocab (6 graphemes, 6 phonemes)").size(), 1u);
    EXPECT_EQ(capture.entriesContaining("Loaded G2P CoreML models").size(), 1u);
}

TEST_F(G2PModelTest, SpecialIdsComeFromTheVocabularyWhenGiven) {
    EnglishG2PModelOptions options;
    // Begin, end and unknown ids named by the vocabulary replace the defaults: "aq" encodes as 5,
    // then 10 for a, then 4 for the unknown q, then 6.
    options.vocabulary["bos_token_id"] = 5;
    options.vocabulary["eos_token_id"] = 6;
    options.vocabulary["unk_token_id"] = 4;
    options.vocabulary["id_to_phoneme"]["1"] = "one";  // 1 is an ordinary id now
    // The written models' end id is moved to 6 as well, matching the end token the vocabulary now
    // names.
    options.eosTokenId = 6;
    options.script[10] = 1;
    write(options);
    EXPECT_EQ(model_.phonemize("aq"), (G2PTokens{"one"}));
    EXPECT_EQ(encodedIds(), (std::vector<std::vector<int32_t>>{{5, 10, 4, 6}}));
}

TEST_F(G2PModelTest, DecodingStopsAtTheEndTokenOrAfter64Steps) {
    EnglishG2PModelOptions endFirst;
    // With the end token first, decoding runs a single decoder step and, having no phonemes,
    // returns nullopt.
    endFirst.ending = G2PEnding::first;
    write(endFirst);
    EXPECT_EQ(model_.phonemize("cab"), std::nullopt);
    EXPECT_EQ(backend().recordedCalls("G2PDecoder").size(), 1u);

    // Calls from the first half are cleared so only the second model's decoder steps are counted.
    backend().clearRecordedCalls();
    EnglishG2PModelOptions never;
    never.ending = G2PEnding::never;
    // The decoder never ends and keeps emitting id 24 after the word's phonemes; id 24 decodes to
    // the filler phoneme repeated in the expected tokens.
    never.fillerId = 24;
    write(never);
    // A new instance reads the rewritten files, since model_ already holds the first set.
    G2PModel fresh;
    const auto phonemes = fresh.phonemize("ab");
    ASSERT_TRUE(phonemes);
    G2PTokens expected{"\u00E6", "b"};
    // Decoding caps at 64 tokens: "ab" gives 2, and 62 fillers follow.
    expected.resize(64, "\u026A");
    EXPECT_EQ(*phonemes, expected);
    const auto calls = backend().recordedCalls("G2PDecoder");
    ASSERT_EQ(calls.size(), 64u);
    // The decoder input grows by one id per step, so the 64th and last call carries 64 ids.
    EXPECT_EQ(calls.back().inputs.multiArray("decoder_input_ids")->count(), 64);
}

TEST_F(G2PModelTest, FailingOrMisshapenModelsGiveThePredictionErrors) {
    const struct {
        std::string label;
        std::map<std::string, Json> bundleParameters;
        std::optional<int64_t> logitRows;
        G2PError::Case kind;
        std::string description;
    } cases[] = {
        {"encoder fails", {{"G2PEncoder.mlmodelc", {{"failPrediction", "boom"}}}}, std::nullopt,
         G2PError::Case::encoderPredictionFailed, "G2P encoder prediction failed."},
        {"no hidden states", {{"G2PEncoder.mlmodelc", {{"dropOutputs", {"encoder_hidden_states"}}}}}, std::nullopt,
         G2PError::Case::encoderPredictionFailed, "G2P encoder prediction failed."},
        {"decoder fails", {{"G2PDecoder.mlmodelc", {{"failPrediction", "boom"}}}}, std::nullopt,
         G2PError::Case::decoderPredictionFailed, "G2P decoder prediction failed."},
        {"logits not an array", {{"G2PDecoder.mlmodelc", {{"retypeOutputs", {"logits"}}}}}, std::nullopt,
         G2PError::Case::decoderPredictionFailed, "G2P decoder prediction failed."},
        // One row only: enough for the first step, too short for the second.
        {"logits of one row", {}, 1, G2PError::Case::decoderPredictionFailed, "G2P decoder prediction failed."},
    };
    // Each case writes bundles with one fault and uses a new model, so nothing loaded or predicted
    // in an earlier case is reused.
    for (const auto& c : cases) {
        EnglishG2PModelOptions options;
        options.bundleParameters = c.bundleParameters;
        options.logitRows = c.logitRows;
        testing::tts::writeEnglishG2PModels(folder(), options);
        G2PModel model;
        // errorThrownBy runs the call and hands back the thrown G2PError for the kind and text
        // checks.
        const G2PError error = testing::errorThrownBy<G2PError>([&] { model.phonemize("ab"); });
        EXPECT_EQ(error.kind(), c.kind) << c.label;
        EXPECT_EQ(error.description(), c.description) << c.label;
    }
}

TEST_F(G2PModelTest, MissingFilesThrowUnlessCIIsSet) {
    const fs::path vocabulary = folder() / "g2p_vocab.json";
    const fs::path encoder = folder() / "G2PEncoder.mlmodelc";
    {
        // With CI set, the absent files give nullopt and a log entry naming the word instead of an
        // error.
        testing::ScopedEnvironment ci("CI", "");
        testing::LogCapture capture;
        EXPECT_EQ(model_.phonemize("cab"), std::nullopt);
        EXPECT_EQ(capture.entriesContaining("G2P unavailable in CI, returning nil for word: cab").size(), 1u);
    }
    // Once the scope ends, CI is unset again and the same model_ now throws. The error names the
    // vocabulary file's full path, because the vocabulary is loaded before the models.
    EXPECT_THAT([&] { model_.phonemize("cab"); },
                testing::failsWith("Failed to load G2P g2p_vocab.json: g2p_vocab.json not found at " + vocabulary.string()));
    EnglishG2PModelOptions vocabularyOnly;
    // Only the vocabulary is written, so loading gets past it and stops at the encoder bundle.
    vocabularyOnly.writeModels = false;
    testing::tts::writeEnglishG2PModels(folder(), vocabularyOnly);
    // ensureModelsAvailable loads without phonemizing and reports the encoder's absence as
    // modelLoadFailed.
    const G2PError error = testing::errorThrownBy<G2PError>([&] { model_.ensureModelsAvailable(); });
    EXPECT_EQ(error.kind(), G2PError::Case::modelLoadFailed);
    EXPECT_EQ(error.description(),
              "Failed to load G2P CoreML model: G2PEncoder.mlmodelc not found at " + encoder.string());
    // A failed load is tried again in full.
    write();
    EXPECT_EQ(model_.phonemize("ab"), (G2PTokens{"\u00E6", "b"}));
}

TEST_F(G2PModelTest, MalformedVocabularyFails) {
    write();
    const struct {
        std::string json;
        std::string label;
    } structures[] = {
        {"[]", "a list"},
        {R"({"id_to_phoneme": {}})", "no graphemes"},
        {R"({"grapheme_to_id": {"a": "x"}, "id_to_phoneme": {}})", "a text id"},
        {R"({"grapheme_to_id": {"a": 1.5}, "id_to_phoneme": {}})", "a fraction"},
        {R"({"grapheme_to_id": {}, "id_to_phoneme": {"1": 2}})", "a number phoneme"},
        {R"({"grapheme_to_id": [], "id_to_phoneme": {}})", "graphemes in a list"},
    };
    // Each malformed vocabulary overwrites the valid one and is read by a new model; all six
    // shapes fail with the same structure message.
    for (const auto& s : structures) {
        testing::writeFileContents(folder() / "g2p_vocab.json", s.json);
        G2PModel model;
        // The first attempt reports vocabLoadFailed, and a second attempt on the same model fails
        // again with the structure message.
        testing::expectErrorCase<G2PError>(G2PError::Case::vocabLoadFailed, [&] { model.phonemize("a"); });
        EXPECT_THAT([&] { model.ensureModelsAvailable(); }, testing::failsWith("Failed to load G2P g2p_vocab.json: invalid JSON structure"))
            << s.label;
    }
    // Text that is no JSON fails with the parser's own error.
    testing::writeFileContents(folder() / "g2p_vocab.json", "{\"grapheme_to_id\": ");
    // A parse failure surfaces as the JSON library's own JsonError rather than as a G2PError.
    EXPECT_THROW(G2PModel().ensureModelsAvailable(), platform::foundation::JsonError);
}

TEST_F(G2PModelTest, ModelsLoadOnTheCpuOnly) {
    // The copy models refuse any other compute units, so every phonemize above proves it; here
    // the refusal itself is shown to work.
    write();
    // Loading the bundle directly, without asking for the CPU, is refused, while the model's own
    // load succeeds.
    EXPECT_THROW(platform::ml::Model::load(folder() / "G2PDecoder.mlmodelc"), platform::ml::ModelError);
    EXPECT_NO_THROW(model_.ensureModelsAvailable());
    // shared() returns the same instance on every call.
    EXPECT_EQ(&G2PModel::shared(), &G2PModel::shared());
}

}  // namespace
}  // namespace tessaro
