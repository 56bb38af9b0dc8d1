/*
 * Tests how DiarizerModels picks its compute configuration and where it loads model bundles from.
 * A fake repository service publishes the online diarizer bundles and records server requests, so
 * the tests can tell a fetch from a cache read. The download path fills the repository's own
 * folder beside the path it is given and turns low-precision GPU accumulation on. A cache that
 * fails to load is deleted and fetched once more, with each step logged. The local path loads the
 * given bundle files with the caller's configuration unchanged.
 */
#include "speech/Diarizer/Core/DiarizerModels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/system/SystemLog.h"
#include "speech/DownloadUtils.h"
#include "speech/ModelNames.h"
#include "speech/Repo.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/diarizer/OnlineDiarizerModels.h"
#include "tests/support/repo/FakeRepositoryService.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
using platform::ml::ModelConfiguration;

// The CI variable counts as present even when empty, which selects CPU and Neural Engine; unset,
// all units are used. Low-precision GPU accumulation is on in every case.
TEST(DiarizerModelsConfigurationTest, CiVariableSelectsNeuralEngineWhenPresentAtAll) {
    struct Case {
        std::optional<std::string> ci;
        ComputeUnits expected;
    };
    for (const Case& c : {Case{"", ComputeUnits::cpuAndNeuralEngine}, Case{"true", ComputeUnits::cpuAndNeuralEngine},
                          Case{std::nullopt, ComputeUnits::all}}) {
        const testing::ScopedEnvironment ci("CI", c.ci);
        const ModelConfiguration configuration = DiarizerModels::defaultConfiguration();
        EXPECT_EQ(configuration.computeUnits, c.expected) << c.ci.value_or("(unset)");
        EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
    }
}

class DiarizerModelsLoadingTest : public ::testing::Test {
protected:
    // Every path sits under the fake service's temporary home; cacheFolder is the repository's
    // folder name inside parent.
    fs::path staging() const { return service.home().root() / "staging"; }
    fs::path parent() const { return service.home().root() / "P"; }
    fs::path cacheFolder() const { return parent() / Repo(Repo::diarizer).folderName(); }

    testing::FakeRepositoryService service;
};

// The given folder is never created: the repository folder beside it is filled instead. The
// caller's compute units are kept, but low-precision accumulation is switched back on.
TEST_F(DiarizerModelsLoadingTest, CachedPathFillsTheRepositoryFolderBesideTheGivenOneWithTheCallersUnitsOnly) {
    auto& repository = testing::diarizer::publishOnlineDiarizerRepository(service, staging());
    const ModelConfiguration caller{ComputeUnits::cpuOnly, false};

    const auto models = DiarizerModels::download(parent() / "custom", caller);
    EXPECT_FALSE(repository.fetchedFiles().empty());
    EXPECT_FALSE(fs::exists(parent() / "custom"));
    EXPECT_EQ(models.segmentationModel.bundlePath(), cacheFolder() / ModelNames::Diarizer::segmentationFile);
    EXPECT_EQ(models.embeddingModel.bundlePath(), cacheFolder() / ModelNames::Diarizer::embeddingFile);
    for (const auto* model : {&models.segmentationModel, &models.embeddingModel}) {
        EXPECT_EQ(model->configuration(), (ModelConfiguration{ComputeUnits::cpuOnly, true}));
    }
    EXPECT_GT(models.compilationDuration, 0.0);

    // The aliases read the same cache without fetching again.
    service.server().clearRequests();
    // load with another sibling path and downloadIfNeeded with cacheFolder itself, whose parent is
    // also P, both reach the same cache.
    const auto again = DiarizerModels::load(parent() / "other", caller);
    EXPECT_EQ(again.segmentationModel.bundlePath(), models.segmentationModel.bundlePath());
    EXPECT_EQ(DiarizerModels::downloadIfNeeded(cacheFolder()).embeddingModel.bundlePath(),
              models.embeddingModel.bundlePath());
    EXPECT_EQ(service.server().requestCount(), 0u);
}

