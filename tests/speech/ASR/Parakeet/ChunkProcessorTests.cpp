#include <vector>

#include <gtest/gtest.h>

#include "speech/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "speech/Shared/ArrayAudioSampleSource.h"

namespace tessaro {
namespace {

using Token = ChunkProcessor::ChunkToken;

// Geometry and merging need no audio.
ChunkProcessor processorFor(int64_t totalSamples) {
    return ChunkProcessor(std::make_shared<ArrayAudioSampleSource>(std::vector<float>{}), totalSamples);
}

// Tokens at consecutive frames from `firstFrame`, one per id.
std::vector<Token> tokensAt(int firstFrame, const std::vector<int>& ids) {
    std::vector<Token> tokens;
    for (size_t i = 0; i < ids.size(); ++i) tokens.push_back({ids[i], firstFrame + static_cast<int>(i), 0.9f, 1});
    return tokens;
}

std::vector<int> idsOf(const std::vector<Token>& tokens) {
    std::vector<int> ids;
    for (const auto& token : tokens) ids.push_back(token.token);
    return ids;
}

TEST(ChunkGeometry, DefaultLengths) {
    const ChunkProcessor processor = processorFor(1'000'000);
    EXPECT_EQ(processor.chunkSamples(), 238080);  // 240000 - 1280 - 160, down to whole frames
    EXPECT_EQ(processor.overlapSamples(), 32000);
    EXPECT_EQ(processor.hopSamples(), 206080);
}

TEST(ChunkGeometry, ChunksOnTheRecordingsTimeLine) {
    struct Expected {
        int64_t start, end, context;
        bool isLast;
        int audioFrames, globalFrameOffset;
    };
    const struct {
        int64_t totalSamples;
        std::vector<Expected> chunks;
    } cases[] = {
        {0, {}},
        {238080, {{0, 238080, 0, true, 186, 0}}},
        {240001, {{0, 238080, 0, false, 186, 0}, {206080, 240001, 1280, true, 28, 160}}},
        {500000,
         {{0, 238080, 0, false, 186, 0},
          {206080, 444160, 1280, false, 187, 160},
          {412160, 500000, 1280, true, 70, 321}}},
        {1'000'000,
         {{0, 238080, 0, false, 186, 0},
          {206080, 444160, 1280, false, 187, 160},
          {412160, 650240, 1280, false, 187, 321},
          {618240, 856320, 1280, false, 187, 482},
          {824320, 1'000'000, 1280, true, 139, 643}}},
    };
    for (const auto& c : cases) {
        const auto chunks = processorFor(c.totalSamples).chunks();
        ASSERT_EQ(chunks.size(), c.chunks.size()) << c.totalSamples;
        for (size_t i = 0; i < chunks.size(); ++i) {
            const auto& chunk = chunks[i];
            const auto& expected = c.chunks[i];
            EXPECT_EQ(chunk.index, static_cast<int>(i));
            EXPECT_EQ(chunk.start, expected.start);
            EXPECT_EQ(chunk.end, expected.end);
            EXPECT_EQ(chunk.contextSamples, expected.context);
            EXPECT_EQ(chunk.isLast, expected.isLast);
            EXPECT_EQ(chunk.audioFrames(), expected.audioFrames) << c.totalSamples << " chunk " << i;
            EXPECT_EQ(chunk.globalFrameOffset(), expected.globalFrameOffset);
        }
    }
    // The fifth chunk of 1,000,000 samples reads from 823040.
    EXPECT_EQ(processorFor(1'000'000).chunks()[4].readStart(), 823040);
}

TEST(ChunkMerge, DisjointChunksAreJoined) {
    const ChunkProcessor processor = processorFor(0);
    const auto left = tokensAt(8, {1, 2, 3});  // ends at frame 11
    const auto right = tokensAt(11, {4, 5});
    EXPECT_EQ(idsOf(processor.mergeChunks(left, right)), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(processor.mergeChunks({}, right), right);
    EXPECT_EQ(processor.mergeChunks(left, {}), left);
}

TEST(ChunkMerge, MatchedRunIsStitchedFromTheLeft) {
    const ChunkProcessor processor = processorFor(0);
    auto left = tokensAt(100, {1, 2, 3, 4});
    auto right = tokensAt(101, {2, 3, 4, 5});
    right[0].confidence = 0.1f;  // a matched token comes from the left chunk
    const auto merged = processor.mergeChunks(left, right);
    EXPECT_EQ(idsOf(merged), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_FLOAT_EQ(merged[1].confidence, 0.9f);
}

TEST(ChunkMerge, ShortRunsFallBackToTheLongestCommonSubsequence) {
    const ChunkProcessor processor = processorFor(0);
    // Runs A B and C D have 2 pairs. With 5 left overlap tokens a run of 2 is enough (the first
    // run is stitched and the right chunk continues after it); with 6 it is not, and the common
    // subsequence A B C D keeps the left X between B and C (one against one keeps the left).
    const std::vector<int> right = {10, 11, 30, 12, 13, 31};
    EXPECT_EQ(idsOf(processor.mergeChunks(tokensAt(100, {10, 11, 20, 12, 13}), tokensAt(100, right))),
              (std::vector<int>{10, 11, 30, 12, 13, 31}));
    EXPECT_EQ(idsOf(processor.mergeChunks(tokensAt(100, {10, 11, 20, 12, 13, 21}), tokensAt(100, right))),
              (std::vector<int>{10, 11, 20, 12, 13, 31}));
    // Runs of 4 left tokens with 2 pairs are accepted.
    EXPECT_EQ(idsOf(processor.mergeChunks(tokensAt(100, {10, 11, 20, 21}), tokensAt(100, {10, 11, 30}))),
              (std::vector<int>{10, 11, 30}));
}

TEST(ChunkMerge, GapsBetweenMatchesKeepTheSideWithMoreTokens) {
    const ChunkProcessor processor = processorFor(0);
    const auto left = tokensAt(100, {1, 20, 2, 21});
    EXPECT_EQ(idsOf(processor.mergeChunks(left, tokensAt(100, {1, 30, 2, 31}))), (std::vector<int>{1, 20, 2, 31}));
    EXPECT_EQ(idsOf(processor.mergeChunks(left, tokensAt(100, {1, 30, 32, 2, 31}))),
              (std::vector<int>{1, 30, 32, 2, 31}));
}

TEST(ChunkMerge, MidpointCut) {
    const ChunkProcessor processor = processorFor(0);
    // One left overlap token: cut at (leftEnd + rightStart) / 2 = 4.0 s; the left token exactly
    // there goes, the right token exactly there stays.
    const auto merged = processor.mergeChunks({{1, 50, 1, 1}}, {{5, 49, 1, 1}, {6, 50, 1, 1}});
    EXPECT_EQ(idsOf(merged), (std::vector<int>{6}));
    // Nothing in common: cut as well, at (8.24 s + 8.0 s) / 2.
    EXPECT_EQ(idsOf(processor.mergeChunks(tokensAt(100, {1, 2, 3}), tokensAt(100, {7, 8, 9}))),
              (std::vector<int>{1, 2, 9}));
}

TEST(ChunkMerge, MatchToleranceIsHalfTheOverlap) {
    const ChunkProcessor processor = processorFor(0);
    const std::vector<Token> left = {{9, 90, 1, 1}, {1, 113, 1, 1}, {2, 114, 1, 1}};
    // The right chunk hears 1 and 2 twelve frames earlier (0.96 s: matched, stitched) or thirteen
    // (1.04 s: not matched, cut at the midpoint).
    const std::vector<Token> within = {{1, 101, 1, 1}, {2, 102, 1, 1}, {7, 120, 1, 1}};
    EXPECT_EQ(idsOf(processor.mergeChunks(left, within)), (std::vector<int>{9, 1, 2, 7}));
    const std::vector<Token> beyond = {{1, 100, 1, 1}, {2, 101, 1, 1}, {7, 120, 1, 1}};
    EXPECT_EQ(idsOf(processor.mergeChunks(left, beyond)), (std::vector<int>{9, 7}));
}

}  // namespace
}  // namespace tessaro
