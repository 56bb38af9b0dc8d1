#pragma once

#include <cstddef>
#include <vector>

namespace tessaro {

// Frames in time order by classes indexed by token id, natural-log probabilities.
using CtcLogProbMatrix = std::vector<std::vector<float>>;

// Word spotting by dynamic programming: how well a keyword's token ids can be laid, one token per
// frame on strictly increasing frames, along a log-probability matrix. Token -1 is a wildcard that
// takes one frame at no cost; ids outside a row never match. Scores are total log-probabilities
// divided by the number of non-wildcard tokens. Pure; any thread.
class CtcDPAlgorithm {
public:
    struct Detection {
        float score;
        int startFrame;  // the frame the keyword's last token was placed on
        int endFrame;    // startFrame + 1 (a merged detection may reach further)
        bool operator==(const Detection&) const = default;
    };

    // (T + 1) × (N + 1) tables, row-major; cell [t][j] is at t · (N + 1) + j.
    struct Tables {
        size_t tokenCount = 0;  // N
        std::vector<float> dp;
        std::vector<int> backtrack;
        std::vector<int> lastMatch;
        size_t index(size_t t, size_t j) const { return t * (tokenCount + 1) + j; }
    };

    // Requires at least one frame and one token.
    static Tables fillDPTable(const CtcLogProbMatrix& logProbs, const std::vector<int>& keywordTokens);
    static int nonWildcardCount(const std::vector<int>& keywordTokens);
    // The best match within frames [searchStartFrame, searchEndFrame), in absolute frames; score
    // −infinity when the window is empty or shorter than the keyword.
    static Detection ctcWordSpotConstrained(const CtcLogProbMatrix& logProbs, const std::vector<int>& keywordTokens,
                                            int searchStartFrame, int searchEndFrame);
    // Detections at local maxima of the keyword's score that reach minScore, in frame order (else
    // the best one when it reaches minScore); with mergeOverlap, touching spans are merged. A
    // keyword of more tokens than the matrix has frames gives none at once.
    static std::vector<Detection> ctcWordSpotMultiple(const CtcLogProbMatrix& logProbs,
                                                      const std::vector<int>& keywordTokens, float minScore,
                                                      bool mergeOverlap);
    // Sorted by start frame (stable), then each detection that starts no later than the previous
    // one ends is merged into it: the greater score, that detection's start frame (the earlier
    // one's on a tie), the later end.
    static std::vector<Detection> mergeTouchingDetections(std::vector<Detection> detections);
};

}  // namespace tessaro
