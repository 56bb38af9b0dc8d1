/*
 * Exercises AsrModels' download, load, presence and validation paths against a
 * FakeRepositoryService, which serves published Parakeet repositories from a local home, and
 * against helpers that write model sets straight into a version's cache folder. A typical test
 * either publishes a repository and downloads into the cache folder, or writes the files there and
 * loads them. It then checks the compute units of each model, the lines captured by LogCapture,
 * and the number of requests the fake server received. Separate cases cover the CTC-only version
 * being refused, forced re-download, picking the int4 encoder, vocabulary file formats,
 * cancellation while the optional CTC head is fetched, and trailing path separators.
 */
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/CancellationScope.h"
#include "platform/system/UserFolders.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrModels.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.h"
#include "tests/support/Files.h"
#include "tests/support/ExpectErrorCase.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/audio/AudioFixtures.h"
#include "tests/support/parakeet/ParakeetBundles.h"
#include "tests/support/parakeet/ParakeetRepository.h"
#include "tests/support/repo/FakeRepositoryService.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
namespace parakeet = testing::parakeet;
using platform::ml::ComputeUnits;
using testing::FakeRepositoryService;
using testing::LogCapture;
using testing::ScopedEnvironment;

using testing::failsWith;

// Every test runs against a loopback repository service, so nothing reaches the network.
class AsrModelsTest : public ::testing::Test {
protected:
    // Every path a test uses is built under the fake service's models directory. cacheFolder takes
    // the folder name from AsrModels::repo(version), so it matches the folder the code under test
    // reads and writes.
    fs::path root() const { return service.modelsDirectory(); }
    fs::path cacheFolder(AsrModelVersion version) const { return root() / AsrModels::repo(version).folderName(); }
    fs::path staging() const { return service.home().root() / "staging"; }

    // GoogleTest builds a new fixture for each test, so each test starts with an empty service, an
    // empty models directory and a request count of zero.
    FakeRepositoryService service;
};

