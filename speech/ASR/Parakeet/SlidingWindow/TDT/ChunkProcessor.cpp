/*
 * Transcribes a long recording by cutting it into overlapping chunks and decoding them in parallel
 * on a pool of AsrManager workers: the given manager plus clones sharing its models. The
 * constructor sets chunk, overlap and hop lengths in whole encoder frames, and chunks() lays out
 * the plan from them. process() schedules one task per chunk, recycling worker slots through a
 * free list and input windows through WindowPool. It then merges the token lists in chunk order
 * with mergeChunks, which aligns overlaps by token identity and time. The merged tokens are sorted
 * by frame and turned into text, timings and confidence by the manager.
 */
#include "speech/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <deque>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/concurrency/TaskContext.h"
#include "platform/concurrency/TaskGroup.h"
#include "platform/ml/MultiArray.h"
#include "speech/ASR/Parakeet/ASRConstants.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/TranscriptText.h"
#include "speech/ASR/Parakeet/TokenDeduplication/SequenceMatcher.h"
#include "speech/Shared/MLArrayCache.h"

namespace tessaro {

namespace {

constexpr int64_t frameSamples = ASRConstants::samplesPerEncoderFrame;

// Floors to a whole number of encoder frames: with F samples per frame, 2F+5 becomes 2F.
int64_t roundedDownToFrames(int64_t samples) { return samples / frameSamples * frameSamples; }

// Timestamps count encoder frames from the start of the recording, so this is the token's start in
// seconds.
double tokenSeconds(const ChunkProcessor::ChunkToken& token) {
    return static_cast<double>(token.timestamp) * ASRConstants::secondsPerEncoderFrame;
}

// A token inside the overlap of two chunks, with its position in its own chunk's list.
struct IndexedToken {
    // Position in the whole left or right list, which mergeUsingMatches needs for splicing.
    size_t index;
    ChunkProcessor::ChunkToken token;
    // Cached start in seconds, compared against the match tolerance.
    double start;
};

struct MatchedPair {
    size_t left;  // positions in the overlap lists
    size_t right;
};

// Needs at least one pair, ordered ascending on both sides. Worked example: left [a b c d], right
// [c x d e], with matches c(2,0) and d(3,2). The result starts with left's a b, then c; the right
// gap (1) beats the left gap (0), so x is taken; then d, then right's tail e, giving a b c x d e.
std::vector<ChunkProcessor::ChunkToken> mergeUsingMatches(const std::vector<MatchedPair>& matches,
                                                          const std::vector<IndexedToken>& overlapLeft,
                                                          const std::vector<IndexedToken>& overlapRight,
                                                          const std::vector<ChunkProcessor::ChunkToken>& left,
                                                          const std::vector<ChunkProcessor::ChunkToken>& right) {
    std::vector<std::pair<size_t, size_t>> pairs;
    pairs.reserve(matches.size());
    for (const auto& match : matches)
        pairs.emplace_back(overlapLeft[match.left].index, overlapRight[match.right].index);

    // pairs[0] requires a non-empty match list; both callers return earlier when there are no
    // matches.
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
    // Tokens after the last match come from the right chunk, which heard later audio.
    merged.insert(merged.end(), right.begin() + static_cast<ptrdiff_t>(pairs.back().second + 1), right.end());
    return merged;
}

// What one chunk's task hands back, with the window it read its audio into, for the next chunk.
struct TaskResult {
    int index = 0;
    std::vector<ChunkProcessor::ChunkToken> tokens;
    int workerIndex = 0;
    platform::ml::MultiArray window;
};

// Windows of one transcription: the preprocessor's input arrays, each read into by one chunk at a
// time and handed to the next chunk when its chunk is done, so a worker never needs a fresh one.
// They come from the shared pool and go back to it at the end.
class WindowPool {
public:
    // windowSamples_ fixes every window's shape at [1, windowSamples_] float32.
    explicit WindowPool(int64_t windowSamples) : windowSamples_(windowSamples) {}
    ~WindowPool() {
        // Only free windows go back to the cache; process collects every in-flight window before
        // the pool is destroyed.
        for (const auto& window : free_) sharedMLArrayCache().returnArray(window);
    }
    WindowPool(const WindowPool&) = delete;
    WindowPool& operator=(const WindowPool&) = delete;

