/*
 * Checks how the offline embedding extractor takes its input shapes from the synthetic FBANK and
 * embedding model declarations, builds padded audio and weight arrays, runs both models, and
 * refuses models with missing inputs or outputs. Each test builds extractors through the fixture.
 * The fixture loads a fresh FBANK and embedding bundle into numbered folders under a temporary
 * home and pairs them with one synthetic PLDA model. The synthetic backend records every
 * prediction, and SetUp clears that record, so tests can count calls per model.
 */
#include "speech/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.h"

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "tests/support/ExpectErrorCase.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/diarizer/OfflineModels.h"
#include "tests/support/diarizer/SyntheticPldaRho.h"
#include "tests/support/ml/SyntheticBackend.h"

namespace tessaro {
namespace {

namespace offline = testing::offline;
using offline::EmbeddingOptions;
using offline::FbankInputDeclaration;
using offline::FbankOptions;
using platform::ml::MultiArrayConstraint;
using Shape = std::vector<int64_t>;

class EmbeddingRunnerTest : public ::testing::Test {
protected:
    // The synthetic backend's recorded calls are cleared before each test, so the FBank call
    // counts checked later start from zero.
    void SetUp() override { testing::SyntheticBackend::install().clearRecordedCalls(); }

    // The counter is incremented before use, so folders are named 1, 2, 3 and so on, and no two
    // loaded models share a folder.
    std::filesystem::path folder() { return home_.root() / std::to_string(++bundles_); }
    OfflineEmbeddingExtractor make(const FbankOptions& fbank = {}, const EmbeddingOptions& embedding = {},
                                   OfflineDiarizerConfig config = OfflineDiarizerConfig::defaultConfig()) {
        // folder() is called once per model, so the FBANK and embedding models of one extractor
        // land in consecutive folders. Every extractor shares the fixture's one PLDA model, built
        // with an empty psi.
        return OfflineEmbeddingExtractor(offline::loadFbankModel(folder(), fbank), offline::loadEmbeddingModel(folder(), embedding),
                                         PLDATransform(rho_.model(), {}), config);
    }

