/*
 * Tests SortformerStateUpdater, which keeps the streaming state of Sortformer: the FIFO, the
 * speaker cache and the silence profile. Each step's core frames go into the FIFO. When the FIFO
 * grows past its length, the oldest frames spill into the cache. When the cache grows past its
 * length, it is compressed by scoring frames, boosting some of them, picking the top frames per
 * slot and adding silence places. Embedding rows are traced (row i holds first + i), so rowTraces
 * can follow each frame through spills and compression. Other tests check the score formula, the
 * order of size errors in a step, and the configuration checks shared with the diarizer and model
 * loading.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "speech/Diarizer/Sortformer/SortformerConfig.h"
#include "speech/Diarizer/Sortformer/SortformerDiarizer.h"
#include "speech/Diarizer/Sortformer/SortformerError.h"
#include "speech/Diarizer/Sortformer/SortformerModels.h"
#include "speech/Diarizer/Sortformer/SortformerStateUpdater.h"
#include "speech/Diarizer/Sortformer/SortformerStreamingState.h"
#include "tests/support/ThrownError.h"

namespace tessaro {
namespace {

using testing::errorThrownBy;

// Width of one embedding row; the helpers and the size checks assume it.
constexpr size_t updaterTestDims = 512;
// The value the updater uses for disabled scores.
constexpr float updaterMinusInfinity = -std::numeric_limits<float>::infinity();

// `count` embedding rows, row i filled with first + i, so a row can be followed.
std::vector<float> tracedEmbeddings(int64_t count, float first) {
    std::vector<float> rows;
    for (int64_t i = 0; i < count; ++i) rows.insert(rows.end(), updaterTestDims, first + static_cast<float>(i));
    return rows;
}

// `count` probability rows, each the given row.
std::vector<float> repeatedRows(int64_t count, std::vector<float> row) {
    std::vector<float> rows;
    for (int64_t i = 0; i < count; ++i) rows.insert(rows.end(), row.begin(), row.end());
    return rows;
}

// A probability row in which only slot 0 is above 0.5.
const std::vector<float> slotZeroSpeaks{0.9f, 0.05f, 0.05f, 0.05f};

// One model step as the model would answer it: every row of the cache, the FIFO and the chunk says
// slot 0 speaks; chunk rows are traced from `first`.
StreamingUpdateResult stepWithCore(const SortformerStateUpdater& updater, SortformerStreamingState& state, int64_t core,
                                   int64_t left, int64_t right, float first) {
    // The chunk holds left + core + right traced rows.
    const std::vector<float> chunk = tracedEmbeddings(left + core + right, first);
    // Predictions cover the cache, the FIFO and the chunk, counted from the state before the step.
    const std::vector<float> preds =
        repeatedRows(state.spkcacheLength + state.fifoLength + left + core + right, slotZeroSpeaks);
    return updater.streamingUpdate(state, chunk, preds, left, right);
}

// A state whose cache holds `frames` traced frames, each with the probability row, and whose mean
// silence embedding is all `silence`.
SortformerStreamingState cachedState(const SortformerConfig& config, int64_t frames, std::vector<float> row,
                                     float silence) {
    SortformerStreamingState state(config);
    // The fields are set directly, with cache predictions present, so compressSpkcache has scores
    // to work from.
    state.spkcache = tracedEmbeddings(frames, 0);
    state.spkcacheLength = frames;
    state.spkcachePreds = repeatedRows(frames, std::move(row));
    state.meanSilenceEmbedding.assign(updaterTestDims, silence);
    return state;
}

// The first value of each embedding row: the trace of the frame it came from.
std::vector<float> rowTraces(const std::vector<float>& embeddings) {
    std::vector<float> traces;
    // Steps one row at a time and keeps the first value of each row.
    for (size_t i = 0; i < embeddings.size(); i += updaterTestDims) traces.push_back(embeddings[i]);
    return traces;
}

// Half-open range: traceRange(0, 3) gives 0, 1, 2.
std::vector<float> traceRange(float first, float end) {
    std::vector<float> traces;
    for (float t = first; t < end; t += 1.0f) traces.push_back(t);
    return traces;
}

// Compares every field, so a failed step can be shown to leave the state as it was.
void expectSameState(const SortformerStreamingState& actual, const SortformerStreamingState& expected) {
    EXPECT_EQ(actual.spkcache, expected.spkcache);
    EXPECT_EQ(actual.spkcacheLength, expected.spkcacheLength);
    EXPECT_EQ(actual.spkcachePreds, expected.spkcachePreds);
    EXPECT_EQ(actual.fifo, expected.fifo);
    EXPECT_EQ(actual.fifoLength, expected.fifoLength);
    EXPECT_EQ(actual.fifoPreds, expected.fifoPreds);
    EXPECT_EQ(actual.meanSilenceEmbedding, expected.meanSilenceEmbedding);
    EXPECT_EQ(actual.silenceFrameCount, expected.silenceFrameCount);
}

TEST(SortformerStateUpdater, FirstStepPutsTheCoreIntoTheFifo) {
    const SortformerConfig config = SortformerConfig::fastV2_1();
    const SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    const std::vector<float> chunk = tracedEmbeddings(14, 0);  // left 1, core 6, right 7
    std::vector<float> preds;
    // Slot 0 holds 0.01 × frame, so every prediction row can be told apart.
    for (int f = 0; f < 14; ++f) preds.insert(preds.end(), {0.01f * f, 0.5f, 0.25f, 0.125f});
    const auto result = updater.streamingUpdate(state, chunk, preds, 1, 7);
    // The left context row is dropped. Rows 1 to 6 (values 4 to 27) are confirmed, and rows 7 to
    // 13 are tentative right context.
    EXPECT_EQ(result.confirmed, std::vector<float>(preds.begin() + 4, preds.begin() + 28));
    EXPECT_EQ(result.tentative, std::vector<float>(preds.begin() + 28, preds.end()));
    EXPECT_EQ(result.confirmedFrameCount(), 6);
    EXPECT_EQ(result.tentativeFrameCount(), 7);
    EXPECT_EQ(state.fifoLength, 6);
    // The FIFO receives the 6 core frames, traces 1 to 6.
    EXPECT_EQ(rowTraces(state.fifo), traceRange(1, 7));
    EXPECT_EQ(state.fifoPreds, result.confirmed);
    EXPECT_EQ(state.spkcacheLength, 0);
    // The cache predictions stay absent while nothing has spilled.
    EXPECT_FALSE(state.spkcachePreds);
}

TEST(SortformerStateUpdater, FifoSpillsOnceOverItsLength) {
    struct Case {
        int64_t fifoBefore;
        int64_t updatePeriod;  // as given to the initializer
        int64_t fifoAfter, cacheAfter;
    };
    const Case cases[] = {
        {34, 31, 40, 0},   // exactly fifoLen: no spill
        {35, 31, 10, 31},  // one frame more: the update period spills
        {35, 100, 0, 41},  // a period of 46 is more than the FIFO holds: all of it spills
    };
    for (const Case& c : cases) {
        // A chunk of 6 with contexts 1 and 7, a FIFO of 40, a cache of 188, and the case's update
        // period.
        const SortformerConfig config(std::nullopt, 6, 1, 7, 40, 188, c.updatePeriod, 0.2f, 3, 0.25f, 0.05f, 0.75f,
                                      1.5f, 0.5f, false);
        const SortformerStateUpdater updater(config);
        SortformerStreamingState state(config);
        state.fifo = tracedEmbeddings(c.fifoBefore, 0);
        state.fifoLength = c.fifoBefore;
        state.fifoPreds = repeatedRows(c.fifoBefore, slotZeroSpeaks);
        // Core traces continue from the FIFO's last trace, so the order of frames can be checked
        // after a spill.
        stepWithCore(updater, state, 6, 0, 0, static_cast<float>(c.fifoBefore));
        EXPECT_EQ(state.fifoLength, c.fifoAfter) << c.fifoBefore;
        EXPECT_EQ(state.spkcacheLength, c.cacheAfter) << c.fifoBefore;
        // Oldest frames first into the cache, the rest stay in order.
        const float spilled = static_cast<float>(c.cacheAfter);
        EXPECT_EQ(rowTraces(state.spkcache), traceRange(0, spilled));
        EXPECT_EQ(rowTraces(state.fifo), traceRange(spilled, static_cast<float>(c.fifoBefore + 6)));
        EXPECT_EQ(state.fifoPreds->size(), static_cast<size_t>(c.fifoAfter * 4));
        // Spilled frames do not bring cache predictions; those appear only after compression.
        EXPECT_FALSE(state.spkcachePreds);
    }
}

TEST(SortformerStateUpdater, FastPresetSpillsAtTheSeventhChunkAndCompressesAtTheSeventhSpill) {
    const SortformerConfig config = SortformerConfig::fastV2_1();
    const SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    std::vector<int64_t> spillChunks;
    // With a FIFO of 40 and a core of 6, chunk 7 brings 42 frames. That spills 31 and leaves 11.
    // Each later spill adds 31 to the cache: 31, 62, …, 186 after six spills. The seventh spill
    // gives 217 frames, which compression cuts to 188.
    for (int chunk = 1; chunk <= 38; ++chunk) {
        const int64_t cacheBefore = state.spkcacheLength;
        // The first chunk has no left context; later chunks carry one left frame and 7 right
        // frames.
        stepWithCore(updater, state, 6, chunk == 1 ? 0 : 1, 7, 0);
        if (state.spkcacheLength != cacheBefore) spillChunks.push_back(chunk);
        if (chunk == 7) {
            EXPECT_EQ(state.spkcacheLength, 31);
            EXPECT_EQ(state.fifoLength, 11);
        }
        if (chunk == 37) {
            EXPECT_EQ(state.spkcacheLength, 186);
            EXPECT_FALSE(state.spkcachePreds);
        }
        EXPECT_LE(state.fifoLength, config.fifoLen);
    }
    // The FIFO counts run 11 + 30 = 41, 10 + 36 = 46, 15 + 30 = 45, 14 + 30 = 44, 13 + 30 = 43,
    // and 12 + 30 = 42. Each passes 40 at the listed chunk.
    EXPECT_EQ(spillChunks, (std::vector<int64_t>{7, 12, 18, 23, 28, 33, 38}));
    EXPECT_EQ(state.spkcacheLength, 188);
    EXPECT_EQ(state.spkcache.size(), 188u * updaterTestDims);
    ASSERT_TRUE(state.spkcachePreds);
    EXPECT_EQ(state.spkcachePreds->size(), 188u * 4);
}

TEST(SortformerStateUpdater, SilenceProfileAveragesFramesBelowTheThreshold) {
    const SortformerConfig config = SortformerConfig::fastV2_1();
    const SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    const std::vector<float> embs = tracedEmbeddings(4, 1);  // traces 1, 2, 3, 4
    const std::vector<float> preds{
        0.2f, 0.0f, 0.0f, 0.0f,   // exactly the threshold: speech
        0.1f, 0.05f, 0.0f, 0.0f,  // 0.15: silence
        0.9f, 0.0f, 0.0f, 0.0f,   // speech
        0.0f, 0.0f, 0.0f, 0.0f,   // silence
    };
    updater.updateSilenceProfile(state, embs, preds, 4);
    EXPECT_EQ(state.silenceFrameCount, 2);
    EXPECT_EQ(state.meanSilenceEmbedding, std::vector<float>(updaterTestDims, 3.0f));  // mean of 2 and 4
}

TEST(SortformerStateUpdater, NoSpeakingSlotLeavesOnlySilencePlaces) {
    const SortformerConfig config = SortformerConfig::fastV2_1();
    const SortformerStateUpdater updater(config);
    // In the row 0.5, 0.5, 0.1, 0, no probability is above 0.5, so every score is disabled. All
    // 188 places become silence: the mean silence embedding (7.0) with zero predictions.
    SortformerStreamingState state = cachedState(config, 200, {0.5f, 0.5f, 0.1f, 0.0f}, 7.0f);
    updater.compressSpkcache(state);
    EXPECT_EQ(state.spkcacheLength, 188);
    EXPECT_EQ(state.spkcache, std::vector<float>(188 * updaterTestDims, 7.0f));
    EXPECT_EQ(state.spkcachePreds, std::vector<float>(188 * 4, 0.0f));
}

TEST(SortformerStateUpdater, CompressionKeepsBoostedEarlyAndLatestFramesAndTwelveSilencePlaces) {
    // Slot 0 speaks alike in all 217 frames. The 66 earliest get the boosts, the 29 that came in
    // this spill (188 and later) the latest bonus, and the remaining places go to the earliest of
    // the rest: 176 frames, then 3 silence places per slot.
    const SortformerConfig config = SortformerConfig::fastV2_1();
    const SortformerStateUpdater updater(config);
    SortformerStreamingState state = cachedState(config, 217, slotZeroSpeaks, -1.0f);
    updater.compressSpkcache(state);
    // 147 early frames and 29 latest frames make 176. Adding 12 silence rows of the mean silence
    // embedding (−1.0) gives 188.
    std::vector<float> expected = traceRange(0, 147);
    const auto latest = traceRange(188, 217);
    expected.insert(expected.end(), latest.begin(), latest.end());
    expected.insert(expected.end(), 12, -1.0f);
    EXPECT_EQ(rowTraces(state.spkcache), expected);
    EXPECT_EQ(std::vector<float>(state.spkcachePreds->begin(), state.spkcachePreds->begin() + 4), slotZeroSpeaks);
    EXPECT_EQ(std::vector<float>(state.spkcachePreds->begin() + 176 * 4, state.spkcachePreds->end()),
              std::vector<float>(12 * 4, 0.0f));

    // Two equal candidates of one slot: the earlier frame takes the only place, in the boost and in
    // the selection. Frames 2 to 4 are the 3 silence places of the selection, out of the running here.
    std::vector<float> scores(5 * 4, updaterMinusInfinity);
    scores[0] = 0.5f;
    scores[4] = 0.5f;
    // Over 5 frames, k is 1 and the rate is 1.0. The top score gets +1.0 (0.5 becomes 1.5), and
    // the tie goes to the earlier frame at index 0. Index 4 is frame 1 of slot 0.
    const auto boosted = updater.boostTopKScores(scores, 5, 1, 1.0f);
    EXPECT_EQ(boosted[0], 1.5f);
    EXPECT_EQ(boosted[4], 0.5f);
    for (const auto& candidates : {scores, boosted}) {
        const auto top = updater.getTopKIndices(candidates, 5, 1);
        EXPECT_EQ(top.indices, std::vector<int64_t>{0});
        EXPECT_EQ(top.isDisabled, std::vector<bool>{false});
    }
}

TEST(SortformerStateUpdater, ScoresFollowTheFormula) {
    const SortformerConfig config = SortformerConfig::fastV2_1();
    const SortformerStateUpdater updater(config);
    // ln max(p, 0.25) − ln max(1 − p, 0.25) + ln 2 + Σ ln max(1 − p, 0.25), computed apart.
    const std::vector<float> preds{0.9f, 0.05f, 0.05f, 0.05f, 0.1f, 0.6f, 0.3f, 0.0f, 1.0f, 1.0f, 0.0f, 0.5f};
    // Worked for p = 0.9 in the first row: ln 0.9 − ln 0.25 + ln 2 + (ln 0.25 + 3 ln 0.95) ≈
    // −0.1054 + 1.3863 + 0.6931 − 1.5402 ≈ 0.4339.
    const std::vector<float> expected{0.433907f,  -2.182028f, -2.182028f, -2.182028f, -1.966113f, -0.279714f,
                                      -1.532477f, -2.071473f, -1.386294f, -1.386294f, -4.158883f, -2.772589f};
    const auto scores = updater.getLogPredScores(preds, 3);
    ASSERT_EQ(scores.size(), expected.size());
    for (size_t i = 0; i < scores.size(); ++i) EXPECT_NEAR(scores[i], expected[i], 1e-5) << i;

    // Probabilities at or below 0.5 never count; non-positive scores go once a slot has enough
    // positive ones (here slot 0 has one and slot 1 none).
    const auto disabledWithOne = updater.disableLowScores(preds, scores, 3, 1);
    const std::vector<float> kept{0.433907f, updaterMinusInfinity, updaterMinusInfinity, updaterMinusInfinity, updaterMinusInfinity, -0.279714f,
                                  updaterMinusInfinity, updaterMinusInfinity, updaterMinusInfinity, -1.386294f, updaterMinusInfinity, updaterMinusInfinity};
    for (size_t i = 0; i < kept.size(); ++i) {
        if (kept[i] == updaterMinusInfinity) {
            EXPECT_EQ(disabledWithOne[i], updaterMinusInfinity) << i;
        } else {
            EXPECT_NEAR(disabledWithOne[i], kept[i], 1e-5) << i;
        }
    }
    // Index 8 is frame 2 of slot 0, kept because slot 0 has only one positive score when two are
    // required.
    EXPECT_NEAR(updater.disableLowScores(preds, scores, 3, 2)[8], -1.386294f, 1e-5);  // slot 0 short of two positives
    // The logistic function at 0 gives exactly 0.5.
    EXPECT_EQ(SortformerStateUpdater::applySigmoid(std::vector<float>{0.0f})[0], 0.5f);
}

TEST(SortformerStateUpdater, ErrorsComeInStepOrderAndLeaveTheStateAsTheyFindIt) {
    const SortformerConfig config = SortformerConfig::fastV2_1();
    const SortformerStateUpdater updater(config);
    SortformerStreamingState start(config);
    start.spkcache = tracedEmbeddings(2, 100);
    start.spkcacheLength = 2;
    start.fifo = tracedEmbeddings(3, 200);
    start.fifoLength = 3;
    start.fifoPreds = repeatedRows(3, {0.1f, 0.1f, 0.1f, 0.1f});
    const std::vector<float> refreshed = repeatedRows(3, slotZeroSpeaks);
    using enum SortformerError::Case;
    struct Case {
        int64_t embeddingRows, predictionRows;
        SortformerError::Case kind;
        const char* text;
        bool fifoRefreshed;
    };
    // The step's rows: cache 2, FIFO 3, then left 1, core 6, right 7. Seven embedding rows are
    // fewer than the two contexts.
    const Case cases[] = {
        {14, 4, insufficientPredsLength, "Not enough predictions for FIFO in streaming update: 20 > 16", false},
        {7, 22, insufficientChunkLength, "Not enough chunk embeddings for streaming update: 4096 > 3584", true},
        {14, 18, insufficientPredsLength,
         "Not enough predictions for tentative predictions in streaming update: 76 > 72", true},
        {14, 11, insufficientPredsLength, "Not enough predictions for chunk in streaming update: 48 > 44", true},
    };
    for (const Case& c : cases) {
        // Each case starts from its own copy of the same state.
        SortformerStreamingState state = start;
        const auto error = errorThrownBy<SortformerError>([&] {
            updater.streamingUpdate(state, tracedEmbeddings(c.embeddingRows, 0),
                                    repeatedRows(c.predictionRows, slotZeroSpeaks), 1, 7);
        });
        EXPECT_EQ(error.kind(), c.kind) << c.text;
        EXPECT_EQ(error.detail(), c.text);
        SortformerStreamingState expected = start;
        // In the refreshed cases, rows 2 to 4 of the predictions (all slotZeroSpeaks) have
        // replaced the FIFO's old predictions.
        if (c.fifoRefreshed) expected.fifoPreds = refreshed;
        expectSameState(state, expected);
    }
}

TEST(SortformerStateUpdater, RefusesConfigurationsTheCompressionCannotUse) {
    struct Case {
        const char* field;
        void (*change)(SortformerConfig&);
    };
    // Thresholds outside [0, 1], NaN, infinite or huge rates, and negative or zero lengths are
    // refused. So are sizes whose products or sums pass the limits. With 24951 the largest flat
    // index is 99999, which is refused; 24950 gives 99995 and is accepted below.
    const Case cases[] = {
        {"predScoreThreshold", [](SortformerConfig& c) { c.predScoreThreshold = -0.1f; }},
        {"predScoreThreshold", [](SortformerConfig& c) { c.predScoreThreshold = 1.5f; }},
        {"predScoreThreshold", [](SortformerConfig& c) { c.predScoreThreshold = std::nanf(""); }},
        {"strongBoostRate", [](SortformerConfig& c) { c.strongBoostRate = std::numeric_limits<float>::infinity(); }},
        {"weakBoostRate", [](SortformerConfig& c) { c.weakBoostRate = std::nanf(""); }},
        {"minPosScoresRate", [](SortformerConfig& c) { c.minPosScoresRate = 1e30f; }},
        {"spkcacheLen", [](SortformerConfig& c) { c.spkcacheLen = 24951; }},  // 4 × (24951 + 40 + 6 + 3) − 1 = 99999
        {"fifoLen", [](SortformerConfig& c) { c.fifoLen = -1; }},
        {"chunkLen", [](SortformerConfig& c) { c.chunkLen = 0; }},
        {"spkcacheLen", [](SortformerConfig& c) { c.spkcacheLen = -1; }},
        {"spkcacheUpdatePeriod", [](SortformerConfig& c) { c.spkcacheUpdatePeriod = -1; }},
        {"spkcacheUpdatePeriod", [](SortformerConfig& c) { c.spkcacheUpdatePeriod = 1'000'000'000'000; }},
        {"chunkRightContext", [](SortformerConfig& c) { c.chunkRightContext = 1'000'000'000'000; }},
        {"chunkRightContext", [](SortformerConfig& c) { c.chunkRightContext = int64_t{1} << 61; }},  // × 8 overflows
        {"chunkLen", [](SortformerConfig& c) { c.chunkLeftContext = 24990; }},  // 6 + 24990 + 7 frames of chunk
        {"silenceThreshold", [](SortformerConfig& c) { c.silenceThreshold = std::nanf(""); }},
        {"silenceThreshold", [](SortformerConfig& c) { c.silenceThreshold = -std::numeric_limits<float>::infinity(); }},
        {"scoresBoostLatest", [](SortformerConfig& c) { c.scoresBoostLatest = std::nanf(""); }},
        // The initializer's clamps, (spkcacheSilFramesPerSpk + 1) × 4 and fifoLen + chunkLen, saturate.
        {"spkcacheSilFramesPerSpk", [](SortformerConfig& c) {
             // spkcacheSilFramesPerSpk = 2^62, so (2^62 + 1) × 4 exceeds int64.
             c = SortformerConfig(std::nullopt, 6, 1, 7, 40, 188, 31, 0.2f, int64_t{1} << 62, 0.25f, 0.05f, 0.75f,
                                  1.5f, 0.5f, false);
         }},
        {"fifoLen", [](SortformerConfig& c) {
             // fifoLen is the largest int64, so fifoLen + chunkLen exceeds int64.
             c = SortformerConfig(std::nullopt, 6, 1, 7, std::numeric_limits<int64_t>::max(), 188, 31, 0.2f, 3,
                                  0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false);
         }},
    };
    for (const Case& c : cases) {
        SortformerConfig config = SortformerConfig::fastV2_1();
        c.change(config);
        const auto error = errorThrownBy<SortformerError>([&] { SortformerStateUpdater updater(config); });
        EXPECT_EQ(error.kind(), SortformerError::Case::configurationError);
        // The detail begins with the name of the field at fault.
        EXPECT_EQ(error.detail().rfind(c.field, 0), 0u) << error.what();
        // The diarizer checks before it sizes anything from the configuration.
        const auto diarizerError = errorThrownBy<SortformerError>([&] { SortformerDiarizer diarizer(config); });
        EXPECT_EQ(diarizerError.detail(), error.detail());
        // So does loading the model, before it looks for the model.
        const auto loadError =
            errorThrownBy<SortformerError>([&] { SortformerModels::load(config, "/nonexistent/Sortformer.mlpackage"); });
        EXPECT_EQ(loadError.detail(), error.detail());
    }
    SortformerConfig largest = SortformerConfig::fastV2_1();
    largest.spkcacheLen = 24950;  // flat indices up to 99995
    EXPECT_NO_THROW(SortformerStateUpdater{largest});
    // A threshold of exactly 1.0 is accepted, while 1.5 is refused.
    largest.predScoreThreshold = 1.0f;
    EXPECT_NO_THROW(SortformerStateUpdater{largest});
}

}  // namespace
}  // namespace tessaro
