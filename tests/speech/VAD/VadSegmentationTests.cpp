/*
 * Checks how VadManager::segmentSpeech turns per-chunk speech probabilities into sample ranges.
 * The first test uses hand-built results over a table of cases, and the second uses synthetic
 * audio run through the model. Each case gives one probability per 4096-sample chunk and a
 * recording length. resultsOf builds the results, the case's config segments them, and
 * sampleRanges converts the seconds back to samples at 16000 per second for comparison. The second
 * test also checks that segmentSpeechAudio cuts the same ranges out of the samples and that empty
 * audio gives nothing.
 */
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "speech/VAD/VadManager.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/vad/VadBundle.h"

namespace tessaro {
namespace {

using Ranges = std::vector<std::pair<int64_t, int64_t>>;

// Expands (value, count) runs into one flat list, so {{0.9f, 3}, {0.1f, 4}} gives three 0.9 values
// followed by four 0.1 values; a count of zero adds nothing.
std::vector<float> repeated(std::initializer_list<std::pair<float, int>> runs) {
    std::vector<float> values;
    for (const auto& [value, count] : runs) values.insert(values.end(), static_cast<size_t>(count), value);
    return values;
}

std::vector<VadResult> resultsOf(const std::vector<float>& probabilities) {
    std::vector<VadResult> results;
    // A result counts as voice only at 0.85 or more, the default onset; its remaining fields are
    // zero and the initial model state.
    for (float p : probabilities) results.push_back({p, p >= 0.85f, 0.0, VadState::initial()});
    return results;
}

// Segments back in samples; every boundary here is a whole sample, so the round trip is exact.
Ranges sampleRanges(const std::vector<VadSegment>& segments) {
    Ranges ranges;
    for (const auto& segment : segments) {
        ranges.emplace_back(std::llround(segment.startTime * 16000), std::llround(segment.endTime * 16000));
    }
    return ranges;
}

// Arguments in order: minSpeechDuration, minSilenceDuration, maxSpeechDuration, speechPadding,
// silenceThresholdForSplit, negativeThreshold, negativeThresholdOffset, minSilenceAtMaxSpeech,
// useMaxPossibleSilenceAtMaxSpeech. Only the last differs from the defaults, so the "latest" case
// below splits at the later silence where the defaults pick the longer one.
const VadSegmentationConfig latestSilenceConfig(0.15, 0.75, 14.0, 0.1, 0.3f, std::nullopt, 0.15f, 0.098, false);

// Defaults (onset 0.85, offset 0.7, 4096-sample chunks, padding 1600, minimum silence 12000,
// minimum speech 2400, longest speech 216704); expected ranges worked out from those rules.
struct SegmentationCase {
    const char* name;
    std::vector<float> probabilities;
    // Recording length in samples; ranges are clipped to it, and a last chunk that runs past it
    // counts only for its part inside, e.g. 9192 leaves 1000 samples of the chunk at 8192, under
    // the 2400 minimum speech, so nothing is kept.
    int64_t length;
    // Expected (start, end) pairs after padding, e.g. four silent chunks end speech at 12288 and
    // it resumes at 28672, padded to 13888 and 27072; a single chunk of exactly 2400 samples is
    // kept, so the minimum is inclusive.
    Ranges expected;
    // Only the last cases override the defaults, e.g. an infinite maxSpeechDuration for no limit
    // or 0.0 minimum silence so one silent chunk ends speech.
    VadSegmentationConfig config = VadSegmentationConfig::defaultConfig();
};

// Built once in a function-local static and returned by reference, so the table outlives every
// loop over it.
const std::vector<SegmentationCase>& segmentationCases() {
    // Split cases worked through (longest speech 216704): in "the longer quiet silence" the
    // one-chunk silence at 81920 and the two-chunk one at 204800 both lie under the 0.3 split
    // threshold, the longer wins, giving 204800 + 1600 = 206400 and 212992 − 1600 = 211392; with
    // equal silences the earlier, at 40960, wins although the later is quieter. Silences at 0.6
    // sit under the 0.7 offset but above 0.3, and the config flag then picks the longest or the
    // latest.
    static const std::vector<SegmentationCase> cases = {
        {"speech 8192 to 20480, padded", {0.1f, 0.1f, 0.9f, 0.95f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, 40960,
         {{6592, 22080}}},
        {"three silent chunks do not end speech", repeated({{0.9f, 3}, {0.1f, 3}, {0.9f, 3}}), 36864, {{0, 36864}}},
        {"four silent chunks do", repeated({{0.9f, 3}, {0.1f, 4}, {0.9f, 3}}), 40960, {{0, 13888}, {27072, 40960}}},
        {"speech to the end", {0.1f, 0.9f, 0.9f}, 12288, {{2496, 12288}}},
        {"speech in the last chunk", {0.1f, 0.1f, 0.9f}, 12288, {{6592, 12288}}},
        {"too little of the last chunk inside the recording", {0.1f, 0.1f, 0.9f}, 9192, {}},
        {"single chunk", {0.9f}, 4096, {{0, 4096}}},
        {"single chunk, shorter recording", {0.9f}, 2400, {{0, 2400}}},
        {"single chunk, too short", {0.9f}, 2000, {}},
        {"between the thresholds", {0.5f, 0.5f, 0.5f}, 12288, {}},
        {"only silence", {0.1f, 0.2f, 0.0f}, 12288, {}},
        {"no results", {}, 12288, {}},
        {"no length", {0.9f, 0.9f}, 0, {}},
        {"between the thresholds keeps a pending silence", repeated({{0.9f, 2}, {0.1f, 1}, {0.75f, 1}, {0.1f, 2}}),
         24576, {{0, 9792}}},
        {"split without silences", repeated({{0.9f, 80}}), 327680, {{0, 218688}, {219584, 327680}}},
        {"split at the longer quiet silence", repeated({{0.9f, 20}, {0.1f, 1}, {0.9f, 29}, {0.2f, 2}, {0.9f, 30}}),
         335872, {{0, 206400}, {211392, 335872}}},
        {"split at the earlier of equal silences", repeated({{0.9f, 10}, {0.2f, 1}, {0.9f, 10}, {0.1f, 1}, {0.9f, 40}}),
         253952, {{0, 42560}, {43456, 253952}}},
        {"no quiet silence: the longest", repeated({{0.9f, 10}, {0.6f, 3}, {0.9f, 10}, {0.6f, 1}, {0.9f, 40}}),
         262144, {{0, 42560}, {51648, 262144}}},
        {"no quiet silence: the latest", repeated({{0.9f, 10}, {0.6f, 3}, {0.9f, 10}, {0.6f, 1}, {0.9f, 40}}),
         262144, {{0, 95808}, {96704, 262144}}, latestSilenceConfig},
        // The chunk that forces the split is silent: it opens the next segment's closing silence.
        {"split on a silent chunk", repeated({{0.9f, 10}, {0.1f, 1}, {0.9f, 42}, {0.1f, 4}}), 233472,
         {{0, 42560}, {43456, 218688}}},
        {"no limit", repeated({{0.9f, 80}}), 327680, {{0, 327680}},
         VadSegmentationConfig(0.15, 0.75, std::numeric_limits<double>::infinity())},
        {"no minimum silence", {0.9f, 0.9f, 0.1f, 0.9f}, 16384, {{0, 9792}, {10688, 16384}},
         VadSegmentationConfig(0.15, 0.0)},
        // Padding 0.2 s (3200): a 4096 gap is shorter than twice that and is shared half and half.
        {"short gap shared", repeated({{0.9f, 2}, {0.1f, 1}, {0.9f, 2}}), 20480, {{0, 10240}, {10240, 20480}},
         VadSegmentationConfig(0.15, 0.0, 14.0, 0.2)},
        {"negative threshold sets the onset", {0.1f, 0.7f, 0.7f, 0.55f, 0.45f}, 20480, {{2496, 17984}},
         VadSegmentationConfig(0.15, 0.0, 14.0, 0.1, 0.3f, 0.5f)},
    };
    return cases;
}

TEST(VadSegmentationTest, RangesFromChunkProbabilities) {
    // No model is loaded; segmentSpeech works from the given results, so one manager serves every
    // case.
    VadManager manager(true, VadConfig::defaultConfig());
    for (const auto& c : segmentationCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sampleRanges(manager.segmentSpeech(resultsOf(c.probabilities), c.length, c.config)), c.expected);
    }
}

TEST(VadSegmentationTest, RecordingThroughTheModel) {
    testing::TemporaryHome home;
    // Clearing the installed synthetic backend's recorded calls starts this test from an empty
    // record whatever ran before.
    testing::SyntheticBackend::install().clearRecordedCalls();
    VadManager manager(VadConfig::defaultConfig(),
                       testing::vad::loadVadModel(home.root() / "bundle", {.record = false}));
    // Ten 4096-sample chunks following the pattern of the "four silent chunks do" case, so the
    // same ranges are expected once the model produces the probabilities.
    const auto samples = testing::vad::probabilityAudio(repeated({{0.9f, 3}, {0.1f, 4}, {0.9f, 3}}));
    ASSERT_EQ(samples.size(), 40960u);

    const auto segments = manager.segmentSpeech(samples);
    EXPECT_EQ(sampleRanges(segments), (Ranges{{0, 13888}, {27072, 40960}}));
    // EXPECT_DOUBLE_EQ pins the end time in seconds itself, not only its rounding to a sample.
    EXPECT_DOUBLE_EQ(segments[0].endTime, 13888.0 / 16000);

    // segmentSpeechAudio cuts the samples by the same ranges, end exclusive, one piece per
    // segment.
    const auto pieces = manager.segmentSpeechAudio(samples);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], std::vector<float>(samples.begin(), samples.begin() + 13888));
    EXPECT_EQ(pieces[1], std::vector<float>(samples.begin() + 27072, samples.end()));
    // Empty audio yields no segments and no pieces rather than an error.
    EXPECT_TRUE(manager.segmentSpeech(std::vector<float>{}).empty());
    EXPECT_TRUE(manager.segmentSpeechAudio(std::vector<float>{}).empty());
}

}  // namespace
}  // namespace tessaro
