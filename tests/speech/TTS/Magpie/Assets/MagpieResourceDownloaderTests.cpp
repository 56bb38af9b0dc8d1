/*
 * Checks MagpieResourceDownloader's static ensureAssets and ensureTokenizer against a fake
 * repository service. publish serves a Magpie repository from the fake server, and each test
 * deletes, damages or pre-writes local files before the call. Each test then checks which routes
 * were fetched and in what order, how many requests the server saw, the captured log lines, the
 * returned folder and any MagpieError kind and message. The cases cover the cache hit, fetching a
 * missing bundle, resuming an interrupted download, the optional prefill fetch, and tokenizer
 * files per language.
 */
#include "speech/TTS/Magpie/Assets/MagpieResourceDownloader.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/Model.h"
#include "speech/TTS/Magpie/Assets/MagpieTokenizerFiles.h"
#include "speech/TTS/Magpie/MagpieError.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ThrownError.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/tts/MagpieModels.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using MagpieDownloader = MagpieResourceDownloader;

class MagpieResourceDownloaderTest : public ::testing::Test {
protected:
    fs::path root() const { return service_.modelsDirectory(); }
    fs::path repoDir() const { return root() / "magpie-tts"; }
    // Tokenizer files live under the tokenizer subfolder of the magpie-tts folder.
    fs::path tokenizerFile(const std::string& name) const { return repoDir() / "tokenizer" / name; }
    // Publishes into a temporary folder under the fake service's home. The returned repository
    // gives file routes, file contents and the list of fetched files.
    testing::FakeRepository& publish(const testing::tts::MagpieRepositoryOptions& options = {}) {
        return testing::tts::publishMagpieRepository(service_, service_.home().temporary(), options);
    }
    // Counts every request the fake server received, whatever its route.
    size_t requestCount() { return service_.server().requests().size(); }

    testing::FakeRepositoryService service_;
};

TEST_F(MagpieResourceDownloaderTest, RequiredEntriesPresentMakeNoRequest) {
    // The constants folder counts as present even when empty: its files are the loader's concern.
    for (const bool emptyConstants : {false, true}) {
        SCOPED_TRACE(emptyConstants);
        fs::remove_all(repoDir());
        testing::tts::writeMagpieRequiredAssets(repoDir());
        if (emptyConstants) {
            fs::remove_all(repoDir() / "constants");
            fs::create_directories(repoDir() / "constants");
        }
        testing::LogCapture capture;
        // Arguments are the languages, the models root and whether to fetch prefill. The result is
        // the magpie-tts folder.
        EXPECT_EQ(MagpieDownloader::ensureAssets({}, root(), false), repoDir());
        EXPECT_EQ(requestCount(), 0u);
        EXPECT_EQ(capture.entriesContaining("Magpie TTS models found in cache").size(), 1u);
        // No language asked for: no tokenizer file, not even the folder.
        EXPECT_FALSE(fs::exists(repoDir() / "tokenizer"));
    }
}

TEST_F(MagpieResourceDownloaderTest, MissingBundleFetchesTheRepositoryWithProgress) {
    auto& repository = publish();
    testing::tts::writeMagpieRequiredAssets(repoDir());
    fs::remove_all(repoDir() / "decoder_step.mlmodelc");
    // Progress callbacks are counted in an atomic, and at least one is expected.
    std::atomic<int> progressCalls{0};
    testing::LogCapture capture;
    EXPECT_EQ(MagpieDownloader::ensureAssets({}, root(), false,
                                             [&](const DownloadUtils::DownloadProgress&) { ++progressCalls; }),
              repoDir());
    EXPECT_EQ(capture.entriesContaining("Downloading Magpie TTS models from HuggingFace\u2026").size(), 1u);
    EXPECT_GT(progressCalls.load(), 0);
    const auto fetched = repository.fetchedFiles();
    ASSERT_FALSE(fetched.empty());
    // Every fetched route lies inside decoder_step.mlmodelc/, so bundles already on disk are not
    // fetched again. Prefill is not fetched either, since the third argument is false.
    for (const auto& route : fetched) EXPECT_NE(route.find("decoder_step.mlmodelc/"), std::string::npos) << route;
    EXPECT_NO_THROW(platform::ml::Model::load(repoDir() / "decoder_step.mlmodelc"));
    EXPECT_FALSE(fs::exists(repoDir() / "decoder_prefill.mlmodelc"));
}

