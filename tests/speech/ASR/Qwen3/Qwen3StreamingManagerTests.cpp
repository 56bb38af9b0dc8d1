/*
 * Tests the streaming layer that buffers audio and re-transcribes it through a shared
 * Qwen3AsrManager. The fixture loads a decoder that answers hello, and transcriptionPrompts()
 * keeps only prefill calls, so each entry is one transcription. Its prompt length shows how much
 * audio it covered: 15 rows plus 13 per second. The concurrency tests hold the encoder call open
 * so that addAudio() runs while finish() is inside the recognizer.
 */
#include "speech/ASR/Qwen3/Qwen3StreamingManager.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/MultiArray.h"
#include "speech/ASR/Qwen3/Qwen3AsrError.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/Waiting.h"
#include "tests/support/ml/HeldModelCall.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/qwen3/Qwen3Bundles.h"

namespace tessaro {
namespace {

using platform::foundation::Json;
using testing::SyntheticBackend;
using testing::qwen3::helloId;
using testing::qwen3::Qwen3BundleOptions;
using testing::qwen3::writeQwen3ModelSet;

constexpr const char* qwen3StreamingDecoder = "qwen3_asr_decoder_stateful";
constexpr const char* qwen3StreamingEncoder = "qwen3_asr_audio_encoder_v2";

// Seconds become samples at 16000 per second, with any fraction dropped.
std::vector<float> qwen3Seconds(double seconds) { return std::vector<float>(static_cast<size_t>(seconds * 16000), 0.1f); }

class Qwen3Streaming : public ::testing::Test {
protected:
    void SetUp() override {
        SyntheticBackend::install().clearRecordedCalls();
        Qwen3BundleOptions options;
        options.decoderWinners = {helloId};
        options.bundleParameters.emplace(std::string(qwen3StreamingDecoder) + ".mlmodelc", Json{{"record", true}});
        asr->loadModels(writeQwen3ModelSet(home.root() / "models", options), platform::ml::ComputeUnits::cpuOnly);
    }

    // The prompt lengths the recognizer was called with, one per transcription (the decoder
    // answers with "hello" and then ends, so every transcription makes two calls).
    static std::vector<int64_t> transcriptionPrompts() {
        std::vector<int64_t> prompts;
        for (const auto& call : SyntheticBackend::install().recordedCalls(qwen3StreamingDecoder)) {
            const int64_t rows = call.inputs.featureValue("hidden_states")->multiArrayValue()->shape().at(1);
            // Step calls carry one row, so only prefill calls, one per transcription, pass this
            // filter.
            if (rows > 1) prompts.push_back(rows);
        }
        return prompts;
    }

