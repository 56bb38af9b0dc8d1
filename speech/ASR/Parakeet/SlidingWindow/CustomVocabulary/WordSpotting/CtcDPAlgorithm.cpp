/*
 * Scores how well a keyword's token sequence can be read out of per-frame CTC log-probabilities,
 * either inside one frame window or as every local best along the whole matrix. fillDPTable builds
 * a (frames + 1) × (tokens + 1) table in which each cell holds the best summed log-probability of
 * placing the first tokens within the first frames, plus the frame of the placement that produced
 * it. Both spotting functions read only the table's last column. Scores are divided by the count
 * of tokens other than the wildcard id, so keywords of different lengths compare per token.
 * ctcWordSpotMultiple can fold overlapping detections together through mergeTouchingDetections.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcDPAlgorithm.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.h"

namespace tessaro {

namespace {

// Marks cells that no placement reaches and seeds running maxima.
constexpr float spotLowestFinite = std::numeric_limits<float>::lowest();

// The first t in [N, T] with the strictly greatest dp[t][N] / divisor, from a running best of
// lowestFinite at index 0.
std::pair<float, size_t> bestSpotColumnEnd(const CtcDPAlgorithm::Tables& tables, size_t frameCount, float divisor) {
    const size_t n = tables.tokenCount;
    float best = spotLowestFinite;
    size_t bestIndex = 0;
    // Columns before n are skipped because n tokens need at least n diagonal steps. Strict > keeps
    // the earliest column on a tie, and when no column beats the seed the index stays 0.
    for (size_t t = n; t <= frameCount; ++t) {
        const float value = tables.dp[tables.index(t, n)] / divisor;
        if (value > best) {
            best = value;
            bestIndex = t;
        }
    }
    return {best, bestIndex};
}

}  // namespace

CtcDPAlgorithm::Tables CtcDPAlgorithm::fillDPTable(const CtcLogProbMatrix& logProbs,
                                                   const std::vector<int>& keywordTokens) {
    const size_t frames = logProbs.size();
    const size_t n = keywordTokens.size();
    Tables tables;
    tables.tokenCount = n;
    // The extra row and column hold the zero-frame start and the empty keyword prefix.
    const size_t cells = (frames + 1) * (n + 1);
    tables.dp.assign(cells, spotLowestFinite);
    tables.backtrack.assign(cells, 0);
    tables.lastMatch.assign(cells, 0);
    // Column 0 is 0 at every frame, so the keyword may begin at any frame at no cost, while row 0
    // stays unreachable for every non-empty prefix.
    for (size_t t = 0; t <= frames; ++t) tables.dp[tables.index(t, 0)] = 0;

    for (size_t t = 1; t <= frames; ++t) {
        // Table row t reads frame t − 1 of the matrix.
        const std::vector<float>& row = logProbs[t - 1];
        const int frame = static_cast<int>(t - 1);
        for (size_t j = 0; j < n; ++j) {
            const int token = keywordTokens[j];
            const size_t here = tables.index(t, j + 1);
            const size_t above = tables.index(t - 1, j + 1);
            const size_t diagonal = tables.index(t - 1, j);
            // place puts token j on this frame: backtrack records the frame and lastMatch one past
            // it.
            const auto place = [&](float value) {
                tables.dp[here] = value;
                tables.backtrack[here] = frame;
                tables.lastMatch[here] = frame + 1;
            };
            // carry keeps the above cell's score and placement frames, so this frame goes unused
            // by token j.
            const auto carry = [&] {
                tables.dp[here] = tables.dp[above];
                tables.backtrack[here] = tables.backtrack[above];
                tables.lastMatch[here] = tables.lastMatch[above];
            };
            // A wildcard adds no emission score: it takes the diagonal's score as it is, or
            // carries the one above.
            if (token == ContextBiasingConstants::wildcardTokenId) {
                const float consume = tables.dp[diagonal];
                const float skip = tables.dp[above];
                const float stored = consume <= skip ? skip : consume;
                // A tie places the wildcard on this frame.
                if (stored == consume) {
                    place(stored);
                } else {
                    carry();
                    tables.dp[here] = stored;
                }
            } else if (token >= 0 && static_cast<size_t>(token) < row.size()) {
                const float score = row[static_cast<size_t>(token)];
                const float advance = score + tables.dp[diagonal];
                const float repeat = score + tables.dp[above];
                // Worked: above −3, diagonal −1 and emission −0.5 give advance −1.5 and repeat
                // −3.5; best −1.5 beats −3, so the token is placed here. Each cell is max(above,
                // emission + max(diagonal, above)).
                const float best = advance <= repeat ? repeat : advance;
                // A tie (or an unordered comparison) keeps the earlier placement.
                if (!(tables.dp[above] < best)) {
                    carry();
                } else {
                    place(best);
                }
            }
        }
    }
    return tables;
}

int CtcDPAlgorithm::nonWildcardCount(const std::vector<int>& keywordTokens) {
    return static_cast<int>(std::count_if(keywordTokens.begin(), keywordTokens.end(), [](int token) {
        return token != ContextBiasingConstants::wildcardTokenId;
    }));
}

CtcDPAlgorithm::Detection CtcDPAlgorithm::ctcWordSpotConstrained(const CtcLogProbMatrix& logProbs,
                                                                 const std::vector<int>& keywordTokens,
                                                                 int searchStartFrame, int searchEndFrame) {
    const int start = std::max(0, searchStartFrame);
    // Clamps the window to the matrix; the wider type keeps the int-to-size comparison exact.
    // Example: a search of [−5, 100) over 40 frames becomes [0, 40).
    const int end = std::min<long long>(searchEndFrame, static_cast<long long>(logProbs.size()));
    // Reported for an empty keyword or a window shorter than the keyword: −infinity at the clamped
    // start.
    const Detection none{-std::numeric_limits<float>::infinity(), start, start};
    const size_t n = keywordTokens.size();
    if (n == 0 || end <= start || static_cast<size_t>(end - start) < n) return none;

    // Copies the window's rows so that table frame 0 is the window's first frame; the result
    // frames are shifted back by start.
    const CtcLogProbMatrix window(logProbs.begin() + start, logProbs.begin() + end);
    const Tables tables = fillDPTable(window, keywordTokens);
    const int realTokens = nonWildcardCount(keywordTokens);
    const auto [best, index] = bestSpotColumnEnd(tables, window.size(), 1.0f);
    // A keyword made only of wildcards keeps the raw best, since there is no token count to divide
    // by.
    const float score = realTokens >= 1 ? best / static_cast<float>(realTokens) : best;
    const size_t cell = tables.index(index, n);
    return {score, start + tables.backtrack[cell], start + tables.lastMatch[cell]};
}

std::vector<CtcDPAlgorithm::Detection> CtcDPAlgorithm::ctcWordSpotMultiple(const CtcLogProbMatrix& logProbs,
                                                                           const std::vector<int>& keywordTokens,
                                                                           float minScore, bool mergeOverlap) {
    const size_t n = keywordTokens.size();
    const size_t frames = logProbs.size();
    // A keyword longer than the matrix never fits: answered before any table is made, since the
    // tables grow with frames × tokens however long a hostile token list is.
    if (n == 0 || frames == 0 || frames < n) return {};
    const Tables tables = fillDPTable(logProbs, keywordTokens);
    const int realTokens = nonWildcardCount(keywordTokens);
    // An all-wildcard keyword divides by 1.
    const float divisor = realTokens > 0 ? static_cast<float>(realTokens) : 1.0f;

    const auto scoreAt = [&](size_t t) { return tables.dp[tables.index(t, n)] / divisor; };
    // Frames here index the whole matrix, since no window offset applies.
    const auto detectionAt = [&](float score, size_t t) {
        const size_t cell = tables.index(t, n);
        return Detection{score, tables.backtrack[cell], tables.lastMatch[cell]};
    };
    std::vector<Detection> detections;
    for (size_t t = n; t <= frames; ++t) {
        const float current = scoreAt(t);
        const float previous = t > n ? scoreAt(t - 1) : spotLowestFinite;
        const float next = t < frames ? scoreAt(t + 1) : spotLowestFinite;
        // A column is reported when it is at least its left neighbour, strictly above its right
        // and at least minScore. On a plateau only the last column qualifies, so scores −2, −1,
        // −1, −3 report the third. The matrix edges compare against the unreachable value.
        if (previous <= current && next < current && current >= minScore) detections.push_back(detectionAt(current, t));
    }
    // Fallback: when no column qualified, the best column (the earliest on a tie) is still
    // reported if it reaches minScore.
    if (detections.empty()) {
        const auto [best, index] = bestSpotColumnEnd(tables, frames, divisor);
        if (minScore <= best) detections.push_back(detectionAt(best, index));
    }
    if (!mergeOverlap) return detections;
    return mergeTouchingDetections(std::move(detections));
}

std::vector<CtcDPAlgorithm::Detection> CtcDPAlgorithm::mergeTouchingDetections(std::vector<Detection> detections) {
    // A stable sort keeps the detection order among equal starts, which decides which start
    // survives a score tie.
    std::stable_sort(detections.begin(), detections.end(),
                     [](const Detection& a, const Detection& b) { return a.startFrame < b.startFrame; });
    std::vector<Detection> merged;
    for (const Detection& detection : detections) {
        // Touching counts as overlap: an end frame equal to the next start merges the two.
        if (!merged.empty() && merged.back().endFrame >= detection.startFrame) {
            Detection& last = merged.back();
            // The merged span takes the start of the higher score (the earlier one on a tie), the
            // greater end and the higher score: {−1, 3, 6} then {−0.5, 5, 9} give {−0.5, 5, 9}.
            const int start = detection.score > last.score ? detection.startFrame : last.startFrame;
            last = {std::max(last.score, detection.score), start, std::max(last.endFrame, detection.endFrame)};
        } else {
            merged.push_back(detection);
        }
    }
    return merged;
}

}  // namespace tessaro
