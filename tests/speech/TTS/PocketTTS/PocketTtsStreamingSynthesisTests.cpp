/*
 * Tests streaming and one-shot synthesis against a synthetic model backend. Each test binds a
 * freshly loaded store with withModelStore and asks for the frames of a text: the stream yields
 * frames chunk by chunk, with the Mimi decoder state running on across chunks, and one-shot
 * synthesis joins those frames into samples and WAV data, optionally de-essed. The cases cover the
 * order of store checks, how far a binding reaches, slow or stopping consumers, seeded
 * repeatability, failing steps, non-finite audio, cancellation, and a reference de-esser that the
 * filtered samples must match.
 */
#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/CancellationScope.h"
#include "platform/concurrency/Task.h"
#include "speech/Shared/AudioWAV.h"
#include "speech/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.h"
#include "speech/TTS/PocketTTS/PocketTTSError.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/Waiting.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/tts/PocketTtsLanguagePack.h"
#include "tests/support/tts/PocketTtsModelStoreTesting.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using platform::concurrency::CancellationError;
using platform::concurrency::CancellationScope;
using testing::pocket_tts::EosScript;
using testing::pocket_tts::LanguagePackOptions;
using Synthesizer = PocketTtsSynthesizer;
using Frame = PocketTtsSynthesizer::AudioFrame;
using Piece = PocketTtsModelStoreTesting::Piece;

// Two sentences of more than 25 tokens each (the pack's tokenizer gives one per character and
// one more), so 50 tokens hold only one of them.
const std::string twoChunkText = "This is the first sentence here. And this is the second one now.";
const std::string fiveWords = "one two three four five";

class PocketTtsStreamingTest : public ::testing::Test {
protected:
    // Clearing the record here makes recordedCalls and mimiOffsetsFed cover only this test.
    PocketTtsStreamingTest() { testing::SyntheticBackend::install().clearRecordedCalls(); }

    // Each call loads into a new folder, cache0, cache1 and so on, so stores with different
    // options in one test share no files.
    std::shared_ptr<PocketTtsModelStore> store(const LanguagePackOptions& options = {}) {
        return testing::pocket_tts::loadedStore(home_.root() / ("cache" + std::to_string(stores_++)), options);
    }

    // The stream is asked for inside the binding but goes on after withModelStore returns, because
    // its generating task keeps the store until it ends.
    static Synthesizer::FrameStream stream(const std::shared_ptr<PocketTtsModelStore>& store, const std::string& text,
                                           std::optional<uint64_t> seed = 7) {
        return Synthesizer::withModelStore(store, [&] { return Synthesizer::synthesizeStreaming(text, "alba", 0.7f, seed); });
    }
    static std::vector<Frame> frames(const std::shared_ptr<PocketTtsModelStore>& store, const std::string& text,
                                     std::optional<uint64_t> seed = 7) {
        auto s = stream(store, text, seed);
        return testing::readAll(s);
    }
    static std::vector<float> joined(const std::vector<Frame>& frames) {
        std::vector<float> samples;
        for (const auto& frame : frames) samples.insert(samples.end(), frame.samples.begin(), frame.samples.end());
        return samples;
    }
    // One value per decoder call, in call order: the attn0_offset input that call was fed.
    static std::vector<double> mimiOffsetsFed() {
        std::vector<double> offsets;
        for (const auto& call : testing::SyntheticBackend::install().recordedCalls("mimi_decoder")) {
            offsets.push_back(call.inputs.multiArray("attn0_offset")->value(0));
        }
        return offsets;
    }

    testing::TemporaryHome home_;
    int stores_ = 0;
};

