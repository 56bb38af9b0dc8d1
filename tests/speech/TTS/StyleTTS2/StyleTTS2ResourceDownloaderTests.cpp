/*
 * Tests StyleTTS2ResourceDownloader against a fake repository service. Each test publishes a
 * StyleTTS2 or Kokoro repository on the fake server and writes some bundles into the local models
 * folder. It then calls ensureDefaultModels, ensureBucket, ensureLexiconCache or ensureG2PAssets
 * and checks which files were fetched, what was logged, what is left on disk and which
 * StyleTTS2Error was thrown. The fixture's service_ owns the temporary home, the models directory
 * and the server, so requestCount() and a repository's fetchedFiles() see every request a call
 * makes. A bundle counts as present only when the files the model loader needs are there, so a
 * folder with a missing file is fetched again.
 */
#include "speech/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/Model.h"
#include "speech/TTS/StyleTTS2/StyleTTS2Error.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ThrownError.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/tts/KokoroRepository.h"
#include "tests/support/tts/StyleTts2Models.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using StyleDownloader = StyleTTS2ResourceDownloader;
using testing::tts::styleTts2DefaultBundles;

// Builds a server reply with the given HTTP status and body. It lets a test make one file route
// fail and later serve the real contents again.
testing::ScriptedResponse scriptedResponse(int status, std::string body) {
    testing::ScriptedResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

// Each test gets a fresh fake service, so request counts and the models folder start empty.
class StyleTTS2ResourceDownloaderTest : public ::testing::Test {
protected:
    // root() is the models directory handed to the downloader. repoDir() is the "styletts2" folder
    // under it, which ensureDefaultModels returns and where the bundles land.
    fs::path root() const { return service_.modelsDirectory(); }
    fs::path repoDir() const { return root() / "styletts2"; }
    // Publishes the StyleTTS2 repository from the home's temporary folder. An empty list publishes
    // the bucket bundles too, as the bucket tests rely on. A list of names limits what the server
    // holds.
    testing::FakeRepository& publish(std::vector<std::string> names = {}) {
        return testing::tts::publishStyleTts2Repository(service_, service_.home().temporary(), std::move(names));
    }
    // Requests that reached the server, listings included.
    size_t requestCount() { return service_.server().requests().size(); }

    testing::FakeRepositoryService service_;
};

// With every default bundle already written, the call returns the folder from the cache without
// sending a single request.
TEST_F(StyleTTS2ResourceDownloaderTest, DefaultModelsInTheCacheAreNotFetched) {
    publish();
    testing::tts::writeStyleTts2Bundles(repoDir(), styleTts2DefaultBundles());
    testing::LogCapture capture;
    EXPECT_EQ(StyleDownloader::ensureDefaultModels(root()), repoDir());
    EXPECT_EQ(requestCount(), 0u);
    EXPECT_EQ(capture.entriesContaining("StyleTTS2 default models found in cache at " + repoDir().string()).size(), 1u);
}

// Only one default bundle is deleted here, so the test checks that the download skips the bundles
// that are still present.
TEST_F(StyleTTS2ResourceDownloaderTest, OneMissingBundleFetchesTheRepositoryWhereMissing) {
    auto& repository = publish();
    std::vector<std::string> present = styleTts2DefaultBundles();
    present.erase(present.begin() + 3);  // the default sampler
    testing::tts::writeStyleTts2Bundles(repoDir(), present);
    testing::LogCapture capture;
    EXPECT_EQ(StyleDownloader::ensureDefaultModels(root()), repoDir());
    EXPECT_EQ(capture.entriesContaining("Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace\u2026").size(),
              1u);
    // The missing bundle is fetched whole; nothing of the bundles already there is asked for.
    const auto fetched = repository.fetchedFiles();
    // The trailing slash limits the match to files inside the sampler bundle, so the "_t64"-style
    // bucket samplers are not counted.
    const std::string missing = "iteration_3/compiled/fused_diffusion_sampler_fp16.mlmodelc/";
    // Every file of the missing bundle is fetched, one per file in a bundle, which shows the
    // bundle is fetched whole rather than partly.
    EXPECT_EQ(std::count_if(fetched.begin(), fetched.end(),
                            [&](const std::string& route) { return route.find(missing) != std::string::npos; }),
              static_cast<std::ptrdiff_t>(testing::tts::styleTts2FilesPerBundle));
    // The slashes around each present name stop it from matching inside a longer bundle name. The
    // loop fails if any route under a bundle already on disk was requested.
    for (const auto& route : fetched) {
        for (const auto& name : present) EXPECT_EQ(route.find("/" + name + "/"), std::string::npos) << route;
    }
    // After the download, all default bundles hold their "coremldata.bin", including the one that
    // was missing.
    for (const auto& name : styleTts2DefaultBundles()) EXPECT_TRUE(fs::exists(repoDir() / name / "coremldata.bin")) << name;
}

// A 404 on one manifest stops the download after the bundle's folder was created. A folder that
// exists must not be taken for a complete bundle.
TEST_F(StyleTTS2ResourceDownloaderTest, DownloadStoppedPartWayIsResumedThoughEveryBundleIsThere) {
    auto& repository = publish();
    std::vector<std::string> present = styleTts2DefaultBundles();
    present.erase(present.begin() + 2);  // the reference encoder
    testing::tts::writeStyleTts2Bundles(repoDir(), present);
    const std::string manifest = "iteration_3/compiled/ref_encoder_fp16.mlmodelc/model.json";
    // The manifest is routed to a 404, so the reference encoder's download fails partway.
    service_.server().route(repository.fileRoute(manifest), scriptedResponse(404, "gone"));
    {
        testing::LogCapture capture;
        const auto error = testing::errorThrownBy<StyleTTS2Error>([&] { StyleDownloader::ensureDefaultModels(root()); });
        EXPECT_EQ(error.kind(), StyleTTS2Error::Case::downloadFailed);
        // what() is text() behind the fixed "StyleTTS2 download failed: " prefix, and the text
        // names the file that failed.
        EXPECT_EQ(error.what(), "StyleTTS2 download failed: " + error.text());
        EXPECT_NE(error.text().find("ref_encoder_fp16.mlmodelc/model.json"), std::string::npos) << error.text();
    }
    // The bundle's folder is there now, without its manifest: the next call must still fetch.
    ASSERT_TRUE(fs::exists(repoDir() / "ref_encoder_fp16.mlmodelc"));
    // Serves the manifest again, so the retry can complete the bundle.
    service_.server().route(repository.fileRoute(manifest), scriptedResponse(200, repository.contents(manifest)));
    testing::LogCapture capture;
    EXPECT_EQ(StyleDownloader::ensureDefaultModels(root()), repoDir());
    // The folder left behind must not count as cached: this call downloads instead of logging a
    // cache hit.
    EXPECT_TRUE(capture.entriesContaining("found in cache").empty());
    EXPECT_NO_THROW(platform::ml::Model::load(repoDir() / "ref_encoder_fp16.mlmodelc"));
    // Now that the bundle is complete, a further call is served from the cache. That makes exactly
    // one "found in cache" entry in the capture opened before the retry.
    EXPECT_EQ(StyleDownloader::ensureDefaultModels(root()), repoDir());
    EXPECT_EQ(capture.entriesContaining("found in cache").size(), 1u);
}

// Token counts outside the published buckets, 0 included, are refused with the count in the error.
// The folder is not created and no request is sent.
TEST_F(StyleTTS2ResourceDownloaderTest, OtherBucketSizesAreRefusedBeforeTouchingTheDisk) {
    publish();
    const fs::path folder = root() / "nowhere";
    for (const int t : {100, 57, 0, 512}) {
        const auto error = testing::errorThrownBy<StyleTTS2Error>([&] { StyleDownloader::ensureBucket(t, folder); });
        EXPECT_EQ(error.kind(), StyleTTS2Error::Case::noBucketAvailable);
        EXPECT_EQ(error.tokenCount(), t);
    }
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(requestCount(), 0u);
}

// With the T=128 BERT bundle present, only the T=128 sampler is fetched, and the log reports one
// bundle.
TEST_F(StyleTTS2ResourceDownloaderTest, BucketFetchesOnlyItsMissingBundle) {
    auto& repository = publish();
    testing::tts::writeStyleTts2Bundles(repoDir(), {"bert_fp16_t128.mlmodelc"});
    testing::LogCapture capture;
    StyleDownloader::ensureBucket(128, repoDir());
    EXPECT_EQ(capture.entriesContaining("Fetching StyleTTS2 bucket T=128 (1 bundles)").size(), 1u);
    const auto fetched = repository.fetchedFiles();
    // Every fetched file belongs to the sampler bundle: its file count and nothing more.
    EXPECT_EQ(fetched.size(), testing::tts::styleTts2FilesPerBundle);
    for (const auto& route : fetched) {
        EXPECT_NE(route.find("iteration_3/compiled/fused_diffusion_sampler_fp16_t128.mlmodelc/"), std::string::npos)
            << route;
    }
    // In place directly in the folder, loadable, with nothing left beside it.
    const fs::path sampler = repoDir() / "fused_diffusion_sampler_fp16_t128.mlmodelc";
    EXPECT_NO_THROW(platform::ml::Model::load(sampler));
    // Lists the folder to show the bundle was placed directly inside it, with no staging or
    // temporary entries left behind.
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(repoDir())) entries.push_back(entry.path().filename().string());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"bert_fp16_t128.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc"}));

    // Both present: nothing is asked of the server.
    const size_t before = requestCount();
    // A second call for a complete bucket sends no request at all.
    StyleDownloader::ensureBucket(128, repoDir());
    EXPECT_EQ(requestCount(), before);
}

