/*
 * Computes speaker embeddings for each local speaker of each segmentation window, read from a
 * stream together with the audio. Each window's audio slice is prepared and queued with its
 * speaker weights until a filterbank batch is full. runWindowBatch then runs the batch and hands
 * each window to processChunk. processChunk builds one mask per local speaker, rejects weak ones,
 * resamples each remaining mask to the model's weight length, and runs the embedding model or
 * reuses a recent result. flush passes queued embeddings through the PLDA transform in batches and
 * appends the finished records. The second overload replays a complete SegmentationOutput as such
 * a stream.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <map>
#include <optional>

#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/TaskContext.h"
#include "platform/foundation/TextFormat.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.h"
#include "speech/Diarizer/Offline/Utils/ProfilingLog.h"
#include "speech/Diarizer/Offline/Utils/WeightInterpolation.h"
#include "speech/Shared/ArrayAudioSampleSource.h"

namespace tessaro {

using platform::foundation::formatC;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

using ExtractionClock = std::chrono::steady_clock;

// A weight above this counts as active, both for overlap detection and for a mask's first and last
// frame.
constexpr float extractionActivityThreshold = 0.001f;
// After overlapping frames are zeroed, a mask must keep a weight sum of at least this share of the
// window's frames: 20 for 100 frames.
constexpr float minimumMaskedShare = 0.2f;
// 2^63: the first double past the signed 64-bit range.
constexpr double extractionInt64Limit = 9223372036854775808.0;

// One accepted window waiting for its filterbank batch.
struct OfflineChunkBatchInfo {
    int64_t chunkIndex = 0;
    // The resolved offset, after the fallback for a non-finite value.
    double chunkOffsetSeconds = 0.0;
    // The resolved frame duration, after the fallback for a missing one.
    double frameDuration = 0.0;
    std::vector<std::vector<float>> speakerWeights;
};

// One accepted (window, speaker) pair waiting for its PLDA features.
struct OfflineEmbeddingPending {
    int64_t chunkIndex = 0;
    int64_t speakerIndex = 0;
    int64_t startFrame = 0;
    int64_t endFrame = 0;
    // The chosen mask, overlap-masked or raw, not necessarily the window's raw weights.
    std::vector<float> frameWeights;
    double startTime = 0.0;
    double endTime = 0.0;
    std::vector<float> embedding256;
};

// The last computed embedding of one local speaker index, for the mask-similarity skip.
struct CachedSpeakerEmbedding {
    // The mask that was last sent to the model for this speaker index, at its original length.
    std::vector<float> mask;
    // The model output that is reused when a later mask is similar enough to the stored mask.
    std::vector<float> embedding;
};

// Converts a clock duration to fractional milliseconds.
double extractionMilliseconds(ExtractionClock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

float maskWeightSum(const std::vector<float>& values) {
    float sum = 0.0f;
    for (const float value : values) sum += value;
    return sum;
}

// Returns 0 for empty masks, masks of different lengths, or an all-zero mask.
float maskCosine(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.empty() || a.size() != b.size()) return 0.0f;
    float dot = 0.0f;
    float aa = 0.0f;
    float bb = 0.0f;
    for (size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    const float denominator = std::sqrt(aa) * std::sqrt(bb);
    return denominator > 0.0f ? dot / denominator : 0.0f;
}

// Per-item mean in milliseconds, with 0 when nothing was counted.
std::string perCountText(double total, int64_t count) {
    return formatC("%.3f", count < 1 ? 0.0 : total / static_cast<double>(count));
}

}  // namespace

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const AudioSampleSource& audioSource,
                                                                         SegmentationStream segmentationStream) {
    const int64_t windowSamples = config_.samplesPerWindow();
    const double windowDuration = config_.segmentation.windowDurationSeconds;
    const double sampleRate = static_cast<double>(config_.segmentation.sampleRate);
    const auto windowBatchSize = static_cast<size_t>(std::min(modelBatchLimit_, maxModelBatch));
    // At least one row per PLDA batch.
    const auto pldaBatchSize = static_cast<size_t>(std::max<int64_t>(1, std::min(modelBatchLimit_, config_.embedding.batchSize)));
    const bool excludeOverlap = config_.embedding.excludeOverlap;
    const double minSegmentDuration = config_.embedding.minSegmentDurationSeconds;
    const auto skipStrategy = config_.embedding.skipStrategy;
    const bool usesSimilarity = skipStrategy.kind == OfflineDiarizerConfig::EmbeddingSkipStrategy::Kind::maskSimilarity;

    std::vector<TimedEmbedding> results;
    results.reserve(static_cast<size_t>(std::clamp<int64_t>(config_.embedding.batchSize, 0, maxModelBatch)) * 8);
    std::vector<OfflineEmbeddingPending> pending;
    std::vector<std::vector<float>> pldaInputs;
    pending.reserve(pldaBatchSize);
    pldaInputs.reserve(pldaBatchSize);
    std::vector<MultiArray> batchInputs;
    std::vector<OfflineChunkBatchInfo> batchInfos;
    batchInputs.reserve(windowBatchSize);
    batchInfos.reserve(windowBatchSize);
    // One window of samples, zeroed before each copy, so a window cut short at the end of the
    // audio is padded with zeros.
    std::vector<float> scratch(static_cast<size_t>(windowSamples), 0.0f);
    const int64_t totalSamples = audioSource.sampleCount();
    // Keyed by local speaker index. Clearing it after each window batch limits reuse to windows of
    // the same batch.
    std::map<int64_t, CachedSpeakerEmbedding> similarityCache;
    // Interpolation coefficients keyed by input mask length, built once for each length.
    std::map<int64_t, WeightInterpolation::InterpolationCoefficients> coefficientsByLength;

    ExtractionClock::duration fbankTotal{}, maskPrepTotal{}, resampleTotal{}, embeddingTotal{}, pldaTotal{};
    int64_t windowsPrepared = 0, windowBatchesRun = 0, pldaBatchesRun = 0, pldaRowsReceived = 0;
    int64_t maskEvaluations = 0, validMasks = 0, skipped = 0, fallbackMasks = 0, emptyMasks = 0;
    double totalActivity = 0.0;

    // A failed warmup is logged and extraction continues; cancellation still propagates.
    try {
        performEmbeddingWarmup();
    } catch (const platform::concurrency::CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        logger_.debug(std::string("Embedding warmup skipped due to error: ") + error.what());
    }

    // The transform must return exactly one row per pending record, or processing fails. Records
    // keep their queue order, so row i belongs to pending[i].
    const auto flush = [&] {
        const auto started = ExtractionClock::now();
        auto rows = pldaTransform_.transform(pldaInputs);
        pldaTotal += ExtractionClock::now() - started;
        ++pldaBatchesRun;
        pldaRowsReceived += static_cast<int64_t>(rows.size());
        if (rows.size() != pending.size()) {
            throw OfflineDiarizationError::processingFailed("PldaRho batch size mismatch (expected " +
                                                            std::to_string(pending.size()) + ", got " +
                                                            std::to_string(rows.size()) + ")");
        }
        for (size_t i = 0; i < pending.size(); ++i) {
            auto& record = pending[i];
            results.push_back({record.chunkIndex, record.speakerIndex, record.startFrame, record.endFrame,
                               std::move(record.frameWeights), record.startTime, record.endTime,
                               std::move(record.embedding256), std::move(rows[i])});
        }
        pending.clear();
        pldaInputs.clear();
    };

    // Handles one window: the speaker count comes from the first frame, and a window with no
    // frames or no speakers adds nothing.
    const auto processChunk = [&](const OfflineChunkBatchInfo& info, const MultiArray& fbankFeatures) {
        const auto& frames = info.speakerWeights;
        const auto frameCount = static_cast<int64_t>(frames.size());
        const auto speakerCount = frameCount > 0 ? static_cast<int64_t>(frames.front().size()) : 0;
        if (frameCount == 0 || speakerCount == 0) return;

        float minFrames = 1.0f;
        if (info.frameDuration > 0) {
            // Example: a 1.0 s minimum with 0.25 s frames needs 4 frames. Without a positive frame
            // duration the minimum stays 1.
            const double needed = std::ceil(minSegmentDuration / info.frameDuration);
            // A NaN, infinite or too-large frame count stops processing with an error.
            if (!(std::fabs(needed) < extractionInt64Limit)) {
                throw OfflineDiarizationError::processingFailed(
                    "Window " + std::to_string(info.chunkIndex) + ": minimum segment frame count " +
                    platform::foundation::describe(needed) + " does not fit a 64-bit integer");
            }
            minFrames = static_cast<float>(std::max<int64_t>(1, static_cast<int64_t>(needed)));
        }
        std::vector<bool> overlapping(static_cast<size_t>(frameCount), false);
        if (excludeOverlap) {
            for (int64_t f = 0; f < frameCount; ++f) {
                int active = 0;
                for (const float weight : frames[static_cast<size_t>(f)]) active += weight > extractionActivityThreshold ? 1 : 0;
                // A frame overlaps when at least two speakers are active in it.
                overlapping[static_cast<size_t>(f)] = active >= 2;
            }
        }

        MultiArray rowMajor = memoryOptimizer_->getPooledBuffer(
            "offline_embedding_row_major_" + std::to_string(frameCount) + "_" + std::to_string(speakerCount),
            {frameCount, speakerCount}, MultiArrayDataType::float32);
        // Zeroing first keeps the padded entries at 0 for short frames.
        rowMajor.fill(0.0);
        float* rowData = rowMajor.data<float>();
        const int64_t rowStride = rowMajor.strides()[0];
        for (int64_t f = 0; f < frameCount; ++f) {
            // A frame with fewer weights than the window's speakers counts the missing ones as 0.
            const auto& frame = frames[static_cast<size_t>(f)];
            const auto available = std::min<size_t>(frame.size(), static_cast<size_t>(speakerCount));
            std::copy_n(frame.begin(), available, rowData + f * rowStride);
        }
        MultiArray transposed = memoryOptimizer_->getPooledBuffer(
            "offline_embedding_transposed_" + std::to_string(speakerCount) + "_" + std::to_string(frameCount),
            {speakerCount, frameCount}, MultiArrayDataType::float32);
        float* transposedData = transposed.data<float>();
        const int64_t transposedStride = transposed.strides()[0];
        // Transposing makes each speaker's weights contiguous. Every element of the transposed
        // buffer is written here, so it needs no fill.
        for (int64_t f = 0; f < frameCount; ++f) {
            for (int64_t s = 0; s < speakerCount; ++s) transposedData[s * transposedStride + f] = rowData[f * rowStride + s];
        }

        for (int64_t j = 0; j < speakerCount; ++j) {
            const auto maskStarted = ExtractionClock::now();
            const float* row = transposedData + j * transposedStride;
            std::vector<float> frameWeights(row, row + frameCount);
            const float weightSum = maskWeightSum(frameWeights);
            // A speaker with no positive total weight is counted as empty.
            if (frameWeights.empty() || weightSum <= 0.0f) {
                maskPrepTotal += ExtractionClock::now() - maskStarted;
                ++emptyMasks;
                continue;
            }
            std::vector<float> masked = frameWeights;
            for (int64_t f = 0; f < frameCount; ++f) {
                if (overlapping[static_cast<size_t>(f)]) masked[static_cast<size_t>(f)] = 0.0f;
            }
            const float maskedSum = maskWeightSum(masked);
            // A speaker whose weight lies mostly in overlapping frames is rejected here with no
            // fallback.
            if (maskedSum < minimumMaskedShare * static_cast<float>(frameCount)) {
                maskPrepTotal += ExtractionClock::now() - maskStarted;
                ++emptyMasks;
                continue;
            }
            std::vector<float> chosen;
            float activity = 0.0f;
            // Example: 100 frames with a minimum of 25 and a masked sum of 22 passes the share
            // check above, but falls back to the raw weights.
            if (maskedSum >= minFrames) {
                chosen = std::move(masked);
                activity = maskedSum;
            } else {
                ++fallbackMasks;
                chosen = frameWeights;
                activity = weightSum;
            }
            const auto maskPrepared = ExtractionClock::now();
            maskPrepTotal += maskPrepared - maskStarted;
            if (activity <= 0.0f) {
                ++emptyMasks;
                continue;
            }

            std::vector<float> resampled;
            const auto chosenLength = static_cast<int64_t>(chosen.size());
            // The mask is resampled to the model's weight length; a matching length is copied as
            // is. Without a positive weight length the mask stays empty and is skipped.
            if (!chosen.empty() && weightFrameCount_ > 0) {
                if (chosenLength == weightFrameCount_) {
                    resampled = chosen;
                } else {
                    auto it = coefficientsByLength.find(chosenLength);
                    if (it == coefficientsByLength.end()) {
                        it = coefficientsByLength.emplace(chosenLength, WeightInterpolation::InterpolationCoefficients(
                                                                            chosenLength, weightFrameCount_)).first;
                    }
                    resampled = it->second.interpolate(chosen);
                }
            }
            const float resampledSum = maskWeightSum(resampled);
            const auto resampleDone = ExtractionClock::now();
            resampleTotal += resampleDone - maskPrepared;
            if (resampled.empty() || resampledSum <= 0.0f) {
                ++emptyMasks;
                continue;
            }

            std::vector<float> embedding;
            // Reuse compares the chosen mask before resampling. The cache is updated only when the
            // model runs, so later masks are compared with the last mask that was actually
            // embedded.
            const auto cached = usesSimilarity ? similarityCache.find(j) : similarityCache.end();
            if (cached != similarityCache.end() && maskCosine(chosen, cached->second.mask) >= skipStrategy.threshold) {
                embedding = cached->second.embedding;
                ++skipped;
            } else {
                const MultiArray weightsInput = prepareWeightsInput(resampled);
                embedding = runEmbeddingModel(fbankFeatures, weightsInput);
                embeddingTotal += ExtractionClock::now() - resampleDone;
                if (usesSimilarity) similarityCache[j] = CachedSpeakerEmbedding{chosen, embedding};
            }

            int64_t startFrame = 0;
            int64_t endFrame = 0;
            bool hasActive = false;
            // The span runs from the first to the last frame above the activity threshold; with
            // none, both frames are 0.
            for (int64_t f = 0; f < chosenLength; ++f) {
                if (chosen[static_cast<size_t>(f)] > extractionActivityThreshold) {
                    if (!hasActive) startFrame = f;
                    endFrame = f;
                    hasActive = true;
                }
            }
            if (!hasActive) endFrame = startFrame;
            const double startTime = info.chunkOffsetSeconds + info.frameDuration * static_cast<double>(startFrame);
            // endFrame is inclusive, so 1 is added: offset 10, 0.25 s frames and frames 4 to 7
            // give 11.0 to 12.0 s.
            const double endTime = info.chunkOffsetSeconds + info.frameDuration * static_cast<double>(endFrame + 1);
            ++validMasks;
            pldaInputs.push_back(embedding);
            pending.push_back({info.chunkIndex, j, startFrame, endFrame, std::move(chosen), startTime, endTime, std::move(embedding)});
            // A full PLDA batch is flushed at once, even in the middle of a window.
            if (pldaInputs.size() >= pldaBatchSize) flush();
            totalActivity += static_cast<double>(activity);
        }
        // Counts every speaker slot, including the rejected ones.
        maskEvaluations += speakerCount;
    };

    const auto runWindowBatch = [&] {
        const auto started = ExtractionClock::now();
        const auto features = runFbankBatch(batchInputs);
        fbankTotal += ExtractionClock::now() - started;
        ++windowBatchesRun;
        // The batch must yield one feature array per queued window, or processing fails.
        if (features.size() != batchInfos.size()) {
            throw OfflineDiarizationError::processingFailed("FBANK batch produced mismatched output count (" +
                                                            std::to_string(features.size()) + " vs " +
                                                            std::to_string(batchInfos.size()) + ")");
        }
        for (size_t k = 0; k < batchInfos.size(); ++k) processChunk(batchInfos[k], features[k]);
        similarityCache.clear();
        batchInputs.clear();
        batchInfos.clear();
    };

    while (auto chunk = segmentationStream.next()) {
        // Cancellation is checked once per streamed window.
        platform::concurrency::checkCancellation();
        if (chunk->speakerWeights.empty()) continue;
        const auto frameCount = static_cast<double>(chunk->speakerWeights.size());
        // Without a positive frame duration, the window length is divided by the frame count: 10 s
        // over 500 frames gives 0.02 s.
        const double frameDuration = chunk->frameDuration > 0 ? chunk->frameDuration : windowDuration / frameCount;
        const double offset = std::isfinite(chunk->chunkOffsetSeconds) ? chunk->chunkOffsetSeconds
                                                                        : static_cast<double>(chunk->chunkIndex) * windowDuration;
        // Rounds the start to a sample index; a start outside the signed 64-bit range stops
        // processing with an error.
        const double startPosition = std::round(offset * sampleRate);
        if (!(std::fabs(startPosition) < extractionInt64Limit)) {
            throw OfflineDiarizationError::processingFailed("Window " + std::to_string(chunk->chunkIndex) + ": start sample " +
                                                            platform::foundation::describe(startPosition) +
                                                            " does not fit a 64-bit integer");
        }
        // The start is clamped into the audio, and the length is cut at the end of the audio, so a
        // window past the end is skipped.
        const int64_t start = std::clamp<int64_t>(static_cast<int64_t>(startPosition), 0, totalSamples);
        const int64_t end = start + std::min(windowSamples, totalSamples - start);
        if (end <= start) continue;

        std::fill(scratch.begin(), scratch.end(), 0.0f);
        audioSource.copySamples(scratch, start, windowSamples);
        // The full scratch window is passed along with the number of real samples.
        batchInputs.push_back(prepareFbankInput(scratch.data(), end - start));
        ++windowsPrepared;
        batchInfos.push_back({chunk->chunkIndex, offset, frameDuration, std::move(chunk->speakerWeights)});
        if (batchInfos.size() >= windowBatchSize) runWindowBatch();
    }
    // Drains the window batch before the final flush, because processChunk can still queue PLDA
    // inputs.
    if (!batchInfos.empty()) runWindowBatch();
    if (!pending.empty()) flush();

    if (validMasks < 1) {
        logger_.debug("Embedding extractor produced no valid speaker masks");
    } else {
        // meanActiveFrames is the summed mask activity divided by the number of valid masks.
        logger_.debug("Embedding masks generated: " + std::to_string(results.size()) +
                      " (meanActiveFrames=" + formatC("%.2f", totalActivity / static_cast<double>(validMasks)) +
                      ", fallbackMasks=" + std::to_string(fallbackMasks) + ", emptyMasks=" + std::to_string(emptyMasks) + ")");
    }
    // Timings are logged only when some window, mask or PLDA row was processed.
    if (windowsPrepared >= 1 || maskEvaluations >= 1 || pldaRowsReceived >= 1) {
        const double t1 = extractionMilliseconds(fbankTotal);
        const double t2 = extractionMilliseconds(maskPrepTotal);
        const double t3 = extractionMilliseconds(resampleTotal);
        const double t4 = extractionMilliseconds(embeddingTotal);
        const double t5 = extractionMilliseconds(pldaTotal);
        std::string line = "Embedding timings: fbankTotal=" + formatC("%.2f", t1) + "ms (perWindow=" + perCountText(t1, windowsPrepared) +
                           "ms), maskPrepTotal=" + formatC("%.2f", t2) + "ms (perEval=" + perCountText(t2, maskEvaluations) +
                           "ms), resampleTotal=" + formatC("%.2f", t3) + "ms (perValid=" + perCountText(t3, validMasks) +
                           "ms), embeddingTotal=" + formatC("%.2f", t4) + "ms (perValid=" + perCountText(t4, validMasks) +
                           "ms), pldaTotal=" + formatC("%.2f", t5) + "ms (perValid=" + perCountText(t5, validMasks) +
                           "ms), batches(fbank=" + std::to_string(windowBatchesRun) + ", plda=" + std::to_string(pldaBatchesRun) + ")";
        // The number of embeddings reused from the cache out of all valid masks.
        if (skipped >= 1) line += ", skipped=" + std::to_string(skipped) + "/" + std::to_string(validMasks);
        logger_.debug(line);
        emitOfflineProfileLog("OfflineEmbedding", line);
    }
    return results;
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const std::vector<float>& audio,
                                                                         const SegmentationOutput& segmentation) {
    const auto source = ArrayAudioSampleSource::borrowing(audio);
    auto [stream, continuation] = SegmentationStream::makeStream();
    // Windows without speaker weights are not yielded. A missing offset falls back to index ×
    // window duration, and missing log-probabilities become an empty list.
    for (int64_t i = 0; i < segmentation.numChunks; ++i) {
        const auto index = static_cast<size_t>(i);
        if (index >= segmentation.speakerWeights.size() || segmentation.speakerWeights[index].empty()) continue;
        const double offset = index < segmentation.chunkOffsets.size()
                                  ? segmentation.chunkOffsets[index]
                                  : config_.segmentation.windowDurationSeconds * static_cast<double>(i);
        continuation.yield(SegmentationChunk{i, offset, segmentation.frameDuration,
                                             index < segmentation.logProbs.size() ? segmentation.logProbs[index]
                                                                                  : std::vector<std::vector<float>>{},
                                             segmentation.speakerWeights[index]});
    }
    // The whole stream is filled and finished before the streaming overload consumes it.
    continuation.finish();
    return extractEmbeddings(source, std::move(stream));
}

}  // namespace tessaro