TEST_F(PocketTtsStreamingTest, StreamsEachChunkFromFrameZeroAndCarriesTheMimiStateAcrossChunks) {
    const auto s = store();
    const auto result = frames(s, twoChunkText);

    // End of speech at step 0 of each chunk of five words or more: three frames each.
    ASSERT_EQ(result.size(), 6u);
    const std::vector<int64_t> frameIndices{0, 1, 2, 0, 1, 2};
    const std::vector<int64_t> chunkIndices{0, 0, 0, 1, 1, 1};
    for (size_t i = 0; i < result.size(); ++i) {
        EXPECT_EQ(result[i].frameIndex, frameIndices[i]) << i;
        EXPECT_EQ(result[i].chunkIndex, chunkIndices[i]) << i;
        EXPECT_EQ(result[i].chunkCount, 2) << i;
        // A stream made from a single text carries no utterance index, unlike session frames.
        EXPECT_FALSE(result[i].utteranceIndex) << i;
        // 1920 samples per frame is 80 ms at the 24000 Hz used for the WAV data below.
        EXPECT_EQ(result[i].samples.size(), 1920u) << i;
    }
    // The synthetic decoder's offset state counts its frames: never reset at the second chunk.
    EXPECT_EQ(mimiOffsetsFed(), (std::vector<double>{0, 1, 2, 3, 4, 5}));
}

TEST_F(PocketTtsStreamingTest, AnEmptyTextIsOneChunkOfAtMostTwentyFiveFrames) {
    // End of speech never comes, yet the empty text still makes one chunk, and generation stops at
    // 25 frames instead of running on.
    const auto result = frames(store({.eosScript = EosScript::never()}), "");
    ASSERT_EQ(result.size(), 25u);
    for (const auto& frame : result) {
        EXPECT_EQ(frame.chunkIndex, 0);
        EXPECT_EQ(frame.chunkCount, 1);
    }
}

TEST_F(PocketTtsStreamingTest, ChecksTheStoreInOrderBeforeMakingAStream) {
    struct Case {
        std::vector<Piece> missing;
        const char* detail;
    };
    // Each case removes two pieces and expects the error for the one checked first, which fixes
    // the order: the constants, the cond_step, flowlm_step, flow_decoder and mimi_decoder models,
    // then the cond_step, flowlm_step and mimi_decoder keys, then the repository. For example,
    // with constants and cond_step both gone, constants must be named.
    const Case cases[] = {
        {{Piece::constants, Piece::condStep}, "PocketTTS constants not loaded"},
        {{Piece::condStep, Piece::flowDecoder}, "PocketTTS cond_step model not loaded"},
        {{Piece::flowlmStep, Piece::mimiDecoder}, "PocketTTS flowlm_step model not loaded"},
        {{Piece::flowDecoder, Piece::condLayerKeys}, "PocketTTS flow_decoder model not loaded"},
        {{Piece::mimiDecoder, Piece::languageRoot}, "PocketTTS mimi_decoder model not loaded"},
        {{Piece::condLayerKeys, Piece::mimiDecoderKeys}, "PocketTTS cond_step layer keys not discovered"},
        {{Piece::flowlmLayerKeys, Piece::languageRoot}, "PocketTTS flowlm_step layer keys not discovered"},
        {{Piece::mimiDecoderKeys, Piece::languageRoot}, "PocketTTS mimi_decoder keys not discovered"},
        {{Piece::languageRoot}, "PocketTTS repository not loaded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        // A fresh folder per case, since forget() changes the store and each case needs an
        // otherwise complete one.
        const fs::path base = home_.root() / ("broken" + std::to_string(stores_++));
        const auto broken = testing::pocket_tts::loadedStore(base);
        // Here the voice is passed as loaded data, so the checks are those of the voice-data
        // overload.
        const auto voice = PocketTtsConstantsLoader::loadVoice("alba", testing::pocket_tts::englishLanguageRoot(base), 6);
        for (const auto piece : c.missing) PocketTtsModelStoreTesting::forget(*broken, piece);
        const auto error = testing::errorThrownBy<PocketTTSError>([&] {
            Synthesizer::withModelStore(broken, [&] { return Synthesizer::synthesizeStreaming("Hello.", voice, 0.7f, 1); });
        });
        EXPECT_EQ(error.kind(), PocketTTSError::Case::modelNotFound);
        EXPECT_EQ(error.detail(), c.detail);
    }
    // No backend call is recorded in any case, so every check runs before any model is used.
    EXPECT_TRUE(testing::SyntheticBackend::install().recordedCalls().empty()) << "no generation started";
}

TEST_F(PocketTtsStreamingTest, NeedsABoundStore) {
    const auto voice = PocketTtsVoiceData{};
    // All three entry points fail with processingFailed and the same detail when no store is
    // bound, unlike the modelNotFound errors of an incomplete store.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { Synthesizer::synthesizeStreaming("Hi.", voice, 0.7f, 1); },
             [&] { Synthesizer::synthesizeStreaming("Hi.", "alba", 0.7f, 1); },
             [&] { Synthesizer::synthesize("Hi.", "alba", 0.7f, 1, false); },
         }) {
        const auto error = testing::errorThrownBy<PocketTTSError>(call);
        EXPECT_EQ(error.kind(), PocketTTSError::Case::processingFailed);
        EXPECT_EQ(error.detail(), "PocketTtsSynthesizer requires a model store context.");
    }
}

