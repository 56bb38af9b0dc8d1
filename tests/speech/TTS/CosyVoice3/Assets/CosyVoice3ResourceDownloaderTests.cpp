/*
 * Tests how the CosyVoice3 downloader fills a local model cache from a fake repository service and
 * what it leaves alone. ensureCoreModels fetches the compiled bundles and the speech embedding
 * table, ensureTextFrontendAssets the tokenizer folder and the runtime embeddings, and ensureVoice
 * one voice's tensors and JSON sidecar after checking its id. Each test counts requests or lists
 * fetched routes to show that files already on disk are not fetched again.
 */
#include "speech/TTS/CosyVoice3/Assets/CosyVoice3ResourceDownloader.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/TTS/CosyVoice3/CosyVoice3Error.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ThrownError.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/tts/CosyVoice3Fixtures.h"
#include "tests/support/tts/CosyVoice3SyntheticModels.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using Downloader = CosyVoice3ResourceDownloader;
using testing::errorThrownBy;

class CosyVoice3ResourceDownloaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A 4 × 4 runtime table is written first and published with the fake repository, so the
        // runtime embeddings downloaded later can be compared with it by size.
        smallTable_ = service_.home().temporary() / "runtime-small.safetensors";
        testing::runtimeEmbeddingFile(4, 4, {0}, {0}).write(smallTable_);
        repository_ = &testing::tts::publishCosyVoice3Repository(service_, service_.home().temporary(), smallTable_);
    }
    fs::path root() const { return service_.modelsDirectory(); }
    // The cache layout the downloader is expected to produce under the service's models directory.
    fs::path repoDir() const { return root() / "Models" / "cosyvoice3"; }
    // Counts all requests the fake server has received so far; tests compare it before and after a
    // call.
    size_t requestCount() { return service_.server().requests().size(); }
    std::vector<std::string> fetched() const { return repository_->fetchedFiles(); }
    // True when any route ends with the given tail; the size check keeps route.size() -
    // tail.size() from wrapping below zero as an unsigned value.
    static bool anyEndsWith(const std::vector<std::string>& routes, const std::string& tail) {
        return std::any_of(routes.begin(), routes.end(), [&](const std::string& route) {
            return route.size() >= tail.size() && route.compare(route.size() - tail.size(), tail.size(), tail) == 0;
        });
    }

    testing::FakeRepositoryService service_;
    fs::path smallTable_;
    // Points into the service, which owns the repository; set in SetUp.
    testing::FakeRepository* repository_ = nullptr;
};

TEST_F(CosyVoice3ResourceDownloaderTest, AnEmptyCacheIsFilledAndAFullOneAsksForNothing) {
    testing::LogCapture log;
    EXPECT_EQ(Downloader::ensureCoreModels(root()), repoDir());
    EXPECT_EQ(log.entriesContaining("Downloading CosyVoice3 .mlmodelc bundles from HuggingFace...").size(), 1u);
    for (const char* name : {"LLM-Prefill-T256-M768-fp16.mlmodelc", "LLM-Decode-M768-fp16.mlmodelc",
                             "Flow-N250-fp16.mlmodelc", "HiFT-T500-fp16.mlmodelc"}) {
        EXPECT_TRUE(fs::exists(repoDir() / name / "coremldata.bin")) << name;
    }
    EXPECT_TRUE(fs::exists(repoDir() / "embeddings" / "speech_embedding-fp16.safetensors"));
    const auto paths = Downloader::ensureTextFrontendAssets(repoDir());
    EXPECT_EQ(paths.tokenizerDirectory, repoDir() / "tokenizer");
    EXPECT_EQ(paths.runtimeEmbeddingsFile, repoDir() / "embeddings" / "embeddings-runtime-fp32.safetensors");
    EXPECT_EQ(paths.specialTokensFile, repoDir() / "tokenizer" / "special_tokens.json");
    // Equal sizes tie the downloaded runtime table to the small one published in SetUp.
    EXPECT_EQ(fs::file_size(paths.runtimeEmbeddingsFile), fs::file_size(smallTable_));
    EXPECT_TRUE(fs::exists(repoDir() / "tokenizer" / "tokenizer_config.json"));

    // Taken after the first fill, so the second round must add no requests at all.
    const size_t before = requestCount();
    testing::LogCapture cached;
    EXPECT_EQ(Downloader::ensureCoreModels(root()), repoDir());
    Downloader::ensureTextFrontendAssets(repoDir());
    EXPECT_EQ(requestCount(), before);
    // The cached path logs this line once in place of the download line.
    EXPECT_EQ(cached.entriesContaining("CosyVoice3 .mlmodelc bundles found in cache").size(), 1u);
}