    // Reuses a window handed back by a finished chunk; otherwise it takes a new one from the
    // shared cache.
    platform::ml::MultiArray take() {
        if (free_.empty()) return sharedMLArrayCache().getArray({1, windowSamples_}, platform::ml::MultiArrayDataType::float32);
        platform::ml::MultiArray window = std::move(free_.back());
        free_.pop_back();
        return window;
    }
    void giveBack(platform::ml::MultiArray window) { free_.push_back(std::move(window)); }

private:
    int64_t windowSamples_;
    std::vector<platform::ml::MultiArray> free_;
};

// Decodes one chunk with a fresh decoder state on its worker: its samples are read straight into
// the window, whose earlier contents past them are cleared.
std::vector<ChunkProcessor::ChunkToken> decodeChunk(AsrManager& worker, const AudioSampleSource& source,
                                                    const ChunkProcessor::Chunk& chunk,
                                                    const platform::ml::MultiArray& window, int decoderLayers,
                                                    std::optional<Language> language) {
    // A fresh decoder state per chunk keeps chunks independent, which is what lets them run in any
    // order.
    TdtDecoderState state = TdtDecoderState::make(decoderLayers);
    state.reset();
    const int64_t n = chunk.readSamples();
    // An empty read produces no tokens, and the window is left untouched.
    if (n <= 0) return {};
    float* samples = window.data<float>();
    const int64_t windowSamples = window.count();
    // The source copies what it holds of the stretch (at most n); everything after it reads as silence.
    const int64_t held = std::clamp<int64_t>(source.sampleCount() - chunk.readStart(), 0, n);
    std::fill(samples + held, samples + windowSamples, 0.0f);
    source.copySamples(std::span<float>(samples, static_cast<size_t>(n)), chunk.readStart(), n);

    // The window starts with the chunk's left context, so frames and offsets count from there:
    // every token lands on its own frame of the recording and the last frame of audio is decoded.
    const auto result = worker.executeMLInferenceWithTimings(window, n, chunk.audioFrames(), state,
                                                             static_cast<int>(chunk.contextSamples / frameSamples),
                                                             chunk.isLast, chunk.globalFrameOffset(), language);
    const TdtHypothesis& hypothesis = result.hypothesis;
    // No tokens or no encoder frames gives an empty chunk; mergeChunks and process skip over it.
    if (hypothesis.ySequence.empty() || result.encoderSequenceLength == 0) return {};
    const size_t count = hypothesis.ySequence.size();
    if (hypothesis.timestamps.size() != count || hypothesis.tokenConfidences.size() != count) {
        throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
    }
    // Durations are optional: when their count differs from the tokens', each duration is 0.
    const bool hasDurations = hypothesis.tokenDurations.size() == count;
    std::vector<ChunkProcessor::ChunkToken> tokens;
    tokens.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        tokens.push_back({hypothesis.ySequence[i], hypothesis.timestamps[i], hypothesis.tokenConfidences[i],
                          hasDurations ? hypothesis.tokenDurations[i] : 0});
    }
    return tokens;
}

}  // namespace

int ChunkProcessor::Chunk::audioFrames() const {
    // Ceiling division: 2F+1 read samples need 3 frames.
    return static_cast<int>((readSamples() + frameSamples - 1) / frameSamples);
}

// Floor division, so the offset matches the frame grid used by the timestamps.
int ChunkProcessor::Chunk::globalFrameOffset() const { return static_cast<int>(readStart() / frameSamples); }

ChunkProcessor::ChunkProcessor(std::shared_ptr<const AudioSampleSource> sampleSource, int64_t totalSamples,
                               double overlapSeconds, int melContextSamples)
    : sampleSource_(std::move(sampleSource)),
      totalSamples_(totalSamples),
      overlapSeconds_(overlapSeconds),
      melContextSamples_(melContextSamples) {
    // Leaves room in maxModelSamples for the left context and one mel hop.
    int64_t chunk = ASRConstants::maxModelSamples - melContextSamples_ - ASRConstants::melHopSize;
    // Keeps at least one frame when the context leaves too little room.
    if (chunk <= frameSamples) chunk = frameSamples;
    chunkSamples_ = roundedDownToFrames(chunk);

    int64_t overlap = static_cast<int64_t>(overlapSeconds_ * ASRConstants::sampleRate);
    // The overlap is capped at half a chunk: with a 10F chunk, a requested 8F overlap becomes 5F.
    overlap = std::min(overlap, chunkSamples_ / 2);
    overlapSamples_ = roundedDownToFrames(overlap);

    // At least one frame, so the loop in chunks() always advances.
    hopSamples_ = std::max(chunkSamples_ - overlapSamples_, frameSamples);
}

