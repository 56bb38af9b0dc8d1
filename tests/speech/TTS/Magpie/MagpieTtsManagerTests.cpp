/*
 * Exercises MagpieTtsManager end to end against a fake repository service that publishes scripted
 * Magpie models, so downloads, model loads, warm-up and synthesis all run without real models. The
 * fixture republishes that repository in SetUp. Most tests get a ready manager through
 * downloadAndCreate; others build one from the models path and drive initialize and cleanup
 * themselves. The scripted decoder emits channels 1, 2, 3 and the end code for ordinary text, so
 * each synthesis is checked sample by sample against codes 101 to 103. Gates held by the fake
 * server or the nanocodec control pause a background initialize mid-download or mid-warm-up, so
 * the main thread can probe the manager's state.
 */
#include "speech/TTS/Magpie/MagpieTtsManager.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/concurrency/CancellationError.h"
#include "platform/system/SystemLog.h"
#include "speech/TTS/Magpie/Assets/MagpieTokenizerFiles.h"
#include "speech/TTS/Magpie/MagpieConstants.h"
#include "speech/TTS/Magpie/MagpieError.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ThrownError.h"
#include "tests/support/Waiting.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/tts/MagpieModels.h"
#include "tests/support/tts/MagpieRepository.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using platform::system::LogType;
using testing::errorThrownBy;
using Manager = MagpieTtsManager;
using Languages = std::set<MagpieLanguage>;

// Compared verbatim against the manager's first logged line and its standard error output, so any
// wording change in the manager must be mirrored here.
const char* const magpieExperimentalWarning =
    "Magpie TTS is experimental / beta. Synthesis is below real-time (agg-RTFx ~0.41\u00D7 on M2 for the "
    "MiniMax-English corpus) \u2014 see Documentation/TTS/Magpie.md.";

// Chunks run the default script, frames of codes 101, 102 and 103, except the warm-up's ".",
// whose first frame is of code 104 (its 16 frames never end on the end code).
const std::vector<int> spokenChannels{1, 2, 3, testing::tts::magpieEosChannel};
const std::vector<int32_t> spokenCodes{101, 102, 103};
// Only the warm-up's first frame carries this code, so the nanocodec control can fail or hold the
// warm-up alone by keying on it. Ordinary synthesis, which decodes 101 to 103, goes through
// untouched.
constexpr int32_t warmupFirstCode = 104;

// Yields only the Case of the MagpieError the call throws, so tests can compare error kinds
// directly.
MagpieError::Case magpieErrorOf(const std::function<void()>& call) {
    return errorThrownBy<MagpieError>(call).kind();
}

// No minimum frame count, a fixed seed and no peak normalization, so decoded samples keep the
// scripted code values that expectSpokenCodes compares exactly.
MagpieSynthesisOptions plainOptions() {
    MagpieSynthesisOptions options;
    options.minFrames = 0;
    options.seed = 5;
    options.peakNormalize = false;
    return options;
}

// Each frame of the codes as the scripted nanocodec decodes it: 1024 samples of the code.
void expectSpokenCodes(const std::vector<float>& samples, const std::vector<int32_t>& codes) {
    const size_t frame = MagpieConstants::codecSamplesPerFrame;
    // Checked first so the loop below never indexes codes past its end; a length mismatch stops
    // the comparison.
    ASSERT_EQ(samples.size(), codes.size() * frame);
    for (size_t i = 0; i < samples.size(); ++i) {
        // The frame index is i divided by the frame length: sample 1536 with 1024-sample frames
        // reads codes[1], which is 102.
        ASSERT_EQ(samples[i], static_cast<float>(codes[i / frame])) << i;
    }
}

class MagpieTtsManagerTest : public ::testing::Test {
protected:
    void SetUp() override { publish(); }
    // Publishes the scripted repository into the fake service, with every language's tokenizer
    // files by default, and records it in repository_. Text whose first token is the spelled '.'
    // decodes channel 4 and then the end code; all other text uses spokenChannels. Calling it
    // again republishes the repository, which restores any route a test removed.
    testing::FakeRepository& publish(
        const std::set<MagpieLanguage>& tokenizerLanguages = {MagpieLanguages::allCases().begin(),
                                                              MagpieLanguages::allCases().end()}) {
        testing::tts::ScriptedMagpieDecoding decoding;
        decoding.channels = spokenChannels;
        decoding.channelsByFirstToken = {{testing::tts::magpieSpellingTokenId('.'), {4, testing::tts::magpieEosChannel}}};
        repository_ = &testing::tts::publishScriptedMagpieRepository(service_, service_.home().temporary(), decoding,
                                                                     tokenizerLanguages);
        return *repository_;
    }
    fs::path root() const { return service_.modelsDirectory(); }
    fs::path tokenizerDir() const { return root() / "magpie-tts" / "tokenizer"; }
    // Downloads whatever is missing under root() and returns a manager that reports itself
    // available. It asks for English only unless the test names other languages.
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
    // True only when every file the language lists exists in the tokenizer folder; a language
    // listing no files would count as present.
    bool hasTokenizerFiles(MagpieLanguage language) const {
        for (const auto& name : MagpieTokenizerFiles::files(language)) {
            if (!fs::exists(tokenizerDir() / name)) return false;
        }
        return true;
    }