// The repository download behind the default models also takes the ".json" and ".bin" files of the
// bucket bundles under the repository's sub-folder; a bucket's first use fetches only the rest.
TEST_F(StyleTTS2ResourceDownloaderTest, BucketFolderTheDefaultDownloadLeftIsCompletedWithWhatItLacks) {
    // withProgramFile adds "model.mil" to each published bundle. The loader needs that file, as
    // the failed load below shows.
    testing::tts::StyleTts2BundleOptions options;
    options.withProgramFile = true;
    auto& repository = testing::tts::publishStyleTts2Repository(service_, service_.home().temporary(), {}, options);
    const testing::LogCapture quiet;
    // The default download leaves the bucket folders only partly filled: "coremldata.bin" is
    // there, "model.mil" is not.
    StyleDownloader::ensureDefaultModels(root());
    const fs::path bert = repoDir() / "bert_fp16_t128.mlmodelc";
    ASSERT_TRUE(fs::exists(bert / "coremldata.bin"));
    ASSERT_FALSE(fs::exists(bert / "model.mil"));
    EXPECT_THROW(platform::ml::Model::load(bert), std::exception);

    testing::LogCapture capture;
    const size_t before = repository.fetchedFiles().size();
    // Both T=128 bundles lack "model.mil", so both are reported, yet only the files they lack are
    // requested.
    StyleDownloader::ensureBucket(128, repoDir());
    EXPECT_EQ(capture.entriesContaining("Fetching StyleTTS2 bucket T=128 (2 bundles)").size(), 1u);
    // Of two bundles of "coremldata.bin", "model.json" and "model.mil", the two "model.mil".
    const auto fetched = repository.fetchedFiles();
    // The two new fetches are exactly the two "model.mil" files. No "coremldata.bin" or
    // "model.json" is fetched again.
    ASSERT_EQ(fetched.size(), before + 2);
    for (size_t i = before; i < fetched.size(); ++i) EXPECT_TRUE(fetched[i].ends_with("/model.mil")) << fetched[i];
    for (const auto& name : {"bert_fp16_t128.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc"}) {
        EXPECT_NO_THROW(platform::ml::Model::load(repoDir() / name)) << name;
    }
    // Fetched whole, the bucket is present from then on; the other buckets are still missing.
    const size_t requests = requestCount();
    // Once complete, T=128 needs no requests. T=64, which the default download also only partly
    // filled, is still fetched and becomes loadable.
    StyleDownloader::ensureBucket(128, repoDir());
    EXPECT_EQ(requestCount(), requests);
    StyleDownloader::ensureBucket(64, repoDir());
    EXPECT_NO_THROW(platform::ml::Model::load(repoDir() / "bert_fp16_t64.mlmodelc"));
}