TEST_F(CosyVoice3ResourceDownloaderTest, AMissingMergesFileFetchesTheTokenizerFolderKeepingWhatIsThere) {
    const fs::path tokenizer = repoDir() / "tokenizer";
    // Two local tokenizer files with distinct contents are planted, and merges.txt is left out so
    // the folder counts as incomplete.
    fs::create_directories(tokenizer);
    std::ofstream(tokenizer / "vocab.json") << "local vocabulary";
    std::ofstream(tokenizer / "special_tokens.json") << "local tokens";
    testing::LogCapture log;
    Downloader::ensureTextFrontendAssets(repoDir());
    EXPECT_EQ(log.entriesContaining("Downloading CosyVoice3 tokenizer assets\u2026").size(), 1u);
    EXPECT_TRUE(fs::exists(tokenizer / "merges.txt"));
    std::ifstream vocab(tokenizer / "vocab.json");
    // The local vocabulary survives, so the download does not overwrite files already there.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(vocab), {}), "local vocabulary");
    const auto routes = fetched();
    EXPECT_TRUE(anyEndsWith(routes, "tokenizer/merges.txt"));
    EXPECT_FALSE(anyEndsWith(routes, "tokenizer/vocab.json"));
    // Only the missing file is fetched; routes for the planted files never appear.
    EXPECT_FALSE(anyEndsWith(routes, "tokenizer/special_tokens.json"));
}

TEST_F(CosyVoice3ResourceDownloaderTest, VoiceIdsOfLettersNumbersHyphensAndUnderscoresOnly) {
    // Marks count only as part of a letter or number: alone, on "-" or "." or after a joiner they
    // are refused.
    const std::vector<std::string> refused = {"../x", "a b", "", "a/b", "voice.json", "\u0301", "-\u0301",
                                              ".\u0301.\u0301/x", "a\u200Db", std::string("a\0b", 3), "e\u0301\u200B"};
    // Each refused id throws before anything is created or requested, so the cache folder still
    // does not exist afterwards.
    for (const std::string& id : refused) {
        const auto error = errorThrownBy<CosyVoice3Error>([&] { Downloader::ensureVoice(id, repoDir()); });
        EXPECT_STREQ(error.what(), ("CosyVoice3 shape mismatch: invalid voice id: " + id).c_str());
        EXPECT_FALSE(fs::exists(repoDir())) << id;
    }
    // No request was made for any refused id.
    EXPECT_EQ(requestCount(), 0u);
    // A plain id passes the check and fetches both the tensors and the JSON sidecar into "voices".
    const fs::path voice = Downloader::ensureVoice("cosyvoice3-default-zh", repoDir());
    EXPECT_EQ(voice, repoDir() / "voices" / "cosyvoice3-default-zh.safetensors");
    EXPECT_TRUE(fs::exists(voice));
    EXPECT_TRUE(fs::exists(repoDir() / "voices" / "cosyvoice3-default-zh.json"));
}

TEST_F(CosyVoice3ResourceDownloaderTest, VoiceIdsKeepLettersWithTheirCombiningMarks) {
    const fs::path voices = repoDir() / "voices";
    fs::create_directories(voices);
    // Each id mixes letters with marks or uses letters outside ASCII; with both files planted,
    // ensureVoice only checks the id and returns the path.
    for (const std::string id : {"e\u0301", "हिन्दी", "voix_e\u0301te\u0301-2", "\u00E9"}) {
        std::ofstream(voices / (id + ".safetensors")) << "local tensors";
        std::ofstream(voices / (id + ".json")) << "{}";
        EXPECT_EQ(Downloader::ensureVoice(id, repoDir()), voices / (id + ".safetensors")) << id;
    }
    // No request shows that all four ids were accepted and served from disk.
    EXPECT_EQ(requestCount(), 0u);
}

TEST_F(CosyVoice3ResourceDownloaderTest, OnlyTheMissingSidecarIsFetched) {
    const fs::path voices = repoDir() / "voices";
    fs::create_directories(voices);
    std::ofstream(voices / "cosyvoice3-default-zh.safetensors") << "local tensors";
    Downloader::ensureVoice("cosyvoice3-default-zh", repoDir());
    // The fetched list holds just the sidecar's route.
    EXPECT_EQ(fetched(), (std::vector<std::string>{repository_->fileRoute("voices/cosyvoice3-default-zh.json")}));
    // The planted tensor file keeps its local size, so it was not replaced.
    EXPECT_EQ(fs::file_size(voices / "cosyvoice3-default-zh.safetensors"), std::string("local tensors").size());
}

}  // namespace
}  // namespace tessaro