    testing::FakeRepositoryService service_;
    // Points into a repository held by service_ and is replaced on each publish call. Tests use it
    // to read served contents and to name routes to remove.
    testing::FakeRepository* repository_ = nullptr;
};

TEST_F(MagpieTtsManagerTest, DownloadsLoadsWarmsUpAndSpeaksFromAnEmptyCache) {
    testing::LogCapture capture;
    // Only German and English are requested, so only their tokenizer files should land on disk
    // while Spanish stays absent.
    const auto manager = ready({MagpieLanguage::german, MagpieLanguage::english});
    EXPECT_TRUE(manager->isAvailable());
    EXPECT_TRUE(hasTokenizerFiles(MagpieLanguage::english));
    EXPECT_TRUE(hasTokenizerFiles(MagpieLanguage::german));
    EXPECT_FALSE(hasTokenizerFiles(MagpieLanguage::spanish));
    EXPECT_TRUE(fs::exists(root() / "magpie-tts" / "decoder_prefill.mlmodelc"));
    EXPECT_EQ(capture.entriesContaining("Downloading Magpie TTS models from HuggingFace").size(), 1u);
    const auto warnings = capture.entriesContaining(magpieExperimentalWarning);
    ASSERT_EQ(warnings.size(), 1u);
    // The experimental warning is logged at error level, not info, and is also echoed to standard
    // error.
    EXPECT_EQ(warnings[0].type, LogType::error);
    EXPECT_NE(capture.standardErrorText().find(magpieExperimentalWarning), std::string::npos);
    EXPECT_EQ(capture.entriesContaining("Warmup complete").size(), 1u);
    // The experimental warning, the warm-up's time, the ready line: nothing else.
    const auto lines = managerLines(capture);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], magpieExperimentalWarning);
    // The warm-up time is printed with exactly two decimals.
    EXPECT_TRUE(::testing::Matches(::testing::MatchesRegex(R"(Magpie warmup took [0-9]+\.[0-9][0-9]s)"))(lines[1]))
        << lines[1];
    // Languages appear sorted by code, de before en, though German was passed first.
    EXPECT_EQ(lines[2], R"(Magpie TTS ready (languages: ["de", "en"]))");
    EXPECT_TRUE(capture.entriesContaining("Magpie warmup failed").empty());

    const MagpieSynthesisResult result =
        manager->synthesize("Hi.", MagpieSpeaker::sofia, MagpieLanguage::english, plainOptions());
    EXPECT_EQ(result.sampleRate, 22050);
    EXPECT_EQ(result.codeCount, 3);
    EXPECT_TRUE(result.finishedOnEos);
    expectSpokenCodes(result.samples, spokenCodes);
}