// Removing one loader file from each bundle of the bucket is enough for both bundles to be fetched
// whole again. That makes twice the files of one bundle.
TEST_F(StyleTTS2ResourceDownloaderTest, BucketFolderWithoutWhatTheLoaderNeedsIsFetchedAgain) {
    auto& repository = publish();
    const std::vector<std::string> bucket{"bert_fp16_t64.mlmodelc", "fused_diffusion_sampler_fp16_t64.mlmodelc"};
    testing::tts::writeStyleTts2Bundles(repoDir(), bucket);
    fs::remove(repoDir() / bucket[0] / "coremldata.bin");
    fs::remove(repoDir() / bucket[1] / "model.json");
    const testing::LogCapture quiet;
    StyleDownloader::ensureBucket(64, repoDir());
    EXPECT_EQ(repository.fetchedFiles().size(), 2 * testing::tts::styleTts2FilesPerBundle);
    for (const auto& name : bucket) EXPECT_NO_THROW(platform::ml::Model::load(repoDir() / name)) << name;
}

// When a bucket's bundle is missing on the server, the error starts with the size, the bundle name
// and an em dash, followed by the underlying reason.
TEST_F(StyleTTS2ResourceDownloaderTest, FailingBucketNamesItsSizeAndBundle) {
    publish(styleTts2DefaultBundles());  // no bucket on the server
    const testing::LogCapture quiet;
    const auto error = testing::errorThrownBy<StyleTTS2Error>([&] { StyleDownloader::ensureBucket(256, repoDir()); });
    EXPECT_EQ(error.kind(), StyleTTS2Error::Case::downloadFailed);
    const std::string prefix = "bucket T=256 bundle bert_fp16_t256.mlmodelc \u2014 ";
    EXPECT_EQ(error.text().substr(0, prefix.size()), prefix);
    EXPECT_GT(error.text().size(), prefix.size());
    // The failed fetch leaves no bundle folder behind, so a later call will not take a partial
    // folder for a present bundle.
    EXPECT_FALSE(fs::exists(repoDir() / "bert_fp16_t256.mlmodelc"));
}

