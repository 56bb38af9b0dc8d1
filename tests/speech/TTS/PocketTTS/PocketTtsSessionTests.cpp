/*
 * Tests a text-to-speech session against a synthetic model backend: each test loads a store from a
 * generated language pack, binds it with withModelStore, makes a session from a voice, enqueues
 * texts and reads the session's frame stream until it ends. Frames carry utterance, chunk and
 * frame indices, and the recorded mimi_decoder inputs show how decoder state runs on between
 * utterances. Other cases cover cancelling, failing steps, seeded repeatability, voice prefill at
 * creation, store checks and dropping a session while it speaks.
 */
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/concurrency/TaskContext.h"
#include "speech/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.h"
#include "speech/TTS/PocketTTS/PocketTTSError.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsSession.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/Waiting.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/tts/PocketTtsLanguagePack.h"
#include "tests/support/tts/PocketTtsModelStoreTesting.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using testing::pocket_tts::EosScript;
using testing::pocket_tts::LanguagePackOptions;
using Frame = PocketTtsSynthesizer::AudioFrame;

const std::string sessionFiveWords = "one two three four five";

class PocketTtsSessionTest : public ::testing::Test {
protected:
    // Clearing the record here means each test's recordedCalls counts only the calls that test
    // made.
    PocketTtsSessionTest() { testing::SyntheticBackend::install().clearRecordedCalls(); }

    // Must run before session(), which reads store_ and voice_; the options change the synthetic
    // pack, such as when speech ends or which model call fails.
    void load(const LanguagePackOptions& options = {}) {
        const fs::path base = home_.root() / "cache";
        store_ = testing::pocket_tts::loadedStore(base, options);
        voice_ = PocketTtsConstantsLoader::loadVoice("alba", testing::pocket_tts::englishLanguageRoot(base), 6);
    }
    // The session is made inside the store binding because makeSession throws without one; a voice
    // passed here replaces voice_.
    std::shared_ptr<PocketTtsSession> session(std::optional<uint64_t> seed = 7,
                                              const std::optional<PocketTtsVoiceData>& voice = std::nullopt) {
        return PocketTtsSynthesizer::withModelStore(
            store_, [&] { return PocketTtsSynthesizer::makeSession(voice.value_or(voice_), 0.7f, seed); });
    }
    // The frames of the texts, spoken by a fresh session and finished.
    std::vector<Frame> spoken(const std::vector<std::string>& texts, std::optional<uint64_t> seed = 7) {
        const auto s = session(seed);
        auto frames = s->frames();
        for (const auto& text : texts) s->enqueue(text);
        s->finish();
        // finish() lets the frame stream end, so readAll returns instead of waiting for more text.
        return testing::readAll(frames);
    }
    static std::vector<float> samplesOf(const std::vector<Frame>& frames) {
        std::vector<float> samples;
        for (const auto& frame : frames) samples.insert(samples.end(), frame.samples.begin(), frame.samples.end());
        return samples;
    }

    testing::TemporaryHome home_;
    std::shared_ptr<PocketTtsModelStore> store_;
    PocketTtsVoiceData voice_;
};