TEST_F(MagpieTtsManagerTest, SpeaksPhonemesAndStreams) {
    const auto manager = ready();
    // Ready-made token ids go straight to synthesis without the text tokenizer, yet yield the same
    // three codes.
    const MagpiePhonemeTokens phonemes{{testing::tts::magpieSpellingTokenId('H'), testing::tts::magpieSpellingTokenId('i')},
                                       MagpieLanguage::english};
    const MagpieSynthesisResult result = manager->synthesize(phonemes, MagpieSpeaker::leo, plainOptions());
    EXPECT_EQ(result.codeCount, 3);
    expectSpokenCodes(result.samples, spokenCodes);

    // Short text streams as a single final chunk.
    auto stream = manager->synthesizeStream("Hi.", MagpieSpeaker::leo, MagpieLanguage::english, plainOptions());
    const std::vector<MagpieAudioChunk> chunks = testing::readAll(stream);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_TRUE(chunks[0].isFinal);
    EXPECT_EQ(chunks[0].sampleRate, 22050);
    EXPECT_EQ(chunks[0].codeCount, 3);
    // Faded at both ends, the scripted codes between.
    ASSERT_EQ(chunks[0].samples.size(), 3u * MagpieConstants::codecSamplesPerFrame);
    EXPECT_EQ(chunks[0].samples.front(), 0.0f);
    EXPECT_EQ(chunks[0].samples.back(), 0.0f);
    // Sample 1536 lies in the middle frame, away from both fades, so it still holds that frame's
    // code 102.
    EXPECT_EQ(chunks[0].samples[1536], 102.0f);

    const auto tooLong = errorThrownBy<MagpieError>([&] {
        // 300 ids plus the end id exceed the 256-token window, so the manager reports textTooLong
        // instead of synthesizing.
        manager->synthesize(MagpiePhonemeTokens{std::vector<int32_t>(300, 1), MagpieLanguage::english},
                            MagpieSpeaker::leo, plainOptions());
    });
    EXPECT_EQ(tooLong.kind(), MagpieError::Case::textTooLong);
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
        // The local named ready on the next line shadows the fixture method only from its
        // declaration on, so this call still reaches the method.
        ready(c.languages);
        const auto ready = capture.entriesContaining("Magpie TTS ready");
        // Each initialisation logs one ready line; an empty language set still logs one, with an
        // empty list.
        ASSERT_EQ(ready.size(), 1u);
        EXPECT_EQ(ready[0].type, LogType::info);
        EXPECT_EQ(ready[0].message, "Magpie TTS ready (languages: " + c.list + ")");
    }
}

TEST_F(MagpieTtsManagerTest, SecondInitializeReturnsSilently) {
    const auto manager = ready();
    // Request count before the second initialize, so any refetch would show up as a difference.
    const size_t requests = service_.server().requestCount();
    testing::LogCapture capture;
    manager->initialize();
    EXPECT_TRUE(manager->isAvailable());
    // A repeat initialize on a ready manager logs nothing and writes nothing to standard error.
    EXPECT_TRUE(capture.entries().empty());
    EXPECT_EQ(capture.standardErrorText(), "");
    EXPECT_EQ(service_.server().requestCount(), requests);
}

TEST_F(MagpieTtsManagerTest, NotInitializedBeforeInitializeAndAfterCleanup) {
    // Built from the models path alone, without downloadAndCreate, so nothing is loaded until
    // initialize.
    Manager manager(root());
    const MagpiePhonemeTokens phonemes{{1, 2}, MagpieLanguage::english};
    const std::vector<std::pair<const char*, std::function<void()>>> calls{
        {"text", [&] { manager.synthesize("Hi.", MagpieSpeaker::john, MagpieLanguage::english); }},
        {"phonemes", [&] { manager.synthesize(phonemes, MagpieSpeaker::john); }},
        // Thrown by the call itself: no stream is made.
        {"stream", [&] { manager.synthesizeStream("Hi.", MagpieSpeaker::john, MagpieLanguage::english); }},
        {"prepareLanguage", [&] { manager.prepareLanguage(MagpieLanguage::german); }},
    };
    // Every entry point, streaming included, must refuse with notInitialized while the manager is
    // not ready.
    const auto expectNotInitialized = [&] {
        EXPECT_FALSE(manager.isAvailable());
        for (const auto& [name, call] : calls) {
            SCOPED_TRACE(name);
            EXPECT_EQ(magpieErrorOf(call), MagpieError::Case::notInitialized);
        }
    };
    expectNotInitialized();
    manager.cleanup();  // on a manager never initialised: nothing to do
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    manager.cleanup();
    expectNotInitialized();
    // German was never prepared by this manager, so its tokenizer files are still absent after
    // cleanup.
    EXPECT_FALSE(hasTokenizerFiles(MagpieLanguage::german));
}

TEST_F(MagpieTtsManagerTest, CleanupThenInitializeLoadsAfresh) {
    const auto manager = ready();
    // cleanup unloads the models but leaves the downloaded files on disk, as the zero request
    // count below shows.
    manager->cleanup();
    service_.server().clearRequests();
    testing::LogCapture capture;
    manager->initialize();
    EXPECT_TRUE(manager->isAvailable());
    // Nothing is fetched again; every model is loaded again.
    EXPECT_EQ(service_.server().requestCount(), 0u);
    // The second initialize finds the cache, reloads each of the four models once and warms up
    // again before logging the ready line.
    EXPECT_EQ(capture.entriesContaining("Magpie TTS models found in cache").size(), 1u);
    for (const char* model : {"text_encoder.mlmodelc", "decoder_step.mlmodelc", "nanocodec_decoder_v3.mlmodelc",
                              "decoder_prefill.mlmodelc"}) {
        EXPECT_EQ(capture.entriesContaining(std::string("Loaded ") + model).size(), 1u) << model;
    }
    EXPECT_EQ(capture.entriesContaining("Warmup complete").size(), 1u);
    EXPECT_EQ(managerLines(capture).front(), magpieExperimentalWarning);
    EXPECT_EQ(managerLines(capture).back(), R"(Magpie TTS ready (languages: ["en"]))");
    const auto result = manager->synthesize("Hi.", MagpieSpeaker::john, MagpieLanguage::english, plainOptions());
    expectSpokenCodes(result.samples, spokenCodes);
}

