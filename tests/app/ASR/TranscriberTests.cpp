/*
 * Tests Transcriber against synthetic Parakeet v2 models published into a fake repository service.
 * It covers how diagnostic spans are cleaned from text, download and load on the first call, reuse
 * of the loaded recognizer, two first calls at once, retry after a failed load, the timing field,
 * and the recognizer's own error for audio that is too short. The tests watch requests to the fake
 * server and captured log lines to see when downloads and loads happen.
 */
#include "app/ASR/Transcriber.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrModels.h"
#include "tests/support/ExpectErrorCase.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Waiting.h"
#include "tests/support/parakeet/ParakeetBundles.h"
#include "tests/support/parakeet/ParakeetRepository.h"
#include "tests/support/repo/FakeRepositoryService.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using tessaro::AsrModels;
using tessaro::AsrModelVersion;
using tessaro::ParakeetEncoderPrecision;
using tessaro::testing::FakeRepositoryService;
using tessaro::testing::LogCapture;
namespace parakeet = tessaro::testing::parakeet;

// The cases show how a span works. It runs from "E5RT encountered" through "zero shape error.", or
// to the end of the text when that closing phrase is missing. Matching is case-sensitive, and text
// before the opening phrase stays. Inner spaces stay too, so removing a span leaves two spaces
// behind. Outer whitespace is trimmed, including the Unicode no-break space and line separator.
TEST(TranscriberCleaning, RemovesTheEngineDiagnosticSpans) {
    const std::string span = "E5RT encountered an STL exception. msg = zero shape error.";
    const struct {
        std::string text;
        std::string cleaned;
    } cases[] = {
        {"Hello " + span + " world", "Hello  world"},
        {"E5RT encountered a failure and nothing after it", ""},
        {"one " + span + " two " + span + " three", "one  two  three"},
        {"zero shape error. stays E5RT encountered up to the end", "zero shape error. stays"},
        {"  \n" + span + " \t\n", ""},
        {"\xC2\xA0words\xE2\x80\xA8", "words"},  // no-break space and line separator are trimmed
        {"e5rt encountered x zero shape error.", "e5rt encountered x zero shape error."},
        {"plain text", "plain text"},
    };
    for (const auto& c : cases) EXPECT_EQ(Transcriber::cleanedText(c.text), c.cleaned) << c.text;
}

// Audio that the synthetic models read as "hello world".
std::vector<float> helloWorld(int firstFrame = 3) {
    return parakeet::scriptedAudio(24000, {{firstFrame, 10, 1}, {firstFrame + 3, 11, 1}});
}

class TranscriberTest : public ::testing::Test {
protected:
    // Publishes the v2 bundle into the staging folder and returns the repository, so tests can
    // reroute single files.
    tessaro::testing::FakeRepository& publish(const parakeet::BundleOptions& options = {}) {
        return parakeet::publishParakeetRepository(service, staging(), AsrModelVersion::v2, options);
    }
    std::filesystem::path staging() const { return service.home().root() / "staging"; }

    FakeRepositoryService service;
};

TEST_F(TranscriberTest, LoadsOnFirstUseAndKeepsTheRecognizer) {
    publish();
    LogCapture capture(LogCapture::Streams::none);
    Transcriber transcriber(AsrModelVersion::v2);
    // Building the transcriber downloads nothing; the first transcribe call does.
    EXPECT_EQ(service.server().requestCount(), 0u);

    const auto first = transcriber.transcribe(helloWorld());
    EXPECT_EQ(first.text, "hello world");
    EXPECT_GT(service.server().requestCount(), 0u);
    // After the first call, the models sit in the default cache directory for v2.
    EXPECT_TRUE(AsrModels::modelsExist(AsrModels::defaultCacheDirectory(AsrModelVersion::v2), AsrModelVersion::v2));
    // The recognizer's own result comes back as it was, token timings included.
    EXPECT_EQ(first.result.text, "hello world");
    ASSERT_TRUE(first.result.tokenTimings.has_value());
    ASSERT_EQ(first.result.tokenTimings->size(), 2u);
    EXPECT_EQ((*first.result.tokenTimings)[0].token, " hello");
    // Token start times are frame × 0.08 s, so frame 3 gives 0.24 s.
    EXPECT_DOUBLE_EQ((*first.result.tokenTimings)[0].startTime, 3 * 0.08);
    EXPECT_EQ((*first.result.tokenTimings)[1].token, " world");
    EXPECT_FLOAT_EQ((*first.result.tokenTimings)[1].confidence, parakeet::jointProbability(1));

    // Clearing the requests lets the second call show that it makes none.
    service.server().clearRequests();
    const auto second = transcriber.transcribe(helloWorld(5));
    EXPECT_EQ(second.text, "hello world");
    // The timings follow the new audio at frame 5, so the recognizer ran again instead of
    // returning the first result.
    EXPECT_DOUBLE_EQ((*second.result.tokenTimings)[0].startTime, 5 * 0.08);
    EXPECT_EQ(service.server().requestCount(), 0u);
    // Two calls, but only one load.
    EXPECT_EQ(capture.entriesContaining("Loading AsrManager with provided models").size(), 1u);
}

