#include "speech/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "speech/ASR/Parakeet/ASRConstants.h"
#include "speech/ASR/Parakeet/TokenDeduplication/SequenceMatcher.h"

namespace tessaro {

namespace {

constexpr int64_t frameSamples = ASRConstants::samplesPerEncoderFrame;

int64_t roundedDownToFrames(int64_t samples) { return samples / frameSamples * frameSamples; }

double tokenSeconds(const ChunkProcessor::ChunkToken& token) {
    return static_cast<double>(token.timestamp) * ASRConstants::secondsPerEncoderFrame;
}

// A token inside the overlap of two chunks, with its position in its own chunk's list.
struct IndexedToken {
    size_t index;
    ChunkProcessor::ChunkToken token;
    double start;
};

struct MatchedPair {
    size_t left;  // positions in the overlap lists
    size_t right;
};

std::vector<ChunkProcessor::ChunkToken> mergeUsingMatches(const std::vector<MatchedPair>& matches,
                                                          const std::vector<IndexedToken>& overlapLeft,
                                                          const std::vector<IndexedToken>& overlapRight,
                                                          const std::vector<ChunkProcessor::ChunkToken>& left,
                                                          const std::vector<ChunkProcessor::ChunkToken>& right) {
    std::vector<std::pair<size_t, size_t>> pairs;
    pairs.reserve(matches.size());
    for (const auto& match : matches) pairs.emplace_back(overlapLeft[match.left].index, overlapRight[match.right].index);

    std::vector<ChunkProcessor::ChunkToken> merged(left.begin(), left.begin() + static_cast<ptrdiff_t>(pairs[0].first));
    for (size_t i = 0; i < pairs.size(); ++i) {
        const auto [l, r] = pairs[i];
        merged.push_back(left[l]);  // a matched token always comes from the left chunk
        if (i + 1 < pairs.size()) {
            const auto [nextL, nextR] = pairs[i + 1];
            const size_t leftGap = nextL - l - 1;
            const size_t rightGap = nextR - r - 1;
            // Between two matches keep the side that heard more; ties keep the left chunk.
            if (rightGap > leftGap) {
                merged.insert(merged.end(), right.begin() + static_cast<ptrdiff_t>(r + 1),
                              right.begin() + static_cast<ptrdiff_t>(nextR));
            } else {
                merged.insert(merged.end(), left.begin() + static_cast<ptrdiff_t>(l + 1),
                              left.begin() + static_cast<ptrdiff_t>(nextL));
            }
        }
    }
    merged.insert(merged.end(), right.begin() + static_cast<ptrdiff_t>(pairs.back().second + 1), right.end());
    return merged;
}

}  // namespace

int ChunkProcessor::Chunk::audioFrames() const {
    return static_cast<int>((readSamples() + frameSamples - 1) / frameSamples);
}

int ChunkProcessor::Chunk::globalFrameOffset() const { return static_cast<int>(readStart() / frameSamples); }

ChunkProcessor::ChunkProcessor(int64_t totalSamples, double overlapSeconds, int melContextSamples)
    : totalSamples_(totalSamples), overlapSeconds_(overlapSeconds), melContextSamples_(melContextSamples) {
    int64_t chunk = ASRConstants::maxModelSamples - melContextSamples_ - ASRConstants::melHopSize;
    if (chunk <= frameSamples) chunk = frameSamples;
    chunkSamples_ = roundedDownToFrames(chunk);

    int64_t overlap = static_cast<int64_t>(overlapSeconds_ * ASRConstants::sampleRate);
    overlap = std::min(overlap, chunkSamples_ / 2);
    overlapSamples_ = roundedDownToFrames(overlap);

    hopSamples_ = std::max(chunkSamples_ - overlapSamples_, frameSamples);
}

std::vector<ChunkProcessor::Chunk> ChunkProcessor::chunks() const {
    std::vector<Chunk> result;
    int64_t start = 0;
    for (int index = 0; start < totalSamples_; ++index, start += hopSamples_) {
        Chunk chunk;
        chunk.index = index;
        chunk.start = start;
        chunk.end = std::min(start + chunkSamples_, totalSamples_);
        if (chunk.end <= chunk.start) break;
        chunk.contextSamples = index == 0 ? 0 : melContextSamples_;
        chunk.isLast = start + chunkSamples_ >= totalSamples_;
        result.push_back(chunk);
        if (chunk.isLast) break;
    }
    return result;
}

std::vector<ChunkProcessor::ChunkToken> ChunkProcessor::mergeChunks(const std::vector<ChunkToken>& left,
                                                                    const std::vector<ChunkToken>& right) const {
    if (left.empty()) return right;
    if (right.empty()) return left;

    const double frameSeconds = ASRConstants::secondsPerEncoderFrame;
    const double leftEnd = tokenSeconds(left.back()) + frameSeconds;
    const double rightStart = tokenSeconds(right.front());
    if (rightStart >= leftEnd) {
        std::vector<ChunkToken> joined = left;
        joined.insert(joined.end(), right.begin(), right.end());
        return joined;
    }

    std::vector<IndexedToken> overlapLeft;
    for (size_t i = 0; i < left.size(); ++i) {
        const double start = tokenSeconds(left[i]);
        if (start + frameSeconds > rightStart - overlapSeconds_) {
            overlapLeft.push_back({i, left[i], start});
        }
    }
    std::vector<IndexedToken> overlapRight;
    for (size_t i = 0; i < right.size(); ++i) {
        const double start = tokenSeconds(right[i]);
        if (start < leftEnd + overlapSeconds_) overlapRight.push_back({i, right[i], start});
    }

    const double tolerance = overlapSeconds_ / 2;
    const auto matches = [tolerance](const IndexedToken& a, const IndexedToken& b) {
        return a.token.token == b.token.token && std::abs(a.start - b.start) < tolerance;
    };
    const auto midpointCut = [&] {
        const double mid = (leftEnd + rightStart) / 2;
        std::vector<ChunkToken> cut;
        for (const auto& token : left) {
            if (tokenSeconds(token) < mid) cut.push_back(token);
        }
        for (const auto& token : right) {
            if (tokenSeconds(token) >= mid) cut.push_back(token);
        }
        return cut;
    };
    if (overlapLeft.size() < 2 || overlapRight.size() < 2) return midpointCut();

    // Longest contiguous run of matches; the first found wins among equals.
    size_t bestLength = 0;
    size_t bestLeft = 0;
    size_t bestRight = 0;
    for (size_t i = 0; i < overlapLeft.size(); ++i) {
        for (size_t j = 0; j < overlapRight.size(); ++j) {
            size_t length = 0;
            while (i + length < overlapLeft.size() && j + length < overlapRight.size() &&
                   matches(overlapLeft[i + length], overlapRight[j + length])) {
                ++length;
            }
            if (length > bestLength) {
                bestLength = length;
                bestLeft = i;
                bestRight = j;
            }
        }
    }
    if (bestLength > 0 && bestLength >= std::max<size_t>(1, overlapLeft.size() / 2)) {
        std::vector<MatchedPair> run;
        for (size_t k = 0; k < bestLength; ++k) run.push_back({bestLeft + k, bestRight + k});
        return mergeUsingMatches(run, overlapLeft, overlapRight, left, right);
    }

    const auto common = SequenceMatcher::findLongestCommonSubsequence(overlapLeft, overlapRight, matches);
    if (common.empty()) return midpointCut();
    std::vector<MatchedPair> pairs;
    for (const auto& match : common) {
        pairs.push_back({static_cast<size_t>(match.leftStartIndex), static_cast<size_t>(match.rightStartIndex)});
    }
    return mergeUsingMatches(pairs, overlapLeft, overlapRight, left, right);
}

}  // namespace tessaro
