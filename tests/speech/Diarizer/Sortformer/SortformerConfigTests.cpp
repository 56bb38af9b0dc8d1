/*
 * Tests the Sortformer configuration and the pieces that depend on it. The SortformerConfig
 * constructor clamps chunkLen, spkcacheLen and spkcacheUpdatePeriod and keeps the other arguments
 * as given, and each preset is expected to match its variant's catalogue configuration.
 * isCompatible compares only the values that shape the model inputs. SortformerFeatureLoader turns
 * audio into mel features of 128 bins and hands out chunks through next() until it returns empty.
 * The tests also check the SortformerError messages, the buffers SortformerStreamingState reserves
 * and empties on cleanup(), and the frame counts of StreamingUpdateResult.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "speech/Diarizer/Sortformer/SortformerConfig.h"
#include "speech/Diarizer/Sortformer/SortformerError.h"
#include "speech/Diarizer/Sortformer/SortformerFeatureLoader.h"
#include "speech/Diarizer/Sortformer/SortformerStreamingState.h"
#include "speech/Diarizer/Sortformer/StreamingUpdateResult.h"
#include "speech/ModelNames.h"
#include "tests/support/audio/AudioFixtures.h"

namespace tessaro {
namespace {

using Variant = ModelNames::Sortformer::Variant;

// Builds a config with no variant, a left context of 1 and a right context of 7, so that only the
// clamped arguments vary between cases.
SortformerConfig clampedConfig(int64_t chunkLen, int64_t fifoLen, int64_t spkcacheLen, int64_t updatePeriod,
                               int64_t silencePlaces) {
    return SortformerConfig(std::nullopt, chunkLen, 1, 7, fifoLen, spkcacheLen, updatePeriod, 0.2f, silencePlaces,
                            0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false);
}

// Rules shown by the cases: chunkLen is at least 1, and spkcacheLen is at least (silencePlaces +
// 1) × 4. The update period lies between chunkLen and fifoLen + chunkLen, with both bounds taken
// from the already clamped chunkLen, so −5 gives an upper bound of 40 + 1 = 41.
TEST(SortformerConfig, InitializerClampsChunkCacheAndUpdatePeriod) {
    struct Case {
        int64_t chunkLen, fifoLen, spkcacheLen, updatePeriod, silencePlaces;
        int64_t storedChunkLen, storedSpkcacheLen, storedUpdatePeriod;
    };
    const Case cases[] = {
        {0, 40, 188, 31, 3, 1, 188, 31},    // chunkLen 0 becomes 1
        {-5, 40, 188, 31, 3, 1, 188, 31},   // and so does -5
        {6, 40, 10, 31, 3, 6, 16, 31},      // (3 + 1) × 4 places at least
        {6, 40, 188, 100, 3, 6, 188, 46},   // at most fifoLen + chunkLen
        {6, 40, 188, 2, 3, 6, 188, 6},      // at least chunkLen
        {-5, 40, 188, 100, 3, 1, 188, 41},  // bounds from the clamped chunkLen
    };
    for (const Case& c : cases) {
        const SortformerConfig config = clampedConfig(c.chunkLen, c.fifoLen, c.spkcacheLen, c.updatePeriod, c.silencePlaces);
        EXPECT_EQ(config.chunkLen, c.storedChunkLen) << c.chunkLen;
        EXPECT_EQ(config.spkcacheLen, c.storedSpkcacheLen) << c.spkcacheLen;
        EXPECT_EQ(config.spkcacheUpdatePeriod, c.storedUpdatePeriod) << c.updatePeriod;
    }
    // Arguments are positional, in the order variant, chunkLen, left context, right context,
    // fifoLen, spkcacheLen, update period, silence threshold, silence frames per speaker, score
    // threshold, boost values and debug flag. None of these values is altered by clamping.
    const SortformerConfig asGiven(Variant::balancedV2, 3, 2, 5, 17, 200, 9, 0.3f, 2, 0.4f, 0.1f, 0.6f, 1.2f, 0.7f, true);
    EXPECT_EQ(asGiven.modelVariant, Variant::balancedV2);
    EXPECT_EQ(asGiven.chunkLeftContext, 2);
    EXPECT_EQ(asGiven.chunkRightContext, 5);
    EXPECT_EQ(asGiven.fifoLen, 17);
    EXPECT_EQ(asGiven.spkcacheSilFramesPerSpk, 2);
    EXPECT_EQ(asGiven.silenceThreshold, 0.3f);
    EXPECT_EQ(asGiven.predScoreThreshold, 0.4f);
    EXPECT_EQ(asGiven.scoresBoostLatest, 0.1f);
    EXPECT_EQ(asGiven.strongBoostRate, 0.6f);
    EXPECT_EQ(asGiven.weakBoostRate, 1.2f);
    EXPECT_EQ(asGiven.minPosScoresRate, 0.7f);
    EXPECT_TRUE(asGiven.debugMode);
}

// chunkMelFrames is (chunkLen + left context + right context) × 8. For fastV2_1 that is (6 + 1 +
// 7) × 8 = 112, and coreFrames is 8 × 6 = 48. Each output frame spans 0.08 s.
TEST(SortformerConfig, PresetsAreTheCatalogueConfigurations) {
    struct Case {
        SortformerConfig preset;
        Variant variant;
        int64_t chunkMelFrames, fifoLen, spkcacheUpdatePeriod;
    };
    const Case cases[] = {
        {SortformerConfig::fastV2(), Variant::fastV2, 112, 40, 31},
        {SortformerConfig::fastV2_1(), Variant::fastV2_1, 112, 40, 31},
        {SortformerConfig::defaultConfig(), Variant::fastV2_1, 112, 40, 31},
        {SortformerConfig::balancedV2(), Variant::balancedV2, 112, 188, 144},
        {SortformerConfig::balancedV2_1(), Variant::balancedV2_1, 112, 188, 144},
        {SortformerConfig::highContextV2(), Variant::highContextV2, 3048, 40, 340},
        {SortformerConfig::highContextV2_1(), Variant::highContextV2_1, 3048, 40, 340},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant.name());
        // Each factory must return exactly its variant's defaultConfiguration().
        EXPECT_EQ(c.preset, c.variant.defaultConfiguration());
        EXPECT_EQ(c.preset.modelVariant, c.variant);
        EXPECT_EQ(c.preset.chunkMelFrames(), c.chunkMelFrames);
        EXPECT_EQ(c.preset.fifoLen, c.fifoLen);
        EXPECT_EQ(c.preset.spkcacheUpdatePeriod, c.spkcacheUpdatePeriod);
        EXPECT_EQ(c.preset.coreFrames(), 8 * c.preset.chunkLen);
        EXPECT_FLOAT_EQ(c.preset.frameDurationSeconds(), 0.08f);
        EXPECT_FALSE(c.preset.debugMode);
        // The presets are what the clamping initializer keeps as they are.
        const SortformerConfig& p = c.preset;
        // Passing a preset's own values back through the clamping constructor must reproduce it
        // unchanged, so every preset already lies inside the clamp bounds.
        EXPECT_EQ(SortformerConfig(p.modelVariant, p.chunkLen, p.chunkLeftContext, p.chunkRightContext, p.fifoLen,
                                   p.spkcacheLen, p.spkcacheUpdatePeriod, p.silenceThreshold, p.spkcacheSilFramesPerSpk,
                                   p.predScoreThreshold, p.scoresBoostLatest, p.strongBoostRate, p.weakBoostRate,
                                   p.minPosScoresRate, p.debugMode),
                  p);
    }
    // A default-constructed config with only the variant set to fastV2_1 equals defaultConfig(),
    // so the member defaults are the fastV2_1 values.
    SortformerConfig stored;
    stored.modelVariant = Variant::fastV2_1;
    EXPECT_EQ(stored, SortformerConfig::defaultConfig());
}

// fastV2 and balancedV2 differ in fifoLen, and fastV2 and highContextV2 differ in chunk frames;
// both pairs are incompatible. Changing the silence threshold, or regrouping chunkLen and left
// context to the same 112 mel frames, stays compatible, while a different spkcacheLen does not.
TEST(SortformerConfig, CompatibilityFollowsTheModelInputShapes) {
    EXPECT_FALSE(SortformerConfig::fastV2().isCompatible(SortformerConfig::balancedV2()));  // fifoLen
    EXPECT_TRUE(SortformerConfig::fastV2().isCompatible(SortformerConfig::fastV2_1()));
    EXPECT_FALSE(SortformerConfig::fastV2().isCompatible(SortformerConfig::highContextV2()));  // chunk
    SortformerConfig regrouped = SortformerConfig::fastV2();
    regrouped.chunkLen = 4;  // (4 + 3 + 7) × 8 is still 112
    regrouped.chunkLeftContext = 3;
    regrouped.silenceThreshold = 0.4f;
    EXPECT_TRUE(SortformerConfig::fastV2().isCompatible(regrouped));
    regrouped.spkcacheLen = 190;
    EXPECT_FALSE(SortformerConfig::fastV2().isCompatible(regrouped));
}

TEST(SortformerFeatureLoader, ChunksCarryTheirLeftContextAndWholeRightContext) {
    // 2 s: 201 mel frames, so cores start at 0, 48, 96 and 144; the one at 144 lacks 56 frames of
    // right context.
    const std::vector<float> audio = testing::noiseSignal(32000, 5);
    // 32000 samples give 201 frames. numChunks is (201 − 56) / 48 = 3, so the core at 144 is never
    // returned.
    SortformerFeatureLoader loader(SortformerConfig::fastV2_1(), audio);
    EXPECT_EQ(loader.featLength, 201);
    EXPECT_EQ(loader.featSeqLength, 201);
    EXPECT_EQ(loader.numChunks, (201 - 56) / 48);
    struct Expected {
        int64_t chunkLength, leftOffset, firstFrame;
    };
    // The first chunk has no left context: 48 core + 56 right = 104 frames starting at 0. Later
    // chunks start 8 frames before their core, at 48 − 8 = 40 and 96 − 8 = 88, and span 8 + 48 +
    // 56 = 112 frames.
    const Expected expected[] = {{104, 0, 0}, {112, 8, 40}, {112, 8, 88}};
    for (const Expected& e : expected) {
        const auto chunk = loader.next();
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->chunkLength, e.chunkLength);
        EXPECT_EQ(chunk->leftOffset, e.leftOffset);
        EXPECT_EQ(chunk->rightOffset, 56);
        // Features are stored frame after frame with 128 values per frame, so frame f starts at f
        // × 128 in featSeq.
        ASSERT_EQ(chunk->chunkFeatures.size(), static_cast<size_t>(e.chunkLength * 128));
        EXPECT_EQ(chunk->chunkFeatures[0], loader.featSeq[static_cast<size_t>(e.firstFrame * 128)]);
    }
    // Once the chunks run out, next() keeps returning empty.
    EXPECT_FALSE(loader.next());
    EXPECT_FALSE(loader.next());
}

TEST(SortformerFeatureLoader, AudioShorterThanOneCoreAndItsRightContextGivesNothing) {
    // 103 frames: one short of the first core with its right context.
    SortformerFeatureLoader almost(SortformerConfig::fastV2_1(), testing::noiseSignal(16319, 5));
    // The first chunk needs 48 + 56 = 104 frames, so 103 yield no chunk at all.
    EXPECT_EQ(almost.featLength, 103);
    EXPECT_FALSE(almost.next());
    SortformerFeatureLoader shorterThanRightContext(SortformerConfig::fastV2_1(), testing::noiseSignal(8000, 5));
    EXPECT_EQ(shorterThanRightContext.featLength, 51);
    EXPECT_EQ(shorterThanRightContext.numChunks, 0);
    // Empty audio reports featLength 0 but featSeqLength 1.
    SortformerFeatureLoader empty(SortformerConfig::fastV2_1(), {});
    EXPECT_EQ(empty.featLength, 0);
    EXPECT_EQ(empty.featSeqLength, 1);
    EXPECT_FALSE(empty.next());
}

TEST(SortformerError, Descriptions) {
    const std::pair<SortformerError, const char*> cases[] = {
        {SortformerError::modelLoadFailed("x"), "Failed to load Sortformer model: x"},
        {SortformerError::preprocessorFailed("x"), "Preprocessor failed: x"},
        {SortformerError::inferenceFailed("x"), "Inference failed: x"},
        {SortformerError::invalidState("x"), "Invalid state: x"},
        {SortformerError::configurationError("x"), "Configuration error: x"},
        {SortformerError::insufficientChunkLength("x"), "Insufficient chunk length: x"},
        {SortformerError::insufficientPredsLength("x"), "Insufficient preds length: x"},
        {SortformerError::notInitialized(), "Sortformer diarizer not initialized. Call initialize() first."},
        {SortformerError::invalidAudioData(), "Invalid audio data provided."},
    };
    // what() is a fixed prefix followed by the detail, while detail() returns the bare argument.
    for (const auto& [error, text] : cases) EXPECT_STREQ(error.what(), text);
    EXPECT_EQ(SortformerError::insufficientPredsLength("x").detail(), "x");
}

TEST(SortformerStreamingState, StartsEmptyAndCleansUpEverything) {
    const SortformerConfig config = SortformerConfig::fastV2_1();
    SortformerStreamingState state(config);
    // A new state holds no cached, queued or silence frames.
    EXPECT_EQ(state.spkcacheLength + state.fifoLength + state.silenceFrameCount, 0);
    EXPECT_TRUE(state.spkcache.empty());
    // Buffers are reserved for 512-value embeddings: the speaker cache holds spkcacheLen + update
    // period = 188 + 31 frames, and the FIFO holds fifoLen + chunkLen = 40 + 6 frames.
    EXPECT_GE(state.spkcache.capacity(), static_cast<size_t>((188 + 31) * 512));
    EXPECT_GE(state.fifo.capacity(), static_cast<size_t>((40 + 6) * 512));
    EXPECT_FALSE(state.spkcachePreds || state.fifoPreds);
    // The silence embedding starts as 512 zeros.
    EXPECT_EQ(state.meanSilenceEmbedding, std::vector<float>(512, 0.0f));
    state.fifo.assign(512, 1.0f);
    state.fifoLength = 1;
    state.fifoPreds.emplace(4, 0.5f);
    state.silenceFrameCount = 2;
    // cleanup() zeroes the counts, drops both prediction sets and empties the buffers, including
    // the silence embedding, which ends empty rather than zeroed.
    state.cleanup();
    EXPECT_EQ(state.spkcacheLength + state.fifoLength + state.silenceFrameCount, 0);
    EXPECT_TRUE(state.fifo.empty() && state.meanSilenceEmbedding.empty());
    EXPECT_FALSE(state.spkcachePreds || state.fifoPreds);

    const StreamingUpdateResult result(std::vector<float>(24, 0.1f), std::vector<float>(30, 0.2f), 4);
    // Frame counts are value counts divided by the speaker count: 24 / 4 = 6.
    EXPECT_EQ(result.confirmedFrameCount(), 6);
    EXPECT_EQ(result.tentativeFrameCount(), 7);  // 30 / 4, truncated
}

}  // namespace
}  // namespace tessaro