    testing::TemporaryHome home;
    std::shared_ptr<Qwen3AsrManager> asr = std::make_shared<Qwen3AsrManager>();
    // streaming shares asr, which is declared first, so the models SetUp loads also serve it.
    Qwen3StreamingManager streaming{asr};
};

TEST_F(Qwen3Streaming, TranscribesTheWholeBufferOnceEnoughNewAudioArrived) {
    // Every fourth half-second call brings 2 s of new audio, the default amount that makes
    // addAudio() transcribe the whole buffer.
    for (int call = 1; call <= 8; ++call) {
        const auto result = streaming.addAudio(qwen3Seconds(0.5));
        EXPECT_EQ(result.has_value(), call % 4 == 0) << call;
        if (result) {
            EXPECT_EQ(result->transcript, "hello");
            EXPECT_DOUBLE_EQ(result->audioDuration, call * 0.5);
            EXPECT_FALSE(result->isFinal);
        }
    }
    // 2 s and then 4 s: 26 and 52 features.
    EXPECT_EQ(transcriptionPrompts(), (std::vector<int64_t>{41, 67}));

    streaming.reset();
    // After reset the buffer is empty, and 3 s in one call already exceed the 2 s threshold.
    EXPECT_TRUE(streaming.addAudio(qwen3Seconds(3.0)).has_value());  // 3 s at once
}

TEST_F(Qwen3Streaming, TheOldestAudioIsDroppedBeyondTheMaximum) {
    // 31 s exceed the 30 s maximum, so the oldest second is dropped and 30 s are transcribed: 390
    // features plus 15 rows.
    const auto result = streaming.addAudio(qwen3Seconds(31.0));
    ASSERT_TRUE(result.has_value());
    EXPECT_DOUBLE_EQ(result->audioDuration, 30.0);
    EXPECT_EQ(transcriptionPrompts(), (std::vector<int64_t>{30 * 13 + 15}));  // 480000 samples
    EXPECT_DOUBLE_EQ(streaming.currentAudioDuration(), 30.0);
}

TEST_F(Qwen3Streaming, FinishTranscribesOnlyWhatIsNewAndEmptiesTheManager) {
    ASSERT_TRUE(streaming.addAudio(qwen3Seconds(2.0)).has_value());
    // Nothing arrived since the last update, so finish() returns the last transcript as final
    // without a new call, then clears the buffer and the transcript.
    const auto again = streaming.finish();
    EXPECT_EQ(again.transcript, "hello");
    EXPECT_TRUE(again.isFinal);
    EXPECT_EQ(transcriptionPrompts().size(), 1u);  // nothing new: no call
    EXPECT_EQ(streaming.currentTranscript(), "");
    EXPECT_EQ(streaming.currentAudioDuration(), 0.0);

    EXPECT_FALSE(streaming.addAudio(qwen3Seconds(0.5)).has_value());
    // Half a second is too little to transcribe: finish() gives empty text but still reports the
    // duration.
    const auto short_ = streaming.finish();
    EXPECT_EQ(short_.transcript, "");
    EXPECT_DOUBLE_EQ(short_.audioDuration, 0.5);
    EXPECT_EQ(transcriptionPrompts().size(), 1u);

    EXPECT_FALSE(streaming.addAudio(qwen3Seconds(1.5)).has_value());
    // 1.5 s of new audio is enough, so this finish() makes a transcription.
    const auto last = streaming.finish();
    EXPECT_EQ(last.transcript, "hello");
    EXPECT_EQ(transcriptionPrompts().size(), 2u);
}

TEST_F(Qwen3Streaming, RecognizerErrorsPassOnAndKeepTheAudio) {
    auto bare = std::make_shared<Qwen3AsrManager>();
    Qwen3StreamingManager unloaded(bare);
    // With no models loaded, addAudio() throws once 2 s arrive, yet the samples stay buffered; a
    // failing finish() keeps them too.
    const auto error = testing::errorThrownBy<Qwen3AsrError>([&] { unloaded.addAudio(qwen3Seconds(2.0)); });
    EXPECT_STREQ(error.what(), "Generation failed: Models not loaded");
    EXPECT_DOUBLE_EQ(unloaded.currentAudioDuration(), 2.0);
    EXPECT_THROW(unloaded.finish(), Qwen3AsrError);
    EXPECT_DOUBLE_EQ(unloaded.currentAudioDuration(), 2.0);
    // A negative first configuration value is rejected when the manager is built.
    EXPECT_THROW(Qwen3StreamingManager(bare, Qwen3StreamingConfig{-1.0, 2.0, 30.0, std::nullopt}),
                 std::invalid_argument);
}

TEST_F(Qwen3Streaming, SamplesArrivingDuringFinishBeginTheNextUtterance) {
    // This configuration needs 5 s of new audio before addAudio() transcribes.
    streaming.configure({1.0, 5.0, 30.0, std::nullopt});
    EXPECT_FALSE(streaming.addAudio(qwen3Seconds(1.5)).has_value());
    // The last lambda runs while finish() waits inside the encoder call, so its half second
    // arrives after finish() has taken its samples.
    const auto result = testing::runWhileModelHeld<Qwen3StreamingResult>(
        qwen3StreamingEncoder, [&] { return streaming.finish(); },
        [&] { EXPECT_FALSE(streaming.addAudio(qwen3Seconds(0.5)).has_value()); });
    EXPECT_EQ(result.transcript, "hello");
    EXPECT_DOUBLE_EQ(result.audioDuration, 1.5);
    // finish() reports only the 1.5 s it began with; the later half second stays for the next
    // utterance.
    EXPECT_DOUBLE_EQ(streaming.currentAudioDuration(), 0.5);
    EXPECT_EQ(streaming.currentTranscript(), "");
    // The kept half second counts as new audio of the next utterance.
    EXPECT_TRUE(streaming.addAudio(qwen3Seconds(4.5)).has_value());
}

// finish() covers the samples it started with, wherever an addAudio() running meanwhile trimmed
// the buffer: here the trim drops all of them, so all of the newest 2 s stay.
TEST_F(Qwen3Streaming, AudioTrimmedDuringFinishKeepsEveryNewerSample) {
    // A 2 s maximum makes the concurrent addAudio() trim away all of the 1.5 s that finish() is
    // transcribing.
    streaming.configure({1.0, 5.0, 2.0, std::nullopt});
    EXPECT_FALSE(streaming.addAudio(qwen3Seconds(1.5)).has_value());
    std::future<std::optional<Qwen3StreamingResult>> added;
    const auto result = testing::runWhileModelHeld<Qwen3StreamingResult>(
        qwen3StreamingEncoder, [&] { return streaming.finish(); },
        [&] {
            // 5.5 s buffered, all of it new: this call trims to the newest 2 s, then waits for
            // the recognizer.
            added = std::async(std::launch::async, [&] { return streaming.addAudio(qwen3Seconds(4.0)); });
            EXPECT_TRUE(testing::waitUntil([&] { return streaming.currentAudioDuration() == 2.0; }));
        });
    EXPECT_EQ(result.transcript, "hello");
    EXPECT_DOUBLE_EQ(result.audioDuration, 1.5);
    // The concurrent addAudio() waits for the recognizer, so it must complete once the held call
    // is released.
    ASSERT_EQ(added.wait_for(testing::eventDeadline), std::future_status::ready);
    const auto update = added.get();
    ASSERT_TRUE(update.has_value());
    // Its transcription covers the full newest 2 s even though finish() ended meanwhile.
    EXPECT_DOUBLE_EQ(update->audioDuration, 2.0);
    EXPECT_DOUBLE_EQ(streaming.currentAudioDuration(), 2.0);
}

}  // namespace
}  // namespace tessaro
