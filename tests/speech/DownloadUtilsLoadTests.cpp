/*
 * Tests DownloadUtils::loadModels and its cache handling against a fake repository service served
 * over loopback HTTP, with model bundles made for a synthetic backend. The fixture either
 * publishes the four parakeet v2 bundles and a vocabulary file or writes the bundles straight into
 * the cache folder. It then loads named bundles and checks the returned models, the progress
 * reports, the log lines and the files the server handed out. Several tests damage the cache, cut
 * a transfer short or make the service unreachable, and expect one delete-and-download retry whose
 * error reaches the caller if it fails too. Others load on two threads, in a child process or
 * under cancellation to check the locking around one cache folder.
 */
#include "speech/DownloadUtils.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/CancellationScope.h"
#include "platform/foundation/PlatformError.h"
#include "platform/system/Environment.h"
#include "speech/ModelNames.h"
#include "speech/Shared/SystemInfo.h"
#include "tests/support/ChildTestProcess.h"
#include "tests/support/ExpectErrorCase.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ml/ModelBundleBuilder.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/repo/FolderContents.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using platform::foundation::PlatformError;
using platform::foundation::PlatformException;
using platform::ml::ComputeUnits;
using Phase = DownloadUtils::DownloadPhase;
using Progress = DownloadUtils::DownloadProgress;
using testing::FakeRepository;
using testing::FakeRepositoryService;
using testing::LogCapture;
using testing::ScopedEnvironment;

// The repository every test loads, with the four bundles that publishV2 serves beside a vocabulary
// file.
const Repo v2 = Repo::parakeetV2;
const std::vector<std::string> v2Bundles{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                                         "JointDecision.mlmodelc"};

// Returns the PlatformError carried by a PlatformException thrown from action; other exception
// types pass through, and if nothing throws a non-fatal failure is recorded and a default error
// returned.
PlatformError platformErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const PlatformException& error) {
        return error.error();
    }
    ADD_FAILURE() << "no platform error";
    return {};
}

// Collects the message text of each captured entry that contains text, in the order
// entriesContaining gives them.
std::vector<std::string> messages(const LogCapture& capture, const std::string& text) {
    std::vector<std::string> found;
    for (const auto& entry : capture.entriesContaining(text)) found.push_back(entry.message);
    return found;
}

class LoadModelsTest : public ::testing::Test {
protected:
    // Installing the synthetic backend lets loadModels open the synthetic bundles these tests
    // write or serve.
    void SetUp() override { testing::SyntheticBackend::install(); }

    FakeRepository& publishV2() {
        // The repository holds the four bundles plus parakeet_vocab.json, so one full download is
        // filesPerBundle × 4 + 1 files.
        FakeRepository& repo = service_.repository(v2.remotePath());
        for (const auto& bundle : v2Bundles) repo.addBundle(bundle);
        repo.addFile("parakeet_vocab.json", "{}");
        repo.publish();
        return repo;
    }

    void writeLocalBundles() {
        for (const auto& bundle : v2Bundles) {
            // Writes each bundle of the scripted synthetic kind straight into the cache folder, so
            // loading it needs no request.
            testing::writeSyntheticBundle(repoFolder(), bundle, testing::SyntheticModelDefinition{"scripted", {}});
        }
    }

    std::map<std::string, platform::ml::Model> load(const std::vector<std::string>& names,
                                                    const DownloadUtils::ProgressHandler& handler = {}) {
        // Loads into the service's models directory, the same one under which repoFolder resolves.
        return DownloadUtils::loadModels(v2, names, service_.modelsDirectory(), ComputeUnits::cpuAndNeuralEngine,
                                         std::nullopt, handler);
    }

    fs::path repoFolder() const { return service_.modelsDirectory() / v2.folderName(); }

    FakeRepositoryService service_;
};