TEST_F(AsrModelsTest, ConfigurationsAndCacheFolder) {
    // With no configuration given, loads use these defaults; the other tests rely on them, for
    // example the cpuAndNeuralEngine units expected after loading with std::nullopt.
    const auto defaults = AsrModels::defaultConfiguration();
    EXPECT_EQ(defaults.computeUnits, ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(defaults.allowLowPrecisionAccumulationOnGPU);
    {
        // Each block sets the CI variable only for its own scope, and the variable's previous
        // state is restored when the block ends.
        ScopedEnvironment ci("CI", "");
        const auto optimized = AsrModels::optimizedConfiguration(false);
        EXPECT_EQ(optimized.computeUnits, ComputeUnits::cpuOnly);
        EXPECT_FALSE(optimized.allowLowPrecisionAccumulationOnGPU);
    }
    {
        ScopedEnvironment ci("CI", std::nullopt);
        const auto optimized = AsrModels::optimizedConfiguration(true);
        EXPECT_EQ(optimized.computeUnits, ComputeUnits::cpuAndNeuralEngine);
        EXPECT_TRUE(optimized.allowLowPrecisionAccumulationOnGPU);
    }
    // The optimized prediction options come with no output backings preset.
    EXPECT_TRUE(AsrModels::optimizedPredictionOptions().outputBackings.empty());
    // The default cache folder is the version's repository folder name under the application
    // support directory, in Tessaro/Models.
    EXPECT_EQ(AsrModels::defaultCacheDirectory(AsrModelVersion::tdtJa),
              platform::system::applicationSupportDirectory() / "Tessaro" / "Models" / "parakeet-ja");
    // Only these four bundle names are required. The vocabulary file and the optional CTC head are
    // not in the set.
    EXPECT_EQ(AsrModels::requiredModelNames(), (ModelNames::NameSet{"Preprocessor.mlmodelc", "Encoder.mlmodelc",
                                                                    "Decoder.mlmodelc", "JointDecision.mlmodelc"}));
}

// A CTC-only version is rejected by both entry points, and each message names the dedicated class
// to use instead.
TEST_F(AsrModelsTest, CtcOnlyVersionIsRefusedBeforeAnyWork) {
    LogCapture capture;
    EXPECT_THAT(
        [&] { AsrModels::download(root() / "x", true, AsrModelVersion::ctcZhCn); },
        failsWith("Failed to download ASR models: CTC-only model ctcZhCn must be downloaded via its dedicated model "
                  "class (e.g., CtcZhCnModels)"));
    EXPECT_THAT(
        [&] { AsrModels::load(root() / "x", std::nullopt, AsrModelVersion::ctcZhCn); },
        failsWith("Failed to load ASR models: CTC-only model ctcZhCn must be loaded via its dedicated manager class "
                  "(e.g., CtcZhCnManager)"));
    // The refusal happens before any other work: nothing is logged, the models root is never
    // created and the server receives no request.
    EXPECT_TRUE(capture.entries().empty());
    EXPECT_FALSE(fs::exists(root()));
    EXPECT_EQ(service.server().requestCount(), 0u);
}

TEST_F(AsrModelsTest, DownloadLoadAndTranscribeFromAnEmptyCache) {
    // The v2 repository is published into a staging folder and served by the fake service; the
    // download below fetches from it.
    parakeet::publishParakeetRepository(service, staging(), AsrModelVersion::v2);
    const fs::path target = cacheFolder(AsrModelVersion::v2);

    // download returns the folder it filled, here the target exactly as it was passed.
    const fs::path returned = AsrModels::download(target, false, AsrModelVersion::v2);
    EXPECT_EQ(returned, target);
    EXPECT_TRUE(AsrModels::modelsExist(target, AsrModelVersion::v2));

    // A std::nullopt configuration falls back to the defaults, so every model except the
    // preprocessor gets cpuAndNeuralEngine.
    const AsrModels models = AsrModels::load(returned, std::nullopt, AsrModelVersion::v2);
    EXPECT_TRUE(models.usesSplitFrontend());
    EXPECT_TRUE(models.encoder.has_value());
    EXPECT_EQ(models.vocabulary, parakeet::testVocabulary());
    // The preprocessor runs on the CPU alone, everything else where the configuration says.
    EXPECT_EQ(models.preprocessor.configuration().computeUnits, ComputeUnits::cpuOnly);
    // The pointers let one loop check models of the same type, whether held in a std::optional
    // (the encoder) or held directly.
    for (const auto* model : {&*models.encoder, &models.decoder, &models.joint}) {
        EXPECT_EQ(model->configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
    }

    auto manager = AsrManager::create();
    manager->loadModels(models);
    const fs::path wav = service.home().root() / "speech.wav";
    testing::writeWavFile(wav, parakeet::scriptedAudio(32000, {{3, 0, 1}, {4, 8, 1}}), 16000, 1,
                          testing::WavEncoding::pcm16);
    // The value 2 here matches the decoderLayers() that AsrModelVersionTests expects for v2.
    auto state = TdtDecoderState::make(2);
    const ASRResult result = manager->transcribe(wav, state);
    EXPECT_EQ(result.text, "the dog");
    ASSERT_EQ(result.tokenTimings->size(), 2u);
    EXPECT_DOUBLE_EQ((*result.tokenTimings)[1].startTime, 4 * 0.08);
    EXPECT_FLOAT_EQ(result.confidence, parakeet::jointProbability(1));

    // A second download finds everything present and fetches nothing.
    service.server().clearRequests();
    AsrModels::download(target, false, AsrModelVersion::v2);
    EXPECT_EQ(service.server().requestCount(), 0u);
}

// After a first download, writing a stray file into the cache folder and forcing a download with a
// differently named folder shows which folder the force clears.
TEST_F(AsrModelsTest, ForcedDownloadRemovesOnlyTheCacheFolder) {
    auto& repository = parakeet::publishParakeetRepository(service, staging(), AsrModelVersion::v2);
    AsrModels::download(cacheFolder(AsrModelVersion::v2), false, AsrModelVersion::v2);
    // The first download's fetch count becomes the baseline for the forced download below.
    const size_t firstFetches = repository.fetchedFiles().size();
    ASSERT_GT(firstFetches, 0u);

    // A folder of another name beside the cache folder: its files are read and written in the
    // cache folder, so that is what a forced download replaces.
    const fs::path given = root() / "my-models";
    testing::writeFileContents(given / "keep.txt", "mine");
    testing::writeFileContents(cacheFolder(AsrModelVersion::v2) / "stale.txt", "old");
    // The call returns the folder it was given, even though the files it replaced live in the
    // cache folder.
    EXPECT_EQ(AsrModels::download(given, true, AsrModelVersion::v2), given);
    EXPECT_TRUE(fs::exists(given / "keep.txt"));
    EXPECT_FALSE(fs::exists(cacheFolder(AsrModelVersion::v2) / "stale.txt"));
    EXPECT_TRUE(AsrModels::modelsExist(given, AsrModelVersion::v2));
    // The forced download fetches every file again, so the fetch count doubles, e.g. from 6 to 12,
    // rather than growing by the missing files only.
    EXPECT_EQ(repository.fetchedFiles().size(), 2 * firstFetches);
}

// A configuration passed in is used for every model except the split-frontend preprocessor.
TEST_F(AsrModelsTest, ComputeUnitsOfAGivenConfiguration) {
    parakeet::writeParakeetModelSet(cacheFolder(AsrModelVersion::v2), AsrModelVersion::v2);
    parakeet::writeParakeetModelSet(cacheFolder(AsrModelVersion::tdtCtc110m), AsrModelVersion::tdtCtc110m);
    const platform::ml::ModelConfiguration gpu{ComputeUnits::cpuAndGPU, false};

    LogCapture capture;
    // On the split front end the preprocessor stays on cpuOnly even when a GPU configuration is
    // given, and the loaded models keep the configuration they were given.
    const AsrModels split = AsrModels::load(cacheFolder(AsrModelVersion::v2), gpu, AsrModelVersion::v2);
    EXPECT_EQ(split.preprocessor.configuration().computeUnits, ComputeUnits::cpuOnly);
    EXPECT_EQ(split.encoder->configuration().computeUnits, ComputeUnits::cpuAndGPU);
    EXPECT_EQ(split.joint.configuration().computeUnits, ComputeUnits::cpuAndGPU);
    EXPECT_EQ(split.configuration, gpu);
    // Each model that is loaded logs its bundle name and the units it actually received, once per
    // load.
    EXPECT_EQ(capture.entriesContaining("Loaded Preprocessor.mlmodelc with compute units: cpuOnly").size(), 1u);
    EXPECT_EQ(capture.entriesContaining("Loaded Encoder.mlmodelc with compute units: cpuAndGPU").size(), 1u);

    // The fused front end takes the configuration's units, and works without a CTC head (the head's
    // repository is not served).
    const AsrModels fused = AsrModels::load(cacheFolder(AsrModelVersion::tdtCtc110m), gpu, AsrModelVersion::tdtCtc110m);
    EXPECT_EQ(fused.preprocessor.configuration().computeUnits, ComputeUnits::cpuAndGPU);
    EXPECT_FALSE(fused.encoder.has_value());
    EXPECT_FALSE(fused.usesSplitFrontend());
    EXPECT_FALSE(fused.ctcHead.has_value());
    // A missing CTC head is logged once and does not stop the load.
    EXPECT_EQ(capture.entriesContaining("CTC head model not available: ").size(), 1u);
}

// The decoder bundle is copied under the CTC head's name, so the load finds a head on disk and
// does not ask the server for one.
TEST_F(AsrModelsTest, FusedVersionWithALocalCtcHead) {
    const fs::path folder = cacheFolder(AsrModelVersion::tdtCtc110m);
    parakeet::writeParakeetModelSet(folder, AsrModelVersion::tdtCtc110m);
    fs::copy(folder / "Decoder.mlmodelc", folder / "CtcHead.mlmodelc", fs::copy_options::recursive);
    LogCapture capture;
    const AsrModels models = AsrModels::load(folder, std::nullopt, AsrModelVersion::tdtCtc110m);
    ASSERT_TRUE(models.ctcHead.has_value());
    // The head gets cpuAndNeuralEngine with its second configuration field false, which differs
    // from the default configuration's true.
    EXPECT_EQ(models.ctcHead->configuration(),
              (platform::ml::ModelConfiguration{ComputeUnits::cpuAndNeuralEngine, false}));
    EXPECT_EQ(capture.entriesContaining("[Beta] Loaded CTC head model from local directory").size(), 1u);
}

// The route handler cancels the scope while the head's repository listing is being requested, so
// the cancellation arrives in the middle of the optional fetch.
TEST_F(AsrModelsTest, CancellationWhileTheOptionalHeadIsFetchedEndsTheLoad) {
    const fs::path folder = cacheFolder(AsrModelVersion::tdtCtc110m);
    parakeet::writeParakeetModelSet(folder, AsrModelVersion::tdtCtc110m);
    // The head is not on disk, so the load lists its repository; the caller is cancelled meanwhile.
    platform::concurrency::CancellationScope scope;
    // This is the listing route of the CTC head's repository. A request to it shows that the load
    // went looking for the head remotely.
    const std::string headListing = service.repository(Repo(Repo::parakeetCtc110m).remotePath()).listingRoute("");
    // The handler cancels first and then answers not-found; the test shows that the cancellation,
    // not the not-found answer, decides the outcome.
    service.server().route(headListing, [&scope](const testing::RecordedRequest&) {
        scope.cancel();
        return testing::ScriptedResponse::notFound();
    });
    LogCapture capture;
    // The load must end in a CancellationError raised through scope.run, not in an AsrModelsError
    // or a returned model.
    testing::errorThrownBy<platform::concurrency::CancellationError>(
        [&] { scope.run([&] { AsrModels::load(folder, std::nullopt, AsrModelVersion::tdtCtc110m); }); });
    // The listing was requested exactly once, so the head fetch was not retried after the
    // cancellation.
    EXPECT_EQ(service.server().requestCount(headListing), 1u);
    // Neither the missing-head fallback message nor the success message appears. A cancellation is
    // not treated as an absent head, and the load does not finish.
    EXPECT_TRUE(capture.entriesContaining("CTC head model not available").empty());
    EXPECT_TRUE(capture.entriesContaining("Successfully loaded all ASR models").empty());
}

TEST_F(AsrModelsTest, Int4PrecisionFetchesAndLoadsItsEncoder) {
    auto& repository = parakeet::publishParakeetRepository(service, staging(), AsrModelVersion::v3);
    const fs::path target = cacheFolder(AsrModelVersion::v3);
    // Asking for int4 precision changes which encoder bundle the download fetches.
    AsrModels::download(target, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int4);
    // The variant chose the int4 encoder's files; the int8 encoder was not fetched.
    const auto fetched = repository.fetchedFiles();
    // The bundle name is matched with a slash on each side, so "/Encoder.mlmodelc/" does not match
    // a path inside EncoderInt4.mlmodelc.
    const auto fetchedUnder = [&](const std::string& bundle) {
        return std::any_of(fetched.begin(), fetched.end(),
                           [&](const std::string& path) { return path.find("/" + bundle + "/") != std::string::npos; });
    };
    EXPECT_TRUE(fetchedUnder("EncoderInt4.mlmodelc"));
    EXPECT_FALSE(fetchedUnder("Encoder.mlmodelc"));
    EXPECT_TRUE(fetchedUnder("JointDecisionv3.mlmodelc"));

    // The load must be given the same precision as the download so that it opens
    // EncoderInt4.mlmodelc; v3 also uses its own joint bundle name.
    const AsrModels models = AsrModels::load(target, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int4);
    EXPECT_EQ(models.encoder->bundlePath().filename(), "EncoderInt4.mlmodelc");
    EXPECT_EQ(models.joint.bundlePath().filename(), "JointDecisionv3.mlmodelc");
}

// Each case rewrites the vocabulary file and then loads the whole model set. A JSON array maps
// each index to its token; an object's keys are read as signed integers.
TEST_F(AsrModelsTest, VocabularyFormats) {
    const fs::path folder = cacheFolder(AsrModelVersion::v2);
    parakeet::writeParakeetModelSet(folder, AsrModelVersion::v2);
    const fs::path vocabulary = folder / "parakeet_vocab.json";
    const struct {
        const char* text;
        AsrModels::Vocabulary expected;
        const char* failure;
    } cases[] = {
        {R"(["a", "b", "c"])", {{0, "a"}, {1, "b"}, {2, "c"}}, nullptr},
        {R"({"5": "x", "-1": "y", "k": "z", "+7": "w"})", {{5, "x"}, {-1, "y"}, {7, "w"}}, nullptr},
        {"[1, 2]", {}, "Failed to load ASR models: Vocabulary file has unexpected format"},
        {R"({"1": 2})", {}, "Failed to load ASR models: Vocabulary file has unexpected format"},
        {"not json", {}, "Failed to load ASR models: Vocabulary parsing failed"},
        {"42", {}, "Failed to load ASR models: Vocabulary parsing failed"},
        {R"("text")", {}, "Failed to load ASR models: Vocabulary parsing failed"},
    };
    // Every case overwrites the same file, so each load sees only that case's text.
    for (const auto& c : cases) {
        testing::writeFileContents(vocabulary, c.text);
        // Valid JSON of the wrong shape, such as numbers in an array or non-string values, gives
        // "unexpected format"; text that does not parse, or a bare scalar, gives "parsing failed".
        if (c.failure) {
            EXPECT_THAT([&] { AsrModels::load(folder, std::nullopt, AsrModelVersion::v2); }, failsWith(c.failure))
                << c.text;
        } else {
            EXPECT_EQ(AsrModels::load(folder, std::nullopt, AsrModelVersion::v2).vocabulary, c.expected) << c.text;
        }
    }

    // Without a vocabulary file the load fails with modelNotFound, and the error carries the file
    // name as its detail and the full path as its path.
    fs::remove(vocabulary);
    const auto missing =
        testing::errorThrownBy<AsrModelsError>([&] { AsrModels::load(folder, std::nullopt, AsrModelVersion::v2); });
    EXPECT_EQ(missing.kind(), AsrModelsError::Case::modelNotFound);
    EXPECT_EQ(missing.detail(), "parakeet_vocab.json");
    EXPECT_EQ(missing.path(), vocabulary);
}

TEST_F(AsrModelsTest, PresenceChecks) {
    const fs::path v2 = cacheFolder(AsrModelVersion::v2);
    parakeet::BundleOptions withoutVocabulary;
    withoutVocabulary.writeVocabulary = false;
    // Without the vocabulary file the model set is not present, even though all four bundles are.
    parakeet::writeParakeetModelSet(v2, AsrModelVersion::v2, ParakeetEncoderPrecision::int8, withoutVocabulary);
    EXPECT_FALSE(AsrModels::modelsExist(v2, AsrModelVersion::v2));
    parakeet::writeVocabularyFile(v2 / "parakeet_vocab.json", parakeet::testVocabulary(),
                                  parakeet::VocabularyLayout::array);
    EXPECT_TRUE(AsrModels::modelsExist(v2, AsrModelVersion::v2));
    // Any entry counts as present.
    testing::writeFileContents(cacheFolder(AsrModelVersion::tdtJa) / "vocab.json", "{}");
    for (const char* name : {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"}) {
        testing::writeFileContents(cacheFolder(AsrModelVersion::tdtJa) / name, "");
    }
    EXPECT_TRUE(AsrModels::modelsExist(cacheFolder(AsrModelVersion::tdtJa), AsrModelVersion::tdtJa));

    // The version guessed from the path: the v2 name in capitals checks the v2 files, no name v3's.
    EXPECT_TRUE(AsrModels::modelsExist(root() / "PARAKEET-TDT-0.6B-V2"));
    EXPECT_FALSE(AsrModels::modelsExist(root() / "elsewhere"));
    parakeet::writeParakeetModelSet(cacheFolder(AsrModelVersion::v3), AsrModelVersion::v3);
    // Once v3's files are in v3's cache folder, a path naming no version passes, because it falls
    // back to v3.
    EXPECT_TRUE(AsrModels::modelsExist(root() / "elsewhere"));
}

// A trailing separator must not be read as a different or nested folder, and must not trigger a
// download.
TEST_F(AsrModelsTest, GivenFolderWithTrailingSeparatorIsTheSameFolder) {
    const fs::path v2 = cacheFolder(AsrModelVersion::v2);
    parakeet::writeParakeetModelSet(v2, AsrModelVersion::v2);
    fs::path withSeparator = v2;
    withSeparator += "/";
    EXPECT_TRUE(AsrModels::modelsExist(withSeparator, AsrModelVersion::v2));
    EXPECT_EQ(AsrModels::load(withSeparator, std::nullopt, AsrModelVersion::v2).version, AsrModelVersion::v2);
    EXPECT_EQ(service.server().requestCount(), 0u);
    // v2 / v2.filename() is the folder nested inside itself; its absence shows that nothing was
    // copied or created one level down.
    EXPECT_FALSE(fs::exists(v2 / v2.filename()));
}

// isModelValid takes only a version and checks that version's default cache directory.
TEST_F(AsrModelsTest, Validation) {
    LogCapture capture;
    EXPECT_FALSE(AsrModels::isModelValid(AsrModelVersion::v2));
    EXPECT_EQ(capture.entriesContaining("Model validation failed: model files not found").size(), 1u);

    const fs::path folder = AsrModels::defaultCacheDirectory(AsrModelVersion::v2);
    parakeet::writeParakeetModelSet(folder, AsrModelVersion::v2);
    EXPECT_TRUE(AsrModels::isModelValid(AsrModelVersion::v2));

    // Removing one file inside the decoder bundle is enough to fail validation, and the log
    // message names the Decoder.
    fs::remove(folder / "Decoder.mlmodelc" / "model.json");
    EXPECT_FALSE(AsrModels::isModelValid(AsrModelVersion::v2));
    EXPECT_EQ(capture.entriesContaining("Model validation failed: Decoder - ").size(), 1u);
}

}  // namespace
}  // namespace tessaro
