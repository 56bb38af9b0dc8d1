#include "speech/Diarizer/Offline/Core/OfflineReconstruction.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"

namespace tessaro {
namespace {

using Table = std::vector<std::vector<int64_t>>;
using Centroids = std::vector<std::vector<double>>;

// One local speaker active from frame `first` up to (not including) frame `end` of a window.
struct Activity {
    size_t speaker = 0;
    size_t first = 0;
    size_t end = 0;
};

struct ScriptedWindow {
    double offsetSeconds = 0;
    std::vector<Activity> activity;
};

// Windows of `frames` frames and three local speakers with hard 0/1 weights.
SegmentationOutput scriptedSegmentation(const std::vector<ScriptedWindow>& windows, int64_t frames, double frameDuration) {
    SegmentationOutput output;
    output.numChunks = static_cast<int64_t>(windows.size());
    output.numFrames = frames;
    output.numSpeakers = 3;
    output.frameDuration = frameDuration;
    for (const auto& window : windows) {
        std::vector<std::vector<float>> weights(static_cast<size_t>(frames), std::vector<float>(3, 0.0f));
        for (const auto& span : window.activity) {
            for (size_t f = span.first; f < span.end; ++f) weights[f][span.speaker] = 1.0f;
        }
        output.speakerWeights.push_back(std::move(weights));
        output.logProbs.emplace_back();
        output.chunkOffsets.push_back(window.offsetSeconds);
    }
    return output;
}

struct ExpectedSegment {
    std::string speakerId;
    double start = 0;
    double end = 0;
    double quality = 0;
};

constexpr double tenSecondFrame = 10.0 / 589.0;

TEST(OfflineReconstructionTest, BuildsMergedExclusiveSegments) {
    struct Case {
        const char* name;
        SegmentationOutput segmentation;
        Table hardClusters;
        Centroids centroids;
        std::function<void(OfflineDiarizerConfig&)> configure;
        std::vector<ExpectedSegment> expected;
    };
    const Centroids two = {{1.0, 0.0}, {0.0, 1.0}};
    const Centroids three = {{1.0, 0.0}, {0.0, 1.0}, {0.5, 0.5}};
    const auto window = [](std::vector<Activity> activity) {
        return scriptedSegmentation({{0.0, std::move(activity)}}, 589, tenSecondFrame);
    };
    // Windows of 80 frames of 0.1 s, so runs start and end on tenths of a second.
    const auto tenths = [](std::vector<Activity> activity) { return scriptedSegmentation({{0.0, std::move(activity)}}, 80, 0.1); };
    const auto inclusive = [](OfflineDiarizerConfig& config) { config.postProcessing.exclusiveSegments = false; };
    const auto noMinimum = [](OfflineDiarizerConfig& config) { config.embedding.minSegmentDurationSeconds = 0; };
    auto noWindows = window({{0, 0, 100}});
    noWindows.numChunks = 0;
    auto noFrames = window({{0, 0, 100}});
    noFrames.numFrames = 0;
    auto noFrameDuration = window({{0, 0, 100}});
    noFrameDuration.frameDuration = 0;

    // A window placed at an offset given by the caller: a NaN or an infinite one is left out, one
    // whose frames cannot be counted leaves no grid at all.
    const auto secondWindowAt = [](double offset) {
        return scriptedSegmentation({{offset, {{0, 0, 100}}}, {0.0, {{1, 200, 300}}}}, 589, tenSecondFrame);
    };
    const Table bothWindows = {{0, -2, -2}, {-2, 1, -2}};
    const std::vector<ExpectedSegment> secondWindowOnly = {{"S2", 200 * tenSecondFrame, 300 * tenSecondFrame, 1.0}};

    const std::vector<Case> cases = {
        {"no window", noWindows, {{0, 1, 2}}, two, {}, {}},
        {"a NaN offset", secondWindowAt(std::numeric_limits<double>::quiet_NaN()), bothWindows, two, {}, secondWindowOnly},
        {"an infinite offset", secondWindowAt(std::numeric_limits<double>::infinity()), bothWindows, two, {}, secondWindowOnly},
        {"an offset beyond 64-bit frames", secondWindowAt(1e300), bothWindows, two, {}, {}},
        {"no frame", noFrames, {{0, 1, 2}}, two, {}, {}},
        {"no frame duration", noFrameDuration, {{0, 1, 2}}, two, {}, {}},
        {"one 100-frame run", window({{0, 0, 100}}), {{0, -2, -2}}, two, {}, {{"S1", 0.0, 100 * tenSecondFrame, 1.0}}},
        {"a 50-frame run is too short", window({{0, 0, 50}}), {{0, -2, -2}}, two, {}, {}},
        // 3 frames (0.051 s) apart: within the 0.1 s gap, merged; 12 frames (0.204 s): apart.
        {"a 0.05 s gap merges", window({{0, 0, 100}, {0, 103, 203}}), {{0, -2, -2}}, two, {},
         {{"S1", 0.0, 203 * tenSecondFrame, 1.0}}},
        {"a 0.2 s gap does not", window({{0, 0, 100}, {0, 112, 212}}), {{0, -2, -2}}, two, {},
         {{"S1", 0.0, 100 * tenSecondFrame, 1.0}, {"S1", 112 * tenSecondFrame, 212 * tenSecondFrame, 1.0}}},
        {"the earlier speaker keeps the overlap", tenths({{0, 0, 50}, {1, 40, 80}}), {{0, 1, -2}}, two, {},
         {{"S1", 0.0, 5.0, 1.0}, {"S2", 5.0, 8.0, 0.75}}},
        {"overlaps stay when not exclusive", tenths({{0, 0, 50}, {1, 40, 80}}), {{0, 1, -2}}, two, inclusive,
         {{"S1", 0.0, 5.0, 1.0}, {"S2", 4.0, 8.0, 1.0}}},
        {"what is left after the overlap is too short", tenths({{0, 0, 50}, {1, 40, 55}}), {{0, 1, -2}}, two, {},
         {{"S1", 0.0, 5.0, 1.0}}},
        // Frames 50-99 count two speakers (one unassigned) with only cluster 1 active: the
        // zero-sum cluster 0 is selected too and backs only half of its run. Equal starts enter
        // in ascending cluster order.
        {"a speaker count above the active clusters", window({{0, 0, 100}, {1, 50, 100}, {2, 0, 50}}), {{1, -2, 0}}, two,
         inclusive, {{"S1", 0.0, 100 * tenSecondFrame, 0.5}, {"S2", 0.0, 100 * tenSecondFrame, 1.0}}},
        {"without an assignment row speech counts but activates nothing", window({{0, 0, 100}}), {}, two, {},
         {{"S1", 0.0, 100 * tenSecondFrame, 0.0}}},
        {"ids follow the cluster index; out-of-range labels are ignored",
         window({{0, 0, 100}, {1, 200, 300}, {2, 400, 500}}), {{0, 7, 2}}, three, {},
         {{"S1", 0.0, 100 * tenSecondFrame, 1.0}, {"S1", 200 * tenSecondFrame, 300 * tenSecondFrame, 0.0},
          {"S3", 400 * tenSecondFrame, 500 * tenSecondFrame, 1.0}}},
        // Window offset 0.125 s with 0.25 s frames puts every frame at a half: halves go away
        // from zero (frames 1 … 8), not to even (frames 0, 2, 4, 6, 8 with gaps between).
        {"global frames round halves away from zero", scriptedSegmentation({{0.125, {{0, 0, 8}}}}, 8, 0.25), {{0, -2, -2}},
         two, noMinimum, {{"S1", 0.25, 2.25, 1.0}}},
        // Two windows on the same frames: 3 and 2 speakers average 2.5, which rounds to 2 (half to
        // even), so the weakest cluster 2 is not selected; 1 and 0 average 0.5, which rounds to 0.
        {"the speaker count rounds halves to even",
         scriptedSegmentation({{0.0, {{0, 0, 100}, {1, 0, 100}, {2, 0, 100}, {0, 200, 300}}}, {0.0, {{0, 0, 100}, {1, 0, 100}}}},
                              589, tenSecondFrame),
         {{0, 1, 2}, {0, 1, 2}}, three, inclusive,
         {{"S1", 0.0, 100 * tenSecondFrame, 1.0}, {"S2", 0.0, 100 * tenSecondFrame, 1.0}}},
    };
    for (const auto& c : cases) {
        OfflineDiarizerConfig config;
        if (c.configure) c.configure(config);
        const OfflineReconstruction reconstruction(config, AppLogger("OfflineReconstruction"));
        const auto segments = reconstruction.buildSegments(c.segmentation, c.hardClusters, c.centroids);
        ASSERT_EQ(segments.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < segments.size(); ++i) {
            const auto& segment = segments[i];
            const auto& expected = c.expected[i];
            EXPECT_EQ(segment.speakerId(), expected.speakerId) << c.name << " #" << i;
            EXPECT_NEAR(segment.startTimeSeconds(), expected.start, 1e-4) << c.name << " #" << i;
            EXPECT_NEAR(segment.endTimeSeconds(), expected.end, 1e-4) << c.name << " #" << i;
            EXPECT_NEAR(segment.qualityScore(), expected.quality, 1e-5) << c.name << " #" << i;
            const auto& centroid = c.centroids[static_cast<size_t>(std::stoi(expected.speakerId.substr(1)) - 1)];
            EXPECT_EQ(segment.embedding(), std::vector<float>(centroid.begin(), centroid.end())) << c.name << " #" << i;
        }
        if (segments.empty()) {
            EXPECT_TRUE(OfflineReconstruction::buildSpeakerDatabase(segments).empty()) << c.name;
        }
    }
}

TEST(OfflineReconstructionTest, LogsTheSpeakerCountHistogramInAscendingOrder) {
    testing::LogCapture capture;
    const OfflineReconstruction reconstruction(OfflineDiarizerConfig{}, AppLogger("OfflineReconstruction"));
    // 589 frames: 100 with two speakers, 200 with one, the rest silent.
    const auto segmentation = scriptedSegmentation({{0.0, {{0, 0, 300}, {1, 0, 100}}}}, 589, tenSecondFrame);
    static_cast<void>(reconstruction.buildSegments(segmentation, {{0, 1, -2}}, {{1.0}, {2.0}}));
    EXPECT_EQ(capture.entriesContaining("Speaker-count histogram 0:289, 1:200, 2:100").size(), 1u);
}

TEST(OfflineReconstructionTest, TheSpeakerDatabaseHoldsEachSpeakersMeanEmbedding) {
    // Three copies of one centroid average back to exactly that centroid.
    const std::vector<float> first = {0.1f, 0.3f, 0.7f};
    const std::vector<float> second = {-0.2f, 0.9f, 1e-7f};
    const std::vector<TimedSpeakerSegment> segments = {
        {"S1", first, 0, 1, 1}, {"S2", second, 1, 2, 1}, {"S1", first, 2, 3, 1}, {"S1", first, 4, 5, 1}};
    const auto database = OfflineReconstruction::buildSpeakerDatabase(segments);
    ASSERT_EQ(database.size(), 2u);
    EXPECT_EQ(database.at("S1"), first);
    EXPECT_EQ(database.at("S2"), second);

    // Different embeddings of one id give their element-wise mean.
    const auto mixed = OfflineReconstruction::buildSpeakerDatabase({{"S1", {1.0f, 0.0f}, 0, 1, 1}, {"S1", {0.0f, 3.0f}, 1, 2, 1}});
    EXPECT_EQ(mixed.at("S1"), (std::vector<float>{0.5f, 1.5f}));
}

}  // namespace
}  // namespace tessaro
