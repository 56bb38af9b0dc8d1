/*
 * Exercises AsrManager's token handling: turning ids into text, building per-token timings from
 * frame indices, averaging confidences, dropping tokens repeated across a window seam, and padding
 * audio to whole frames. The fixture installs a three-entry vocabulary before each test. Some
 * tests swap that vocabulary, and others capture log output to check debug and warning lines.
 * Frame alignment is a static call and needs no fixture.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"
#include "tests/support/LogCapture.h"

namespace tessaro {
namespace {

using testing::LogCapture;

class TokenProcessing : public ::testing::Test {
protected:
    void SetUp() override {
        manager = AsrManager::create();
        // Ids 5, 6 and 7 together read "hello world", so text and timing tests can check how word
        // pieces join.
        manager->setVocabulary({{5, "\xE2\x96\x81hel"}, {6, "lo"}, {7, "\xE2\x96\x81world"}});
    }
    std::shared_ptr<AsrManager> manager;
};

TEST_F(TokenProcessing, TextFromIds) {
    const struct {
        std::vector<int> ids;
        std::string text;
    } cases[] = {
        {{5, 6, 7}, "hello world"},
        {{5, 99, 6}, "hello"},  // 99 is not in the vocabulary
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(manager->convertTokensToText(c.ids), c.text);
}

TEST_F(TokenProcessing, TextTrimsSpacesAndTabsButKeepsLineEnds) {
    manager->setVocabulary({{1, "\t\xE2\x96\x81" "a"}, {2, "b\n"}, {3, "\xE2\x80\x83"}, {4, "\xE2\x96\x81"}});
    EXPECT_EQ(manager->convertTokensToText({1, 2}), "ab\n");
    // An em space (category Zs) and a word-boundary mark at the ends go as well.
    EXPECT_EQ(manager->convertTokensToText({3, 1, 4}), "a");
}

TEST_F(TokenProcessing, TimingsWithAndWithoutDurations) {
    const struct {
        std::vector<int> durations;
        double firstEnd;
    } cases[] = {
        {{1, 0}, 0.88},
        {{}, 0.96},  // no duration: stretched to the next token's start
    };
    for (const auto& c : cases) {
        // Frames 10 and 12 give starts of 0.80 and 0.96, so one frame is 0.08 s. A duration of 1
        // ends the first token at 0.88, and the second token still spans 0.08 s whether its
        // duration is 0 or absent.
        const auto timings = manager->createTokenTimings({5, 6}, {10, 12}, {0.9f, 0.8f}, c.durations);
        ASSERT_EQ(timings.size(), 2u);
        EXPECT_EQ(timings[0].token, " hel");
        EXPECT_EQ(timings[0].tokenId, 5);
        EXPECT_DOUBLE_EQ(timings[0].startTime, 0.80);
        EXPECT_DOUBLE_EQ(timings[0].endTime, c.firstEnd);
        EXPECT_FLOAT_EQ(timings[0].confidence, 0.9f);
        EXPECT_EQ(timings[1].token, "lo");
        EXPECT_DOUBLE_EQ(timings[1].startTime, 0.96);
        EXPECT_DOUBLE_EQ(timings[1].endTime, 1.04);
    }
}

TEST_F(TokenProcessing, TimingDurationsOrderingAndUnknownIds) {
    // Durations of 3 and 1 frames come out as 0.24 s and 0.08 s.
    const auto spans = manager->createTokenTimings({5, 6}, {0, 10}, {1, 1}, {3, 1});
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_NEAR(spans[0].endTime - spans[0].startTime, 0.24, 1e-12);
    EXPECT_NEAR(spans[1].endTime - spans[1].startTime, 0.08, 1e-12);

    // Sorted by start time; equal timestamps keep their input order; an unknown id gets a name.
    const auto sorted = manager->createTokenTimings({7, 5, 42}, {20, 3, 3}, {1, 1, 1}, {1, 1, 1});
    ASSERT_EQ(sorted.size(), 3u);
    // Ids 5 and 42 share frame 3 and keep that input order, ahead of id 7 at frame 20.
    EXPECT_EQ(sorted[0].tokenId, 5);
    EXPECT_EQ(sorted[1].token, "token_42");
    EXPECT_EQ(sorted[2].token, " world");

    // A shorter durations list cuts the timings short.
    EXPECT_EQ(manager->createTokenTimings({5, 6, 7}, {1, 2, 3}, {1, 1, 1}, {1}).size(), 1u);
}

TEST_F(TokenProcessing, MismatchedTimingListsGiveNothing) {
    // Timestamps or confidences whose count differs from the id count yield no timings at all.
    // This differs from a short durations list, which only truncates.
    EXPECT_TRUE(manager->createTokenTimings({5, 6}, {10}, {1, 1}, {}).empty());
    EXPECT_TRUE(manager->createTokenTimings({5, 6}, {10, 11}, {1, 1, 1}, {}).empty());
    EXPECT_TRUE(manager->createTokenTimings({}, {}, {}, {}).empty());
}

TEST_F(TokenProcessing, Confidence) {
    const struct {
        int count;
        bool isEmpty;
        std::vector<float> confidences;
        float expected;
        bool warns;
    } cases[] = {
        {2, true, {0.9f, 0.7f}, 0.1f, false},  // empty transcript
        {2, false, {0.9f, 0.7f}, 0.8f, false},
        {2, false, {0.05f, 0.05f}, 0.1f, false},  // raised to the lower bound
        {3, false, {0.9f, 0.7f}, 0.5f, true},
        {1, false, {}, 0.5f, true},
    };
    // The mean of 0.9 and 0.7 is 0.8. A count that disagrees with the number of confidences falls
    // back to 0.5 and logs the warning once. An empty transcript gives 0.1 with no warning.
    for (const auto& c : cases) {
        LogCapture capture;
        EXPECT_FLOAT_EQ(manager->calculateConfidence(c.count, c.isEmpty, c.confidences), c.expected);
        EXPECT_EQ(capture.entriesContaining("Expected token confidences but got none - this should not happen").size(),
                  c.warns ? 1u : 0u);
    }
}

TEST_F(TokenProcessing, SeamDeduplication) {
    const struct {
        std::vector<int> previous;
        std::vector<int> current;
        std::vector<int> deduped;
        int removed;
        const char* debugLine;
    } cases[] = {
        {{1, 2, 3, 4}, {3, 4, 5}, {5}, 2, "Found exact suffix-prefix overlap of length 2"},
        {{1, 2, 7883}, {7883, 9, 10}, {9, 10}, 1, nullptr},
        {{5, 6, 7, 8, 9}, {1, 7, 8, 2}, {2}, 3, "Found duplicate sequence length=2 at currStart=1 (boundarySearch=20)"},
        {{}, {3, 4}, {3, 4}, 0, nullptr},
        {{3, 4}, {}, {}, 0, nullptr},
    };
    // Each call passes 12 as the overlap limit. In the third case 7,8 matches at current index 1,
    // so the leading 1 is dropped with it: 3 tokens are removed, 2 remains, and the logged
    // boundary search is 20. The second case removes a one-token overlap and checks no log line.
    for (const auto& c : cases) {
        LogCapture capture;
        const auto result = manager->removeDuplicateTokenSequence(c.previous, c.current, 12);
        EXPECT_EQ(result.deduped, c.deduped);
        EXPECT_EQ(result.removedCount, c.removed);
        if (c.debugLine) {
            EXPECT_EQ(capture.entriesContaining(c.debugLine).size(), 1u) << c.debugLine;
        }
    }
}

TEST(FrameAlignment, PadsToWholeFramesInsideOneWindow) {
    const struct {
        size_t count;
        bool allow;
        size_t expected;
    } cases[] = {
        {0, true, 0},        {1281, true, 2560},     {1281, false, 1281}, {1280, true, 1280},
        {16001, true, 16640}, {239500, true, 239500},  // 240640 would exceed the window
    };
    // Padding rounds up to a multiple of 1280 samples, for example 1281 to 2560 and 16001 to 16640
    // (13 frames). The length is kept when allow is false, or when rounding would exceed the
    // window, as with 239500.
    for (const auto& c : cases) {
        std::vector<float> samples(c.count, 0.5f);
        const auto aligned = AsrManager::frameAlignedAudio(samples, c.allow);
        EXPECT_EQ(aligned.frameAlignedLength, static_cast<int64_t>(c.expected));
        ASSERT_EQ(aligned.samples.size(), c.expected);
        // Added samples must be zero, and the last original sample must be unchanged.
        for (size_t i = c.count; i < c.expected; ++i) ASSERT_EQ(aligned.samples[i], 0.0f);
        if (c.count > 0) {
            EXPECT_EQ(aligned.samples[c.count - 1], 0.5f);
        }
    }
}

}  // namespace
}  // namespace tessaro
