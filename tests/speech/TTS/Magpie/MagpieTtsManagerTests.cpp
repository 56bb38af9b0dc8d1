#include "speech/TTS/Magpie/MagpieTtsManager.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system/SystemLog.h"
#include "speech/TTS/Magpie/Assets/MagpieTokenizerFiles.h"
#include "speech/TTS/Magpie/MagpieError.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ThrownError.h"
#include "tests/support/Waiting.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/tts/MagpieRepository.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using platform::system::LogType;
using testing::errorThrownBy;
using Manager = MagpieTtsManager;
using Languages = std::set<MagpieLanguage>;

const char* const magpieExperimentalWarning =
    "Magpie TTS is experimental / beta. Synthesis is below real-time (agg-RTFx ~0.41\u00D7 on M2 for the "
    "MiniMax-English corpus) \u2014 see Documentation/TTS/Magpie.md.";

MagpieError::Case magpieErrorOf(const std::function<void()>& call) {
    return errorThrownBy<MagpieError>(call).kind();
}

class MagpieTtsManagerTest : public ::testing::Test {
protected:
    void SetUp() override { publish({}); }
    testing::FakeRepository& publish(const testing::tts::ScriptedMagpieRepositoryOptions& options) {
        repository_ = &testing::tts::publishScriptedMagpieRepository(service_, service_.home().temporary(), options);
        return *repository_;
    }
    fs::path root() const { return service_.modelsDirectory(); }
    fs::path tokenizerDir() const { return root() / "magpie-tts" / "tokenizer"; }
    std::shared_ptr<Manager> ready(Languages languages = {MagpieLanguage::english}) {
        return Manager::downloadAndCreate(std::move(languages), root());
    }
    // The messages of the manager's own lines.
    static std::vector<std::string> managerLines(const testing::LogCapture& capture) {
        std::vector<std::string> lines;
        for (const auto& entry : capture.entries()) {
            if (entry.category == "MagpieTtsManager") lines.push_back(entry.message);
        }
        return lines;
    }
    bool hasTokenizerFiles(MagpieLanguage language) const {
        for (const auto& name : MagpieTokenizerFiles::files(language)) {
            if (!fs::exists(tokenizerDir() / name)) return false;
        }
        return true;
    }

    testing::FakeRepositoryService service_;
    testing::FakeRepository* repository_ = nullptr;
};

TEST_F(MagpieTtsManagerTest, DownloadsAndLoadsFromAnEmptyCache) {
    testing::LogCapture capture;
    const auto manager = ready({MagpieLanguage::german, MagpieLanguage::english});
    EXPECT_TRUE(manager->isAvailable());
    EXPECT_TRUE(hasTokenizerFiles(MagpieLanguage::english));
    EXPECT_TRUE(hasTokenizerFiles(MagpieLanguage::german));
    EXPECT_FALSE(hasTokenizerFiles(MagpieLanguage::spanish));
    EXPECT_TRUE(fs::exists(root() / "magpie-tts" / "decoder_prefill.mlmodelc"));
    const auto warnings = capture.entriesContaining(magpieExperimentalWarning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].type, LogType::error);
    EXPECT_NE(capture.standardErrorText().find(magpieExperimentalWarning), std::string::npos);
    EXPECT_EQ(capture.entriesContaining("Downloading Magpie TTS models from HuggingFace").size(), 1u);
}