TEST_F(MagpieTtsManagerTest, PrepareLanguageFetchesOnlyThatLanguagesTokenizerFiles) {
    const auto manager = ready();
    ASSERT_FALSE(hasTokenizerFiles(MagpieLanguage::german));
    // German was not requested at creation, so German text fails for lack of tokenizer data
    // instead of downloading it on the spot.
    EXPECT_EQ(errorThrownBy<MagpieError>([&] {
                  manager->synthesize("Hallo.", MagpieSpeaker::john, MagpieLanguage::german, plainOptions());
              }).kind(),
              MagpieError::Case::tokenizerDataMissing);
    service_.server().clearRequests();
    testing::LogCapture capture;
    manager->prepareLanguage(MagpieLanguage::german);
    EXPECT_TRUE(hasTokenizerFiles(MagpieLanguage::german));
    for (const auto& name : MagpieTokenizerFiles::files(MagpieLanguage::german)) {
        EXPECT_EQ(testing::readFileContents(tokenizerDir() / name), repository_->contents("tokenizer/" + name)) << name;
    }
    // Exactly one request goes out per German tokenizer file; neither the models nor other
    // languages are fetched again.
    EXPECT_EQ(service_.server().requestCount(), MagpieTokenizerFiles::files(MagpieLanguage::german).size());
    EXPECT_TRUE(capture.entriesContaining("Loaded ").empty());  // nothing is loaded
    // prepareLanguage leaves availability untouched and loads no model.
    EXPECT_TRUE(manager->isAvailable());
    // The tokenizer reads them on first use.
    const auto result = manager->synthesize("Hallo.", MagpieSpeaker::john, MagpieLanguage::german, plainOptions());
    expectSpokenCodes(result.samples, spokenCodes);

    // A file the repository does not serve: the download's error.
    service_.server().removeRoute(repository_->fileRoute("tokenizer/french_chartokenizer_token2id.json"));
    const auto error = errorThrownBy<MagpieError>([&] { manager->prepareLanguage(MagpieLanguage::french); });
    EXPECT_EQ(error.kind(), MagpieError::Case::tokenizerDataMissing);
    // With one French file unserved, the error names the language code and the missing file.
    EXPECT_EQ(std::string(error.what()), "Tokenizer data missing for fr: french_chartokenizer_token2id.json");
}

TEST_F(MagpieTtsManagerTest, FailedLoadLeavesTheManagerNotReadyUntilARetry) {
    // Nothing served for the model files: the repository download fails.
    service_.server().removeRoute(repository_->fileRoute("text_encoder.mlmodelc/coremldata.bin"));
    Manager manager(root());
    testing::LogCapture capture;
    // Any exception type is accepted. What matters is that the failed load leaves the manager
    // unavailable and logs no ready line.
    EXPECT_ANY_THROW(manager.initialize());
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(magpieErrorOf([&] { manager.prepareLanguage(MagpieLanguage::english); }),
              MagpieError::Case::notInitialized);
    EXPECT_TRUE(capture.entriesContaining("Magpie TTS ready").empty());

    // Republishing restores the removed route, so a retry on the same manager object succeeds.
    publish();
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
}

TEST_F(MagpieTtsManagerTest, NoLockIsHeldWhileTheModelsDownload) {
    // The first tokenizer file is held on a gate while the other calls run.
    testing::Gate gate;
    const std::string held = repository_->fileRoute("tokenizer/english_phoneme_token2id.json");
    const std::string contents = repository_->contents("tokenizer/english_phoneme_token2id.json");
    // The route handler waits at the gate before answering, so initialize stays inside the
    // download until the test opens it.
    service_.server().route(held, [&](const testing::RecordedRequest&) {
        gate.pass();
        return testing::ScriptedResponse::text(200, contents);
    });
    Manager manager(root());
    std::thread loading([&] { manager.initialize(); });
    ASSERT_TRUE(gate.waitForArrivals(1));
    EXPECT_FALSE(manager.isAvailable());
    // prepareLanguage returns notInitialized at once instead of blocking behind the download,
    // which shows that no lock is held.
    EXPECT_EQ(magpieErrorOf([&] { manager.prepareLanguage(MagpieLanguage::english); }),
              MagpieError::Case::notInitialized);
    gate.open();
    loading.join();
    // Once the download completes, the background initialize finishes normally.
    EXPECT_TRUE(manager.isAvailable());
}