TEST_F(PocketTtsSessionTest, SpeaksQueuedTextsInOrderAndSkipsBlankOnesWithoutAnIndex) {
    load();
    // Each five-word text gives three frames here, so three spoken texts give nine; the blank text
    // gives none and takes no index, so frames 6 to 8 have utteranceIndex 2, not 3.
    const auto frames = spoken({sessionFiveWords, "  \n\t ", "six seven eight nine ten", "a b c d e"});
    ASSERT_EQ(frames.size(), 9u);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].utteranceIndex, static_cast<int64_t>(i / 3)) << i;
        EXPECT_EQ(frames[i].frameIndex, static_cast<int64_t>(i % 3)) << i;
        EXPECT_EQ(frames[i].chunkIndex, 0) << i;
        EXPECT_EQ(frames[i].chunkCount, 1) << i;
    }
    // The Mimi state runs on from utterance to utterance.
    std::vector<double> offsets;
    // Each decoder call's attn0_offset counts the frames decoded before it, so 0 to 8 with no drop
    // back to 0 shows the state is not restarted at utterances 1 and 2.
    for (const auto& call : testing::SyntheticBackend::install().recordedCalls("mimi_decoder")) {
        offsets.push_back(call.inputs.multiArray("attn0_offset")->value(0));
    }
    EXPECT_EQ(offsets, (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(PocketTtsSessionTest, ALongUtteranceIsSpokenChunkByChunk) {
    load();
    // The two sentences do not fit in one chunk, so the utterance splits into two chunks of three
    // frames each.
    const auto frames = spoken({"This is the first sentence here. And this is the second one now."});
    ASSERT_EQ(frames.size(), 6u);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].utteranceIndex, 0) << i;
        EXPECT_EQ(frames[i].chunkIndex, static_cast<int64_t>(i / 3)) << i;
        EXPECT_EQ(frames[i].chunkCount, 2) << i;
        EXPECT_EQ(frames[i].frameIndex, static_cast<int64_t>(i % 3)) << i;
    }
}

TEST_F(PocketTtsSessionTest, FinishingWithoutTextEndsTheFramesEmpty) {
    load();
    EXPECT_TRUE(spoken({}).empty());
}

TEST_F(PocketTtsSessionTest, NoFrameFollowsACancelThatReturned) {
    // End of speech is never reached, so the first text keeps making frames and only cancel() can
    // stop it.
    load({.eosScript = EosScript::never()});
    std::atomic<int> mimiCalls{0};
    // The third frame waits until the session's task is cancelled, so cancel() lands mid-utterance.
    const testing::ScopedPredictionHook third("mimi_decoder", [&](const platform::ml::FeatureProvider&) {
        if (++mimiCalls == 3) {
            EXPECT_TRUE(testing::waitUntil([] { return platform::concurrency::isCancelled(); }));
        }
    });
    const auto s = session();
    auto frames = s->frames();
    s->enqueue("one two three four five six seven eight nine ten");
    s->enqueue(sessionFiveWords);
    ASSERT_TRUE(testing::nextWithin(frames));
    ASSERT_TRUE(testing::nextWithin(frames));
    // Cancel only once the third frame is being decoded, else the loop may stop a step earlier.
    ASSERT_TRUE(testing::waitUntil([&] { return mimiCalls.load() == 3; }));
    s->cancel();
    // Read as soon as cancel() returns, so a count of 3 shows no fourth decode began before the
    // return; the check after readAll shows none began later.
    const int callsAtReturn = mimiCalls.load();
    const auto rest = testing::readAll(frames);
    EXPECT_EQ(rest.size(), 1u) << "only the frame in progress";
    EXPECT_EQ(callsAtReturn, 3);
    EXPECT_EQ(mimiCalls.load(), 3);
    // Enqueueing and cancelling again after a cancel must return without throwing.
    s->enqueue("dropped");
    s->cancel();  // again: nothing to do
}

TEST_F(PocketTtsSessionTest, AFailureEndsTheFramesWithItsErrorAfterTheEarlierUtterances) {
    // flowlm_step call 4 is the first step of the second utterance (3 frames and the ending step).
    load({.flowlmBundleParameters = {{"failCall", 4}, {"failCallMessage", "second utterance failed"}}});
    const auto s = session();
    auto frames = s->frames();
    s->enqueue(sessionFiveWords);
    s->enqueue("six seven eight nine ten");
    s->enqueue("a b c d e");
    // readStream keeps both the frames and the error that ended the stream: the three frames of
    // utterance 0 arrive before the failure of utterance 1.
    const auto contents = testing::readStream(frames);
    ASSERT_EQ(contents.elements.size(), 3u);
    for (const auto& frame : contents.elements) EXPECT_EQ(frame.utteranceIndex, 0);
    ASSERT_TRUE(contents.error);
    EXPECT_NE(describeError(contents.error).find("second utterance failed"), std::string::npos);
    EXPECT_EQ(testing::SyntheticBackend::install().recordedCalls("mimi_decoder").size(), 3u) << "nothing spoken after";
}