// The cache holds a segmentation bundle scripted to fail loading, which forces one delete and
// refetch. The unrelated file in the given folder must survive, and the recovery is logged with no
// fault entries or [ERROR] text.
TEST_F(DiarizerModelsLoadingTest, BrokenCacheIsDeletedAndFetchedAgainButTheGivenFolderStays) {
    testing::diarizer::publishOnlineDiarizerRepository(service, staging());
    testing::diarizer::writeSegmentationBundle(cacheFolder(), {.failLoad = "corrupt weights"});
    testing::diarizer::writeEmbeddingBundle(cacheFolder());
    testing::writeFileContents(parent() / "custom" / "keep.txt", "mine");

    testing::LogCapture capture;
    const auto models = DiarizerModels::download(parent() / "custom");
    EXPECT_EQ(models.segmentationModel.bundlePath(), cacheFolder() / ModelNames::Diarizer::segmentationFile);
    EXPECT_TRUE(fs::exists(parent() / "custom" / "keep.txt"));
    EXPECT_EQ(capture.entriesContaining("First load failed: ").size(), 1u);
    EXPECT_EQ(capture.entriesContaining("Deleting cache and re-downloading").size(), 1u);
    EXPECT_EQ(capture.entriesContaining("Successfully deleted corrupted cache at " + cacheFolder().string()).size(), 1u);
    EXPECT_TRUE(capture.messages(platform::system::LogType::fault).empty());
    EXPECT_EQ(capture.standardErrorText().find("[ERROR]"), std::string::npos);
}

TEST_F(DiarizerModelsLoadingTest, RetryIsSilentAboutACacheFolderThatWasNeverMade) {
    auto& repository = testing::diarizer::publishOnlineDiarizerRepository(service, staging());
    // The first listing is refused and the cache folder made for it removed, so the retry finds
    // no folder to delete.
    const std::string route = repository.listingRoute("");
    // The real listing is fetched before the route is replaced, so later requests can be answered
    // with it.
    const auto listing = DownloadUtils::fetchWithAuth(service.server().baseUrl() + route).body;
    // Shared and atomic so the copied handler flips it once: exchange returns false only on the
    // first request.
    auto refused = std::make_shared<std::atomic<bool>>(false);
    service.server().route(route, [listing, refused, folder = cacheFolder()](const testing::RecordedRequest&) {
        if (!refused->exchange(true)) {
            fs::remove_all(folder);
            return testing::ScriptedResponse::notFound();
        }
        return testing::ScriptedResponse::json(std::string(listing.begin(), listing.end()));
    });

    testing::LogCapture capture;
    // With cacheFolder passed directly, the first attempt fails on the refused listing, and the
    // retry finds nothing to delete, so neither a deletion success nor a failure is logged.
    const auto models = DiarizerModels::download(cacheFolder());
    EXPECT_EQ(models.embeddingModel.bundlePath(), cacheFolder() / ModelNames::Diarizer::embeddingFile);
    EXPECT_EQ(capture.entriesContaining("First load failed: ").size(), 1u);
    EXPECT_TRUE(capture.entriesContaining("Successfully deleted corrupted cache").empty());
    EXPECT_TRUE(capture.entriesContaining("Failed to delete cache").empty());
}

// Given explicit bundle files, load keeps the caller's configuration exactly, low-precision flag
// included, and makes no request.
TEST_F(DiarizerModelsLoadingTest, LocalPathHonoursTheWholeConfigurationAndStopsAtAFailedSegmentationBundle) {
    const fs::path folder = service.home().root() / "local";
    const ModelConfiguration caller{ComputeUnits::cpuOnly, false};
    const auto models = DiarizerModels::load(testing::diarizer::writeSegmentationBundle(folder),
                                             testing::diarizer::writeEmbeddingBundle(folder), caller);
    EXPECT_EQ(models.segmentationModel.configuration(), caller);
    EXPECT_EQ(models.embeddingModel.configuration(), caller);
    EXPECT_EQ(service.server().requestCount(), 0u);

    const fs::path broken = service.home().root() / "broken";
    const auto segmentation = testing::diarizer::writeSegmentationBundle(broken, {.failLoad = "segmentation broken"});
    const auto embedding = testing::diarizer::writeEmbeddingBundle(broken, {.failLoad = "embedding broken"});
    // Both bundles are broken, yet the error names the segmentation one, so loading stops there;
    // that bundle is left on disk.
    try {
        DiarizerModels::load(segmentation, embedding);
        FAIL() << "the broken bundle loaded";
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find("segmentation broken"), std::string::npos) << error.what();
    }
    EXPECT_TRUE(fs::exists(segmentation));
}

}  // namespace
}  // namespace tessaro
