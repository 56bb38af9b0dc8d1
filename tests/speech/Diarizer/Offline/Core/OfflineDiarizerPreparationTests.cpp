/*
 * Tests how OfflineDiarizerManager prepares its offline models from a synthetic repository
 * published into a FakeRepositoryService. It covers the first load with its prewarm runs, the skip
 * on a repeated call, the purge on a forced call, recovery from a broken cache and a failure that
 * reaches the caller. It also covers prewarm failures that do not stop preparation, and the
 * preparation that process() triggers. Each test publishes the repository before the manager is
 * used, then checks exact counts of captured log lines, recorded synthetic-backend calls and files
 * fetched from the repository. A LogCapture sees only what is logged while it is alive, so each
 * one is created just before the call it observes.
 */
#include "speech/Diarizer/Offline/Core/OfflineDiarizerManager.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/ml/MultiArray.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/diarizer/OfflineModels.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/repo/FakeRepositoryService.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
namespace offline = testing::offline;

// One FakeRepositoryService per test, so every test starts with a fresh fake home, models
// directory and repository.
class OfflineDiarizerPreparationTest : public ::testing::Test {
protected:
    // Stages the model set under "staging" in the fake home, with a 128-value vector of ones, and
    // publishes it. leftOut names entries to omit, which lets a test publish an incomplete
    // repository. The returned repository is what the tests use to count fetched files.
    testing::FakeRepository& publish(const offline::OfflineModelSet& models = {}, const std::vector<std::string>& leftOut = {}) {
        return offline::publishOfflineRepository(service_, service_.home().root() / "staging",
                                                 std::vector<float>(128, 1.0f), leftOut, models);
    }
    fs::path directory() const { return service_.modelsDirectory(); }
    // The cache folder inside the models directory, where tests plant left-over files or corrupt
    // cached ones.
    fs::path cacheFolder() const { return directory() / "speaker-diarization"; }

    // Number of captured entries that contain text, so a test can require a line exactly once or
    // never.
    static size_t count(const testing::LogCapture& capture, const std::string& text) {
        return capture.entriesContaining(text).size();
    }

    testing::FakeRepositoryService service_;
};

TEST_F(OfflineDiarizerPreparationTest, LoadsOncePrewarmsAndThenSkips) {
    auto& repository = publish();
    // Clears earlier recordings, so the recorded calls checked below come only from this
    // preparation.
    testing::SyntheticBackend::install().clearRecordedCalls();
    OfflineDiarizerManager manager;
    testing::LogCapture capture;
    manager.prepareModels(directory());
    EXPECT_TRUE(manager.hasModels());
    EXPECT_EQ(count(capture, "Offline diarizer models initialized"), 1u);
    EXPECT_EQ(count(capture, "Offline diarizer models loaded from " + directory().string()), 1u);
    const auto prewarmed = capture.entriesContaining("Segmentation model prewarmed in ");
    ASSERT_EQ(prewarmed.size(), 1u);
    // The prewarm time must be printed in seconds with exactly three decimals.
    EXPECT_THAT(prewarmed[0].message, ::testing::MatchesRegex("Segmentation model prewarmed in [0-9]+\\.[0-9]{3}s"));
    EXPECT_EQ(count(capture, "Embedding stack prewarmed in "), 1u);

    // The segmentation model ran once on a zero window of 10 s at 16 kHz; the embedding model on
    // one frame of the whole window, resampled to its weight frames.
    const auto segmentationCalls = testing::SyntheticBackend::install().recordedCalls("Segmentation");
    ASSERT_EQ(segmentationCalls.size(), 1u);
    const auto audio = *segmentationCalls[0].inputs.featureValue("audio")->multiArrayValue();
    // 160000 samples is 10 s at 16 kHz, in a batch of one and a channel of one.
    EXPECT_EQ(audio.shape(), (std::vector<int64_t>{1, 1, 160000}));
    bool isSilent = true;
    // The loop stops at the first non-zero sample, so isSilent is true only if every sample is 0.
    for (int64_t i = 0; i < audio.count() && isSilent; ++i) isSilent = audio.value(i) == 0.0;
    EXPECT_TRUE(isSilent);
    bool hasWholeWindowWeights = false;
    for (const auto& call : testing::SyntheticBackend::install().recordedCalls("Embedding")) {
        const auto weights = *call.inputs.featureValue("weights")->multiArrayValue();
        // An empty weights input does not count as all ones. At least one embedding call must have
        // weights of 1 across the whole window.
        bool allOnes = weights.count() > 0;
        for (int64_t i = 0; i < weights.count() && allOnes; ++i) allOnes = weights.value(i) == 1.0;
        hasWholeWindowWeights = hasWholeWindowWeights || allOnes;
    }
    EXPECT_TRUE(hasWholeWindowWeights);

    // Takes a snapshot of the fetch count, so the skipped call can be shown to fetch nothing.
    const auto fetched = repository.fetchedFiles().size();
    testing::LogCapture second;
    manager.prepareModels(directory());
    EXPECT_EQ(count(second, "Offline diarizer models already prepared; skipping load"), 1u);
    EXPECT_EQ(count(second, "Offline diarizer models initialized"), 0u);
    EXPECT_EQ(repository.fetchedFiles().size(), fetched);
}

