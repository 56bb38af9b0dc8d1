/*
 * Tests for SlidingWindowAsrSession, which keeps at most one recognizer stream and one engine per
 * audio source, shares one ASR model set across its streams, and forgets everything on cleanup.
 * Before each test the fixture writes a v3 Parakeet model set into the default cache, so a default
 * session loads locally. scriptedSession swaps in an engine factory that records each requested
 * variant and hands out preset SessionTestEngine objects in request order. The overlap tests hold
 * a load at a Gate and wait for the session's "Waiting for" log lines. This checks that concurrent
 * calls share one creation, or one failure, instead of starting their own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/AudioFormat.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrSession.h"
#include "speech/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.h"
#include "speech/Shared/MLModelConfigurationUtils.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ThrownError.h"
#include "tests/support/Waiting.h"
#include "tests/support/audio/AudioFixtures.h"
#include "tests/support/parakeet/ParakeetBundles.h"
#include "tests/support/parakeet/ParakeetRepository.h"
#include "tests/support/streaming/EouBundles.h"
#include "tests/support/streaming/NemotronBundles.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
namespace parakeet = testing::parakeet;
using testing::LogCapture;

constexpr int sessionHelloId = 10;  // "hello" in the synthetic Parakeet vocabulary
constexpr int sessionWorldId = 11;  // "world"

// Builds a 16 kHz mono buffer from scripted audio that the synthetic Parakeet models read as the
// given token, so each source can be given its own distinguishable text.
platform::audio::PCMBuffer sessionSpoken(int tokenId) {
    return testing::makePCMBuffer(*platform::audio::AudioFormat::standard(16000, 1),
                                  {parakeet::scriptedAudio(32000, {{2, tokenId, 1}})});
}

// An engine whose load and reset the test controls.
class SessionTestEngine final : public StreamingAsrManager {
public:
    // When set, loadModels blocks here, letting a test keep a load in progress while other calls
    // overlap it; the expectation fails if pass() returns false.
    testing::Gate* loadGate = nullptr;
    bool failsLoad = false;
    bool failsReset = false;
    // Atomic because loadModels and reset may run on std::async threads in the overlap tests while
    // the main thread reads the counts.
    std::atomic<int> loads{0};
    std::atomic<int> resets{0};

    std::string displayName() const override { return "scripted"; }
    // The count goes up before the gate and the throw, so a held or failed load is still counted;
    // the overlap test relies on this to assert exactly one load.
    void loadModels() override {
        ++loads;
        if (loadGate != nullptr) {
            EXPECT_TRUE(loadGate->pass());
        }
        if (failsLoad) throw ASRError::modelLoadFailed();
    }
    void appendAudio(const platform::audio::PCMBuffer&) override {}
    void processBufferedAudio() override {}
    std::string finish() override { return ""; }
    // Counted before throwing, so an engine whose reset fails still shows one reset attempt after
    // cleanup.
    void reset() override {
        ++resets;
        if (failsReset) throw std::runtime_error("reset failed");
    }
    void cleanup() override {}
    void setPartialTranscriptCallback(TranscriptCallback) override {}
    std::string getPartialTranscript() const override { return ""; }
};

class SlidingWindowAsrSessionTest : public ::testing::Test {
protected:
    // Writes the v3 set into the real default cache directory, so default-constructed sessions
    // load without fetching; tests needing an empty cache remove it themselves.
    void SetUp() override {
        parakeet::writeParakeetModelSet(AsrModels::defaultCacheDirectory(AsrModelVersion::v3), AsrModelVersion::v3);
    }
    // Sessions whose engines are made by the test; each variant's engine in the order asked for.
    SlidingWindowAsrSession scriptedSession() {
        // The n-th call to the factory returns engines[n-1]: the first engine requested gets
        // engines[0], the second engines[1], and a third would make at() throw std::out_of_range.
        return SlidingWindowAsrSession([this](StreamingModelVariant variant) {
            made.push_back(variant);
            return engines.at(made.size() - 1);
        });
    }
    testing::FakeRepositoryService service;  // no network: the service is a loopback server
    // Two preset engines, enough for every test that uses scriptedSession; the overlap test
    // replaces them on each loop pass.
    std::vector<std::shared_ptr<SessionTestEngine>> engines{std::make_shared<SessionTestEngine>(),
                                                         std::make_shared<SessionTestEngine>()};
    // Variants in the order the factory was asked for them; its size counts factory calls.
    std::vector<StreamingModelVariant> made;
};

TEST_F(SlidingWindowAsrSessionTest, ASecondCreateStreamReturnsTheFirstRecognizer) {
    LogCapture log;
    SlidingWindowAsrSession session;
    // The 3.0 s chunk is what the later assertion checks, proving the second call's streaming
    // configuration never reached a recognizer.
    const auto first = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::custom(3.0, 0.85));
    const auto second = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::streaming());
    EXPECT_EQ(second, first);
    EXPECT_EQ(second->config().chunkSeconds, 3.0) << "the second configuration is ignored";
    EXPECT_EQ(second->source(), AudioSource::microphone);
    EXPECT_EQ(log.entriesContaining("Stream already exists for source: microphone. Returning existing stream.").size(), 1u);
    EXPECT_EQ(log.entriesContaining("Creating new stream for source: microphone").size(), 1u);
    EXPECT_EQ(log.entriesContaining("Created new SlidingWindowAsrSession").size(), 1u);
    EXPECT_EQ(session.getStream(AudioSource::microphone), first);
    EXPECT_EQ(session.getStream(AudioSource::system), nullptr);
    EXPECT_EQ(session.activeStreams().size(), 1u);
}

// Streams for different sources are distinct objects but the session loads models once, so the
// later explicit loadModels only logs that it skips.
TEST_F(SlidingWindowAsrSessionTest, SourcesShareOneModelSetAndKeepTheirOwnTexts) {
    LogCapture log;
    SlidingWindowAsrSession session;
    const auto microphone = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaultConfig());
    const auto system = session.createStream(AudioSource::system, SlidingWindowAsrConfig::defaultConfig());
    ASSERT_NE(microphone, system);
    EXPECT_NE(session.loadedModels(), nullptr);
    EXPECT_EQ(log.entriesContaining("Loading ASR models for session...").size(), 1u);
    EXPECT_EQ(log.entriesContaining("ASR models loaded successfully").size(), 1u);
    session.loadModels();
    EXPECT_EQ(log.entriesContaining("Models already loaded, skipping initialization").size(), 1u);

    auto microphoneUpdates = microphone->transcriptionUpdates();
    auto systemUpdates = system->transcriptionUpdates();
    microphone->streamAudio(sessionSpoken(sessionHelloId));
    system->streamAudio(sessionSpoken(sessionWorldId));
    EXPECT_EQ(microphone->finish(), "hello");
    EXPECT_EQ(system->finish(), "world");
    session.cleanup();  // cancelling ends both update streams
    // Both streams ended with cleanup, so readAll returns; each update list holds exactly its own
    // source's final text, showing no crosstalk between the shared-model recognizers.
    const auto microphoneTexts = testing::readAll(microphoneUpdates);
    const auto systemTexts = testing::readAll(systemUpdates);
    ASSERT_EQ(microphoneTexts.size(), 1u);
    ASSERT_EQ(systemTexts.size(), 1u);
    EXPECT_EQ(microphoneTexts[0].text, "hello");
    EXPECT_EQ(systemTexts[0].text, "world");
}

TEST_F(SlidingWindowAsrSessionTest, RemoveStreamOnlyForgetsTheRecognizer) {
    LogCapture log;
    SlidingWindowAsrSession session;
    // Removing a source with no stream is a silent no-op: nothing is logged.
    session.removeStream(AudioSource::system);
    EXPECT_TRUE(log.entriesContaining("Removed stream").empty());
    const auto stream = session.createStream(AudioSource::system, SlidingWindowAsrConfig::defaultConfig());
    session.removeStream(AudioSource::system);
    EXPECT_EQ(log.entriesContaining("Removed stream for source: system").size(), 1u);
    EXPECT_EQ(session.getStream(AudioSource::system), nullptr);
    // Still running for its holder.
    stream->streamAudio(sessionSpoken(sessionHelloId));
    EXPECT_EQ(stream->finish(), "hello");
    // A new one for the source is made on the models already loaded.
    EXPECT_NE(session.createStream(AudioSource::system, SlidingWindowAsrConfig::defaultConfig()), stream);
    EXPECT_EQ(log.entriesContaining("Loading ASR models for session...").size(), 1u);
}

TEST_F(SlidingWindowAsrSessionTest, CleanupCancelsResetsAndForgetsEverything) {
    LogCapture log;
    SlidingWindowAsrSession empty;
    // An empty session may load and clean up; cleanup drops the loaded models even with no
    // streams.
    empty.loadModels();
    empty.cleanup();
    EXPECT_EQ(empty.loadedModels(), nullptr);
    EXPECT_EQ(log.entriesContaining("Cleaning up SlidingWindowAsrSession...").size(), 1u);
    EXPECT_EQ(log.entriesContaining("SlidingWindowAsrSession cleanup complete").size(), 1u);

    // Only the second engine's reset throws, checking that cleanup goes on past a failing reset
    // instead of stopping.
    engines[1]->failsReset = true;
    SlidingWindowAsrSession session = scriptedSession();
    const auto stream = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaultConfig());
    auto updates = stream->transcriptionUpdates();
    // The stream does not go through the factory, so microphone gets engines[0] and system gets
    // engines[1] in this request order.
    session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::microphone);
    session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::system);
    session.cleanup();
    EXPECT_TRUE(testing::readAll(updates).empty()) << "the stream was cancelled";
    EXPECT_EQ(log.entriesContaining("Cancelled stream for source: microphone").size(), 1u);
    EXPECT_EQ(log.entriesContaining("Reset engine for source: microphone").size(), 1u);
    // No success line for system because its reset threw, yet the reset counters below show both
    // engines were asked.
    EXPECT_TRUE(log.entriesContaining("Reset engine for source: system").empty());
    EXPECT_EQ(engines[0]->resets, 1);
    EXPECT_EQ(engines[1]->resets, 1);
    EXPECT_TRUE(session.activeStreams().empty());
    EXPECT_EQ(session.getEngine(AudioSource::microphone), nullptr);
    EXPECT_EQ(session.getEngine(AudioSource::system), nullptr) << "forgotten although its reset failed";
    EXPECT_EQ(session.loadedModels(), nullptr);

    // Usable again: the models are loaded anew.
    session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaultConfig());
    // Three loads in this test: empty.loadModels, the first createStream, and this one after
    // cleanup cleared loadedModels.
    EXPECT_EQ(log.entriesContaining("Loading ASR models for session...").size(), 3u);
}

TEST_F(SlidingWindowAsrSessionTest, EnginesFromTheCatalogueLoadTheirOwnModels) {
    const fs::path models = MLModelConfigurationUtils::defaultModelsDirectory();
    // Default factory path: each model folder is written where that variant's manager looks, with
    // a script so each engine finishes with its own token word.
    testing::nemotron::writeNemotronModelFolder(models / "nemotron-streaming" / "1120ms", {.script = {{0, 0, {3}}}});
    testing::eou::writeEouModelFolder(models / "parakeet-eou-streaming" / "parakeet-eou-streaming" / "160ms",
                                      {.script = {{0, 0, {4}}}});
    LogCapture log;
    SlidingWindowAsrSession session;
    const auto nemotron = session.createEngine(StreamingModelVariant::nemotron1120ms, AudioSource::microphone);
    const auto eou = session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::system);
    EXPECT_NE(dynamic_cast<StreamingNemotronAsrManager*>(nemotron.get()), nullptr);
    EXPECT_NE(dynamic_cast<StreamingEouAsrManager*>(eou.get()), nullptr);
    EXPECT_EQ(log.entriesContaining("Creating Nemotron 0.6B (1120ms) engine for source: microphone").size(), 1u);
    EXPECT_EQ(log.entriesContaining("Creating Parakeet EOU 120M (160ms) engine for source: system").size(), 1u);
    // Engines load their own folders and leave the session's shared Parakeet set unloaded.
    EXPECT_EQ(session.loadedModels(), nullptr) << "engines do not use the session's models";
    nemotron->appendAudio(testing::nemotron::nemotronMonoBuffer(100));
    EXPECT_EQ(nemotron->finish(), "w3");
    eou->appendAudio(testing::nemotron::nemotronMonoBuffer(100));
    EXPECT_EQ(eou->finish(), "w4");

    // A second createEngine for the same source returns the existing engine and ignores the
    // different variant requested.
    EXPECT_EQ(session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::microphone), nemotron);
    EXPECT_EQ(log.entriesContaining("Engine already exists for source: microphone. Returning existing engine.").size(), 1u);
    EXPECT_EQ(session.getEngine(AudioSource::system), eou);
    // A source may have a stream and an engine at once.
    session.createStream(AudioSource::system, SlidingWindowAsrConfig::defaultConfig());
    EXPECT_EQ(session.getEngine(AudioSource::system), eou);
    session.removeEngine(AudioSource::system);
    // Removing twice logs once: the second call finds nothing and stays silent.
    session.removeEngine(AudioSource::system);
    EXPECT_EQ(log.entriesContaining("Removed engine for source: system").size(), 1u);
    EXPECT_EQ(session.getEngine(AudioSource::system), nullptr);
    // Removing the engine leaves the same source's stream in place; the two maps are independent.
    EXPECT_NE(session.getStream(AudioSource::system), nullptr);
}

TEST_F(SlidingWindowAsrSessionTest, FailuresStoreNothingSoALaterCallTriesAgain) {
    // The first engine's load throws; the factory was already called, but nothing is stored, so
    // the retry asks the factory again and receives engines[1].
    engines[0]->failsLoad = true;
    SlidingWindowAsrSession session = scriptedSession();
    EXPECT_EQ(testing::errorThrownBy<ASRError>([&] {
                  session.createEngine(StreamingModelVariant::nemotron1120ms, AudioSource::microphone);
              }).kind(),
              ASRError::Case::modelLoadFailed);
    EXPECT_EQ(session.getEngine(AudioSource::microphone), nullptr);
    EXPECT_EQ(session.createEngine(StreamingModelVariant::nemotron1120ms, AudioSource::microphone), engines[1]);

    // A configuration the recognizer refuses.
    SlidingWindowAsrConfig noChunk;
    // A zero chunk length is refused by the recognizer's configuration check, and the session
    // stores no stream for it.
    noChunk.chunkSeconds = 0;
    EXPECT_EQ(testing::errorThrownBy<SlidingWindowAsrError>([&] {
                  session.createStream(AudioSource::microphone, noChunk);
              }).kind(),
              SlidingWindowAsrError::Case::invalidConfiguration);
    EXPECT_EQ(session.getStream(AudioSource::microphone), nullptr);
    EXPECT_NE(session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaultConfig()), nullptr);

    // No models in the cache and none to fetch.
    session.cleanup();
    fs::remove_all(AsrModels::defaultCacheDirectory(AsrModelVersion::v3));
    EXPECT_ANY_THROW(session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaultConfig()));
    EXPECT_EQ(session.getStream(AudioSource::microphone), nullptr);
    EXPECT_EQ(session.loadedModels(), nullptr);
}

TEST_F(SlidingWindowAsrSessionTest, OverlappingCreateEngineCallsShareOneEngineOrOneFailure) {
    // The same overlap is run once with a load that succeeds and once with one that fails.
    for (const bool fails : {false, true}) {
        LogCapture log;
        made.clear();
        engines = {std::make_shared<SessionTestEngine>(), std::make_shared<SessionTestEngine>()};
        testing::Gate gate;
        // Only the first engine is gated, so the first call stays inside loadModels until the gate
        // opens.
        engines[0]->loadGate = &gate;
        engines[0]->failsLoad = fails;
        SlidingWindowAsrSession session = scriptedSession();
        auto first = std::async(std::launch::async, [&] {
            return session.createEngine(StreamingModelVariant::nemotron1120ms, AudioSource::system);
        });
        // Waiting for one arrival makes sure the first call is mid-creation before the second call
        // starts; otherwise the second could simply find a finished engine.
        ASSERT_TRUE(gate.waitForArrivals(1));
        auto second = std::async(std::launch::async, [&] {
            return session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::system);
        });
        // This log line proves the second call joined the pending creation rather than running the
        // factory itself.
        ASSERT_TRUE(log.waitForEntryContaining("Waiting for the engine another call is creating for source: system",
                                               testing::eventDeadline));
        gate.open();
        if (fails) {
            // On failure both callers see the ASRError from the one load, and no engine is stored.
            EXPECT_THROW(first.get(), ASRError);
            EXPECT_THROW(second.get(), ASRError);
            EXPECT_EQ(session.getEngine(AudioSource::system), nullptr);
        } else {
            const auto engine = first.get();
            EXPECT_EQ(engine, engines[0]);
            // The second call gets the first call's engine even though it asked for a different
            // variant.
            EXPECT_EQ(second.get(), engine);
        }
        // In both cases the factory ran once and the engine loaded once: the waiting call neither
        // makes its own engine nor retries after the shared failure.
        EXPECT_EQ(made.size(), 1u);
        EXPECT_EQ(engines[0]->loads, 1);
    }
}

TEST_F(SlidingWindowAsrSessionTest, OverlappingCreateStreamAndLoadModelsCallsShareOneLoad) {
    // The set is fetched, and the fetch of one file is held until both other calls wait.
    fs::remove_all(AsrModels::defaultCacheDirectory(AsrModelVersion::v3));
    // The cache was just removed, so models must come from this repository published on the
    // loopback service.
    auto& repository = parakeet::publishParakeetRepository(service, service.home().root() / "staging", AsrModelVersion::v3);
    // The int8 decoder's coremldata.bin is the file whose download is held; any file in the set
    // would serve to pause the fetch midway.
    const std::string heldFile =
        AsrModels::fileNames(AsrModelVersion::v3, ParakeetEncoderPrecision::int8).decoder + "/coremldata.bin";
    testing::Gate gate;
    // Serving this file blocks on the gate, freezing the first call's model fetch until the test
    // opens it.
    service.server().route(repository.fileRoute(heldFile), [&](const testing::RecordedRequest&) {
        EXPECT_TRUE(gate.pass());
        return testing::ScriptedResponse::text(200, repository.contents(heldFile), "application/octet-stream");
    });
    LogCapture log;
    SlidingWindowAsrSession session;
    auto first = std::async(std::launch::async, [&] {
        return session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaultConfig());
    });
    // Once the held file is requested, the first createStream is known to be loading, so the
    // following calls must overlap it.
    ASSERT_TRUE(gate.waitForArrivals(1));
    auto second = std::async(std::launch::async, [&] {
        return session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::streaming());
    });
    auto loading = std::async(std::launch::async, [&] { session.loadModels(); });
    ASSERT_TRUE(log.waitForEntryContaining("Waiting for the stream another call is creating for source: microphone",
                                           testing::eventDeadline));
    // Both the second createStream and the bare loadModels must report waiting before the gate
    // opens, proving all three calls overlapped one load.
    ASSERT_TRUE(log.waitForEntryContaining("Waiting for the ASR models another call is loading", testing::eventDeadline));
    gate.open();
    const auto stream = first.get();
    EXPECT_EQ(second.get(), stream);
    loading.get();
    // The stream keeps the first call's default chunk length; the second call's streaming
    // configuration was dropped when it joined the pending creation.
    EXPECT_EQ(stream->config().chunkSeconds, SlidingWindowAsrConfig::defaultConfig().chunkSeconds);
    EXPECT_EQ(log.entriesContaining("Loading ASR models for session...").size(), 1u);
    EXPECT_EQ(log.entriesContaining("Creating new stream for source: microphone").size(), 1u);
    EXPECT_EQ(session.activeStreams().size(), 1u);
}

}  // namespace
}  // namespace tessaro
