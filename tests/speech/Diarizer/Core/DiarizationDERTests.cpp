/*
 * Tests the diarization error rate scorer. Reference and hypothesis segments are laid on a grid of
 * frames, an optional collar leaves frames around reference boundaries unscored, and hypothesis
 * labels are matched to reference labels by an optimal assignment. Malformed arguments raise a
 * DiarizerError that names the argument. An end-to-end run scores DiarizerManager's output on a
 * scripted conversation.
 */
#include "speech/Diarizer/Core/DiarizationDER.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "speech/Diarizer/Core/DiarizerManager.h"
#include "speech/Diarizer/DiarizerError.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/diarizer/OnlineDiarizerModels.h"

namespace tessaro {
namespace {

namespace script = testing::diarizer;
using DerSegments = std::vector<DERSpeakerSegment>;

TEST(DiarizationDERTest, ScoresTheSpecifiedCases) {
    struct Case {
        const char* name;
        DerSegments ref;
        DerSegments hyp;
        double collar;
        DERResult expected;
    };
    // DERResult fields are listed as der, confusion, falseAlarm, miss, totalRefSpeech and mapping.
    // With no reference speech, der stays 0 despite a full second of false alarm.
    const std::vector<Case> cases = {
        {"both empty", {}, {}, 0, {}},
        {"empty hypothesis", {{"A", 0, 1}}, {}, 0, {1.0, 0, 0, 1.0, 1.0, {}}},
        {"empty reference", {}, {{"x", 0, 1}}, 0, {0, 0, 1.0, 0, 0, {}}},
        {"relabelled identity", {{"A", 0, 1}, {"B", 1, 2}}, {{"y", 1, 2}, {"x", 0, 1}}, 0,
         {0, 0, 0, 0, 2.0, {{"x", "A"}, {"y", "B"}}}},
        // x overlaps A on 70 frames, y on 50; both speak over 0.5 to 0.7.
        {"two hypothesis speakers on one reference", {{"A", 0, 1}}, {{"x", 0, 0.7}, {"y", 0.5, 1}}, 0,
         {0.5, 0.3, 0.2, 0, 1.0, {{"x", "A"}}}},
        {"equal overlap maps the first hypothesis label", {{"A", 0, 1}}, {{"y", 0, 0.5}, {"x", 0.5, 1}}, 0,
         {0.5, 0.5, 0, 0, 1.0, {{"y", "A"}}}},
        {"empty segments add no frames", {{"A", 0, 1}, {"B", 3, 3}}, {{"x", 0, 1}, {"y", 2, 2}}, 0,
         {0, 0, 0, 0, 1.0, {{"x", "A"}}}},
        // y is assigned B's column but never overlaps B.
        {"assigned column without overlap", {{"A", 0, 1}, {"B", 2, 3}}, {{"x", 0, 1}, {"y", 1, 2}}, 0,
         {1.0, 0, 1.0, 1.0, 2.0, {{"x", "A"}}}},
    };
    for (const auto& c : cases) {
        // Every case uses 0.01 s frames, so each second is 100 frames.
        const auto result = DiarizationDER::compute(c.ref, c.hyp, 0.01, c.collar);
        EXPECT_NEAR(result.der, c.expected.der, 1e-9) << c.name;
        EXPECT_NEAR(result.confusion, c.expected.confusion, 1e-9) << c.name;
        EXPECT_NEAR(result.falseAlarm, c.expected.falseAlarm, 1e-9) << c.name;
        EXPECT_NEAR(result.miss, c.expected.miss, 1e-9) << c.name;
        EXPECT_NEAR(result.totalRefSpeech, c.expected.totalRefSpeech, 1e-9) << c.name;
        EXPECT_EQ(result.mapping, c.expected.mapping) << c.name;
    }
    // 0.25 and 0.75 lie half-way between frames of 0.5 s and go to frames 0 and 1: frame 0 only,
    // which a hypothesis on [0, 0.5) covers exactly.
    EXPECT_EQ(DiarizationDER::compute({{"A", 0.25, 0.75}}, {}, 0.5, 0).miss, 0.5);
    const auto halfway = DiarizationDER::compute({{"A", 0.25, 0.75}}, {{"x", 0.0, 0.5}}, 0.5, 0);
    EXPECT_EQ(halfway.totalRefSpeech, 0.5);
    EXPECT_EQ(halfway.der, 0.0);
}

TEST(DiarizationDERTest, CollarUnscoresFramesAroundReferenceBoundaries) {
    // A boundary at 10.0 s with a 0.5 s collar leaves frames 975 to 1024 unscored.
    const DerSegments ref = {{"A", 10.0, 20.0}};
    // With no hypothesis, every scored reference frame counts as miss, so the difference in miss
    // measures exactly what the collar removed.
    const auto scored = DiarizationDER::compute(ref, {}, 0.01, 0.5);
    const auto plain = DiarizationDER::compute(ref, {}, 0.01, 0);
    EXPECT_NEAR(plain.miss - scored.miss, 0.50, 1e-9);  // 25 frames at each boundary inside the speech
    // Speech over frames 900 to 999 keeps 925 to 974 scored; of a hypothesis on frames 1024 and
    // 1025 only 1025 is scored.
    const auto edges = DiarizationDER::compute({{"A", 9.0, 10.0}}, {{"x", 10.24, 10.26}}, 0.01, 0.5);
    // The frames from 925 to 974 that stay scored are 50 frames, giving 0.50 s of miss; the one
    // scored false-alarm frame gives 0.01 s.
    EXPECT_NEAR(edges.miss, 0.50, 1e-9);
    EXPECT_NEAR(edges.falseAlarm, 0.01, 1e-9);
}

TEST(DiarizationDERTest, UnsoundArgumentsFailNamingTheArgument) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        DerSegments ref;
        double frameStep;
        double collar;
        std::string detail;
    };
    // A NaN collar is reported as negative, so the collar check rejects any value that is not at
    // least 0. An end of 1e12 s at 0.01 s steps would need about 1e14 frames, far past the
    // 2^28-cell limit.
    const std::vector<Case> cases = {
        {"zero step", {{"A", 0, 1}}, 0, 0, "frameStep must be a finite number greater than 0"},
        {"negative step", {{"A", 0, 1}}, -0.01, 0, "frameStep must be a finite number greater than 0"},
        {"negative collar", {{"A", 0, 1}}, 0.01, -0.5, "collar must not be negative"},
        {"NaN collar", {{"A", 0, 1}}, 0.01, nan, "collar must not be negative"},
        {"infinite end", {{"A", 0, inf}}, 0.01, 0, "segment start and end must be finite"},
        {"NaN start", {{"A", nan, 1}}, 0.01, 0, "segment start and end must be finite"},
        {"huge end", {{"A", 0, 1e12}}, 0.01, 0, "frame grid of more than 2^28 cells (frames × speakers)"},
    };
    for (const auto& c : cases) {
        const auto error = testing::errorThrownBy<DiarizerError>([&] { DiarizationDER::compute(c.ref, {}, c.frameStep, c.collar); });
        EXPECT_EQ(error.kind(), DiarizerError::Case::processingFailed) << c.name;
        EXPECT_EQ(error.detail(), c.detail) << c.name;
    }