TEST_F(MagpieTtsManagerTest, FailingWarmupLeavesTheManagerReadyWithAWarning) {
    testing::tts::MagpieNanocodecControl nanocodec;
    // Only warm-up decoding reaches code 104, so the failure is confined to the warm-up.
    nanocodec.fail(warmupFirstCode, "nanocodec out of order");
    testing::LogCapture capture;
    const auto manager = ready();
    EXPECT_TRUE(manager->isAvailable());
    const auto warnings = capture.entriesContaining("Magpie warmup failed (non-fatal): ");
    ASSERT_EQ(warnings.size(), 1u);
    // The warm-up failure is logged at error level with its cause appended, yet initialisation
    // still completes and logs the ready line.
    EXPECT_EQ(warnings[0].type, LogType::error);
    EXPECT_EQ(warnings[0].message.rfind("Magpie warmup failed (non-fatal): ", 0), 0u);
    EXPECT_NE(warnings[0].message.find("nanocodec out of order"), std::string::npos) << warnings[0].message;
    EXPECT_NE(capture.standardErrorText().find("Magpie warmup failed (non-fatal): "), std::string::npos);
    // A failed warm-up prints no timing line.
    EXPECT_TRUE(capture.entriesContaining("Magpie warmup took").empty());
    EXPECT_EQ(capture.entriesContaining("Magpie TTS ready").size(), 1u);
    // Ordinary synthesis decodes 101 to 103 and so avoids the failing code.
    const auto result = manager->synthesize("Hi.", MagpieSpeaker::john, MagpieLanguage::english, plainOptions());
    expectSpokenCodes(result.samples, spokenCodes);
}

TEST_F(MagpieTtsManagerTest, NoLockIsHeldWhileTheWarmupRuns) {
    testing::tts::MagpieNanocodecControl nanocodec;
    // Holds the nanocodec on the warm-up's first frame, which pauses initialize after the models
    // have loaded.
    testing::Gate& held = nanocodec.hold(warmupFirstCode);
    Manager manager(root());
    std::thread loading([&] { manager.initialize(); });
    ASSERT_TRUE(held.waitForArrivals(1));
    // Loaded but not warmed up: not ready, yet the store serves a language's files.
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(magpieErrorOf([&] { manager.synthesize("Hi.", MagpieSpeaker::john, MagpieLanguage::english); }),
              MagpieError::Case::notInitialized);
    // The models are already loaded, so prepareLanguage is served during the warm-up while
    // synthesize is refused.
    manager.prepareLanguage(MagpieLanguage::german);
    EXPECT_TRUE(hasTokenizerFiles(MagpieLanguage::german));
    held.open();
    loading.join();
    EXPECT_TRUE(manager.isAvailable());
}

TEST_F(MagpieTtsManagerTest, CleanupDuringTheWarmupWinsAndALaterInitializeWorks) {
    testing::tts::MagpieNanocodecControl nanocodec;
    testing::Gate& held = nanocodec.hold(warmupFirstCode);
    Manager manager(root());
    // Captures whatever the background initialize throws so the main thread can inspect it after
    // join.
    std::exception_ptr failure;
    std::thread loading([&] {
        try {
            manager.initialize();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    ASSERT_TRUE(held.waitForArrivals(1));
    // cleanup runs while the warm-up is held; opening the gate afterwards lets the warm-up
    // continue into a cancelled initialize.
    manager.cleanup();
    held.open();
    loading.join();
    // Not ready, rather than ready over an unloaded store.
    ASSERT_TRUE(failure);
    // The interrupted initialize reports cancellation rather than a Magpie error.
    EXPECT_THROW(std::rethrow_exception(failure), platform::concurrency::CancellationError);
    EXPECT_FALSE(manager.isAvailable());
    // A fresh initialize after the cancelled one loads everything again and synthesizes normally.
    manager.initialize();
    const auto result = manager.synthesize("Hi.", MagpieSpeaker::john, MagpieLanguage::english, plainOptions());
    expectSpokenCodes(result.samples, spokenCodes);
}

}  // namespace
}  // namespace tessaro