TEST_F(PocketTtsSessionTest, ASeedRepeatsTheSessionAndNoSeedDoesNot) {
    load();
    const std::vector<std::string> texts{sessionFiveWords, "six seven"};
    // Seed 42 twice must give equal samples; with no seed two sessions must differ.
    EXPECT_EQ(samplesOf(spoken(texts, 42)), samplesOf(spoken(texts, 42)));
    EXPECT_NE(samplesOf(spoken(texts, std::nullopt)), samplesOf(spoken(texts, std::nullopt)));
}

TEST_F(PocketTtsSessionTest, PrefillsTheVoiceOnceAtCreation) {
    load();
    PocketTtsVoiceData cloned;
    // A cloned voice is raw prompt data, 3 × 1024 values with promptLength 3, which takes three
    // cond_step calls and leaves prefill at position 3.
    cloned.audioPrompt.assign(3 * 1024, 0.25f);
    cloned.promptLength = 3;
    struct Case {
        const char* name;
        PocketTtsVoiceData voice;
        int condSteps;
        const char* position;
    };
    // The stored voice's snapshot holds its offsets (100 in layer 0); the cloned one starts empty.
    const Case cases[] = {{"stored voice", voice_, 0, "100"}, {"cloned voice", cloned, 3, "3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> condSteps{0};
        const testing::ScopedPredictionHook count("cond_step", [&](const platform::ml::FeatureProvider&) { ++condSteps; });
        const testing::LogCapture log;
        // Prefill runs while the session is made, so the counts and the log line are checked
        // before any text is enqueued.
        const auto s = session(7, c.voice);
        EXPECT_EQ(condSteps.load(), c.condSteps);
        EXPECT_EQ(log.entriesContaining(std::string("Session voice prefill at position ") + c.position).size(), 1u);
        // The session is finished and its frames drained so its work ends within this case.
        s->finish();
        auto frames = s->frames();
        testing::readAll(frames);
    }
}

TEST_F(PocketTtsSessionTest, ChecksTheStoreBeforeMakingASession) {
    load();
    PocketTtsModelStoreTesting::forget(*store_, PocketTtsModelStoreTesting::Piece::mimiDecoderKeys);
    const auto error = testing::errorThrownBy<PocketTTSError>([&] { session(); });
    EXPECT_EQ(error.detail(), "PocketTTS mimi_decoder keys not discovered");
    // Outside withModelStore, makeSession has no store to use and throws its own error.
    const auto unbound = testing::errorThrownBy<PocketTTSError>([&] { PocketTtsSynthesizer::makeSession(voice_, 0.7f, 1); });
    EXPECT_EQ(unbound.detail(), "PocketTtsSynthesizer requires a model store context.");
}

TEST_F(PocketTtsSessionTest, ADroppedSessionEndsItsFramesAndItsTask) {
    load();
    auto s = session();
    auto frames = s->frames();
    s->enqueue(sessionFiveWords);
    ASSERT_TRUE(testing::nextWithin(frames));
    // Dropping the last reference mid-utterance still lets that utterance finish: one frame read,
    // two more arrive, then the stream ends.
    s.reset();
    const auto rest = testing::readAll(frames);
    EXPECT_EQ(rest.size(), 2u) << "the utterance in progress is finished";
    // The generating task holds the store through its binding until it ends.
    EXPECT_TRUE(testing::waitUntil([&] { return store_.use_count() == 1; }));
}

}  // namespace
}  // namespace tessaro