    // One label more than the assignment takes, on either side.
    DerSegments many;
    // The loop makes maxSpeakerLabels + 1 distinct labels, one past the limit that the message
    // states as 800.
    for (int64_t i = 0; i <= DiarizationDER::maxSpeakerLabels; ++i) many.push_back({"s" + std::to_string(i), 0, 1});
    for (const bool onReference : {true, false}) {
        const auto error = testing::errorThrownBy<DiarizerError>([&] {
            DiarizationDER::compute(onReference ? many : DerSegments{{"A", 0, 1}}, onReference ? DerSegments{} : many, 0.01, 0);
        });
        EXPECT_EQ(error.detail(), "more than 800 distinct speaker labels in the reference or the hypothesis") << onReference;
    }
}

// The seed is fixed, so the random matrices are the same on every run. For each n up to 6, the
// returned columns must form a permutation, and their total cost must equal the minimum found by
// brute force over all n! permutations. That is 720 permutations at n = 6, and one empty
// permutation at n = 0.
TEST(DiarizationDERTest, AssignmentIsOptimalOnSmallRandomMatrices) {
    std::mt19937 random(11);
    std::uniform_int_distribution<int64_t> value(0, 20);
    for (int64_t n = 0; n <= 6; ++n) {
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<int64_t> cost(static_cast<size_t>(n * n));
            for (auto& entry : cost) entry = value(random);
            const auto assignment = DiarizationDER::solveAssignment(cost, n);
            ASSERT_EQ(static_cast<int64_t>(assignment.size()), n);
            std::vector<int64_t> columns(assignment.begin(), assignment.end());
            std::sort(columns.begin(), columns.end());
            std::vector<int64_t> permutation(static_cast<size_t>(n));
            // next_permutation visits every ordering only when it starts from sorted order; iota
            // provides that, and the same sorted vector also serves as the expected column set.
            std::iota(permutation.begin(), permutation.end(), 0);
            EXPECT_EQ(columns, permutation);
            int64_t total = 0;
            for (int64_t i = 0; i < n; ++i) total += cost[i * n + assignment[i]];
            int64_t best = std::numeric_limits<int64_t>::max();
            do {
                int64_t candidate = 0;
                for (int64_t i = 0; i < n; ++i) candidate += cost[i * n + permutation[i]];
                best = std::min(best, candidate);
            } while (std::next_permutation(permutation.begin(), permutation.end()));
            EXPECT_EQ(total, best) << "n = " << n;
        }
    }
}