TEST_F(PocketTtsStreamingTest, ABindingLastsForItsOperationAndReachesTheTasksItStarts) {
    // The stores are never loaded, since only the binding is looked at.
    const auto outer = std::make_shared<PocketTtsModelStore>(PocketTtsLanguage::english, home_.root(), PocketTtsPrecision::fp16);
    const auto inner = std::make_shared<PocketTtsModelStore>(PocketTtsLanguage::english, home_.root(), PocketTtsPrecision::fp16);
    // The reference is taken once, so each get() shows whichever binding is current at that point.
    const auto& bound = Synthesizer::Context::modelStore();
    EXPECT_EQ(bound.get(), nullptr);
    Synthesizer::withModelStore(outer, [&] {
        EXPECT_EQ(bound.get(), outer);
        // A task started inside the binding sees the same store.
        platform::concurrency::Task<std::shared_ptr<PocketTtsModelStore>> task([&] { return bound.get(); });
        EXPECT_EQ(task.value(), outer);
        // A nested binding replaces the outer one for its body and puts it back even when the body
        // throws.
        EXPECT_THROW(Synthesizer::withModelStore(inner, [&] {
                         EXPECT_EQ(bound.get(), inner);
                         throw std::runtime_error("operation failed");
                     }),
                     std::runtime_error);
        EXPECT_EQ(bound.get(), outer);
    });
    EXPECT_EQ(bound.get(), nullptr);
}

TEST_F(PocketTtsStreamingTest, ASlowConsumerStillReceivesEveryFrame) {
    auto s = stream(store({.eosScript = EosScript::never()}), "");
    // Every frame is decoded before the first one is read.
    ASSERT_TRUE(testing::waitUntil([] { return testing::SyntheticBackend::install().recordedCalls("mimi_decoder").size() == 25; }));
    const auto result = testing::readAll(s);
    ASSERT_EQ(result.size(), 25u);
    for (size_t i = 0; i < result.size(); ++i) EXPECT_EQ(result[i].frameIndex, static_cast<int64_t>(i));
}

TEST_F(PocketTtsStreamingTest, AConsumerThatStopsEndsTheStreamWithoutErrorAndStopsGeneration) {
    enum class Stop { cancelReader, dropStream };
    // A consumer can stop in two ways: by cancelling the scope it reads in, or by destroying the
    // stream.
    for (const Stop stop : {Stop::cancelReader, Stop::dropStream}) {
        SCOPED_TRACE(stop == Stop::cancelReader ? "reader cancelled" : "stream dropped");
        testing::SyntheticBackend::install().clearRecordedCalls();
        auto s = store({.eosScript = EosScript::never()});
        std::atomic<int> mimiCalls{0};
        // The gate holds the third decoder call, so the stop happens while a frame is in progress
        // and the test can see that no fourth one starts.
        testing::Gate thirdFrame;
        const testing::ScopedPredictionHook hold("mimi_decoder", [&](const platform::ml::FeatureProvider&) {
            if (++mimiCalls == 3) {
                EXPECT_TRUE(thirdFrame.pass());
            }
        });
        // Wrapped in optional so the dropStream case can destroy the stream with reset().
        auto frames = std::make_optional(stream(s, fiveWords));
        ASSERT_TRUE(testing::nextWithin(*frames));
        ASSERT_TRUE(testing::nextWithin(*frames));
        ASSERT_TRUE(thirdFrame.waitForArrivals(1));
        if (stop == Stop::cancelReader) {
            CancellationScope reader;
            reader.cancel();
            // A read in a cancelled scope throws CancellationError; the next read, outside that
            // scope, gets the end of the stream with no error.
            EXPECT_THROW(reader.run([&] { return frames->next(); }), CancellationError);
            EXPECT_FALSE(frames->next().has_value()) << "the stream ends, without an error";
        } else {
            frames.reset();
        }
        // Opening the gate lets the third decode finish; after that the task must end and release
        // the store.
        thirdFrame.open();
        // The generating task holds the store through its binding until it ends.
        EXPECT_TRUE(testing::waitUntil([&] { return s.use_count() == 1; }));
        EXPECT_EQ(mimiCalls.load(), 3) << "no frame after the one in progress";
    }
}