TEST_F(OfflineDiarizerPreparationTest, AForcedCallPurgesTheCachedRepository) {
    auto& repository = publish();
    OfflineDiarizerManager manager;
    manager.prepareModels(directory());
    // A file the repository never had. The forced call must remove it along with the rest of the
    // cached folder.
    testing::writeFileContents(cacheFolder() / "left-over", "x");
    const auto fetched = repository.fetchedFiles().size();

    testing::LogCapture capture;
    // The third argument forces the preparation even though this manager already holds models.
    manager.prepareModels(directory(), std::nullopt, true);
    EXPECT_FALSE(fs::exists(cacheFolder() / "left-over"));
    // After the purge the repository is fetched again.
    EXPECT_GT(repository.fetchedFiles().size(), fetched);
    EXPECT_EQ(count(capture, "Offline diarizer models initialized"), 1u);

    // Without a cached folder there is nothing to purge and nothing to warn about.
    OfflineDiarizerManager fresh;
    const fs::path empty = service_.home().root() / "empty-models";
    fs::create_directories(empty);
    // A forced call on a directory without the cache folder still loads the models.
    fresh.prepareModels(empty, std::nullopt, true);
    EXPECT_TRUE(fresh.hasModels());
    // The capture from above is still alive, so this also covers the fresh manager's forced call.
    EXPECT_EQ(count(capture, "Failed to purge diarizer cache"), 0u);
}

TEST_F(OfflineDiarizerPreparationTest, ABrokenCacheHealsWithOneFallbackAtMost) {
    struct Case {
        const char* name;
        const char* brokenFile;
        size_t fallbacks;
    };
    // fallbacks is the expected number of fallback rounds, each of which logs the three lines
    // checked below.
    const std::vector<Case> cases = {
        // The bundle loader does not read the parameter file: only a second load of the whole
        // set, after the purge, heals it.
        {"parameter file", "plda-parameters.json", 1},
        // A broken bundle the bundle loader heals itself (it deletes and fetches the repository).
        {"bundle", "Segmentation.mlmodelc/model.json", 0},
    };
    publish();
    for (const auto& c : cases) {
        // A temporary manager first fills the cache with a good copy, so only the file broken next
        // is damaged.
        OfflineDiarizerManager().prepareModels(directory());
        // Overwrites the file with truncated JSON.
        testing::writeFileContents(cacheFolder() / c.brokenFile, "{\"tensors\": ");

        // A new manager, so the call loads from the broken cache instead of skipping as already
        // prepared.
        OfflineDiarizerManager manager;
        testing::LogCapture capture;
        manager.prepareModels(directory());
        EXPECT_TRUE(manager.hasModels()) << c.name;
        EXPECT_EQ(count(capture, "Initial offline diarizer model load failed: "), c.fallbacks) << c.name;
        EXPECT_EQ(count(capture, "Attempting fallback download and compilation"), c.fallbacks) << c.name;
        const auto done = capture.entriesContaining("Fallback download + compile completed in ");
        ASSERT_EQ(done.size(), c.fallbacks) << c.name;
        for (const auto& entry : done) {
            // The completion line must show the time with two decimals and end with the models
            // directory.
            EXPECT_THAT(entry.message, ::testing::MatchesRegex("Fallback download \\+ compile completed in [0-9]+\\.[0-9]{2}s at " +
                                                               directory().string()));
        }
    }
}

