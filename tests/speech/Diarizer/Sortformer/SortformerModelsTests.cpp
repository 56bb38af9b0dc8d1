#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/ml/Float16.h"
#include "platform/ml/ModelError.h"
#include "speech/Diarizer/Sortformer/SortformerConfig.h"
#include "speech/Diarizer/Sortformer/SortformerError.h"
#include "speech/Diarizer/Sortformer/SortformerFeatureLoader.h"
#include "speech/Diarizer/Sortformer/SortformerModels.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/diarizer/SortformerModel.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/repo/FakeRepositoryService.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
using testing::errorThrownBy;
using testing::TemporaryHome;
namespace sortformer = testing::sortformer;

// One prediction's inputs: the first chunk of two seconds of slot 2's tone, a cache of 3 silent
// frames and a FIFO of 2 frames of the chunk.
struct ModelInputs {
    std::vector<float> chunk;
    int64_t chunkLength = 0;
    std::vector<float> spkcache = std::vector<float>(3 * 512, 0.0f);
    std::vector<float> fifo;
};

ModelInputs sortformerToneInputs() {
    SortformerFeatureLoader loader(SortformerConfig::fastV2_1(), sortformer::speakerTurns({{2, 2.0}}));
    auto chunk = loader.next();
    ModelInputs inputs;
    inputs.chunk = chunk->chunkFeatures;
    inputs.chunkLength = chunk->chunkLength;
    const auto signature = sortformer::frameSignature(inputs.chunk);
    for (int i = 0; i < 2; ++i) inputs.fifo.insert(inputs.fifo.end(), signature.begin(), signature.end());
    return inputs;
}

SortformerModels::MainModelOutput runSortformerOnce(SortformerModels& models, const ModelInputs& inputs) {
    return models.runMainModel(inputs.chunk, inputs.chunkLength, inputs.spkcache, 3, inputs.fifo, 2,
                               SortformerConfig::fastV2_1());
}

class SortformerModelsTest : public ::testing::Test {
protected:
    SortformerModels load(const sortformer::ModelOptions& options = {}) {
        return sortformer::loadSortformerModels(home.root() / "models", SortformerConfig::fastV2_1(), options);
    }

    TemporaryHome home;
};