TEST_F(PocketTtsStreamingTest, TheSameSeedGivesTheSameFramesAndNoSeedDifferentOnes) {
    const auto s = store();
    // Across two chunks the same seed gives equal samples; without a seed two runs differ.
    EXPECT_EQ(joined(frames(s, twoChunkText, 42)), joined(frames(s, twoChunkText, 42)));
    EXPECT_NE(joined(frames(s, fiveWords, std::nullopt)), joined(frames(s, fiveWords, std::nullopt)));
}

TEST_F(PocketTtsStreamingTest, AFailedStepEndsTheStreamWithItsErrorAfterTheFramesBefore) {
    // flowlm_step call 4 is the first step of the second chunk (3 frames and the ending step before).
    const auto s = store({.flowlmBundleParameters = {{"failCall", 4}, {"failCallMessage", "step failed"}}});
    auto result = stream(s, twoChunkText);
    const auto contents = testing::readStream(result);
    EXPECT_EQ(contents.elements.size(), 3u);
    ASSERT_TRUE(contents.error);
    EXPECT_NE(describeError(contents.error).find("step failed"), std::string::npos);
}

// ---- One-shot synthesis

class PocketTtsOneShotTest : public PocketTtsStreamingTest {
protected:
    // deEss chooses whether the joined samples are filtered before the WAV data is made.
    static Synthesizer::SynthesisResult synthesize(const std::shared_ptr<PocketTtsModelStore>& store,
                                                   const std::string& text, bool deEss, std::optional<uint64_t> seed = 7) {
        return Synthesizer::withModelStore(store, [&] { return Synthesizer::synthesize(text, "alba", 0.7f, seed, deEss); });
    }
};

TEST_F(PocketTtsOneShotTest, JoinsTheFramesOfTheStreamIntoSamplesAndWavData) {
    const auto s = store();
    const auto result = synthesize(s, twoChunkText, false);
    // Six frames of 1920 give 11520 samples, exactly the streamed frames joined at the same seed
    // 7.
    EXPECT_EQ(result.frameCount, 6);
    EXPECT_EQ(result.samples.size(), 6u * 1920);
    EXPECT_EQ(result.samples, joined(frames(s, twoChunkText)));
    EXPECT_FALSE(result.eosStep);
    // The WAV bytes are those AudioWAV::data makes from the same samples at 24000 Hz.
    EXPECT_EQ(result.audio, AudioWAV::data(result.samples, 24000));
}

TEST_F(PocketTtsOneShotTest, NonFiniteModelAudioFailsTheSynthesisInsteadOfGivingAWav) {
    // The synthetic decoder adds 100 times its offset state to every sample.
    for (const float offset : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(offset);
        const fs::path base = home_.root() / ("diverged" + std::to_string(stores_++));
        const auto s = testing::pocket_tts::loadedStore(base);
        // A non-finite value in the decoder's initial offset state makes the very first sample
        // non-finite, so the error names index 0.
        testing::writeBytes(testing::pocket_tts::englishLanguageRoot(base) / "constants_bin" / "mimi_init_state" /
                                "attn0_offset.bin",
                            testing::littleEndianBytes({offset}));
        // The call fails with processingFailed instead of returning a WAV.
        const auto error = testing::errorThrownBy<PocketTTSError>([&] { synthesize(s, fiveWords, false); });
        EXPECT_EQ(error.kind(), PocketTTSError::Case::processingFailed);
        EXPECT_EQ(error.detail(), "Mimi audio output holds a non-finite sample at index 0");
    }
}