TEST_F(MagpieResourceDownloaderTest, DownloadStoppedPartWayIsResumedThoughEveryEntryIsThere) {
    auto& repository = publish();
    const std::string manifest = "decoder_step.mlmodelc/model.json";
    // A 404 on the step bundle's manifest makes the first download throw after the bundle's folder
    // has been created.
    service_.server().route(repository.fileRoute(manifest), testing::ScriptedResponse::text(404, "gone"));
    EXPECT_ANY_THROW(MagpieDownloader::ensureAssets({}, root(), false));
    // The bundle's folder exists now without its manifest: the next call must still fetch.
    ASSERT_TRUE(fs::exists(repoDir() / "decoder_step.mlmodelc"));
    // Serving the manifest's real contents lets the second call complete the bundle.
    service_.server().route(repository.fileRoute(manifest),
                            testing::ScriptedResponse::text(200, repository.contents(manifest)));
    testing::LogCapture capture;
    MagpieDownloader::ensureAssets({}, root(), false);
    EXPECT_TRUE(capture.entriesContaining("found in cache").empty());
    EXPECT_NO_THROW(platform::ml::Model::load(repoDir() / "decoder_step.mlmodelc"));
    // Over both calls exactly one cache line is logged, and it comes from this third call, which
    // finds everything in place.
    MagpieDownloader::ensureAssets({}, root(), false);
    EXPECT_EQ(capture.entriesContaining("Magpie TTS models found in cache").size(), 1u);
}

TEST_F(MagpieResourceDownloaderTest, EmptyRepositoryFolderIsFetchedWhole) {
    publish();
    // Starting from nothing, every required bundle becomes loadable and the constants folder holds
    // speaker_0.npy.
    MagpieDownloader::ensureAssets({}, root(), false);
    for (const auto& name : testing::tts::magpieRequiredBundles()) {
        EXPECT_NO_THROW(platform::ml::Model::load(repoDir() / name)) << name;
    }
    EXPECT_TRUE(fs::exists(repoDir() / "constants" / "speaker_0.npy"));
}

TEST_F(MagpieResourceDownloaderTest, PrefillIsFetchedWhenAskedAndItsFailureIsOnlyAWarning) {
    // Unserved first: publishing again adds to what the fake repository serves.
    for (const bool served : {false, true}) {
        SCOPED_TRACE(served);
        fs::remove_all(repoDir());
        testing::tts::MagpieRepositoryOptions options;
        options.includePrefill = served;
        publish(options);
        testing::tts::writeMagpieRequiredAssets(repoDir());
        testing::LogCapture capture;
        // Whether or not prefill is served, the call returns the folder and logs the fetch attempt
        // once. An unserved prefill only logs one warning, which also appears on standard error.
        EXPECT_EQ(MagpieDownloader::ensureAssets({}, root(), true), repoDir());
        EXPECT_EQ(capture.entriesContaining("Fetching optional decoder_prefill model").size(), 1u);
        const auto warnings = capture.entriesContaining(
            "decoder_prefill unavailable; falling back to step-by-step prefill: ");
        if (served) {
            EXPECT_TRUE(warnings.empty());
            EXPECT_NO_THROW(platform::ml::Model::load(repoDir() / "decoder_prefill.mlmodelc"));
        } else {
            EXPECT_EQ(warnings.size(), 1u);
            EXPECT_NE(capture.standardErrorText().find("decoder_prefill unavailable"), std::string::npos);
        }
    }
}

TEST_F(MagpieResourceDownloaderTest, MandarinFilesComeInOrderAndAFailureKeepsTheEarlierOnes) {
    auto& repository = publish();
    const auto files = MagpieTokenizerFiles::files(MagpieLanguage::mandarin);
    // Mandarin needs seven files. The fourth (index 3) answers 500, so the fetch stops there with
    // tokenizerDataMissing naming zh and that file.
    ASSERT_EQ(files.size(), 7u);
    const std::string failing = repository.fileRoute("tokenizer/" + files[3]);
    service_.server().route(failing, testing::ScriptedResponse::text(500, "down"));
    testing::LogCapture capture;
    const auto error = testing::errorThrownBy<MagpieError>(
        [&] { MagpieDownloader::ensureTokenizer(MagpieLanguage::mandarin, repoDir()); });
    EXPECT_EQ(error.kind(), MagpieError::Case::tokenizerDataMissing);
    EXPECT_STREQ(error.what(), "Tokenizer data missing for zh: mandarin_phoneme_ascii_letter_dict.json");
    std::vector<std::string> expected;
    for (size_t i = 0; i < 4; ++i) expected.push_back(repository.fileRoute("tokenizer/" + files[i]));
    EXPECT_EQ(repository.fetchedFiles(), expected);
    // Only files 0–2 end up on disk: the failed file leaves nothing behind and the later ones were
    // never requested.
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(fs::exists(tokenizerFile(files[i])), i < 3) << files[i];
    EXPECT_EQ(testing::readFileContents(tokenizerFile(files[0])), testing::tts::magpieTokenizerFileContents(files[0]));
    EXPECT_EQ(capture.entriesContaining("Downloading Magpie tokenizer file: tokenizer/" + files[0]).size(), 1u);

    // A retry fetches only what is still missing.
    service_.server().route(failing, testing::ScriptedResponse::text(200, "{}"));
    MagpieDownloader::ensureTokenizer(MagpieLanguage::mandarin, repoDir());
    // The retry requests only files 3–6, adding four fetches to the earlier four.
    EXPECT_EQ(repository.fetchedFiles().size(), 4u + 4u);
    for (const auto& name : files) EXPECT_TRUE(fs::exists(tokenizerFile(name))) << name;
}

