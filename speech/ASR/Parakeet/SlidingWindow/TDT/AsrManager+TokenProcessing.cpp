/*
 * Turns the TDT decoder's token ids, frame timestamps, durations and confidences into transcript
 * text, per-token timings in seconds and one overall confidence. It also trims tokens that repeat
 * across the seam between consecutive chunks. Text and timings each read the vocabulary through
 * one vocabularySnapshot, so a call keeps one vocabulary even if setVocabulary runs meanwhile.
 * removeDuplicateTokenSequence first drops a repeated leading punctuation token, then tries an
 * exact suffix-prefix overlap, then a bounded substring match, and stops at the first that
 * succeeds.
 */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <string>
#include <vector>

#include "speech/ASR/Parakeet/ASRConstants.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/TranscriptText.h"
#include "speech/ASR/Parakeet/TokenDeduplication/SequenceMatcher.h"

namespace tessaro {

namespace {

// One token's values gathered from the four parallel input vectors, so they stay together when
// sorted by timestamp.
struct TimingRecord {
    int tokenId;
    int timestamp;  // frames
    float confidence;
    int duration;  // frames
};

// Encoder frame index to seconds; frame 100 becomes 100 times secondsPerEncoderFrame.
double frameSeconds(int frame) { return static_cast<double>(frame) * ASRConstants::secondsPerEncoderFrame; }

bool isPunctuationToken(int tokenId) {
    const auto& punctuation = ASRConstants::punctuationTokens;
    return std::find(punctuation.begin(), punctuation.end(), tokenId) != punctuation.end();
}

}  // namespace

// Ids missing from the vocabulary are skipped. Trimming runs last, so it also sees whatever the
// word-boundary replacement put at either end.
std::string AsrManager::convertTokensToText(const std::vector<int>& tokenIds) const {
    if (tokenIds.empty()) return {};
    const auto vocabulary = vocabularySnapshot();
    std::string joined;
    for (int id : tokenIds) {
        const auto entry = vocabulary->find(id);
        if (entry != vocabulary->end()) joined += entry->second;
    }
    return transcript_text::trimmingSpaces(transcript_text::replacingWordBoundaries(joined));
}

std::string AsrManager::normalizedTimingToken(const std::string& piece) {
    return transcript_text::replacingWordBoundaries(piece);
}

std::vector<TokenTiming> AsrManager::createTokenTimings(const std::vector<int>& tokenIds,
                                                        const std::vector<int>& timestamps,
                                                        const std::vector<float>& confidences,
                                                        const std::vector<int>& tokenDurations) const {
    const size_t n = tokenIds.size();
    // Mismatched timestamp or confidence counts give no timings at all rather than partial ones.
    if (n == 0 || timestamps.size() != n || confidences.size() != n) return {};
    const bool hasDurations = !tokenDurations.empty();
    // A durations list shorter than the tokens cuts the timings short.
    const size_t count = hasDurations ? std::min(n, tokenDurations.size()) : n;

    std::vector<TimingRecord> records;
    records.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        records.push_back({tokenIds[i], timestamps[i], confidences[i], hasDurations ? tokenDurations[i] : 0});
    }
    // The stable sort keeps decoder order among tokens that share a frame. The next-token lookup
    // below relies on this sorted order.
    std::stable_sort(records.begin(), records.end(),
                     [](const TimingRecord& a, const TimingRecord& b) { return a.timestamp < b.timestamp; });