TEST_F(OfflineDiarizerPreparationTest, TheSecondFailureReachesTheCaller) {
    // Leaves the FBank bundle out of the repository, so the fallback download cannot repair the
    // set either.
    publish({}, {"FBank.mlmodelc"});
    OfflineDiarizerManager manager;
    testing::LogCapture capture;
    // The fallback load's failure propagates out of prepareModels, and the manager holds no
    // models.
    EXPECT_ANY_THROW(manager.prepareModels(directory()));
    EXPECT_FALSE(manager.hasModels());
    EXPECT_EQ(count(capture, "Initial offline diarizer model load failed: "), 1u);
    EXPECT_EQ(count(capture, "Fallback offline diarizer model load failed: "), 1u);
}

TEST_F(OfflineDiarizerPreparationTest, PrewarmFailuresLeavePreparationSuccessful) {
    // A window of no finite sample count is refused by the prewarm of both stacks.
    auto unbounded = OfflineDiarizerConfig::defaultConfig();
    // With an infinite window, samplesPerWindow throws OfflineDiarizationError. Its message is
    // kept as refusal, so the expected log lines carry the exact text.
    unbounded.segmentation.windowDurationSeconds = std::numeric_limits<double>::infinity();
    std::string refusal;
    try {
        static_cast<void>(unbounded.samplesPerWindow());
    } catch (const OfflineDiarizationError& error) {
        refusal = error.what();
    }
    // Guards that the configuration really is refused before the cases rely on it.
    ASSERT_FALSE(refusal.empty());
    offline::OfflineModelSet failingSegmentation;
    // Segmentation extras set so that its prediction fails. The case expects only the segmentation
    // prewarm to be skipped, while the embedding stack still prewarms.
    failingSegmentation.segmentationExtras.failingFromPrediction = 1;

    struct Case {
        const char* name;
        OfflineDiarizerConfig config;
        offline::OfflineModelSet models;
        std::string segmentationLine;
        std::string embeddingLine;
    };
    const std::vector<Case> cases = {
        {"unrepresentable window", unbounded, {}, "Segmentation prewarm skipped: " + refusal, "Embedding prewarm skipped: " + refusal},
        {"failing prediction", OfflineDiarizerConfig::defaultConfig(), failingSegmentation,
         "Segmentation prewarm skipped: ", "Embedding stack prewarmed in "},
    };
    for (const auto& c : cases) {
        // Each case publishes into its own service, so the two cases share no repository or cache.
        testing::FakeRepositoryService service;
        offline::publishOfflineRepository(service, service.home().root() / "staging", std::vector<float>(128, 1.0f), {}, c.models);
        OfflineDiarizerManager manager(c.config);
        testing::LogCapture capture;
        manager.prepareModels(service.modelsDirectory());
        EXPECT_TRUE(manager.hasModels()) << c.name;
        EXPECT_EQ(count(capture, c.segmentationLine), 1u) << c.name;
        EXPECT_EQ(count(capture, c.embeddingLine), 1u) << c.name;
        // Preparation still reports the load once, whatever happened to the prewarm.
        EXPECT_EQ(count(capture, "Offline diarizer models loaded from "), 1u) << c.name;
    }
}

TEST_F(OfflineDiarizerPreparationTest, TheFirstRunPreparesTheModels) {
    publish();
    OfflineDiarizerManager manager;
    testing::LogCapture capture;
    // process() is called without prepareModels, so the manager must prepare itself first. The
    // audio holds two spans at different levels, expected as two speakers.
    const auto result = manager.process(offline::scriptedLevels(12.0, {{0.0, 5.0, 1.0f}, {6.0, 11.0, 2.0f}}));
    EXPECT_TRUE(manager.hasModels());
    // The load comes from the default models directory, since no directory was passed.
    EXPECT_EQ(count(capture, "Offline diarizer models loaded from " + OfflineDiarizerModels::defaultModelsDirectory().string()), 1u);
    ASSERT_EQ(result.segments.size(), 2u);
    EXPECT_EQ(result.segments[0].speakerId(), "S1");
    EXPECT_EQ(result.segments[1].speakerId(), "S2");
    ASSERT_TRUE(result.timings);
    // The model compilation time is positive because the preparation happened inside this
    // process() call.
    EXPECT_GT(result.timings->modelCompilationSeconds(), 0.0);
}

}  // namespace
}  // namespace tessaro