// Loading has no guard against a second caller, so a call that arrives mid-download starts its own
// download and load.
TEST_F(TranscriberTest, ASecondCallerLoadsWhileTheFirstLoadIsUnderWay) {
    auto& repository = publish();
    const std::string vocabulary = AsrModels::fileNames(AsrModelVersion::v2, ParakeetEncoderPrecision::int8).vocabulary;
    const std::string vocabularyBody =
        tessaro::testing::readFileContents(staging() / AsrModels::repo(AsrModelVersion::v2).folderName() / vocabulary);
    // The first download is held while it fetches the vocabulary.
    tessaro::testing::Gate gate;
    // Every fetch of the vocabulary waits at the gate, which holds the first download in the
    // middle of its work.
    service.server().route(repository.fileRoute(vocabulary), [&](const tessaro::testing::RecordedRequest&) {
        gate.pass();
        return tessaro::testing::ScriptedResponse::text(200, vocabularyBody, "application/json");
    });

    LogCapture capture(LogCapture::Streams::none);
    Transcriber transcriber(AsrModelVersion::v2);
    auto first = std::async(std::launch::async, [&] { return transcriber.transcribe(helloWorld()); });
    // Makes sure the first download is inside the handler before the second caller starts.
    ASSERT_TRUE(gate.waitForArrivals(1));
    auto second = std::async(std::launch::async, [&] { return transcriber.transcribe(helloWorld()); });
    // The second caller finds no recognizer and starts its own download step.
    const bool secondStarted = tessaro::testing::waitUntil(
        [&] { return capture.entriesContaining("Downloading ASR models to: ").size() == 2; });
    // The gate opens before the check below, so both futures can finish even if the wait timed
    // out. The destructor of a std::async future would otherwise block on a download stuck at the
    // gate.
    gate.open();
    EXPECT_TRUE(secondStarted);
    EXPECT_EQ(first.get().text, "hello world");
    EXPECT_EQ(second.get().text, "hello world");
    // Both loads ran to the end; the last one stays installed.
    EXPECT_EQ(capture.entriesContaining("Loading AsrManager with provided models").size(), 2u);
}

// Nothing is published yet, so the first download fails.
TEST_F(TranscriberTest, AFailedLoadIsTriedAgainAtTheNextCall) {
    LogCapture capture;
    Transcriber transcriber(AsrModelVersion::v2);
    // Nothing is served yet: the download's own error passes through.
    try {
        transcriber.transcribe(helloWorld());
        ADD_FAILURE() << "no error";
    } catch (const std::exception& error) {
        // The caught error is the download's own, not the generic load failure.
        EXPECT_STRNE(error.what(), "ASR manager failed to load");
    }
    // Once the models are published, the next call loads and succeeds, so the earlier failure was
    // not remembered.
    publish();
    EXPECT_EQ(transcriber.transcribe(helloWorld()).text, "hello world");
}

TEST_F(TranscriberTest, RecognitionTimeIsInMillisecondsAndExcludesTheLoad) {
    // The preprocessor holds each window for 60 ms.
    parakeet::BundleOptions options;
    const auto preprocessor = AsrModels::fileNames(AsrModelVersion::v2, ParakeetEncoderPrecision::int8).preprocessor;
    // Parameters are keyed by the preprocessor's file name. The synthetic preprocessor waits 60 ms
    // per window.
    options.bundleParameters[preprocessor] = {{"idleMilliseconds", 60}};
    publish(options);
    Transcriber transcriber(AsrModelVersion::v2);
    // Loading first keeps the download and the load out of the wall time measured below.
    transcriber.ensureLoaded();

    const auto start = std::chrono::steady_clock::now();
    const auto transcription = transcriber.transcribe(helloWorld(1));
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(transcription.text, "hello world");
    // The lower bound comes from the 60 ms wait. The upper bound is the wall time around the call,
    // so ms counts milliseconds inside transcribe only.
    EXPECT_GE(transcription.ms, 60u);
    EXPECT_LE(transcription.ms, static_cast<uint64_t>(wall.count()));
}

TEST_F(TranscriberTest, AudioShorterThanTheRecognizerMinimumFailsWithItsError) {
    publish();
    Transcriber transcriber(AsrModelVersion::v2);
    // 4000 samples at 16 kHz is 250 ms, below the 300 ms (4800 samples) the recognizer requires.
    EXPECT_THAT([&] { transcriber.transcribe(std::vector<float>(4000, 0.0f)); },
                tessaro::testing::failsWith("Invalid audio data provided. Must be at least 300ms of 16kHz audio."));
}

}  // namespace
}  // namespace morvane