TEST_F(LoadModelsTest, PresentBundlesLoadWithoutAnyRequest) {
    writeLocalBundles();
    std::vector<Progress> progress;
    LogCapture capture;
    // Only two of the four bundles are named, so only these two come back even though all four are
    // present.
    const auto models = load({"Encoder.mlmodelc", "Decoder.mlmodelc"}, [&](const Progress& p) { progress.push_back(p); });

    // Zero requests: finding the bundles locally skips even the listing.
    EXPECT_EQ(service_.server().requestCount(), 0u);
    ASSERT_EQ(models.size(), 2u);
    const platform::ml::Model& encoder = models.at("Encoder.mlmodelc");
    EXPECT_EQ(encoder.bundlePath(), repoFolder() / "Encoder.mlmodelc");
    EXPECT_EQ(encoder.configuration(), (platform::ml::ModelConfiguration{ComputeUnits::cpuAndNeuralEngine, true}));
    // Downloading ends at 0.5 and the two loads share the other half, 0.25 each, so Encoder starts
    // at 0.5, Decoder at 0.75, and the final compiling("") report marks 1.0.
    EXPECT_EQ(progress, (std::vector<Progress>{{0.5, Phase::downloading(0, 0)},
                                               {0.5, Phase::compiling("Encoder.mlmodelc")},
                                               {0.75, Phase::compiling("Decoder.mlmodelc")},
                                               {1.0, Phase::compiling("")}}));
    EXPECT_EQ(messages(capture, "locally"),
              std::vector<std::string>{"Found parakeet-tdt-0.6b-v2 locally, no download needed"});
    const auto compiled = messages(capture, "Compiled model ");
    ASSERT_EQ(compiled.size(), 2u);
    // rfind at position 0 is a prefix check; the line then carries the time in ms followed by
    // SystemInfo::summary().
    EXPECT_EQ(compiled[0].rfind("Compiled model Encoder.mlmodelc in ", 0), 0u);
    EXPECT_NE(compiled[0].find(" ms :: " + SystemInfo::summary()), std::string::npos);
}

TEST_F(LoadModelsTest, MissingBundlesAreDownloadedWithTheWholeProgressSequence) {
    publishV2();
    std::vector<Progress> progress;
    // An empty name list still downloads every bundle but loads none.
    const auto models = load({}, [&](const Progress& p) { progress.push_back(p); });
    EXPECT_TRUE(models.empty());
    for (const auto& bundle : v2Bundles) EXPECT_TRUE(fs::exists(repoFolder() / bundle / "coremldata.bin"));
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress.front(), (Progress{0.0, Phase::listing()}));
    // The report before last closes the download at 0.5; with nothing to load, the next report
    // jumps to 1.0.
    EXPECT_EQ(progress[progress.size() - 2].fractionCompleted, 0.5);
    EXPECT_EQ(progress.back(), (Progress{1.0, Phase::compiling("")}));
}

TEST_F(LoadModelsTest, DamagedCacheIsDeletedDownloadedAgainAndLoaded) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& bundle)> damage;
        std::string firstFailure;
        std::vector<std::string> errorLines;
    };
    // Two kinds of damage: a bundle without its coremldata.bin marker, and a plain file where the
    // bundle folder should be. Only the first logs an extra line naming the missing marker.
    const Case cases[] = {
        {"no marker", [](const fs::path& bundle) { fs::remove(bundle / "coremldata.bin"); },
         "First load failed: Missing coremldata.bin in model: Encoder.mlmodelc",
         {"Missing coremldata.bin in Encoder.mlmodelc"}},
        {"file for folder",
         [](const fs::path& bundle) {
             fs::remove_all(bundle);
             std::ofstream(bundle) << "not a folder";
         },
         "First load failed: Model path is not a directory: Encoder.mlmodelc", {}},
    };
    FakeRepository& repo = publishV2();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh local cache and a cleared request log.
        fs::remove_all(service_.modelsDirectory());
        writeLocalBundles();
        c.damage(repoFolder() / "Encoder.mlmodelc");
        service_.server().clearRequests();
        LogCapture capture;

        // The first load fails on the damage, the folder is deleted and downloaded again, and the
        // second load succeeds.
        const auto models = load({"Encoder.mlmodelc"});
        EXPECT_EQ(models.count("Encoder.mlmodelc"), 1u);
        EXPECT_EQ(messages(capture, "First load failed"), std::vector<std::string>{c.firstFailure});
        EXPECT_EQ(messages(capture, "coremldata.bin in Encoder"), c.errorLines);
        EXPECT_EQ(messages(capture, "Deleting cache"),
                  std::vector<std::string>{"Deleting cache and re-downloading\xE2\x80\xA6"});
        EXPECT_EQ(messages(capture, "Successfully deleted"),
                  std::vector<std::string>{"Successfully deleted corrupted cache at " + repoFolder().string()});
        // Every file of the repository came again, not only the damaged bundle.
        EXPECT_EQ(repo.fetchedFiles().size(), FakeRepository::filesPerBundle * v2Bundles.size() + 1);
    }
}