std::vector<ChunkProcessor::Chunk> ChunkProcessor::chunks() const {
    std::vector<Chunk> result;
    int64_t start = 0;
    // Worked example: total 20F, chunk 10F, hop 7F gives [0,10F), [7F,17F) and [14F,20F), with
    // only the last marked isLast. A total of 0 gives no chunks.
    for (int index = 0; start < totalSamples_; ++index, start += hopSamples_) {
        Chunk chunk;
        chunk.index = index;
        chunk.start = start;
        chunk.end = std::min(start + chunkSamples_, totalSamples_);
        if (chunk.end <= chunk.start) break;
        // The first chunk has no audio before it; later chunks read melContextSamples_ of earlier
        // audio as context.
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
    // The left chunk's last token is taken to end one frame after it starts.
    const double leftEnd = tokenSeconds(left.back()) + frameSeconds;
    const double rightStart = tokenSeconds(right.front());
    // When there is no overlap in time, the lists are simply concatenated.
    if (rightStart >= leftEnd) {
        std::vector<ChunkToken> joined = left;
        joined.insert(joined.end(), right.begin(), right.end());
        return joined;
    }

    std::vector<IndexedToken> overlapLeft;
    for (size_t i = 0; i < left.size(); ++i) {
        const double start = tokenSeconds(left[i]);
        // Left tokens whose frame ends after rightStart minus the overlap take part in matching.
        if (start + frameSeconds > rightStart - overlapSeconds_) {
            overlapLeft.push_back({i, left[i], start});
        }
    }
    std::vector<IndexedToken> overlapRight;
    for (size_t i = 0; i < right.size(); ++i) {
        const double start = tokenSeconds(right[i]);
        if (start < leftEnd + overlapSeconds_) overlapRight.push_back({i, right[i], start});
    }

    // Two tokens match when their ids are equal and their starts lie within half the overlap of
    // each other.
    const double tolerance = overlapSeconds_ / 2;
    const auto matches = [tolerance](const IndexedToken& a, const IndexedToken& b) {
        return a.token.token == b.token.token && std::abs(a.start - b.start) < tolerance;
    };
    const auto midpointCut = [&] {
        // Here rightStart < leftEnd, so the midpoint falls inside the overlap and each side keeps
        // its own half.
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
    // Fewer than two overlap tokens on either side is too little to align, so the midpoint cut is
    // used.
    if (overlapLeft.size() < 2 || overlapRight.size() < 2) return midpointCut();

    // Longest contiguous run of matches; the first found wins among equals.
    size_t bestLength = 0;
    size_t bestLeft = 0;
    size_t bestRight = 0;
    // Compares every pair of starting points, extending each run while positions match in
    // lockstep.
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
    // The run must cover at least half the left overlap: 7 left overlap tokens need a run of 3.
    if (bestLength > 0 && bestLength >= std::max<size_t>(1, overlapLeft.size() / 2)) {
        std::vector<MatchedPair> run;
        for (size_t k = 0; k < bestLength; ++k) run.push_back({bestLeft + k, bestRight + k});
        return mergeUsingMatches(run, overlapLeft, overlapRight, left, right);
    }

    // Otherwise the matches may be scattered; an empty result falls back to the midpoint cut.
    const auto common = SequenceMatcher::findLongestCommonSubsequence(overlapLeft, overlapRight, matches);
    if (common.empty()) return midpointCut();
    std::vector<MatchedPair> pairs;
    for (const auto& match : common) {
        pairs.push_back({static_cast<size_t>(match.leftStartIndex), static_cast<size_t>(match.rightStartIndex)});
    }
    return mergeUsingMatches(pairs, overlapLeft, overlapRight, left, right);
}

ASRResult ChunkProcessor::process(AsrManager& manager, std::chrono::steady_clock::time_point startTime,
                                  const std::function<void(double)>& progressHandler,
                                  std::optional<Language> language) const {
    // The pool: the manager itself, then clones sharing its models (none without models).
    const int poolSize = manager.parallelChunkConcurrency();
    std::vector<std::shared_ptr<AsrManager>> clones;
    std::vector<AsrManager*> workers = {&manager};
    // A single failed clone collapses the pool back to the manager alone, and the clones made so
    // far are released.
    for (int position = 1; position < poolSize; ++position) {
        auto clone = manager.makeWorkerClone();
        if (!clone) {
            clones.clear();
            workers = {&manager};
            break;
        }
        workers.push_back(clone.get());
        clones.push_back(std::move(clone));
        if (position == poolSize - 1) {
            logger_.debug("ChunkProcessor using worker pool of size " + std::to_string(poolSize));
        }
    }

    const auto models = manager.asrModels();
    // tdtCtc110m decodes with a 1-layer state; every other version, and a manager without models,
    // uses 2.
    const int decoderLayers = models && models->version == AsrModelVersion::tdtCtc110m ? 1 : 2;

    // Indexed by chunk index, since slots are added in plan order and chunk indices start at 0.
    std::vector<std::optional<std::vector<ChunkToken>>> results;
    std::deque<int> freeWorkers;
    for (int i = 0; i < static_cast<int>(workers.size()); ++i) freeWorkers.push_back(i);
    int inFlight = 0;
    // A window holds the longest read (a chunk and its context), padded to the model's window.
    WindowPool windows(std::max<int64_t>(ASRConstants::maxModelSamples, chunkSamples_ + melContextSamples_));

    {
        // One task slot per worker, so at most one chunk is in flight per worker.
        platform::concurrency::TaskGroup<TaskResult> group(workers.size());
        // Waits for the next finished task, stores its tokens in its chunk's slot, and frees its
        // worker and window.
        const auto collectNextResult = [&] {
            if (inFlight == 0) return;
            if (auto finished = group.next()) {
                results[static_cast<size_t>(finished->index)] = std::move(finished->tokens);
                freeWorkers.push_back(finished->workerIndex);
                windows.giveBack(std::move(finished->window));
                --inFlight;
            }
        };

        const std::vector<Chunk> plan = totalSamples_ > 0 ? chunks() : std::vector<Chunk>{};
        // Checked once before the first task is scheduled.
        if (!plan.empty()) platform::concurrency::checkCancellation();
        for (const Chunk& chunk : plan) {
            if (freeWorkers.empty()) collectNextResult();
            if (freeWorkers.empty()) freeWorkers.push_back(0);
            const int workerIndex = freeWorkers.front();
            freeWorkers.pop_front();
            // The slot is added before the task, so the chunk's index is valid when its result
            // arrives.
            results.emplace_back();

            // The worker reads its chunk itself, in parallel with the others, into a window that
            // no other chunk in flight uses.
            AsrManager* worker = workers[static_cast<size_t>(workerIndex)];
            // Capturing the shared source by value keeps it alive in the task, and each task owns
            // the window it was given.
            group.addTask([worker, source = sampleSource_, chunk, window = windows.take(), decoderLayers, language,
                           workerIndex]() mutable {
                auto tokens = decodeChunk(*worker, *source, chunk, window, decoderLayers, language);
                return TaskResult{chunk.index, std::move(tokens), workerIndex, std::move(window)};
            });
            ++inFlight;

            if (progressHandler && !chunk.isLast) {
                // Reported when a chunk is scheduled, not when it finishes: start 7F, chunk 10F
                // and total 20F give 0.85.
                const double fraction =
                    static_cast<double>(chunk.start + chunkSamples_) / static_cast<double>(totalSamples_);
                progressHandler(std::clamp(fraction, 0.0, 1.0));
            }
            if (chunk.isLast) break;
            // Collects as soon as all workers are busy, so the next chunk does not wait behind the
            // check below.
            if (freeWorkers.empty() && inFlight > 0) collectNextResult();
            platform::concurrency::checkCancellation();
        }

        // Drains the remaining tasks, checking cancellation before each wait; the group is torn
        // down at the end of this block.
        while (inFlight > 0) {
            platform::concurrency::checkCancellation();
            collectNextResult();
        }
    }

    // Merge in chunk order, whatever order the chunks finished in.
    std::vector<ChunkToken> merged;
    bool isFirst = true;
    for (auto& result : results) {
        // A slot left empty means its chunk's result was never collected, and it is skipped.
        if (!result) continue;
        merged = isFirst ? std::move(*result) : mergeChunks(merged, *result);
        isFirst = false;
    }
    if (merged.size() > 1) {
        // The stable sort keeps tokens with equal timestamps in their merged order.
        std::stable_sort(merged.begin(), merged.end(),
                         [](const ChunkToken& a, const ChunkToken& b) { return a.timestamp < b.timestamp; });
    }
    std::vector<int> ids, timestamps, durations;
    std::vector<float> confidences;
    for (const auto& token : merged) {
        ids.push_back(token.token);
        timestamps.push_back(token.timestamp);
        confidences.push_back(token.confidence);
        durations.push_back(token.duration);
    }
    // Measured from the caller's start time, so it covers the decoding and merging but not the
    // text conversion below.
    const double processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();

    ASRResult result;
    result.text = manager.convertTokensToText(ids);
    result.tokenTimings = manager.createTokenTimings(ids, timestamps, confidences, durations);
    result.confidence =
        manager.calculateConfidence(static_cast<int>(ids.size()), transcript_text::isBlank(result.text), confidences);
    // Duration uses the manager's configured sample rate.
    result.duration = static_cast<double>(totalSamples_) / static_cast<double>(manager.config().sampleRate);
    result.processingTime = processingTime;
    return result;
}

}  // namespace tessaro