TEST_F(MagpieResourceDownloaderTest, MissingTokenizerFileNamesTheLanguageAndFile) {
    testing::tts::MagpieRepositoryOptions options;
    // No language's tokenizer files are published, so French fails on its only file and writes
    // nothing.
    options.tokenizerLanguages = {};
    publish(options);
    const auto error = testing::errorThrownBy<MagpieError>(
        [&] { MagpieDownloader::ensureTokenizer(MagpieLanguage::french, repoDir()); });
    EXPECT_EQ(error.kind(), MagpieError::Case::tokenizerDataMissing);
    EXPECT_STREQ(error.what(), "Tokenizer data missing for fr: french_chartokenizer_token2id.json");
    EXPECT_FALSE(fs::exists(tokenizerFile("french_chartokenizer_token2id.json")));
}

TEST_F(MagpieResourceDownloaderTest, LanguagesAreWalkedInDeclarationOrder) {
    testing::tts::MagpieRepositoryOptions options;
    options.tokenizerLanguages = {};
    publish(options);
    testing::tts::writeMagpieRequiredAssets(repoDir());
    const auto error = testing::errorThrownBy<MagpieError>(
        [&] { MagpieDownloader::ensureAssets({MagpieLanguage::hindi, MagpieLanguage::english}, root(), false); });
    EXPECT_STREQ(error.what(), "Tokenizer data missing for en: english_phoneme_token2id.json");
}

TEST_F(MagpieResourceDownloaderTest, RequestedLanguagesGetTheirFilesAndPresentOnesAreSkipped) {
    auto& repository = publish();
    testing::tts::writeMagpieRequiredAssets(repoDir());
    testing::writeFileContents(tokenizerFile("german_phoneme_token2id.json"), "kept");
    MagpieDownloader::ensureAssets({MagpieLanguage::german, MagpieLanguage::french}, root(), false);
    // The pre-written German token2id file is skipped and left as "kept". The two other German
    // files come next, then the single French file.
    EXPECT_EQ(repository.fetchedFiles(),
              (std::vector<std::string>{repository.fileRoute("tokenizer/german_phoneme_phoneme_dict.json"),
                                        repository.fileRoute("tokenizer/german_phoneme_heteronyms.json"),
                                        repository.fileRoute("tokenizer/french_chartokenizer_token2id.json")}));
    EXPECT_EQ(testing::readFileContents(tokenizerFile("german_phoneme_token2id.json")), "kept");
    // No authorization header on the plain tokenizer fetches.
    for (const auto& request : service_.server().requests()) EXPECT_FALSE(request.header("authorization"));
}

TEST_F(MagpieResourceDownloaderTest, AddressThatCannotBeBuiltIsADownloadFailure) {
    // A base address containing a space cannot form a URL. The result is downloadFailed, with the
    // file's path in the text, and no request reaches the server.
    testing::ScopedEnvironment badBase("REGISTRY_URL", "http://bad host");
    const auto error = testing::errorThrownBy<MagpieError>(
        [&] { MagpieDownloader::ensureTokenizer(MagpieLanguage::english, repoDir()); });
    EXPECT_EQ(error.kind(), MagpieError::Case::downloadFailed);
    EXPECT_EQ(error.text().rfind("failed to resolve HF URL for tokenizer/english_phoneme_token2id.json: ", 0), 0u)
        << error.text();
    EXPECT_EQ(requestCount(), 0u);
}

TEST_F(MagpieResourceDownloaderTest, FolderHelpers) {
    // Both helpers only join "constants" or "tokenizer" onto the given folder.
    EXPECT_EQ(MagpieDownloader::constantsDirectory("/r"), fs::path("/r/constants"));
    EXPECT_EQ(MagpieDownloader::tokenizerDirectory("/r"), fs::path("/r/tokenizer"));
}

}  // namespace
}  // namespace tessaro