// The de-essing of one-shot synthesis, written out apart from the code under test: the 80 Hz
// one-pole high-pass, then the 6 kHz -3 dB high shelf with its normalized coefficients in single
// precision, in transposed direct form II.
std::vector<float> referenceDeEssing(std::vector<float> x) {
    // The high-pass needs a previous sample, so it is skipped below two samples; sample 0 is kept
    // as it is and each later one becomes alpha × (previous output + x[i] − x[i−1]).
    if (x.size() >= 2) {
        const float rc = 1.0f / (2 * 3.14159265f * 80);
        const float dt = 1.0f / 24000;
        // With rc ≈ 0.0019894 s and dt ≈ 0.0000417 s, alpha ≈ 0.9795, so a constant input fades
        // toward zero.
        const float alpha = rc / (rc + dt);
        float y = 0;
        float previous = x[0];
        for (size_t i = 1; i < x.size(); ++i) {
            const float input = x[i];
            y = alpha * (y + input - previous);
            previous = input;
            x[i] = y;
        }
    }
    // The shelf runs only on three or more samples, so one or two samples get the high-pass alone.
    if (x.size() >= 3) {
        const float b0 = 0.84139514f, b1 = 0.085031606f, b2 = 0.14581876f, a1 = -0.10106043f, a2 = 0.17330593f;
        float z1 = 0, z2 = 0;
        for (float& sample : x) {
            const float input = sample;
            // Transposed direct form II: the output comes from the input and z1, then z1 and z2
            // are updated from this input and output for the next sample.
            const float y = b0 * input + z1;
            z1 = b1 * input - a1 * y + z2;
            z2 = b2 * input - a2 * y;
            sample = y;
        }
    }
    return x;
}

void expectClose(const std::vector<float>& actual, const std::vector<float>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        // The tolerance grows with the expected value, 1e-4 near zero and 2e-4 at 1.0, leaving
        // room for float rounding between the two filter codes.
        ASSERT_NEAR(actual[i], expected[i], 1e-4f * (1 + std::fabs(expected[i]))) << "sample " << i;
    }
}

TEST_F(PocketTtsOneShotTest, DeEssingFiltersTheJoinedSamples) {
    const auto s = store();
    const auto plain = synthesize(s, fiveWords, false);
    const auto deEssed = synthesize(s, fiveWords, true);
    EXPECT_EQ(deEssed.frameCount, plain.frameCount);
    // The de-essed samples must match the reference filter run over the plain samples, so
    // de-essing acts on the joined result of the same frames.
    expectClose(deEssed.samples, referenceDeEssing(plain.samples));
    EXPECT_EQ(deEssed.audio, AudioWAV::data(deEssed.samples, 24000));
}

TEST(PocketTtsDeEssing, OneOrTwoSamplesGetTheRumbleFilterAlone) {
    for (const std::vector<float>& samples : {std::vector<float>{0.5f}, std::vector<float>{0.5f, -0.25f},
                                              std::vector<float>{0.5f, -0.25f, 1.0f, 0.0f, -1.0f}}) {
        auto filtered = samples;
        Synthesizer::applyDeEssing(filtered);
        // For {0.5, −0.25}, sample 0 stays 0.5 and sample 1 becomes 0.9795 × (−0.25 − 0.5) ≈
        // −0.7346; the five-sample input also goes through the shelf.
        expectClose(filtered, referenceDeEssing(samples));
    }
}

TEST_F(PocketTtsOneShotTest, ACancelledCallerGetsCancellationErrorInsteadOfAPartialResult) {
    const auto s = store({.eosScript = EosScript::never()});
    CancellationScope caller;
    std::atomic<int> mimiCalls{0};
    const testing::ScopedPredictionHook cancelAtThirdFrame("mimi_decoder", [&](const platform::ml::FeatureProvider&) {
        // The caller's scope is cancelled from inside the third decoder call, partway through
        // synthesis.
        if (++mimiCalls == 3) caller.cancel();
    });
    // synthesize throws CancellationError instead of returning the frames made so far, and the
    // store's count drops back to 1 once generation has stopped.
    EXPECT_THROW(caller.run([&] { return synthesize(s, fiveWords, false); }), CancellationError);
    EXPECT_TRUE(testing::waitUntil([&] { return s.use_count() == 1; })) << "generation stopped";
}

}  // namespace
}  // namespace tessaro
