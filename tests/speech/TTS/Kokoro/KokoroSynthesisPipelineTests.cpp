/*
 * Exercises Kokoro synthesis from variant choice through audio assembly to the full text-to-WAV
 * path. Static helpers of KokoroSynthesizer are checked directly with worked numbers:
 * selectVariant picks a model by token count and capacities, joinChunkAudio crossfades chunks,
 * adjustSamples changes speed by stepping through samples, and deEssChunkSamples is compared with
 * AudioPostProcessor. The fixture writes a lexicon, vocabulary, voice and two synthetic models
 * into a temporary cache and registers the models in a KokoroModelCache. It then runs
 * synthesizeDetailed inside the lexicon-assets and model-cache bindings that the call requires.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/Model.h"
#include "speech/TTS/Kokoro/KokoroModelCache.h"
#include "speech/TTS/Kokoro/KokoroSynthesizer+LexiconCache.h"
#include "speech/TTS/Kokoro/KokoroSynthesizer+Results.h"
#include "speech/TTS/Kokoro/KokoroSynthesizer.h"
#include "speech/TTS/Kokoro/KokoroVocabulary.h"
#include "speech/TTS/Kokoro/LexiconAssetManager.h"
#include "speech/TTS/Kokoro/TTSError.h"
#include "speech/TTS/Kokoro/TtsModels.h"
#include "speech/TTS/SSML/TtsPhoneticOverride.h"
#include "speech/TTS/Shared/AudioPostProcessor.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/tts/KokoroModels.h"
#include "tests/support/tts/KokoroRepository.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using Variant = ModelNames::TTS::Variant;
using Capacities = KokoroSynthesizer::TokenCapacities;

// Runs a call that must throw a TTSError of the processingFailed kind and returns its detail text
// for comparison.
std::string processingFailure(const std::function<void()>& call) {
    const TTSError error = testing::errorThrownBy<TTSError>(call);
    EXPECT_EQ(error.kind(), TTSError::Case::processingFailed);
    return error.detail();
}

TEST(KokoroVariantChoiceTest, AutomaticChoiceAndPreferences) {
    struct Case {
        int ids;
        std::optional<Variant> preference;
        Capacities capacities;
        Variant expected;
    };
    // With short capacity 124 the promotion threshold is 71, as the logged message shows, so 71
    // stays short and 72 moves up; with short capacity 60, 60 itself stays short and 61 moves up.
    // A preference is honoured while the count fits that variant, up to exactly 124 for 5s.
    const Case cases[] = {
        {71, std::nullopt, {124, 249}, Variant::fiveSecond},
        {72, std::nullopt, {124, 249}, Variant::fifteenSecond},
        {60, std::nullopt, {60, 249}, Variant::fiveSecond},
        {61, std::nullopt, {60, 249}, Variant::fifteenSecond},
        {200, Variant::fifteenSecond, {124, 249}, Variant::fifteenSecond},
        {124, Variant::fiveSecond, {124, 249}, Variant::fiveSecond},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.ids);
        EXPECT_EQ(KokoroSynthesizer::selectVariant(each.ids, each.preference, each.capacities), each.expected);
    }
}

TEST(KokoroVariantChoiceTest, PromotionIsLoggedAndOversizedChunksFail) {
    testing::LogCapture log(testing::LogCapture::Streams::none);
    // Promotion writes one log line naming the count, the threshold and both capacities.
    KokoroSynthesizer::selectVariant(72, std::nullopt, {124, 249});
    EXPECT_EQ(log.entriesContaining("Promoting chunk to Kokoro 15s variant: token count 72 exceeds short "
                                    "threshold=71 (short capacity=124, long capacity=249)")
                  .size(),
              1u);
    // A 5s preference does not fall back to 15s: 125 tokens over capacity 124 fail.
    EXPECT_EQ(processingFailure([] { KokoroSynthesizer::selectVariant(125, Variant::fiveSecond, {124, 249}); }),
              "Chunk token count 125 exceeds 5s capacity 124");
    // Without a preference, a count above both capacities fails.
    EXPECT_EQ(processingFailure([] { KokoroSynthesizer::selectVariant(250, std::nullopt, {124, 249}); }),
              "Chunk token count 250 exceeds supported capacities (short=124, long=249)");
}

// Builds a chunk of count equal samples with its prediction time, 0.25 s unless given.
KokoroSynthesizer::ChunkPrediction chunkOf(size_t count, float value, double seconds = 0.25) {
    return {std::vector<float>(count, value), seconds};
}

TEST(KokoroJoiningTest, ChunksOverlapByTheCrossfade) {
    // The first join overlaps 192 samples starting at sample 108; the last chunk has only 100
    // samples, so the second overlap shrinks to all 100 of them, starting at 258.
    const auto joined = KokoroSynthesizer::joinChunkAudio({chunkOf(300, 1), chunkOf(250, 0), chunkOf(100, 2)});
    // 300 + 250 - 192, then + 100 - 100.
    ASSERT_EQ(joined.samples.size(), 358u);
    // The ramp weight is its index over the overlap less one (191, then 99), so index 0 keeps the
    // earlier chunk and the last index takes the new one.
    EXPECT_FLOAT_EQ(joined.samples[107], 1);          // before the first fade
    EXPECT_FLOAT_EQ(joined.samples[108], 1);          // ramp 0: all of the earlier chunk
    EXPECT_FLOAT_EQ(joined.samples[257], 1 - 149.0f / 191);  // first fade, left as it was
    EXPECT_FLOAT_EQ(joined.samples[258], 1 - 150.0f / 191);  // ramp 0 of the second fade
    // At 299 the first fade has reached 1 - 191/191 = 0, so only the second fade's 41/99 share of
    // the value 2 remains.
    EXPECT_FLOAT_EQ(joined.samples[299], 2 * 41.0f / 99);    // both fades over this sample
    EXPECT_FLOAT_EQ(joined.samples[357], 2);
    ASSERT_EQ(joined.chunkSamples.size(), 3u);
    EXPECT_EQ(joined.chunkSamples[1], std::vector<float>(250, 0));  // no crossfade in the chunk arrays
    // Prediction time is the sum of three chunks of 0.25 s.
    EXPECT_DOUBLE_EQ(joined.predictionTimeSeconds, 0.75);
}

TEST(KokoroJoiningTest, OneSampleChunkReplacesTheLastSampleAndFramesCountPerChunk) {
    const auto single = KokoroSynthesizer::joinChunkAudio({chunkOf(5, 1), chunkOf(1, 3)});
    // A one-sample chunk overlaps one sample, and its ramp gives all the weight to the new chunk,
    // so 3 replaces the last 1.
    EXPECT_EQ(single.samples, (std::vector<float>{1, 1, 1, 1, 3}));

    const auto frames = KokoroSynthesizer::joinChunkAudio({chunkOf(599, 1), chunkOf(599, 1)});
    // Frames are counted per chunk at 600 samples a frame, with remainders dropped: 599 gives 0
    // twice, though the 1198 samples together would make one frame; 1200 gives 2 and 601 gives 1,
    // so 3.
    EXPECT_EQ(frames.frameTotal, 0);
    EXPECT_EQ(KokoroSynthesizer::joinChunkAudio({chunkOf(1200, 1), chunkOf(601, 1)}).frameTotal, 3);
}

TEST(KokoroSpeedTest, NearestSampleSteps) {
    const std::vector<float> six{0, 1, 2, 3, 4, 5};
    // A factor this close to 1 leaves the samples untouched.
    EXPECT_EQ(KokoroSynthesizer::adjustSamples(six, 1.005f), six);
    // Half speed repeats each sample twice; a factor of 3 keeps every third sample.
    EXPECT_EQ(KokoroSynthesizer::adjustSamples(six, 0.5f), (std::vector<float>{0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5}));
    EXPECT_EQ(KokoroSynthesizer::adjustSamples(six, 3.0f), (std::vector<float>{0, 3}));
    // A factor of 0 yields ten copies of each sample: two samples become 20.
    EXPECT_EQ(KokoroSynthesizer::adjustSamples({7, 8}, 0), (std::vector<float>{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 8, 8, 8, 8,
                                                                              8, 8, 8, 8, 8, 8}));
    // Factors the rounding would have ignored change the duration by the factor itself.
    const std::vector<float> hundred(120, 1);
    // Output length is the input length divided by the factor: 120 / 0.8 = 150 and 120 / 1.5 = 80.
    EXPECT_EQ(KokoroSynthesizer::adjustSamples(hundred, 0.8f).size(), 150u);
    EXPECT_EQ(KokoroSynthesizer::adjustSamples(hundred, 1.5f).size(), 80u);
    // At 1.5 the source positions 0, 1.5, 3 and 4.5 are truncated to 0, 1, 3 and 4.
    EXPECT_EQ(KokoroSynthesizer::adjustSamples(six, 1.5f), (std::vector<float>{0, 1, 3, 4}));
}

TEST(KokoroPerChunkDeEssingTest, MatchesThePostProcessorAt24kHz) {
    std::vector<float> samples;
    // A fast sine plus a slow one, so both the 80 Hz rumble filter and the 6 kHz de-esser have
    // something to act on; 2400 samples are a tenth of a second at 24 kHz.
    for (int n = 0; n < 2400; ++n) {
        samples.push_back(0.6f * std::sin(0.7f * static_cast<float>(n)) + 0.3f * std::sin(0.01f * static_cast<float>(n)));
    }
    std::vector<float> expected = samples;
    AudioPostProcessor::removeRumble(expected, 24000, 80);
    AudioPostProcessor::deEss(expected, 24000, 6000, -3);
    // The per-chunk call must match removeRumble at 80 Hz followed by deEss at 6 kHz and -3,
    // within 1e-6 per sample.
    KokoroSynthesizer::deEssChunkSamples(samples);
    ASSERT_EQ(samples.size(), expected.size());
    for (size_t i = 0; i < samples.size(); ++i) EXPECT_NEAR(samples[i], expected[i], 1e-6) << i;

    std::vector<float> two{0.5f, 0.25f};
    KokoroSynthesizer::deEssChunkSamples(two);  // only the high-pass for fewer than three samples
    EXPECT_FLOAT_EQ(two[0], 0.5f);
    // The first sample passes unchanged, and the second takes the value the expected high-pass
    // output fixes for this two-sample input.
    EXPECT_FLOAT_EQ(two[1], 0.9794857f * -0.25f);
}

// The Kokoro folder of a temporary cache with the shared lexicon, vocabulary, the "af_heart" voice
// and both synthetic models, loaded into a model cache.
class KokoroSynthesisPipelineTest : public ::testing::Test {
protected:
    // Writes the files synthesis reads: a lexicon where "cab" is k æ b, the default vocabulary and
    // an eight-value af_heart voice. The shared vocabulary and voice-embedding caches are reset so
    // they read these files rather than state left by an earlier test.
    void SetUp() override {
        kokoro = testing::tts::kokoroCacheFolder(home);
        testing::writeFileContents(kokoro / "us_lexicon_cache.json",
                                   R"({"lower": {"cab": ["k", "æ", "b"], "don't": ["b", "a"]}, "caseSensitive": {}})");
        testing::writeFileContents(kokoro / "vocab_index.json", testing::tts::KokoroRepositoryContents{}.vocabulary);
        testing::writeFileContents(kokoro / "voices" / "af_heart.json", "[0.5, 0, 0, 0, 0, 0, 0, 0]");
        KokoroVocabulary::shared().resetForTesting();
        KokoroSynthesizer::resetVoiceEmbeddingCachesForTesting();
    }

    void load(const testing::tts::KokoroModelSetOptions& options = {}) {
        // The options shape the synthetic models; both are loaded from disk and registered in a
        // fresh cache, so synthesis never downloads.
        testing::tts::writeKokoroModels(kokoro, options);
        TtsModels::ModelMap models{
            {Variant::fiveSecond, platform::ml::Model::load(kokoro / "kokoro_21_5s.mlmodelc")},
            {Variant::fifteenSecond, platform::ml::Model::load(kokoro / "kokoro_21_15s.mlmodelc")},
        };
        cache = std::make_shared<KokoroModelCache>();
        cache->registerPreloadedModels(TtsModels(models));
    }

    KokoroSynthesizer::SynthesisResult run(const std::string& text, float speed = 1, bool deEss = false) {
        // synthesizeDetailed finds its lexicon assets and model cache only through these bindings;
        // without them it fails, as FailuresAreReported shows.
        return KokoroSynthesizer::withLexiconAssets(std::make_shared<LexiconAssetManager>(), [&] {
            return KokoroSynthesizer::withModelCache(cache, [&] {
                return KokoroSynthesizer::synthesizeDetailed(text, "af_heart", speed, std::nullopt, {}, deEss);
            });
        });
    }

    testing::TemporaryHome home;
    fs::path kokoro;
    std::shared_ptr<KokoroModelCache> cache;
};

TEST_F(KokoroSynthesisPipelineTest, TextBecomesNormalizedWavWithChunkDetailsAndDiagnostics) {
    load();
    const auto result = run("cab cab");

    ASSERT_EQ(result.chunks.size(), 1u);
    const KokoroSynthesizer::ChunkInfo& chunk = result.chunks[0];
    EXPECT_EQ(chunk.words, (std::vector<std::string>{"cab", "cab"}));
    EXPECT_EQ(chunk.variant, Variant::fiveSecond);
    EXPECT_EQ(chunk.tokenCount, 9);  // 0, k æ b, blank, k æ b, 0
    // One frame per spoken id (7), trimmed by "pred_dur", less the short model's 4-frame guard.
    ASSERT_EQ(chunk.samples.size(), 3u * 600u);
    float peak = 0;
    for (const float sample : chunk.samples) peak = std::max(peak, std::fabs(sample));
    // Chunk samples are normalized so the peak reaches 1.
    EXPECT_NEAR(peak, 1.0f, 1e-6);

    ASSERT_TRUE(result.diagnostics.has_value());
    const auto& diagnostics = *result.diagnostics;
    // 4 bytes per float sample: 1800 samples give 7200 bytes.
    EXPECT_EQ(diagnostics.audioSampleBytes, 4 * 1800);
    EXPECT_EQ(diagnostics.outputWavBytes, static_cast<int64_t>(result.audio.size()));
    // A 44-byte WAV header plus 2 bytes for each of the 1800 samples.
    EXPECT_EQ(result.audio.size(), 44u + 2u * 1800u);
    // Only the 5s variant was used, so only its footprint, the size of its bundle on disk, is
    // reported.
    EXPECT_EQ(diagnostics.variantFootprints.size(), 1u);
    EXPECT_EQ(diagnostics.variantFootprints.at(Variant::fiveSecond),
              KokoroSynthesizer::directorySize(kokoro / "kokoro_21_5s.mlmodelc"));
    EXPECT_GT(diagnostics.variantFootprints.at(Variant::fiveSecond), 0);
    const auto metrics = KokoroSynthesizer::lexiconCache().metrics();
    EXPECT_EQ(diagnostics.lexiconEntryCount, metrics.entryCount);
    EXPECT_EQ(diagnostics.lexiconEstimatedBytes, 2 * metrics.estimatedBytes);
}

TEST_F(KokoroSynthesisPipelineTest, SpeedChangesTheChunksAndTheAudio) {
    load();
    const auto half = run("cab cab", 0.5f);
    ASSERT_EQ(half.chunks.size(), 1u);
    // Half speed doubles 1800 samples to 3600, each one repeated, and the diagnostics and WAV size
    // follow the adjusted count.
    EXPECT_EQ(half.chunks[0].samples.size(), 3600u);
    EXPECT_EQ(half.chunks[0].samples[0], half.chunks[0].samples[1]);
    EXPECT_EQ(half.diagnostics->audioSampleBytes, 4 * 3600);
    EXPECT_EQ(half.diagnostics->outputWavBytes, static_cast<int64_t>(half.audio.size()));
    EXPECT_EQ(half.audio.size(), 44u + 2u * 3600u);

    // A factor of 1.005 leaves 1800 samples; speed 0 makes ten copies of each, 18000.
    EXPECT_EQ(run("cab cab", 1.005f).chunks[0].samples.size(), 1800u);
    EXPECT_EQ(run("cab cab", 0).chunks[0].samples.size(), 18000u);
}

TEST_F(KokoroSynthesisPipelineTest, FailuresAreReported) {
    load();
    // "?" leaves no words to speak.
    EXPECT_EQ(processingFailure([&] { run("?"); }), "No valid words found in text");
    EXPECT_EQ(processingFailure([&] {
                  // With neither binding, the lexicon-assets error is reported first; the next
                  // case binds lexicon assets, so the missing model cache is reported instead.
                  KokoroSynthesizer::synthesizeDetailed("cab", "af_heart", 1, std::nullopt, {}, false);
              }),
              "KokoroSynthesizer requires lexicon assets context. Use KokoroTtsManager or "
              "withLexiconAssets(_:operation:).");
    EXPECT_EQ(processingFailure([&] {
                  KokoroSynthesizer::withLexiconAssets(std::make_shared<LexiconAssetManager>(), [&] {
                      KokoroSynthesizer::synthesizeDetailed("cab", "af_heart", 1, std::nullopt, {}, false);
                  });
              }),
              "KokoroSynthesizer requires a model cache context. Use KokoroTtsManager or "
              "withModelCache(_:operation:).");
}

TEST_F(KokoroSynthesisPipelineTest, ASpeedThatIsNotFiniteIsRefused) {
    testing::tts::KokoroModelSetOptions options;
    // Recording lets the test see whether the 5s model was ever called.
    options.fiveSecond.record = true;
    load(options);
    const struct {
        float speed;
        std::string detail;
    } cases[] = {
        {std::numeric_limits<float>::quiet_NaN(), "voiceSpeed must be a finite number, got nan"},
        {std::numeric_limits<float>::infinity(), "voiceSpeed must be a finite number, got inf"},
        {-std::numeric_limits<float>::infinity(), "voiceSpeed must be a finite number, got -inf"},
    };
    for (const auto& c : cases) {
        // Recorded calls are cleared before each case, so each non-finite speed is shown to be
        // refused before any prediction runs.
        testing::SyntheticBackend::install().clearRecordedCalls();
        EXPECT_EQ(processingFailure([&] { run("cab cab", c.speed); }), c.detail);
        EXPECT_TRUE(testing::SyntheticBackend::install().recordedCalls(testing::tts::kokoroFiveSecondModel).empty());
    }
}

TEST_F(KokoroSynthesisPipelineTest, AFailingChunkFailsTheSynthesis) {
    testing::tts::KokoroModelSetOptions options;
    // The 5s model's prediction throws, and the error reaches the caller of the synthesis.
    options.fiveSecond.output = testing::tts::KokoroOutput::failPrediction;
    load(options);
    EXPECT_THROW(run("cab cab"), std::exception);
}

}  // namespace
}  // namespace tessaro