TEST_F(LoadModelsTest, HostileManifestIsRefusedAndTheBundleFetchedAgain) {
    FakeRepository& repo = publishV2();
    const std::string manifest = "Encoder.mlmodelc/model.json";
    const std::string good = repo.contents(manifest);
    // Nested far beyond any stack: copying it would overflow before the depth limit.
    const size_t depth = 200000;
    const std::string hostile =
        R"({"backend":"synthetic","parameters":{"deep":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
    repo.addFile(manifest, good, std::nullopt);  // listed without a size: either body is taken
    repo.publish();
    std::atomic<int> served{0};
    // The first manifest request gets the hostile body and every later one gets the good manifest.
    service_.server().route(repo.fileRoute(manifest), testing::RouteHandler([&](const testing::RecordedRequest&) {
                                return testing::ScriptedResponse::json(served++ == 0 ? hostile : good);
                            }));
    LogCapture capture;
    const auto models = load({"Encoder.mlmodelc"});
    EXPECT_EQ(models.count("Encoder.mlmodelc"), 1u);
    // The reader refuses the depth at its limit instead of exhausting the stack, and the refusal
    // counts as a failed first load.
    EXPECT_EQ(messages(capture, "First load failed"),
              std::vector<std::string>{"First load failed: Model manifest " + (repoFolder() / manifest).string() +
                                       " cannot be read (at most 4194304 bytes of JSON): The data couldn\xE2\x80\x99t be "
                                       "read because it isn\xE2\x80\x99t in the correct format. (arrays and objects "
                                       "nest deeper than 512 levels)"});
    EXPECT_EQ(messages(capture, "Successfully deleted").size(), 1u);
    // The manifest was served twice and every file fetched twice: once in the first full download,
    // once after the cache was deleted.
    EXPECT_EQ(served, 2);
    EXPECT_EQ(repo.fetchedFiles().size(), 2 * (FakeRepository::filesPerBundle * v2Bundles.size() + 1));
}

TEST_F(LoadModelsTest, VocabularyCutShortIsNeverUsedAndTheNextLoadFetchesItWhole) {
    FakeRepository& repo = service_.repository(v2.remotePath());
    for (const auto& bundle : v2Bundles) repo.addBundle(bundle);
    std::string vocabulary = "{";
    // 200 entries such as "0":"token0", each followed by a comma; the last comma then becomes the
    // closing brace.
    for (int id = 0; id < 200; ++id) vocabulary += "\"" + std::to_string(id) + "\":\"token" + std::to_string(id) + "\",";
    vocabulary.back() = '}';
    repo.addFile("parakeet_vocab.json", vocabulary);
    repo.publish();
    // The server ends the body early and, sending no length, the transfer looks complete.
    testing::ScriptedResponse cutShort = testing::ScriptedResponse::json(vocabulary);
    // Cut after 1000 bytes with no Content-Length, so only the size in the listing can reveal the
    // truncation.
    cutShort.dropAfterBytes = 1000;
    cutShort.sendsContentLength = false;
    service_.server().route(repo.fileRoute("parakeet_vocab.json"), cutShort);
    // The bundles came in whole: only the vocabulary fails.
    writeLocalBundles();

    const std::string failure = "Failed to download parakeet_vocab.json: Received 1000 bytes, but the listing gives " +
                                std::to_string(vocabulary.size()) + ".";
    // downloadRepo compares the bytes received with the listing's size and fails with both
    // numbers.
    EXPECT_THAT([&] { DownloadUtils::downloadRepo(v2, service_.modelsDirectory()); }, testing::failsWith(failure));
    // Neither the partial vocabulary nor any .tessaro-download- temporary file is left in the
    // folder.
    EXPECT_FALSE(fs::exists(repoFolder() / "parakeet_vocab.json"));
    for (const auto& file : testing::regularFilesUnder(repoFolder())) {
        EXPECT_EQ(file.find(".tessaro-download-"), std::string::npos) << file;
    }

    // All bundles are present, yet the next load knows the download did not finish.
    repo.publish();
    LogCapture capture;
    // Though all bundles are on disk, the load treats the unfinished download as incomplete, logs
    // that it did not finish and fetches again, this time bringing the full vocabulary.
    EXPECT_EQ(load({"Encoder.mlmodelc"}).count("Encoder.mlmodelc"), 1u);
    EXPECT_EQ(testing::readFileText(repoFolder() / "parakeet_vocab.json"), vocabulary);
    EXPECT_EQ(messages(capture, "did not finish"),
              std::vector<std::string>{"The last download into " + repoFolder().string() + " did not finish"});
    // Once finished, loads need no request again.
    service_.server().clearRequests();
    load({"Encoder.mlmodelc"});
    // With the download recorded as finished, the third load makes no request.
    EXPECT_EQ(service_.server().requestCount(), 0u);
}