TEST(DiarizationDERTest, ScriptedConversationScoresZeroWithACollar) {
    testing::TemporaryHome home;
    DiarizerManager diarizer;
    diarizer.initialize(script::loadOnlineDiarizerModels(home.root() / "models"));
    // Turns of at least 2 s that change in silences; every chunk's last frames and the next chunk's
    // first ones are silent.
    struct Turn {
        int64_t chunk;
        int64_t firstFrame;
        int64_t endFrame;
        int slot;
        int voice;
        const char* label;
    };
    const std::vector<Turn> turns = {
        {0, 20, 200, 0, 1, "ann"}, {0, 230, 400, 1, 2, "bob"}, {0, 430, 570, 0, 1, "ann"},
        {1, 20, 260, 2, 2, "bob"}, {1, 300, 560, 1, 3, "cy"},  {2, 10, 300, 0, 3, "cy"},
        {2, 330, 560, 1, 1, "ann"},
    };
    // The audio is 30 s at 16 kHz, laid out as three 10 s chunks. Each reference turn starts at 10
    // s times its chunk index, offset by the frame index times script::frameStep.
    std::vector<float> audio(30 * 16000, 0.0f);
    DerSegments reference;
    for (const auto& turn : turns) {
        script::setFrames(audio, turn.chunk * script::windowSamples, turn.firstFrame, turn.endFrame,
                          script::frameLevel(turn.slot, turn.voice));
        const double chunkStart = 10.0 * static_cast<double>(turn.chunk);
        reference.push_back({turn.label, chunkStart + static_cast<double>(turn.firstFrame) * script::frameStep,
                             chunkStart + static_cast<double>(turn.endFrame) * script::frameStep});
    }
    DerSegments hypothesis;
    for (const auto& segment : diarizer.performCompleteDiarization(audio).segments) {
        hypothesis.push_back({segment.speakerId(), segment.startTimeSeconds(), segment.endTimeSeconds()});
    }
    // With a 0.5 s collar the scripted output must score exactly 0. The three voices must map to
    // three labels, and each scripted turn must come back as exactly one segment.
    const auto result = DiarizationDER::compute(reference, hypothesis, 0.01, 0.5);
    EXPECT_EQ(result.der, 0.0);
    EXPECT_EQ(result.mapping.size(), 3u);
    EXPECT_EQ(hypothesis.size(), turns.size());
}

}  // namespace
}  // namespace tessaro
