/*
 * Tests KokoroSynthesizer::synthesizeChunk with synthetic five- and fifteen-second Kokoro models.
 * The models are loaded from a temporary home into a model cache that withModelCache binds for
 * each call. The checks cover how token ids are padded or cut to the target length, with a
 * matching attention mask, and how predicted durations trim the audio. They also cover a guard
 * that shortens only the five-second variant's output, the source noise input, and pooled arrays
 * coming back when the audio output is missing. Finally, they cover errors for bad ids and targets
 * and for non-finite audio, plus the warning for constant audio.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/Model.h"
#include "platform/ml/MultiArray.h"
#include "platform/system/SystemLog.h"
#include "speech/TTS/Kokoro/KokoroModelCache.h"
#include "speech/TTS/Kokoro/KokoroSynthesizer+MultiArrayPool.h"
#include "speech/TTS/Kokoro/KokoroSynthesizer.h"
#include "speech/TTS/Kokoro/TTSError.h"
#include "speech/TTS/Kokoro/TextChunk.h"
#include "speech/TTS/Kokoro/TtsModels.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/ml/MultiArrayTesting.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/tts/KokoroModels.h"

namespace tessaro {
namespace {

using platform::ml::MultiArrayDataType;
using platform::system::LogType;
using Variant = ModelNames::TTS::Variant;
using KokoroOptions = testing::tts::KokoroModelOptions;

// A two-word chunk whose text, "hello world", appears in every log and error message checked
// below.
const TextChunk chunkOfTwoWords{{"hello", "world"}, {"hello", "world"}, {}, 0, 0, "hello world"};
// Only ref_s[0] is set, to 0.5. Constant-output models return it as every sample, and the tone
// checks pass the same 0.5 to kokoroToneSample.
const std::vector<float> voiceVector{0.5f, 0, 0, 0, 0, 0, 0, 0};

// The synthetic models loaded into a model cache bound for the test's calls.
class KokoroChunkSynthesisTest : public ::testing::Test {
protected:
    // Writes both bundles into the temporary home, loads them and registers them in a new cache;
    // calling load again replaces the cache, so each case sees only its own models.
    void load(const KokoroOptions& five, const KokoroOptions& fifteen = testing::tts::KokoroModelSetOptions::longModel()) {
        testing::tts::KokoroModelSetOptions options;
        options.fiveSecond = five;
        options.fifteenSecond = fifteen;
        testing::tts::writeKokoroModels(home.root(), options);
        TtsModels::ModelMap models{
            {Variant::fiveSecond, platform::ml::Model::load(home.root() / "kokoro_21_5s.mlmodelc")},
            {Variant::fifteenSecond, platform::ml::Model::load(home.root() / "kokoro_21_15s.mlmodelc")},
        };
        cache = std::make_shared<KokoroModelCache>();
        cache->registerPreloadedModels(TtsModels(models));
    }

    KokoroSynthesizer::ChunkPrediction run(const std::vector<int32_t>& ids, Variant variant, int targetTokens,
                                           const TextChunk& chunk = chunkOfTwoWords) {
        // The cache is bound only around this synthesizeChunk call.
        return KokoroSynthesizer::withModelCache(cache, [&] {
            return KokoroSynthesizer::synthesizeChunk(chunk, ids, variant, targetTokens, voiceVector);
        });
    }

    // Ids with `spoken` non-zero ids between boundary zeros: `spoken` frames of audio.
    static std::vector<int32_t> idsSpeaking(int spoken) {
        std::vector<int32_t> ids{0};
        for (int i = 0; i < spoken; ++i) ids.push_back(5);
        ids.push_back(0);
        return ids;
    }

    testing::TemporaryHome home;
    // Replaced by each load; run always uses the cache loaded last.
    std::shared_ptr<KokoroModelCache> cache;
};

TEST_F(KokoroChunkSynthesisTest, ShortIdsArePaddedAndMasked) {
    KokoroOptions five;
    five.tokenLength = 124;
    five.record = true;
    load(five);
    testing::SyntheticBackend::install().clearRecordedCalls();
    testing::LogCapture log(testing::LogCapture::Streams::none);
    // Three ids against a target of 124: the ids are zero-padded, and the mask is 1 only over the
    // first three places.
    run({0, 5, 0}, Variant::fiveSecond, 124);

    const auto calls = testing::SyntheticBackend::install().recordedCalls(testing::tts::kokoroFiveSecondModel);
    ASSERT_EQ(calls.size(), 1u);
    std::vector<double> ids(124, 0.0);
    ids[1] = 5;
    std::vector<double> mask(124, 0.0);
    mask[0] = mask[1] = mask[2] = 1;
    EXPECT_EQ(testing::multiArrayValues(*calls[0].inputs.multiArray("input_ids")), ids);
    EXPECT_EQ(testing::multiArrayValues(*calls[0].inputs.multiArray("attention_mask")), mask);
    // Without a declared source_noise input, the model gets exactly four inputs, with
    // random_phases all zero.
    EXPECT_EQ(testing::multiArrayValues(*calls[0].inputs.multiArray("random_phases")), std::vector<double>(9, 0.0));
    EXPECT_EQ(testing::multiArrayValues(*calls[0].inputs.multiArray("ref_s"))[0], 0.5);
    EXPECT_EQ(calls[0].inputs.featureNames().size(), 4u);
    // Padding is reported as a log entry; the truncation case below is checked on standard error
    // instead.
    EXPECT_EQ(log.entriesContaining("input_ids length (3) below targetTokens=124 for chunk 'hello world' — padding "
                                    "with zeros").size(),
              1u);
}

TEST_F(KokoroChunkSynthesisTest, LongIdsAreCutWithAWarning) {
    KokoroOptions five;
    five.tokenLength = 124;
    five.record = true;
    load(five);
    testing::SyntheticBackend::install().clearRecordedCalls();
    testing::LogCapture log;
    // 130 ids, 6 more than the target of 124.
    std::vector<int32_t> ids(130, 7);
    run(ids, Variant::fiveSecond, 124);

    const auto calls = testing::SyntheticBackend::install().recordedCalls(testing::tts::kokoroFiveSecondModel);
    ASSERT_EQ(calls.size(), 1u);
    // The first 124 ids are kept, and every mask place is 1.
    EXPECT_EQ(testing::multiArrayValues(*calls[0].inputs.multiArray("input_ids")), std::vector<double>(124, 7.0));
    EXPECT_EQ(testing::multiArrayValues(*calls[0].inputs.multiArray("attention_mask")), std::vector<double>(124, 1.0));
    EXPECT_NE(log.standardErrorText().find(
                  "input_ids length (130) exceeds targetTokens=124 for chunk 'hello world' — truncating"),
              std::string::npos);
}

TEST_F(KokoroChunkSynthesisTest, PredictedDurationsTrimAndTheGuardAppliesToTheShortModelOnly) {
    KokoroOptions five;
    five.tokenLength = 20;
    five.paddingSamples = 114000;  // audio: 10 frames (6000 samples) plus the padding
    KokoroOptions fifteen = testing::tts::KokoroModelSetOptions::longModel();
    fifteen.paddingSamples = 114000;
    load(five, fifteen);
    // Ten spoken ids predict ten frames of 600 samples, so trimming keeps 6000 of the 120000
    // samples; the short variant then drops 2400 more, leaving 3600.
    EXPECT_EQ(run(idsSpeaking(10), Variant::fiveSecond, 20).samples.size(), 3600u);
    // The fifteen-second variant keeps all 6000 trimmed samples.
    EXPECT_EQ(run(idsSpeaking(10), Variant::fifteenSecond, 40).samples.size(), 6000u);

    const auto samples = run(idsSpeaking(10), Variant::fifteenSecond, 40).samples;
    // Samples at the first, a middle and the last kept index match the tone for ref_s[0] and id 5,
    // so trimming keeps the head of the audio.
    for (const size_t n : {size_t{0}, size_t{123}, size_t{5999}}) {
        EXPECT_FLOAT_EQ(samples[n], testing::tts::kokoroToneSample(0.5f, 5, static_cast<int64_t>(n)));
    }
}

TEST_F(KokoroChunkSynthesisTest, ShortVariantGuardAtItsEdges) {
    // Only boundary ids: no frames, "pred_dur" sums to 0 and the whole padding is the audio.
    const std::vector<std::pair<int64_t, size_t>> cases{
        {2400, 2400}, {2401, 1}, {107999, 105599}, {108000, 108000}};
    // With no frames, the guard sees the whole padding. A length above 2400 and below 108000 loses
    // 2400 samples, so 2401 becomes 1 and 107999 becomes 105599, while 2400 and 108000 stay whole.
    for (const auto& [audioLength, expected] : cases) {
        KokoroOptions five;
        five.paddingSamples = audioLength;
        KokoroOptions fifteen = testing::tts::KokoroModelSetOptions::longModel();
        fifteen.paddingSamples = audioLength;
        load(five, fifteen);
        EXPECT_EQ(run({0, 0}, Variant::fiveSecond, 20).samples.size(), expected) << audioLength;
        // The fifteen-second variant returns the padding unchanged at every length.
        EXPECT_EQ(run({0, 0}, Variant::fifteenSecond, 40).samples.size(), static_cast<size_t>(audioLength))
            << audioLength;
    }
}

TEST_F(KokoroChunkSynthesisTest, AbsentOrUnusableDurationsKeepTheWholeAudio) {
    // Three frames (1800 samples) plus 1200 of padding: 3000 samples, under the guard's edge.
    const std::vector<std::pair<std::optional<double>, const char*>> cases{
        {std::nullopt, "missing"}, {0.0, "zero"}, {-1.0, "negative"}, {3.0e38, "not finite"}};
    // For each unusable pred_dur, all 3000 samples come back untrimmed; the fifteen-second variant
    // is used, so the short-model guard does not take its 2400.
    for (const auto& [duration, name] : cases) {
        KokoroOptions fifteen = testing::tts::KokoroModelSetOptions::longModel();
        fifteen.durationValue = duration;
        load(KokoroOptions{}, fifteen);
        EXPECT_EQ(run(idsSpeaking(3), Variant::fifteenSecond, 40).samples.size(), 3000u) << name;
    }
}

TEST_F(KokoroChunkSynthesisTest, DeclaredSourceNoiseIsFreshOnEveryCall) {
    KokoroOptions fifteen = testing::tts::KokoroModelSetOptions::longModel();
    // Declaring source_noise adds a fifth input that is filled on each call.
    fifteen.declaresSourceNoise = true;
    fifteen.record = true;
    load(KokoroOptions{}, fifteen);
    testing::SyntheticBackend::install().clearRecordedCalls();
    run(idsSpeaking(2), Variant::fifteenSecond, 40);
    run(idsSpeaking(2), Variant::fifteenSecond, 40);

    const auto calls = testing::SyntheticBackend::install().recordedCalls(testing::tts::kokoroFifteenSecondModel);
    ASSERT_EQ(calls.size(), 2u);
    const auto first = testing::multiArrayValues(*calls[0].inputs.multiArray("source_noise"));
    const auto second = testing::multiArrayValues(*calls[1].inputs.multiArray("source_noise"));
    EXPECT_EQ(calls[0].inputs.featureNames().size(), 5u);
    ASSERT_EQ(first.size(), 360000u * 9);
    // Two calls with identical ids get different noise, so it is drawn per call rather than kept.
    EXPECT_NE(first, second);
    double lowest = 0;
    double highest = 0;
    for (double value : first) {
        lowest = std::min(lowest, value);
        highest = std::max(highest, value);
    }
    // Values stay within [-1, 1] and reach past both -0.9 and 0.9, so the noise spans nearly the
    // whole range.
    EXPECT_GE(lowest, -1.0);
    EXPECT_LE(highest, 1.0);
    EXPECT_LT(lowest, -0.9);
    EXPECT_GT(highest, 0.9);
}

TEST_F(KokoroChunkSynthesisTest, MissingAudioNamesTheOutputsAndReturnsEveryArray) {
    KokoroOptions five;
    five.output = testing::tts::KokoroOutput::noAudio;
    five.tokenLength = 23;  // a shape no other test rents
    five.referenceWidth = 8;
    load(five);
    // The pool is shared across tests, so counts are taken before the run and compared afterwards.
    auto& pool = KokoroSynthesizer::multiArrayPool();
    const size_t idsBefore = pool.storedCount({1, 23}, MultiArrayDataType::int32);
    const size_t phasesBefore = pool.storedCount({1, 9}, MultiArrayDataType::float32);
    const size_t styleBefore = pool.storedCount({1, 8}, MultiArrayDataType::float32);
    const auto error = testing::errorThrownBy<TTSError>([&] { run(idsSpeaking(2), Variant::fiveSecond, 23); });
    // Without 'audio', the error lists the feature names the prediction did return.
    EXPECT_STREQ(error.what(), "Processing failed: Failed to extract 'audio' output. Features: [\"pred_dur\"]");
    // Two int32 arrays of the {1, 23} shape return to the pool, even though the chunk failed.
    EXPECT_EQ(pool.storedCount({1, 23}, MultiArrayDataType::int32), idsBefore + 2);
    // A kept array is rented and comes back; without one a new array joins the pool.
    EXPECT_EQ(pool.storedCount({1, 9}, MultiArrayDataType::float32), std::max<size_t>(phasesBefore, 1));
    EXPECT_EQ(pool.storedCount({1, 8}, MultiArrayDataType::float32), std::max<size_t>(styleBefore, 1));
}

TEST_F(KokoroChunkSynthesisTest, NoIdsOrNoTargetFailsNamingTheWords) {
    load(KokoroOptions{});
    // An empty id list is rejected with the chunk's text in the message.
    EXPECT_STREQ(testing::errorThrownBy<TTSError>([&] { run({}, Variant::fiveSecond, 20); }).what(),
                 "Processing failed: No input IDs generated for chunk: hello world");
    // A target of 0 tokens is rejected too, even with ids present.
    EXPECT_STREQ(testing::errorThrownBy<TTSError>([&] { run({0, 0}, Variant::fiveSecond, 0); }).what(),
                 "Processing failed: Invalid targetTokens (0) for chunk: hello world");
}

TEST_F(KokoroChunkSynthesisTest, AudioThatIsNotFiniteFailsTheChunk) {
    KokoroOptions five;
    five.output = testing::tts::KokoroOutput::constant;  // ref_s[0] everywhere
    load(five);
    // Each non-finite reference value passes straight into the constant audio and fails the chunk.
    for (const float value : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN()}) {
        std::vector<float> reference = voiceVector;
        reference[0] = value;
        const auto error = testing::errorThrownBy<TTSError>([&] {
            KokoroSynthesizer::withModelCache(cache, [&] {
                return KokoroSynthesizer::synthesizeChunk(chunkOfTwoWords, idsSpeaking(1), Variant::fiveSecond, 20,
                                                          reference);
            });
        });
        EXPECT_STREQ(error.what(), "Processing failed: Non-finite 'audio' output for chunk: hello world") << value;
    }
}

TEST_F(KokoroChunkSynthesisTest, ConstantSignalIsReturnedWithAWarning) {
    KokoroOptions five;
    five.output = testing::tts::KokoroOutput::constant;
    load(five);
    testing::LogCapture log;
    const auto samples = run(idsSpeaking(1), Variant::fiveSecond, 20).samples;
    // One spoken id predicts one 600-sample frame, every sample 0.5 from ref_s[0].
    EXPECT_EQ(samples, std::vector<float>(600, 0.5f));  // one predicted frame
    // The flat signal is still returned, and only a warning on standard error reports it.
    EXPECT_NE(log.standardErrorText().find("Prediction produced constant signal (min=max=0.5)."), std::string::npos);
}

}  // namespace
}  // namespace tessaro