TEST_F(SortformerModelsTest, EveryOutputNamingGivesTheSameOutputs) {
    const ModelInputs inputs = sortformerToneInputs();
    SortformerModels reference = load();
    const auto expected = runSortformerOnce(reference, inputs);
    EXPECT_EQ(expected.chunkLength, 13);
    ASSERT_GE(expected.predictions.size(), (3 + 2 + 13) * 4u);
    EXPECT_EQ(std::vector<float>(expected.predictions.begin(), expected.predictions.begin() + 4),
              (std::vector<float>{0.02f, 0.02f, 0.02f, 0.02f}));  // a silent cache frame
    for (int row = 3; row < 3 + 2 + 13; ++row) EXPECT_EQ(expected.predictions[row * 4 + 2], 0.9f) << row;

    struct Case {
        const char* name;
        sortformer::ModelOptions options;
    };
    const Case cases[] = {
        {"without _out", {.plainOutputNames = true}},
        {"Float16 embeddings", {.float16Embeddings = true}},
        {"empty lengths_out", {.emptyLengthsOut = true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SortformerModels models = load(c.options);
        const auto output = runSortformerOnce(models, inputs);
        EXPECT_EQ(output.chunkLength, expected.chunkLength);
        EXPECT_EQ(output.predictions, expected.predictions);
        ASSERT_EQ(output.chunkEmbeddings.size(), expected.chunkEmbeddings.size());
        for (size_t i = 0; i < output.chunkEmbeddings.size(); ++i) {
            const float widened = c.options.float16Embeddings
                                      ? platform::ml::toFloat(platform::ml::toFloat16(expected.chunkEmbeddings[i]))
                                      : expected.chunkEmbeddings[i];
            ASSERT_EQ(output.chunkEmbeddings[i], widened) << i;
        }
    }
}

TEST_F(SortformerModelsTest, MissingOrShortOutputsFailTheInference) {
    const ModelInputs inputs = sortformerToneInputs();
    struct Case {
        sortformer::ModelOptions options;
        std::string description;
    };
    const Case cases[] = {
        {{.missingOutputs = {"speaker_preds_out"}}, "Inference failed: Missing speaker_preds or speaker_preds_out"},
        {{.missingOutputs = {"chunk_pre_encoder_lengths_out"}},
         "Inference failed: Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out"},
        {{.missingOutputs = {"chunk_pre_encoder_embs_out"}}, "Inference failed: Missing chunk_pre_encoder_embs_out"},
        {{.plainOutputNames = true, .missingOutputs = {"chunk_pre_encoder_embs"}},
         "Inference failed: Missing chunk_pre_encoder_embs_out"},
        {{.predictionValuesShort = 1}, "Inference failed: speaker_preds holds 71 values for 18 frames of 4"},
        {{.embeddingValuesShort = 1}, "Inference failed: chunk_pre_encoder_embs holds 6655 values for 13 frames of 512"},
        {{.reportedChunkFrames = 14}, "Inference failed: chunk_pre_encoder_lengths gives 14 frames for a chunk of 13"},
        {{.reportedChunkFrames = -1}, "Inference failed: chunk_pre_encoder_lengths gives -1 frames for a chunk of 13"},
    };
    for (const Case& c : cases) {
        SortformerModels models = load(c.options);
        const auto error = errorThrownBy<SortformerError>([&] { runSortformerOnce(models, inputs); });
        EXPECT_EQ(error.kind(), SortformerError::Case::inferenceFailed);
        EXPECT_EQ(std::string(error.what()), c.description);
    }
    SortformerModels failing = load({.failPrediction = "no prediction today"});
    const auto error = errorThrownBy<platform::ml::ModelError>([&] { runSortformerOnce(failing, inputs); });
    EXPECT_NE(std::string(error.what()).find("no prediction today"), std::string::npos) << error.what();
}

TEST_F(SortformerModelsTest, InputsAreZeroFilledAfterTheirValidFrames) {
    auto& backend = testing::SyntheticBackend::install();
    backend.clearRecordedCalls();
    SortformerModels models = load({.record = true});
    ModelInputs full = sortformerToneInputs();
    full.chunk.resize(112 * 128, 1.0f);
    full.chunkLength = 112;
    runSortformerOnce(models, full);
    // The first chunk of a stream is short, and no frame has reached the cache yet.
    const ModelInputs first = sortformerToneInputs();
    models.runMainModel(first.chunk, first.chunkLength, {}, 0, first.fifo, 2, SortformerConfig::fastV2_1());
    const auto calls = backend.recordedCalls("Sortformer_v2.1");
    ASSERT_EQ(calls.size(), 2u);
    const auto& inputs = calls[1].inputs;
    const auto chunk = inputs.multiArray("chunk");
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->shape(), (std::vector<int64_t>{1, 112, 128}));
    const float* values = chunk->data<float>();
    EXPECT_TRUE(std::equal(first.chunk.begin(), first.chunk.end(), values));
    EXPECT_TRUE(std::all_of(values + 104 * 128, values + 112 * 128, [](float v) { return v == 0.0f; }));
    EXPECT_EQ(inputs.multiArray("chunk_lengths")->value(0), 104);
    const auto cache = inputs.multiArray("spkcache");
    EXPECT_EQ(cache->shape(), (std::vector<int64_t>{1, 188, 512}));
    EXPECT_TRUE(std::all_of(cache->data<float>(), cache->data<float>() + cache->count(), [](float v) { return v == 0.0f; }));
    EXPECT_EQ(inputs.multiArray("spkcache_lengths")->value(0), 0);
    EXPECT_EQ(inputs.multiArray("fifo")->shape(), (std::vector<int64_t>{1, 40, 512}));
    EXPECT_EQ(inputs.multiArray("fifo_lengths")->value(0), 2);
    backend.clearRecordedCalls();
}

TEST_F(SortformerModelsTest, OnlyTheDefaultConfigurationReadsCI) {
    {
        testing::ScopedEnvironment ci("CI", "");
        const auto configuration = SortformerModels::defaultConfiguration();
        EXPECT_EQ(configuration.computeUnits, ComputeUnits::cpuAndNeuralEngine);
        EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);

        testing::FakeRepositoryService service;
        testing::FakeRepository& repository = sortformer::publishSortformerRepository(service, home.root() / "staging");
        const SortformerModels models = SortformerModels::loadFromHuggingFace(
            SortformerConfig::fastV2_1(), service.modelsDirectory(), ComputeUnits::cpuOnly);
        EXPECT_EQ(models.mainModel().configuration().computeUnits, ComputeUnits::cpuOnly);
        // Only the configured variant is fetched.
        const auto fetched = repository.fetchedFiles();
        EXPECT_FALSE(fetched.empty());
        for (const auto& route : fetched) EXPECT_NE(route.find("Sortformer_v2.1.mlmodelc"), std::string::npos) << route;
        EXPECT_TRUE(fs::exists(service.modelsDirectory() / "sortformer" / "Sortformer_v2.1.mlmodelc"));
        EXPECT_FALSE(fs::exists(service.modelsDirectory() / "sortformer" / "Sortformer_v2.mlmodelc"));

        SortformerConfig unnamed = SortformerConfig::fastV2_1();
        unnamed.modelVariant.reset();
        const auto error = errorThrownBy<SortformerError>([&] {
            SortformerModels::loadFromHuggingFace(unnamed, service.modelsDirectory(), ComputeUnits::all);
        });
        EXPECT_STREQ(error.what(), "Failed to load Sortformer model: Unsupported Sortformer configuration");
        EXPECT_EQ(repository.fetchedFiles().size(), fetched.size());
    }
    testing::ScopedEnvironment noCI("CI", std::nullopt);
    EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits, ComputeUnits::all);
}