// Before the Kokoro repository is published, both calls fail with errors that start with the
// asset's name. The substr lengths are the exact lengths of those prefixes.
TEST_F(StyleTTS2ResourceDownloaderTest, LexiconAndGraphemeFilesComeFromTheKokoroRepository) {
    {
        const testing::LogCapture quiet;
        const auto error = testing::errorThrownBy<StyleTTS2Error>([] { StyleDownloader::ensureLexiconCache(); });
        EXPECT_EQ(error.text().substr(0, 23), "us_lexicon_cache.json: ");
        const auto g2pError = testing::errorThrownBy<StyleTTS2Error>([&] { StyleDownloader::ensureG2PAssets(root()); });
        EXPECT_EQ(g2pError.text().substr(0, 19), "kokoro G2P assets: ");
    }
    testing::tts::publishKokoroRepository(service_, service_.home().temporary());
    const fs::path kokoro = testing::tts::kokoroCacheFolder(service_.home());
    // ensureLexiconCache takes no root. It returns the Kokoro cache folder under the home and
    // leaves the lexicon JSON there as a regular file.
    EXPECT_EQ(StyleDownloader::ensureLexiconCache(), kokoro);
    EXPECT_TRUE(fs::is_regular_file(kokoro / "us_lexicon_cache.json"));

    testing::LogCapture capture;
    StyleDownloader::ensureG2PAssets(root());
    // The G2P assets land in a "kokoro" folder beside the StyleTTS2 one under the given root.
    for (const char* name : {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"}) {
        EXPECT_TRUE(fs::exists(root() / "kokoro" / name)) << name;
    }
    const std::string line = "Downloading kokoro G2P CoreML assets (g2p-only variant) from HuggingFace\u2026";
    EXPECT_EQ(capture.entriesContaining(line).size(), 1u);
    // Only the g2p-only variant is downloaded, so the multilingual encoder is absent.
    EXPECT_FALSE(fs::exists(root() / "kokoro" / "MultilingualG2PEncoder.mlmodelc"));
    // A second call with the assets in place sends no request and logs no second download line.
    const size_t before = requestCount();
    StyleDownloader::ensureG2PAssets(root());
    EXPECT_EQ(requestCount(), before);
    EXPECT_EQ(capture.entriesContaining(line).size(), 1u);
}

// With no root given, the default is the home's ".cache/tessaro/Models". It is created on first
// use, and "styletts2" is returned under it.
TEST_F(StyleTTS2ResourceDownloaderTest, DefaultRootIsCreatedInTheHomeCache) {
    publish();
    const fs::path expected = service_.home().home() / ".cache" / "tessaro" / "Models";
    ASSERT_FALSE(fs::exists(expected));
    EXPECT_EQ(StyleDownloader::ensureDefaultModels(), expected / "styletts2");
    for (const auto& name : styleTts2DefaultBundles()) EXPECT_TRUE(fs::exists(expected / "styletts2" / name)) << name;
}

}  // namespace
}  // namespace tessaro