    const auto vocabulary = vocabularySnapshot();
    std::vector<TokenTiming> timings;
    timings.reserve(count);
    for (size_t i = 0; i < records.size(); ++i) {
        const auto& record = records[i];
        const double start = frameSeconds(record.timestamp);
        double end;
        // A positive duration sets the span directly: a token at frame 10 lasting 3 frames ends 3
        // frames' worth of seconds after its start.
        if (hasDurations && record.duration > 0) {
            end = start + std::max(frameSeconds(record.duration), ASRConstants::secondsPerEncoderFrame);
        } else {
            // A token without a duration reaches the next token.
            end = start + ASRConstants::secondsPerEncoderFrame;
            // A token at frame 10 followed by one at frame 14 ends at frame 14's time, not frame
            // 11's. If the next token shares frame 10, the end stays one frame past the start.
            if (i + 1 < records.size()) end = std::max(end, frameSeconds(records[i + 1].timestamp));
        }
        // Keeps every timing at least one millisecond long.
        if (end <= start + 0.001) end = start + 0.001;
        const auto entry = vocabulary->find(record.tokenId);
        const std::string piece =
            entry != vocabulary->end() ? entry->second : "token_" + std::to_string(record.tokenId);
        timings.push_back({normalizedTimingToken(piece), record.tokenId, start, end, record.confidence});
    }
    return timings;
}

// An empty transcript gives minConfidence. A confidence list that is empty or whose size differs
// from tokenCount gives 0.5 with a warning; a negative tokenCount counts as 0. Otherwise the mean
// is used: 0.9 and 0.7 give 0.8. A NaN mean becomes maxConfidence, and the result is clamped to
// [minConfidence, maxConfidence].
float AsrManager::calculateConfidence(int tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences) const {
    if (isEmpty) return ASRConstants::minConfidence;
    if (tokenConfidences.empty() || tokenConfidences.size() != static_cast<size_t>(std::max(tokenCount, 0))) {
        logger_.warning("Expected token confidences but got none - this should not happen");
        return 0.5f;
    }
    const float sum = std::accumulate(tokenConfidences.begin(), tokenConfidences.end(), 0.0f);
    const float mean = sum / static_cast<float>(tokenCount);
    const float bounded = std::isnan(mean) ? ASRConstants::maxConfidence : std::min(mean, ASRConstants::maxConfidence);
    return std::max(bounded, ASRConstants::minConfidence);
}

// removedCount counts everything dropped from the front of current, including a removed
// punctuation token.
AsrManager::DeduplicatedTokens AsrManager::removeDuplicateTokenSequence(const std::vector<int>& previous,
                                                                        const std::vector<int>& current,
                                                                        int maxOverlap) const {
    std::vector<int> working = current;
    int punctuationRemoved = 0;
    // With previous ending [..., 5, P] and current [P, 7, 8], where P is a punctuation token,
    // working becomes [7, 8] and one removal is counted before any overlap search.
    if (!previous.empty() && !current.empty() && previous.back() == current.front() &&
        isPunctuationToken(current.front())) {
        working.erase(working.begin());
        punctuationRemoved = 1;
    }
    const auto equal = [](int a, int b) { return a == b; };

    // The overlap is measured against working, so its length is added to the punctuation count.
    if (const auto overlap = SequenceMatcher::findSuffixPrefixMatch(previous, working, maxOverlap, equal)) {
        logger_.debug("Found exact suffix-prefix overlap of length " + std::to_string(overlap->length));
        working.erase(working.begin(), working.begin() + overlap->length);
        return {std::move(working), overlap->length + punctuationRemoved};
    }

    const int boundary = config_.tdtConfig.boundarySearchFrames;
    // The fallback search length is capped at 15 and at the size of previous.
    const int maxSearchLength = std::min(static_cast<int>(previous.size()), 15);
    if (const auto stretch =
            SequenceMatcher::findBoundedSubstringMatch(previous, working, maxSearchLength, boundary, equal)) {
        const int start = stretch->rightStartIndex;
        logger_.debug("Found duplicate sequence length=" + std::to_string(stretch->length) +
                      " at currStart=" + std::to_string(start) + " (boundarySearch=" + std::to_string(boundary) + ")");
        // The matched stretch and everything before it in working are dropped. With
        // rightStartIndex 2 and length 3, the first 5 tokens go and 5 plus any punctuation removal
        // is reported.
        const int dropped = start + stretch->length;
        working.erase(working.begin(), working.begin() + dropped);
        return {std::move(working), dropped + punctuationRemoved};
    }
    // With no match, only the punctuation removal, if any, applies.
    return {std::move(working), punctuationRemoved};
}

}  // namespace tessaro
