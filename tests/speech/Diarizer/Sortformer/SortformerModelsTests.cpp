/*
 * Tests SortformerModels: running the main model, reporting missing or short outputs, padding
 * inputs to fixed shapes, choosing compute units, and loading bundles and packages. The main-model
 * tests load fake models through the test support helpers and feed them one shared set of inputs
 * built by sortformerToneInputs. runSortformerOnce passes a cache length of 3 and a FIFO length of
 * 2, which must match the sizes of those inputs. The loading tests compare folder identities
 * before and after loading to show that a compiled bundle is only read. They cover single loads,
 * two threads at once and two processes at once, with gates that hold the first loads inside the
 * model runtime. A configuration that cannot size the arrays is refused before any bundle is read
 * or compiled.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/ml/Float16.h"
#include "platform/ml/ModelError.h"
#include "platform/system/Environment.h"
#include "speech/Diarizer/Sortformer/SortformerConfig.h"
#include "speech/Diarizer/Sortformer/SortformerError.h"
#include "speech/Diarizer/Sortformer/SortformerFeatureLoader.h"
#include "speech/Diarizer/Sortformer/SortformerModels.h"
#include "speech/Diarizer/Sortformer/SortformerStateUpdater.h"
#include "tests/support/ChildTestProcess.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/Waiting.h"
#include "tests/support/diarizer/SortformerModel.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/repo/FolderContents.h"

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
    // Feature values of the loader's first chunk, copied as they are.
    std::vector<float> chunk;
    // Number of valid frames in chunk, as the loader reports it.
    int64_t chunkLength = 0;
    // Three cache frames of 512 zero values, matching the cache length of 3 that runSortformerOnce
    // passes.
    std::vector<float> spkcache = std::vector<float>(3 * 512, 0.0f);
    // Filled with two copies of the chunk's frame signature, matching the FIFO length of 2 that
    // runSortformerOnce passes.
    std::vector<float> fifo;
};

// Only the first chunk is taken, and loader.next() is dereferenced without a check, so the tone
// must be long enough to give at least one chunk.
ModelInputs sortformerToneInputs() {
    SortformerFeatureLoader loader(SortformerConfig::fastV2_1(), sortformer::speakerTurns({{2, 2.0}}));
    auto chunk = loader.next();
    ModelInputs inputs;
    inputs.chunk = chunk->chunkFeatures;
    inputs.chunkLength = chunk->chunkLength;
    const auto signature = sortformer::frameSignature(inputs.chunk);
    // Each pass appends one whole signature row, so the FIFO ends up holding two rows.
    for (int i = 0; i < 2; ++i) inputs.fifo.insert(inputs.fifo.end(), signature.begin(), signature.end());
    return inputs;
}

// The prediction rows that come back cover the cache, then the FIFO, then the chunk: 3 + 2 + chunk
// frames.
SortformerModels::MainModelOutput runSortformerOnce(SortformerModels& models, const ModelInputs& inputs) {
    return models.runMainModel(inputs.chunk, inputs.chunkLength, inputs.spkcache, 3, inputs.fifo, 2,
                               SortformerConfig::fastV2_1());
}

class SortformerModelsTest : public ::testing::Test {
protected:
    // Every test loads from the models folder of its own temporary home with the fast preset;
    // options change only how the fake model names or shapes its outputs.
    SortformerModels load(const sortformer::ModelOptions& options = {}) {
        return sortformer::loadSortformerModels(home.root() / "models", SortformerConfig::fastV2_1(), options);
    }

    TemporaryHome home;
};

TEST_F(SortformerModelsTest, EveryOutputNamingGivesTheSameOutputs) {
    const ModelInputs inputs = sortformerToneInputs();
    SortformerModels reference = load();
    const auto expected = runSortformerOnce(reference, inputs);
    // 13 chunk frames come back from the model. With 3 cache rows and 2 FIFO rows, that gives 18
    // prediction rows of 4 slots, at least 72 values.
    EXPECT_EQ(expected.chunkLength, 13);
    ASSERT_GE(expected.predictions.size(), (3 + 2 + 13) * 4u);
    EXPECT_EQ(std::vector<float>(expected.predictions.begin(), expected.predictions.begin() + 4),
              (std::vector<float>{0.02f, 0.02f, 0.02f, 0.02f}));  // a silent cache frame
    // Rows 3 to 17 (the FIFO and the chunk) give slot 2, the slot of the tone, a probability of
    // 0.9.
    for (int row = 3; row < 3 + 2 + 13; ++row) EXPECT_EQ(expected.predictions[row * 4 + 2], 0.9f) << row;

    struct Case {
        const char* name;
        sortformer::ModelOptions options;
    };
    // Each case changes one aspect of the outputs and must still give the reference results.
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
            // Float16 embeddings lose precision, so the expected value is rounded through half
            // precision before an exact comparison.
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
    // The messages show that the _out name and the plain name are both accepted for predictions
    // and lengths. For embeddings the message names only the _out form, even when plain names are
    // used. One value short gives 71 predictions against the needed 18 × 4 = 72. It gives 6655
    // embedding values against 13 × 512 = 6656. A reported length of 14, or of −1, does not fit a
    // chunk of 13.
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
        // Every malformed output is a SortformerError of kind inferenceFailed, not a crash or a
        // silent truncation.
        const auto error = errorThrownBy<SortformerError>([&] { runSortformerOnce(models, inputs); });
        EXPECT_EQ(error.kind(), SortformerError::Case::inferenceFailed);
        EXPECT_EQ(std::string(error.what()), c.description);
    }
    // A failure inside the backend's prediction surfaces as ModelError rather than
    // SortformerError, with its message kept.
    SortformerModels failing = load({.failPrediction = "no prediction today"});
    const auto error = errorThrownBy<platform::ml::ModelError>([&] { runSortformerOnce(failing, inputs); });
    EXPECT_NE(std::string(error.what()).find("no prediction today"), std::string::npos) << error.what();
}

TEST_F(SortformerModelsTest, InputsAreZeroFilledAfterTheirValidFrames) {
    // Calls are cleared first, so calls[0] and calls[1] are exactly the two runs below.
    auto& backend = testing::SyntheticBackend::install();
    backend.clearRecordedCalls();
    SortformerModels models = load({.record = true});
    ModelInputs full = sortformerToneInputs();
    // The first run fills all 112 frames with 1.0. Leftover values from it would then show up as
    // non-zero padding in the second run.
    full.chunk.resize(112 * 128, 1.0f);
    full.chunkLength = 112;
    runSortformerOnce(models, full);
    // The first chunk of a stream is short, and no frame has reached the cache yet.
    const ModelInputs first = sortformerToneInputs();
    // An empty cache with length 0 is accepted.
    models.runMainModel(first.chunk, first.chunkLength, {}, 0, first.fifo, 2, SortformerConfig::fastV2_1());
    const auto calls = backend.recordedCalls("Sortformer_v2.1");
    ASSERT_EQ(calls.size(), 2u);
    // The second recorded call is the short first chunk.
    const auto& inputs = calls[1].inputs;
    const auto chunk = inputs.multiArray("chunk");
    ASSERT_TRUE(chunk);
    // The chunk input is always 1 × 112 × 128, whatever the number of valid frames.
    EXPECT_EQ(chunk->shape(), (std::vector<int64_t>{1, 112, 128}));
    const float* values = chunk->data<float>();
    EXPECT_TRUE(std::equal(first.chunk.begin(), first.chunk.end(), values));
    // Here only 104 frames are valid, so frames 104 to 111 must be zero, and chunk_lengths reports
    // 104.
    EXPECT_TRUE(std::all_of(values + 104 * 128, values + 112 * 128, [](float v) { return v == 0.0f; }));
    EXPECT_EQ(inputs.multiArray("chunk_lengths")->value(0), 104);
    const auto cache = inputs.multiArray("spkcache");
    // The cache is padded to 188 frames of 512 values and the FIFO to 40, all zero past their
    // valid rows.
    EXPECT_EQ(cache->shape(), (std::vector<int64_t>{1, 188, 512}));
    EXPECT_TRUE(std::all_of(cache->data<float>(), cache->data<float>() + cache->count(), [](float v) { return v == 0.0f; }));
    EXPECT_EQ(inputs.multiArray("spkcache_lengths")->value(0), 0);
    EXPECT_EQ(inputs.multiArray("fifo")->shape(), (std::vector<int64_t>{1, 40, 512}));
    EXPECT_EQ(inputs.multiArray("fifo_lengths")->value(0), 2);
    // Cleared again so that recorded calls do not carry into other tests that use the backend.
    backend.clearRecordedCalls();
}

TEST_F(SortformerModelsTest, OnlyTheDefaultConfigurationReadsCI) {
    {
        // CI set to an empty string still counts as set: the default becomes CPU with the Neural
        // Engine, with low-precision GPU accumulation allowed.
        testing::ScopedEnvironment ci("CI", "");
        const auto configuration = SortformerModels::defaultConfiguration();
        EXPECT_EQ(configuration.computeUnits, ComputeUnits::cpuAndNeuralEngine);
        EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);

        testing::FakeRepositoryService service;
        testing::FakeRepository& repository = sortformer::publishSortformerRepository(service, home.root() / "staging");
        // Compute units passed explicitly win over the CI default.
        const SortformerModels models = SortformerModels::loadFromHuggingFace(
            SortformerConfig::fastV2_1(), service.modelsDirectory(), ComputeUnits::cpuOnly);
        EXPECT_EQ(models.mainModel().configuration().computeUnits, ComputeUnits::cpuOnly);
        // Only the configured variant is fetched.
        const auto fetched = repository.fetchedFiles();
        EXPECT_FALSE(fetched.empty());
        // Every fetched route lies inside the v2.1 bundle, and the v2 bundle is never written.
        for (const auto& route : fetched) EXPECT_NE(route.find("Sortformer_v2.1.mlmodelc"), std::string::npos) << route;
        EXPECT_TRUE(fs::exists(service.modelsDirectory() / "sortformer" / "Sortformer_v2.1.mlmodelc"));
        EXPECT_FALSE(fs::exists(service.modelsDirectory() / "sortformer" / "Sortformer_v2.mlmodelc"));

        SortformerConfig unnamed = SortformerConfig::fastV2_1();
        // Without a model variant, loading fails before fetching: the fetched count stays as it
        // was.
        unnamed.modelVariant.reset();
        const auto error = errorThrownBy<SortformerError>([&] {
            SortformerModels::loadFromHuggingFace(unnamed, service.modelsDirectory(), ComputeUnits::all);
        });
        EXPECT_STREQ(error.what(), "Failed to load Sortformer model: Unsupported Sortformer configuration");
        EXPECT_EQ(repository.fetchedFiles().size(), fetched.size());
    }
    testing::ScopedEnvironment noCI("CI", std::nullopt);
    // With CI unset, the default uses all compute units.
    EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits, ComputeUnits::all);
}

TEST_F(SortformerModelsTest, LocalLoadingTakesTheGivenComputeUnitsAndOnlyReadsTheBundle) {
    const SortformerConfig config = SortformerConfig::highContextV2();
    const fs::path bundle = sortformer::writeSortformerBundle(home.root() / "local", config);
    const auto before = testing::folderIdentity(bundle.parent_path());
    const SortformerModels plain = SortformerModels::load(config, bundle);
    // With no configuration given, the model uses all compute units.
    EXPECT_EQ(plain.mainModel().configuration().computeUnits, ComputeUnits::all);
    EXPECT_GE(plain.compilationDuration(), 0.0);
    const SortformerModels cpu = SortformerModels::load(config, bundle, platform::ml::ModelConfiguration{ComputeUnits::cpuOnly});
    EXPECT_EQ(cpu.mainModel().configuration().computeUnits, ComputeUnits::cpuOnly);
    // A compiled bundle is loaded where it is: nothing in its folder is written, moved or
    // replaced, and nothing is copied.
    for (const auto& models : {&plain, &cpu}) EXPECT_EQ(models->mainModel().bundlePath(), bundle);
    EXPECT_EQ(testing::folderIdentity(bundle.parent_path()), before);
    // Loading a compiled bundle leaves the home's temporary folder empty.
    EXPECT_TRUE(fs::is_empty(home.temporary()));
    // A package gets its bundle beside it, once.
    const fs::path package = home.root() / "package" / "Sortformer.mlpackage";
    fs::create_directories(package.parent_path());
    // A written bundle is renamed to .mlpackage, so the package folder holds the bundle's
    // contents.
    fs::rename(sortformer::writeSortformerBundle(home.root() / "package", config), package);
    const auto packageBefore = testing::folderIdentity(package);
    // Loading a package compiles it to Sortformer.mlmodelc in the same folder and loads that.
    const SortformerModels packaged = SortformerModels::load(config, package);
    const fs::path compiled = home.root() / "package" / "Sortformer.mlmodelc";
    EXPECT_EQ(packaged.mainModel().bundlePath(), compiled);
    EXPECT_TRUE(fs::exists(compiled / "coremldata.bin"));
    const auto compiledBefore = testing::folderIdentity(compiled);
    // A second load reuses the compiled bundle and changes neither it nor the package.
    EXPECT_EQ(SortformerModels::load(config, package).mainModel().bundlePath(), compiled);
    EXPECT_EQ(testing::folderIdentity(compiled), compiledBefore);
    EXPECT_EQ(testing::folderIdentity(package), packageBefore);
    EXPECT_EQ(testing::entryNamesIn(package.parent_path()),
              (std::set<std::string>{"Sortformer.mlmodelc", "Sortformer.mlpackage"}));
    EXPECT_TRUE(fs::is_empty(home.temporary()));
    // A path that does not exist throws ModelError.
    EXPECT_THROW(SortformerModels::load(config, home.root() / "nowhere.mlmodelc"), platform::ml::ModelError);
}

// Two threads load one bundle many times, their first loads held inside the model runtime at once.
TEST_F(SortformerModelsTest, ConcurrentLoadsOfOneBundleAllSucceedAndOnlyReadIt) {
    const SortformerConfig config = SortformerConfig::fastV2_1();
    const fs::path bundle = sortformer::writeSortformerBundle(home.root() / "models", config);
    const auto before = testing::folderIdentity(bundle.parent_path());
    testing::Gate gate;
    std::atomic<int> loadsStarted{0};
    // The hook runs for each load inside the runtime. Only the first two loads, counted across
    // both threads, wait at the gate; later loads pass straight through.
    const testing::ScopedLoadHook hook([&](const fs::path&) {
        if (loadsStarted++ < 2) EXPECT_TRUE(gate.pass());
    });
    constexpr int loadsPerThread = 25;
    const auto loadMany = [&] {
        int loaded = 0;
        // Counts the loads that report the given bundle as their path; every load must do so.
        for (int i = 0; i < loadsPerThread; ++i) loaded += SortformerModels::load(config, bundle).mainModel().bundlePath() == bundle;
        return loaded;
    };
    auto first = std::async(std::launch::async, loadMany);
    auto second = std::async(std::launch::async, loadMany);
    // Both threads are held inside the runtime here, and the folder is checked unchanged while
    // they wait.
    EXPECT_TRUE(gate.waitForArrivals(2));
    EXPECT_EQ(testing::folderIdentity(bundle.parent_path()), before);
    gate.open();
    for (auto* loads : {&first, &second}) {
        // The wait is bounded by eventDeadline, so a hung load fails the test instead of blocking
        // it.
        ASSERT_EQ(loads->wait_for(testing::eventDeadline), std::future_status::ready);
        EXPECT_EQ(loads->get(), loadsPerThread);
    }
    EXPECT_EQ(testing::folderIdentity(bundle.parent_path()), before);
    EXPECT_TRUE(fs::is_empty(home.temporary()));
}

// Environment variable through which the parent hands the bundle path to the child.
constexpr const char* childBundleVariable = "TESSARO_TEST_CHILD_SORTFORMER_BUNDLE";
constexpr int loadsPerProcess = 25;

// The second process of TwoProcessesLoadingOneBundleAllSucceedAndOnlyReadIt: its first load waits
// inside the model runtime until the parent has done all of its loads.
TEST(SortformerModelsChildProcess, LoadsTheBundleItsParentNames) {
    // Without both the bundle variable and a handed-over gate, the test skips, so a normal run of
    // the suite does nothing here.
    const auto bundle = platform::system::environmentValue(childBundleVariable);
    const auto gate = testing::ProcessGate::handedOver();
    if (!bundle || !gate) GTEST_SKIP() << "runs only as the child process of another test";
    // Called before the first load in the child process.
    sortformer::registerSortformerKind();
    bool isFirst = true;
    const testing::ScopedLoadHook hook([&](const fs::path&) {
        // std::exchange makes only the first load wait at the gate.
        if (std::exchange(isFirst, false)) EXPECT_TRUE(gate->pass());
    });
    for (int i = 0; i < loadsPerProcess; ++i) {
        EXPECT_EQ(SortformerModels::load(SortformerConfig::fastV2_1(), *bundle).mainModel().bundlePath(), *bundle);
    }
}

TEST_F(SortformerModelsTest, TwoProcessesLoadingOneBundleAllSucceedAndOnlyReadIt) {
    const SortformerConfig config = SortformerConfig::fastV2_1();
    const fs::path bundle = sortformer::writeSortformerBundle(home.root() / "models", config);
    const auto before = testing::folderIdentity(bundle.parent_path());
    const testing::ProcessGate gate(home.root() / "gate");
    const fs::path temporary = home.root() / "models-tmp";  // the child's output stays out of it
    fs::create_directories(temporary);
    testing::ChildTestProcess child("SortformerModelsChildProcess.LoadsTheBundleItsParentNames",
                                    {{childBundleVariable, bundle.string()}, gate.environmentEntry(),
                                     {"TMPDIR", temporary.string()}});
    // True once the child's first load has reached the gate, so the parent's loads run while the
    // child is inside the runtime.
    const bool isChildLoading = gate.waitForArrival();
    EXPECT_TRUE(isChildLoading) << child.output();
    {
        // The parent uses the same temporary folder as the child, so the final emptiness check
        // covers both processes.
        const testing::ScopedEnvironment temporaryFolder("TMPDIR", temporary.string());
        for (int i = 0; i < loadsPerProcess; ++i) EXPECT_EQ(SortformerModels::load(config, bundle).mainModel().bundlePath(), bundle);
    }
    EXPECT_EQ(testing::folderIdentity(bundle.parent_path()), before);
    // Opening the gate lets the child finish its loads, and only then is its result checked.
    gate.open();
    testing::expectChildTestPassed(child);
    EXPECT_EQ(testing::folderIdentity(bundle.parent_path()), before);
    EXPECT_TRUE(fs::is_empty(temporary));
}

// The configuration is checked before the bundle is touched or any array is sized, with the state
// updater's own refusal.
TEST_F(SortformerModelsTest, LoadingRefusesAConfigurationTheArraysCannotBeSizedFrom) {
    const fs::path package = home.root() / "package" / "Sortformer.mlpackage";
    fs::create_directories(package.parent_path());
    fs::rename(sortformer::writeSortformerBundle(home.root() / "package", SortformerConfig::fastV2_1()), package);
    const fs::path bundle = sortformer::writeSortformerBundle(home.root() / "models", SortformerConfig::fastV2_1());
    struct Case {
        int64_t chunkRightContext;
        std::string detail;
    };
    const Case cases[] = {
        {1'000'000'000'000, "chunkRightContext (1000000000000) must be at most 24999 model frames"},
        {int64_t{1} << 61, "chunkRightContext (2305843009213693952) must be at most 24999 model frames"},  // × 8 overflows
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunkRightContext);
        SortformerConfig config = SortformerConfig::fastV2_1();
        config.chunkRightContext = c.chunkRightContext;
        // The updater's own refusal supplies the detail that every loading path must repeat.
        const auto updaterError = errorThrownBy<SortformerError>([&] { SortformerStateUpdater updater(config); });
        EXPECT_EQ(updaterError.detail(), c.detail);
        for (const fs::path& source : {package, bundle}) {
            const auto error = errorThrownBy<SortformerError>([&] { SortformerModels::load(config, source); });
            // Each refusal is a configurationError whose message is the updater's detail, for both
            // the package and the compiled bundle.
            EXPECT_EQ(error.kind(), SortformerError::Case::configurationError);
            EXPECT_EQ(std::string(error.what()), "Configuration error: " + c.detail);
        }
        const auto error = errorThrownBy<SortformerError>(
            [&] { SortformerModels(config, platform::ml::Model::load(bundle), 0.0); });
        EXPECT_EQ(std::string(error.what()), "Configuration error: " + c.detail);
    }
    EXPECT_EQ(testing::entryNamesIn(package.parent_path()), std::set<std::string>{"Sortformer.mlpackage"});
}

}  // namespace
}  // namespace tessaro