TEST_F(LoadModelsTest, UnknownNameFailsTwiceAndTheSecondErrorReachesTheCaller) {
    publishV2();
    writeLocalBundles();
    LogCapture capture;
    // Nope.mlmodelc is not in the repository: the first load fails, the retry downloads
    // everything, and the second failure is thrown.
    const PlatformError error = platformErrorOf([&] { load({"Encoder.mlmodelc", "Nope.mlmodelc"}); });
    EXPECT_EQ(error.domain, PlatformError::cocoaDomain);
    EXPECT_EQ(error.code, PlatformError::fileReadNoSuchFile);
    EXPECT_EQ(error.path, repoFolder() / "Nope.mlmodelc");
    EXPECT_EQ(error.description, "Model file not found: Nope.mlmodelc");
    // Only the first failure is logged as such; the second reaches the caller as a file-not-found
    // error in the Cocoa domain, carrying the bundle's path.
    EXPECT_EQ(messages(capture, "First load failed").size(), 1u);
    // The retry downloaded the required bundles again.
    for (const auto& bundle : v2Bundles) EXPECT_TRUE(fs::exists(repoFolder() / bundle / "coremldata.bin"));
}

TEST_F(LoadModelsTest, UnreachableServiceStillDeletesTheCache) {
    writeLocalBundles();
    // With Decoder gone the cache is incomplete, so even loading Encoder needs the service.
    fs::remove_all(repoFolder() / "Decoder.mlmodelc");
    int closedPort = 0;
    {
        testing::LoopbackHttpServer gone;
        closedPort = gone.port();
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(closedPort);
    ScopedEnvironment registry("REGISTRY_URL", base);
    LogCapture capture;
    EXPECT_EQ(platformErrorOf([&] { load({"Encoder.mlmodelc"}); }).code, -1004);
    EXPECT_TRUE(fs::is_empty(repoFolder()));  // the second download made the folder again, empty
    // The error's text is fixed; the log names the address that could not be reached, once per attempt.
    const std::string refused =
        "Request to " + base + "/api/models/" + v2.remotePath() + "/tree/main failed: Could not connect to the server.";
    EXPECT_EQ(messages(capture, "Request to "), (std::vector<std::string>{refused, refused}));
}

TEST_F(LoadModelsTest, HostLineOncePerProcess) {
    writeLocalBundles();
    // Resetting the reporter makes the host line due again, so exactly one of the two loads logs
    // it.
    SystemInfoReporter::shared().resetForTesting();
    LogCapture capture;
    load({"Encoder.mlmodelc"});
    load({"Decoder.mlmodelc"});
    EXPECT_EQ(messages(capture, "Host environment: "),
              std::vector<std::string>{"Host environment: " + SystemInfo::summary()});
}

TEST_F(LoadModelsTest, ConcurrentLoadsOfOneFolderBothSucceed) {
    FakeRepository& repo = publishV2();
    std::vector<std::map<std::string, platform::ml::Model>> results(2);
    std::vector<std::thread> threads;
    for (auto& result : results) {
        // Both threads load the same two bundles from one empty cache at the same time.
        threads.emplace_back([&] { result = load({"Encoder.mlmodelc", "JointDecision.mlmodelc"}); });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result.size(), 2u);
    // The second load waited and found the bundles present: each file was fetched once.
    EXPECT_EQ(repo.fetchedFiles().size(), FakeRepository::filesPerBundle * v2Bundles.size() + 1);
}

// Carries the models directory from the parent test to the child process; the child test runs only
// when this variable is set.
constexpr const char* childModelsVariable = "TESSARO_TEST_CHILD_MODELS_DIRECTORY";

// The second process of TwoProcessesLoadingOneEmptyCacheDownloadItOnce.
TEST(LoadModelsChildProcess, LoadsTheCacheItsParentNames) {
    const auto directory = platform::system::environmentValue(childModelsVariable);
    if (!directory) GTEST_SKIP() << "runs only as the child process of another test";
    testing::SyntheticBackend::install();
    // The child loads with cpuOnly and only needs its load to succeed for a zero exit status.
    const auto models = DownloadUtils::loadModels(v2, {"Encoder.mlmodelc"}, *directory, ComputeUnits::cpuOnly);
    EXPECT_EQ(models.count("Encoder.mlmodelc"), 1u);
}

TEST_F(LoadModelsTest, TwoProcessesLoadingOneEmptyCacheDownloadItOnce) {
    FakeRepository& repo = publishV2();
    // The vocabulary, the first file fetched, is held until the test lets it go, so the child
    // process is inside its download when this process starts loading. The server's thread
    // shares the gate, as it may still run when the test ends.
    struct Gate {
        // requests counts vocabulary requests; only the first signals entered and then waits up to
        // 10 s for release.
        std::atomic<int> requests{0};
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
    };
    // Shared ownership keeps the gate alive for the server's handler even after the test body
    // returns.
    const auto gate = std::make_shared<Gate>();
    std::future<void> childDownloading = gate->entered.get_future();
    service_.server().route(repo.fileRoute("parakeet_vocab.json"),
                            testing::RouteHandler([gate](const testing::RecordedRequest&) {
                                if (gate->requests++ == 0) {
                                    gate->entered.set_value();
                                    gate->released.wait_for(std::chrono::seconds(10));
                                }
                                return testing::ScriptedResponse::json("{}");
                            }));
    // The child runs the LoadModelsChildProcess test in its own process against this process's
    // models directory.
    testing::ChildTestProcess child("LoadModelsChildProcess.LoadsTheCacheItsParentNames",
                                    {{childModelsVariable, service_.modelsDirectory().string()}});
    // True only if the child's first vocabulary request arrived within 10 s.
    const bool isChildDownloading = childDownloading.wait_for(std::chrono::seconds(10)) == std::future_status::ready;

    LogCapture capture;
    auto parentLoad = std::async(std::launch::async, [&] { return load({"Encoder.mlmodelc"}); });
    // This process must log that it waits for the other process holding the folder; the check is
    // skipped if the child never got that far.
    const bool waited = isChildDownloading && capture.waitForEntryContaining(
                                                  "Waiting for another process using " + repoFolder().string(),
                                                  std::chrono::seconds(10));
    // Released before waiting on the child, so that its download and this load can both finish.
    gate->release.set_value();
    const std::optional<int> childStatus = child.waitForExit(std::chrono::seconds(30));
    const auto parentModels = parentLoad.get();

    EXPECT_TRUE(isChildDownloading) << child.output();
    EXPECT_TRUE(waited) << "this process did not wait for the other";
    EXPECT_EQ(childStatus, std::optional<int>(0)) << child.output();
    EXPECT_EQ(parentModels.count("Encoder.mlmodelc"), 1u);
    // The child downloaded everything; this process found it present.
    const auto fetched = repo.fetchedFiles();
    EXPECT_EQ(fetched.size(), FakeRepository::filesPerBundle * v2Bundles.size() + 1);
    // No file name repeats, so no file was fetched by both processes.
    EXPECT_EQ(std::set<std::string>(fetched.begin(), fetched.end()).size(), fetched.size());
}

TEST_F(LoadModelsTest, CancellationDuringLoadKeepsTheCache) {
    platform::concurrency::CancellationScope scope;
    // A backend kind whose load cancels the running scope and then checks for cancellation, so the
    // cancellation arises inside the model load.
    testing::SyntheticBackend::install().registerKind(
        "cancels-on-load", [&scope](const platform::ml::ModelLoadRequest&) -> std::unique_ptr<platform::ml::ModelEngine> {
            scope.cancel();
            platform::concurrency::checkCancellation();
            return nullptr;
        });
    for (const auto& bundle : v2Bundles) {
        testing::writeSyntheticBundle(repoFolder(), bundle, testing::SyntheticModelDefinition{"cancels-on-load", {}});
    }
    // The CancellationError reaches the caller instead of being taken as a damaged cache.
    EXPECT_THROW(scope.run([&] { load({"Encoder.mlmodelc"}); }), platform::concurrency::CancellationError);
    testing::SyntheticBackend::install().unregisterKind("cancels-on-load");
    // The bundle stays on disk and no request is made: cancellation causes no delete and no
    // download.
    EXPECT_TRUE(fs::exists(repoFolder() / "Encoder.mlmodelc" / "coremldata.bin"));
    EXPECT_EQ(service_.server().requestCount(), 0u);
}

TEST_F(LoadModelsTest, CancelledWaiterLeavesWhileTheFirstLoadRuns) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    testing::SyntheticBackend::install().registerKind(
        "blocks-on-load", [&](const platform::ml::ModelLoadRequest&) -> std::unique_ptr<platform::ml::ModelEngine> {
            entered.set_value();
            released.wait();
            throw std::runtime_error("released");
        });
    writeLocalBundles();
    fs::remove_all(repoFolder() / "Encoder.mlmodelc");
    testing::writeSyntheticBundle(repoFolder(), "Encoder.mlmodelc",
                                  testing::SyntheticModelDefinition{"blocks-on-load", {}});
    // The first load is expected to fail once released, because the engine throws.
    std::thread first([&] { EXPECT_ANY_THROW(load({"Encoder.mlmodelc"})); });
    entered.get_future().wait();

    platform::concurrency::CancellationScope waiter;
    // Cancelled before it starts, the second load must leave with CancellationError while the
    // first still blocks, instead of waiting for it.
    waiter.cancel();
    EXPECT_THROW(waiter.run([&] { load({"Encoder.mlmodelc"}); }), platform::concurrency::CancellationError);

    // Release comes only after the waiter has left; had the waiter waited for the first load, this
    // line would never be reached.
    release.set_value();
    first.join();
    testing::SyntheticBackend::install().unregisterKind("blocks-on-load");
}

TEST_F(LoadModelsTest, ClearingCaches) {
    writeLocalBundles();
    const fs::path assets = service_.home().home() / ".cache/tessaro/Models/kokoro";
    fs::create_directories(assets);
    // Removes the repository's folder; a second call on the missing folder does not fail.
    DownloadUtils::clearModelCache(v2, service_.modelsDirectory());
    EXPECT_FALSE(fs::exists(repoFolder()));
    DownloadUtils::clearModelCache(v2, service_.modelsDirectory());  // nothing there: no failure

    const fs::path models = service_.home().home() / ".local/share/Tessaro/Models/silero-vad";
    fs::create_directories(models);
    LogCapture capture;
    // Clearing all caches removes both the Models folder under .cache/tessaro and the one under
    // .local/share/Tessaro, and logs its message again when nothing is left.
    DownloadUtils::clearAllModelCaches();
    EXPECT_FALSE(fs::exists(models.parent_path()));
    EXPECT_FALSE(fs::exists(assets.parent_path()));
    DownloadUtils::clearAllModelCaches();
    EXPECT_EQ(messages(capture, "All model caches cleared").size(), 2u);
}

}  // namespace
}  // namespace tessaro