TEST_F(MagpieTtsManagerTest, ReadyLineListsTheLanguagesSorted) {
    struct Case {
        Languages languages;
        std::string list;
    };
    const std::vector<Case> cases{
        {{MagpieLanguage::german, MagpieLanguage::english}, R"(["de", "en"])"},
        {{MagpieLanguage::english, MagpieLanguage::spanish, MagpieLanguage::german}, R"(["de", "en", "es"])"},
        {{}, "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        testing::LogCapture capture;
        ready(c.languages);
        const auto ready = capture.entriesContaining("Magpie TTS ready");
        ASSERT_EQ(ready.size(), 1u);
        EXPECT_EQ(ready[0].type, LogType::info);
        EXPECT_EQ(ready[0].message, "Magpie TTS ready (languages: " + c.list + ")");
    }
}

TEST_F(MagpieTtsManagerTest, SecondInitializeReturnsSilently) {
    const auto manager = ready();
    const size_t requests = service_.server().requestCount();
    testing::LogCapture capture;
    manager->initialize();
    EXPECT_TRUE(manager->isAvailable());
    EXPECT_TRUE(capture.entries().empty());
    EXPECT_EQ(capture.standardErrorText(), "");
    EXPECT_EQ(service_.server().requestCount(), requests);
}

TEST_F(MagpieTtsManagerTest, NotInitializedBeforeInitializeAndAfterCleanup) {
    Manager manager(root());
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(magpieErrorOf([&] { manager.prepareLanguage(MagpieLanguage::german); }),
              MagpieError::Case::notInitialized);
    manager.cleanup();  // on a manager never initialised: nothing to do
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(magpieErrorOf([&] { manager.prepareLanguage(MagpieLanguage::german); }),
              MagpieError::Case::notInitialized);
    EXPECT_FALSE(hasTokenizerFiles(MagpieLanguage::german));
}

TEST_F(MagpieTtsManagerTest, CleanupThenInitializeLoadsAfresh) {
    const auto manager = ready();
    manager->cleanup();
    service_.server().clearRequests();
    testing::LogCapture capture;
    manager->initialize();
    EXPECT_TRUE(manager->isAvailable());
    // Nothing is fetched again; every model is loaded again.
    EXPECT_EQ(service_.server().requestCount(), 0u);
    EXPECT_EQ(capture.entriesContaining("Magpie TTS models found in cache").size(), 1u);
    for (const char* model : {"text_encoder.mlmodelc", "decoder_step.mlmodelc", "nanocodec_decoder_v3.mlmodelc",
                              "decoder_prefill.mlmodelc"}) {
        EXPECT_EQ(capture.entriesContaining(std::string("Loaded ") + model).size(), 1u) << model;
    }
    EXPECT_EQ(managerLines(capture).front(), magpieExperimentalWarning);
    EXPECT_EQ(managerLines(capture).back(), R"(Magpie TTS ready (languages: ["en"]))");
}

TEST_F(MagpieTtsManagerTest, PrepareLanguageFetchesOnlyThatLanguagesTokenizerFiles) {
    const auto manager = ready();
    ASSERT_FALSE(hasTokenizerFiles(MagpieLanguage::german));
    service_.server().clearRequests();
    testing::LogCapture capture;
    manager->prepareLanguage(MagpieLanguage::german);
    EXPECT_TRUE(hasTokenizerFiles(MagpieLanguage::german));
    for (const auto& name : MagpieTokenizerFiles::files(MagpieLanguage::german)) {
        EXPECT_EQ(testing::readFileContents(tokenizerDir() / name), repository_->contents("tokenizer/" + name)) << name;
    }
    EXPECT_EQ(service_.server().requestCount(), MagpieTokenizerFiles::files(MagpieLanguage::german).size());
    EXPECT_TRUE(capture.entriesContaining("Loaded ").empty());  // nothing is loaded
    EXPECT_TRUE(manager->isAvailable());

    // A file the repository does not serve: the download's error.
    service_.server().removeRoute(repository_->fileRoute("tokenizer/french_chartokenizer_token2id.json"));
    const auto error = errorThrownBy<MagpieError>([&] { manager->prepareLanguage(MagpieLanguage::french); });
    EXPECT_EQ(error.kind(), MagpieError::Case::tokenizerDataMissing);
    EXPECT_EQ(std::string(error.what()), "Tokenizer data missing for fr: french_chartokenizer_token2id.json");
}

TEST_F(MagpieTtsManagerTest, FailedLoadLeavesTheManagerNotReadyUntilARetry) {
    // Nothing served for the model files: the repository download fails.
    service_.server().removeRoute(repository_->fileRoute("text_encoder.mlmodelc/coremldata.bin"));
    Manager manager(root());
    testing::LogCapture capture;
    EXPECT_ANY_THROW(manager.initialize());
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(magpieErrorOf([&] { manager.prepareLanguage(MagpieLanguage::english); }),
              MagpieError::Case::notInitialized);
    EXPECT_TRUE(capture.entriesContaining("Magpie TTS ready").empty());

    publish({});
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
}

TEST_F(MagpieTtsManagerTest, NoLockIsHeldWhileTheModelsDownload) {
    // The first tokenizer file is held on a gate while the other calls run.
    testing::Gate gate;
    const std::string held = repository_->fileRoute("tokenizer/english_phoneme_token2id.json");
    const std::string contents = repository_->contents("tokenizer/english_phoneme_token2id.json");
    service_.server().route(held, [&](const testing::RecordedRequest&) {
        gate.pass();
        return testing::ScriptedResponse::text(200, contents);
    });
    Manager manager(root());
    std::thread loading([&] { manager.initialize(); });
    ASSERT_TRUE(gate.waitForArrivals(1));
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(magpieErrorOf([&] { manager.prepareLanguage(MagpieLanguage::english); }),
              MagpieError::Case::notInitialized);
    gate.open();
    loading.join();
    EXPECT_TRUE(manager.isAvailable());
}

}  // namespace
}  // namespace tessaro