    testing::TemporaryHome home_;
    int bundles_ = 0;
    // Declared after home_, because members initialise in declaration order and the PLDA bundle is
    // written under the temporary home's root.
    testing::SyntheticPldaRho rho_ = testing::SyntheticPldaRho::load(home_.root() / "plda");
};

TEST_F(EmbeddingRunnerTest, ShapesComeFromTheDeclarationsWithFallbacks) {
    struct Case {
        const char* name;
        FbankOptions fbank;
        Shape fbankShape;
        int64_t audioSamples;
    };
    // Every declaration except "longer" and "flexible last" resolves to [1, 1, 160000]. The audio
    // sample count stays 160000 in every case, even when the declared input is larger.
    const std::vector<Case> cases = {
        {"fixed", {FbankInputDeclaration::fixed}, {1, 1, 160000}, 160000},
        // A longer declared input keeps its shape; only the window is filled.
        {"longer", {FbankInputDeclaration::fixed, 320000}, {1, 1, 320000}, 160000},
        // [1, 160000, 0]: the samples fill the second dimension, so the flexible last one takes 1.
        {"flexible last", {FbankInputDeclaration::flexibleLast}, {1, 160000, 1}, 160000},
        {"enumerated", {FbankInputDeclaration::enumerated}, {1, 1, 160000}, 160000},
        {"ranged", {FbankInputDeclaration::ranged}, {1, 1, 160000}, 160000},
        {"none", {FbankInputDeclaration::none}, {1, 1, 160000}, 160000},
    };
    for (const auto& c : cases) {
        const auto extractor = make(c.fbank);
        EXPECT_EQ(extractor.fbankInputShape(), c.fbankShape) << c.name;
        EXPECT_EQ(extractor.audioSampleCount(), c.audioSamples) << c.name;
    }

    // The capture sees both extractors built below. Exactly one logged configuration line must
    // match: the one whose weights are 589 frames in a two-dimensional shape, which is the
    // fallback extractor's.
    testing::LogCapture capture;
    EmbeddingOptions noShape;
    noShape.weightsWithoutShape = true;
    // With no declared weights shape, the frame count falls back to 589 and the shape to [1, 589].
    const auto fallback = make({}, noShape);
    EXPECT_EQ(fallback.weightFrameCount(), 589);
    EXPECT_EQ(fallback.weightInputShape(), (Shape{1, 589}));
    EmbeddingOptions flexibleWeights;
    flexibleWeights.weightsFlexibleLast = true;
    // A flexible last weights dimension resolves to 1, like the flexible FBANK case above, while
    // the 589 frames stay.
    const auto flexible = make({}, flexibleWeights);
    EXPECT_EQ(flexible.weightFrameCount(), 589);
    EXPECT_EQ(flexible.weightInputShape(), (Shape{1, 589, 1}));
    EXPECT_EQ(capture.entriesContaining("Offline embedding configured with FBANK input audio[1\xC3\x97" "1\xC3\x97" "160000] "
                                        "\xE2\x86\x92 fbank_features; embedding consumes fbank_features + weights[1\xC3\x97"
                                        "589] (frames=589), maxBatch=32, output=embedding")
                  .size(),
              1u);

    // The helpers on their own: a declared [1, 320000] with a 160000 fallback, ranges below 1.
    MultiArrayConstraint flat;
    flat.shape = {1, 320000};
    // A declared shape's element product wins over the fallback: 1 × 320000 = 320000. With a null
    // constraint, the fallback 7 is returned unchanged.
    EXPECT_EQ(OfflineEmbeddingExtractor::resolveElementCount(&flat, 160000), 320000);
    EXPECT_EQ(OfflineEmbeddingExtractor::resolveElementCount(nullptr, 7), 7);
    // Non-positive dimensions are replaced: with fallback [3], both 0 and -1 become 3 and 5 is
    // kept. With an empty fallback, 0 becomes 1. An empty shape takes the fallback, whose 0
    // becomes 1.
    EXPECT_EQ(OfflineEmbeddingExtractor::sanitizedShape(Shape{0, -1, 5}, Shape{3}), (Shape{3, 3, 5}));
    EXPECT_EQ(OfflineEmbeddingExtractor::sanitizedShape(Shape{0}, Shape{}), (Shape{1}));
    EXPECT_EQ(OfflineEmbeddingExtractor::sanitizedShape(Shape{}, Shape{0, 4}), (Shape{1, 4}));
}

TEST_F(EmbeddingRunnerTest, BatchLimitAndInputPreparation) {
    // A batch size of 0 is raised to 1, 100 is capped at 32, and 8 passes as is.
    for (const auto& [batchSize, limit] : std::vector<std::pair<int64_t, int64_t>>{{0, 1}, {100, 32}, {8, 8}}) {
        auto config = OfflineDiarizerConfig::defaultConfig();
        config.embedding.batchSize = batchSize;
        EXPECT_EQ(make({}, {}, config).modelBatchLimit(), limit) << batchSize;
    }

    auto extractor = make();
    std::vector<float> window(1000, 0.5f);
    // The 1000 given samples fill positions 0 to 999 of the 160000-sample input, and the rest stay
    // zero.
    const auto audio = extractor.prepareFbankInput(window.data(), 1000);
    EXPECT_EQ(audio.shape(), (Shape{1, 1, 160000}));
    EXPECT_EQ(audio.value(999), 0.5);
    EXPECT_EQ(audio.value(1000), 0.0);
    EXPECT_EQ(audio.value(159999), 0.0);

    // Weights beyond the frame count are left out; the padded rows of the array stay untouched.
    std::vector<float> weights(700);
    for (size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<float>(i);
    // Of 700 weights, only the first 589 are copied, so the last position, 588, holds 588.
    const auto mask = extractor.prepareWeightsInput(weights);
    EXPECT_EQ(mask.shape(), (Shape{1, 589}));
    EXPECT_EQ(mask.value(588), 588.0);
    // Two weights fill positions 0 and 1, and position 2 keeps its zero.
    const auto shortMask = extractor.prepareWeightsInput({1.0f, 2.0f});
    EXPECT_EQ(shortMask.value(1), 2.0);
    EXPECT_EQ(shortMask.value(2), 0.0);

    // An empty batch returns no features and makes no FBank prediction. Two inputs make two
    // recorded FBank predictions, one per item.
    EXPECT_TRUE(extractor.runFbankBatch({}).empty());
    EXPECT_TRUE(testing::SyntheticBackend::install().recordedCalls("FBank").empty());
    const auto features = extractor.runFbankBatch({audio, audio});
    EXPECT_EQ(features.size(), 2u);
    EXPECT_EQ(testing::SyntheticBackend::install().recordedCalls("FBank").size(), 2u);
}

TEST_F(EmbeddingRunnerTest, EmbeddingIsReadByLogicalIndexInAnyFloatWidth) {
    std::vector<float> window(160000, 2.0f);
    // Float32 and float16 embedding outputs must both give the synthetic voice direction for level
    // 2. Float16 may differ by 1e-3 per value; float32 must match exactly.
    for (const bool half : {false, true}) {
        EmbeddingOptions options;
        options.float16Output = half;
        auto extractor = make({}, options);
        const auto features = extractor.runFbankModel(extractor.prepareFbankInput(window.data(), 160000));
        const auto embedding = extractor.runEmbeddingModel(features, extractor.prepareWeightsInput(std::vector<float>(589, 1.0f)));
        const auto expected = offline::voiceDirection(2);
        ASSERT_EQ(embedding.size(), 256u) << half;
        for (size_t k = 0; k < 256; ++k) ASSERT_NEAR(embedding[k], expected[k], half ? 1e-3 : 0.0) << half << " " << k;
    }
}

// Each case turns off declarations the extractor needs. The thrown error is always modelNotLoaded,
// and its message must also appear on standard error behind the ERROR level and OfflineEmbedding
// category prefix.
TEST_F(EmbeddingRunnerTest, ConstructionChecksRefuseModelsInOrder) {
    struct Case {
        const char* name;
        FbankOptions fbank;
        EmbeddingOptions embedding;
        std::string message;
    };
    FbankOptions noAudio;
    noAudio.declaration = FbankInputDeclaration::noAudioInput;
    noAudio.declaresOutput = false;  // the first failing check is the one reported
    FbankOptions noFeatures;
    noFeatures.declaresOutput = false;
    EmbeddingOptions noFeatureInput;
    noFeatureInput.declaresFbankInput = false;
    noFeatureInput.declaresWeights = false;
    EmbeddingOptions noWeights;
    noWeights.declaresWeights = false;
    noWeights.declaresOutput = false;
    EmbeddingOptions noOutput;
    noOutput.declaresOutput = false;
    // Cases follow the order of the checks: FBANK audio input, FBANK output, embedding feature
    // input, weights input, embedding output. Where two declarations are off, the earlier check's
    // message is expected.
    const std::vector<Case> cases = {
        {"audio", noAudio, {}, "FBANK model is missing `audio` multiarray input; required for offline pipeline"},
        {"features out", noFeatures, {}, "FBANK model missing `fbank_features` multiarray output"},
        {"features in", {}, noFeatureInput, "Embedding model missing `fbank_features` multiarray input"},
        {"weights", {}, noWeights, "Embedding model missing `weights` multiarray input"},
        {"embedding", {}, noOutput, "Embedding model missing `embedding` multiarray output"},
    };
    for (const auto& c : cases) {
        testing::LogCapture capture;
        const auto error = testing::errorThrownBy<OfflineDiarizationError>([&] { make(c.fbank, c.embedding); });
        EXPECT_EQ(error.kind(), OfflineDiarizationError::Case::modelNotLoaded) << c.name;
        EXPECT_EQ(error.message(), c.message) << c.name;
        EXPECT_THAT(capture.standardErrorText(), ::testing::HasSubstr("[ERROR] [Tessaro.OfflineEmbedding] " + c.message))
            << c.name;
    }
}

TEST_F(EmbeddingRunnerTest, MissingOutputsFailWithTheirTexts) {
    FbankOptions dropFeatures;
    dropFeatures.dropOutput = true;
    // dropOutput keeps the FBANK output declared but omits it from predictions. Construction
    // therefore succeeds, and runFbankBatch fails on the first item, batch index 0.
    auto noFeatures = make(dropFeatures);
    std::vector<float> window(10, 1.0f);
    const auto audio = noFeatures.prepareFbankInput(window.data(), 10);
    EXPECT_THAT([&] { noFeatures.runFbankBatch({audio, audio}); },
                testing::failsWith("Processing failed: FBANK model missing fbank_features output at batch index 0"));

    // An embedding of no values is as missing as none.
    EmbeddingOptions dropEmbedding;
    dropEmbedding.dropOutput = true;
    EmbeddingOptions emptyEmbedding;
    emptyEmbedding.emptyOutput = true;
    // A dropped output and an empty one must fail with the same text.
    for (const auto& options : {dropEmbedding, emptyEmbedding}) {
        auto noEmbedding = make({}, options);
        const auto features = noEmbedding.runFbankModel(audio);
        EXPECT_THAT([&] { noEmbedding.runEmbeddingModel(features, noEmbedding.prepareWeightsInput({1.0f})); },
                    testing::failsWith("Processing failed: Embedding model missing embedding output"))
            << options.emptyOutput;
    }
}

}  // namespace
}  // namespace tessaro