TEST_F(SortformerModelsTest, LocalLoadingCompilesWithTheGivenComputeUnits) {
    const SortformerConfig config = SortformerConfig::highContextV2();
    const fs::path bundle = sortformer::writeSortformerBundle(home.root() / "local", config);
    const SortformerModels plain = SortformerModels::load(config, bundle);
    EXPECT_EQ(plain.mainModel().configuration().computeUnits, ComputeUnits::all);
    EXPECT_GE(plain.compilationDuration(), 0.0);
    const SortformerModels cpu = SortformerModels::load(config, bundle, platform::ml::ModelConfiguration{ComputeUnits::cpuOnly});
    EXPECT_EQ(cpu.mainModel().configuration().computeUnits, ComputeUnits::cpuOnly);
    // The compiled bundle takes the place of the one given, which the loaded models keep naming;
    // no copy stays in the temporary folder.
    for (const auto& models : {&plain, &cpu}) {
        EXPECT_EQ(models->mainModel().bundlePath(), bundle);
        EXPECT_TRUE(fs::exists(models->mainModel().bundlePath() / "coremldata.bin"));
    }
    EXPECT_TRUE(fs::is_empty(home.temporary()));
    // A package gets its bundle beside it.
    const fs::path package = home.root() / "package" / "Sortformer.mlpackage";
    fs::create_directories(package.parent_path());
    fs::rename(sortformer::writeSortformerBundle(home.root() / "package", config), package);
    const SortformerModels packaged = SortformerModels::load(config, package);
    EXPECT_EQ(packaged.mainModel().bundlePath(), home.root() / "package" / "Sortformer.mlmodelc");
    EXPECT_TRUE(fs::exists(packaged.mainModel().bundlePath() / "coremldata.bin"));
    EXPECT_TRUE(fs::is_empty(home.temporary()));
    EXPECT_THROW(SortformerModels::load(config, home.root() / "nowhere.mlmodelc"), platform::ml::ModelError);
}

}  // namespace
}  // namespace tessaro
