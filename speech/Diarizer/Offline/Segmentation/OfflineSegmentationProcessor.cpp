/*
 * Slides fixed windows over the audio source and runs the segmentation model on batches of up to
 * maxBatchWindows windows. It decodes each output frame's best powerset class into per-speaker 0/1
 * weights and also keeps normalized log-probabilities. Each decoded window goes to the optional
 * chunk handler until that handler asks to stop. Every decoded window also goes into the returned
 * SegmentationOutput in window order. Window contents come from a lambda that reuses the previous
 * window's overlap, so windows must be filled in ascending start order. Diagnostics and timings
 * accumulate across batches and are only logged at the end.
 */
#include "speech/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <numeric>
#include <optional>

#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/TaskContext.h"
#include "platform/foundation/TextFormat.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Diarizer/Offline/Utils/ProfilingLog.h"
#include "speech/Diarizer/Offline/Utils/VDSPOperations.h"
#include "speech/Shared/MLModelExtensions.h"
#include "speech/Shared/ZeroCopyDiarizerFeatureProvider.h"

namespace tessaro {

using platform::foundation::formatC;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

// Cut-offs for the winning-probability histogram; each count holds the speech frames whose
// probability is at or above that cut-off, so the counts are cumulative.
constexpr std::array<float, 9> segmentationWinningThresholds = {0.5f, 0.7f, 0.8f, 0.9f, 0.95f, 0.98f, 0.99f, 0.995f, 0.999f};

double segmentationMilliseconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// The output the model gives under "segments", else "log_probs", else its first multi-array.
std::optional<MultiArray> segmentationOutputArray(const platform::ml::FeatureProvider& output) {
    for (const char* name : {"segments", "log_probs"}) {
        if (auto array = output.multiArray(name)) return array;
    }
    for (const auto& name : output.featureNames()) {
        if (auto array = output.multiArray(name)) return array;
    }
    return std::nullopt;
}

// Diagnostics over every decoded frame; they change no output.
struct SegmentationDiagnostics {
    // Only the first 8 classes are tallied; frames whose best class is 8 or more are left out of
    // the histogram.
    std::array<int64_t, 8> classFrames{};
    std::array<float, 8> classProbabilitySums{};
    int64_t maskSpeechFrames = 0;
    int64_t speechFrames = 0;
    float winningSum = 0;
    // Min starts at 1 and max at 0, so the first speech frame sets both.
    float winningMin = 1.0f;
    float winningMax = 0.0f;
    float emptyClassSum = 0;
    std::array<int64_t, 9> thresholdCounts{};
};

}  // namespace

// Maps a class index to its set of active local speakers: class 0 is no speaker, 1–3 are single
// speakers, 4–6 are pairs and 7 is all three.
OfflineSegmentationProcessor::OfflineSegmentationProcessor()
    : logger_("OfflineSegmentation"),
      signposter_("com.tessaro.diarization", platform::system::Signposter::pointsOfInterest),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()),
      powerset_({{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}}) {}

// The pooled buffer is keyed by chunk size, so repeated runs with the same window reuse it. It is
// zeroed because the model reads it. Cancellation propagates, and any other error only skips the
// warm-up.
void OfflineSegmentationProcessor::performWarmup(const platform::ml::Model& model, int64_t chunkSize) {
    try {
        MultiArray input = memoryOptimizer_->getPooledBuffer("offline_segmentation_warmup_" + std::to_string(chunkSize),
                                                             {1, 1, chunkSize}, MultiArrayDataType::float32);
        input.fill(0.0);
        const ZeroCopyDiarizerFeatureProvider provider({{"audio", input}});
        static_cast<void>(compatPrediction(model, provider));
    } catch (const platform::concurrency::CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        logger_.debug(std::string("Segmentation warmup skipped due to error: ") + error.what());
    }
}

SegmentationOutput OfflineSegmentationProcessor::process(const AudioSampleSource& audioSource,
                                                         const platform::ml::Model& segmentationModel,
                                                         const OfflineDiarizerConfig& config,
                                                         const ChunkHandler& chunkHandler) {
    const int64_t totalSamples = audioSource.sampleCount();
    // An empty source is reported as no speech before the model is touched.
    if (totalSamples <= 0) throw OfflineDiarizationError::noSpeechDetected();
    const int64_t chunkSize = config.samplesPerWindow();
    const int64_t stepSize = config.samplesPerStep();
    const double windowDuration = config.segmentation.windowDurationSeconds;
    const double sampleRate = static_cast<double>(config.segmentation.sampleRate);
    const float onsetThreshold = config.segmentation.speechOnsetThreshold;
    logger_.debug("Offline segmentation: chunkSize=" + std::to_string(chunkSize) + ", stepSize=" + std::to_string(stepSize) +
                  ", totalSamples=" + std::to_string(totalSamples));

    performWarmup(segmentationModel, chunkSize);
    platform::concurrency::checkCancellation();

    // Eight entries; decoded classes are clamped below this.
    const int64_t classLimit = static_cast<int64_t>(powerset_.size());
    std::vector<float> windowBuffer(static_cast<size_t>(chunkSize), 0.0f);
    int64_t previousStart = 0;
    bool hasFilledWindow = false;
    // Each window is samples s ... s + chunkSize − 1, zeros past the end; an overlapping
    // successor only reads its new step.
    const auto populateWindow = [&](float* destination, int64_t start) {
        // Fast path only when windows overlap and this start is exactly one step after the last
        // window filled. For example, chunk 160000 and step 16000 keep 144000 samples shifted left
        // and read only 16000 new ones at start + 144000. Any other start rereads the whole
        // window.
        if (stepSize < chunkSize && hasFilledWindow && start == previousStart + stepSize) {
            const int64_t kept = chunkSize - stepSize;
            std::copy(windowBuffer.begin() + stepSize, windowBuffer.end(), windowBuffer.begin());
            const int64_t readAt = start + kept;
            const int64_t readCount = std::max<int64_t>(0, std::min(stepSize, totalSamples - readAt));
            if (readCount > 0) {
                audioSource.copySamples(std::span<float>(windowBuffer).subspan(static_cast<size_t>(kept)), readAt, readCount);
            }
            // Zeros the part of the new step that lies past the end of the audio.
            std::fill(windowBuffer.begin() + kept + readCount, windowBuffer.end(), 0.0f);
        } else {
            const int64_t readCount = std::max<int64_t>(0, std::min(chunkSize, totalSamples - start));
            if (readCount > 0) audioSource.copySamples(windowBuffer, start, readCount);
            std::fill(windowBuffer.begin() + readCount, windowBuffer.end(), 0.0f);
        }
        // windowBuffer persists across calls and batches, which is what the fast path relies on;
        // the destination only receives a copy.
        std::copy(windowBuffer.begin(), windowBuffer.end(), destination);
        previousStart = start;
        hasFilledWindow = true;
    };

    SegmentationOutput output;
    output.numSpeakers = localSpeakers;
    SegmentationDiagnostics diagnostics;
    std::chrono::steady_clock::duration prepareTotal{};
    std::chrono::steady_clock::duration predictionTotal{};
    bool handlerStopped = !chunkHandler;
    int64_t windowIndex = 0;
    int64_t lastFrames = 0;
    double frameDuration = 0.0;
    int64_t nextStart = 0;
    bool isFirstBatch = true;

    while (true) {
        std::vector<int64_t> starts;
        // nextStart survives across batches, so each batch continues where the previous one
        // stopped.
        while (nextStart < totalSamples && static_cast<int64_t>(starts.size()) < maxBatchWindows) {
            starts.push_back(nextStart);
            // A step past the 64-bit range ends the windows instead of wrapping.
            nextStart = nextStart > std::numeric_limits<int64_t>::max() - stepSize ? totalSamples : nextStart + stepSize;
        }
        if (starts.empty()) {
            // The first pass gathering no window is an error; on later passes it just ends the
            // loop.
            if (isFirstBatch) throw OfflineDiarizationError::processingFailed("Segmentation produced no analysis windows");
            break;
        }
        isFirstBatch = false;
        const auto batchSize = static_cast<int64_t>(starts.size());
        // The key includes the batch size, so a smaller final batch gets its own pooled buffer
        // with the right shape.
        MultiArray input = memoryOptimizer_->getPooledBuffer(
            "offline_segmentation_audio_" + std::to_string(batchSize) + "_" + std::to_string(chunkSize),
            {batchSize, 1, chunkSize}, MultiArrayDataType::float32);
        const auto prepareStart = std::chrono::steady_clock::now();
        float* inputData = input.data<float>();
        // Window i is written at i × strides[0] of the [batch, 1, chunk] input.
        for (int64_t i = 0; i < batchSize; ++i) populateWindow(inputData + i * input.strides()[0], starts[static_cast<size_t>(i)]);
        prepareTotal += std::chrono::steady_clock::now() - prepareStart;

        const ZeroCopyDiarizerFeatureProvider provider({{"audio", input}});
        platform::ml::DictionaryFeatureProvider result;
        {
            auto interval = signposter_.beginInterval("Segmentation Model Prediction");
            // Cancellation is checked inside the signpost interval, just before the prediction.
            platform::concurrency::checkCancellation();
            const auto predictStart = std::chrono::steady_clock::now();
            result = compatPrediction(segmentationModel, provider);
            predictionTotal += std::chrono::steady_clock::now() - predictStart;
        }

        const auto scores = segmentationOutputArray(result);
        if (!scores) {
            throw OfflineDiarizationError::processingFailed("Segmentation model missing expected multiarray output. Available: " +
                                                            platform::foundation::describeList(result.featureNames()));
        }
        const auto& shape = scores->shape();
        int64_t outputWindows = 1;
        int64_t frames = 0;
        int64_t classes = 0;
        // A 2-D output is treated as one window of frames × classes; a 3-D output is windows ×
        // frames × classes.
        if (shape.size() == 2) {
            frames = shape[0];
            classes = shape[1];
        } else if (shape.size() == 3) {
            outputWindows = shape[0];
            frames = shape[1];
            classes = shape[2];
        } else {
            throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " +
                                                            platform::foundation::describeList(shape));
        }
        // This is only logged; classes beyond the powerset are folded onto its last entry further
        // down.
        if (classLimit < classes) {
            logger_.error("Segmentation model returned " + std::to_string(classes) + " classes but only " +
                          std::to_string(classLimit) + " powerset entries available");
        }
        // For example, a 10 s window with 589 frames gives about 0.017 s per frame. Each batch
        // overwrites this, so the last batch's value is returned.
        frameDuration = frames > 0 ? windowDuration / static_cast<double>(frames) : 0.0;
        lastFrames = frames;

        // Scores are read through the output's own strides and element type.
        const bool isFloat = scores->dataType() == MultiArrayDataType::float32;
        // A non-float output has no raw pointer and is read element by element through value()
        // with a full index.
        const float* scoreData = isFloat ? scores->data<float>() : nullptr;
        const auto& strides = scores->strides();
        // A 2-D output has no window axis, so its window stride is 0.
        const int64_t windowStride = shape.size() == 3 ? strides[0] : 0;
        const int64_t frameStride = strides[shape.size() - 2];
        const int64_t classStride = strides[shape.size() - 1];
        std::vector<float> x(static_cast<size_t>(classes));
        std::vector<float> probabilities(static_cast<size_t>(classes));
        // Windows of the batch beyond what the output covers are not decoded and do not appear in
        // the output.
        const int64_t windowsToDecode = std::min(outputWindows, batchSize);
        for (int64_t w = 0; w < windowsToDecode; ++w) {
            const double offsetSeconds = static_cast<double>(starts[static_cast<size_t>(w)]) / sampleRate;
            output.chunkOffsets.push_back(offsetSeconds);
            std::vector<std::vector<float>> logProbs(static_cast<size_t>(frames));
            std::vector<std::vector<float>> weights(static_cast<size_t>(frames), std::vector<float>(localSpeakers, 0.0f));
            for (int64_t f = 0; f < frames; ++f) {
                for (int64_t c = 0; c < classes; ++c) {
                    const int64_t offset = w * windowStride + f * frameStride + c * classStride;
                    x[static_cast<size_t>(c)] = isFloat ? scoreData[offset]
                                                        : static_cast<float>(scores->value(shape.size() == 3
                                                                                               ? std::vector<int64_t>{w, f, c}
                                                                                               : std::vector<int64_t>{f, c}));
                }
                // Argmax with a strict comparison, so ties keep the lowest class index.
                int64_t best = 0;
                float bestScore = std::numeric_limits<float>::lowest();
                for (int64_t c = 0; c < classes; ++c) {
                    if (x[static_cast<size_t>(c)] > bestScore) {
                        bestScore = x[static_cast<size_t>(c)];
                        best = c;
                    }
                }
                // Log-softmax: each row entry is x − logSumExp(x), and its exp is the probability.
                // For example, x = [0, ln 3] gives probabilities 0.25 and 0.75.
                const float lse = VDSPOperations::logSumExp(x);
                auto& row = logProbs[static_cast<size_t>(f)];
                row.resize(static_cast<size_t>(classes));
                for (int64_t c = 0; c < classes; ++c) {
                    row[static_cast<size_t>(c)] = x[static_cast<size_t>(c)] - lse;
                    probabilities[static_cast<size_t>(c)] = std::exp(row[static_cast<size_t>(c)]);
                }
                for (int64_t c = 0; c < std::min<int64_t>(8, classes); ++c) {
                    diagnostics.classProbabilitySums[static_cast<size_t>(c)] += probabilities[static_cast<size_t>(c)];
                }
                // Same 8-class limit as the histogram arrays.
                if (best < 8) ++diagnostics.classFrames[static_cast<size_t>(best)];

                // For example, with 10 model classes a best class of 9 decodes as entry 7 (all
                // three speakers).
                const int64_t decoded = std::min(best, classLimit - 1);
                bool hasSpeaker = false;
                for (const int64_t speaker : powerset_[static_cast<size_t>(decoded)]) {
                    // Powerset speakers at or beyond localSpeakers get no weight column and are
                    // skipped.
                    if (speaker < localSpeakers) {
                        weights[static_cast<size_t>(f)][static_cast<size_t>(speaker)] = 1.0f;
                        hasSpeaker = true;
                    }
                }
                if (hasSpeaker) {
                    ++diagnostics.speechFrames;
                    // decoded is never above best, so it is below classes whenever classes exist;
                    // the 0 covers a model that reports no classes.
                    const float p = decoded < classes ? probabilities[static_cast<size_t>(decoded)] : 0.0f;
                    diagnostics.winningMin = std::min(diagnostics.winningMin, p);
                    diagnostics.winningMax = std::max(diagnostics.winningMax, p);
                    diagnostics.winningSum += p;
                    for (size_t t = 0; t < segmentationWinningThresholds.size(); ++t) {
                        if (segmentationWinningThresholds[t] <= p) ++diagnostics.thresholdCounts[t];
                    }
                    diagnostics.emptyClassSum += classes > 0 ? probabilities[0] : 0.0f;
                }
                // Speech probability is 1 minus the empty-class probability, clamped to 0 ... 1.
                const float speechProbability = std::clamp(1.0f - (classes > 0 ? probabilities[0] : 0.0f), 0.0f, 1.0f);
                if (speechProbability >= onsetThreshold) ++diagnostics.maskSpeechFrames;
            }

            // Once the handler returns stop it is never called again, but decoding and the
            // returned output continue.
            if (!handlerStopped) {
                const SegmentationChunk chunk{windowIndex, offsetSeconds, frameDuration, logProbs, weights};
                handlerStopped = chunkHandler(chunk) == SegmentationChunkContinuation::stop;
            }
            // Weights are 0 or 1, so with an onset threshold in (0, 1] this counts each speaker's
            // active frames in the first window.
            if (windowIndex == 0) {
                std::vector<int64_t> counts(localSpeakers, 0);
                for (const auto& frame : weights) {
                    for (size_t s = 0; s < counts.size(); ++s) counts[s] += frame[s] >= onsetThreshold ? 1 : 0;
                }
                logger_.debug("Chunk 0 speaker frame counts: " + platform::foundation::describeList(counts));
            }
            output.logProbs.push_back(std::move(logProbs));
            output.speakerWeights.push_back(std::move(weights));
            ++windowIndex;
        }
        platform::concurrency::checkCancellation();
    }

    // Only frames whose best class is below 8 are counted here.
    const int64_t totalFrames = std::accumulate(diagnostics.classFrames.begin(), diagnostics.classFrames.end(), int64_t{0});
    if (totalFrames >= 1) {
        const int64_t speechFrames = totalFrames - diagnostics.classFrames[0];
        logger_.debug("Segmentation histogram: speechFrames=" + std::to_string(speechFrames) +
                      " totalFrames=" + std::to_string(totalFrames) +
                      " speechRatio=" + formatC("%.3f", static_cast<double>(speechFrames) / static_cast<double>(totalFrames)) +
                      " avgNonSpeechProb=" +
                      formatC("%.3f", static_cast<double>(diagnostics.classProbabilitySums[0]) / static_cast<double>(totalFrames)));
    }
    // Assumes every window had lastFrames frames.
    const int64_t maskFrames = windowIndex * lastFrames;
    if (maskFrames >= 1) {
        logger_.debug("Segmentation mask speech frames = " + std::to_string(diagnostics.maskSpeechFrames) + " / " +
                      std::to_string(maskFrames) + " (ratio=" +
                      formatC("%.3f", static_cast<double>(diagnostics.maskSpeechFrames) / static_cast<double>(maskFrames)) +
                      ", speechSeconds\xE2\x89\x88" +
                      formatC("%.1f", frameDuration * static_cast<double>(diagnostics.maskSpeechFrames)) + "s)");
    }
    if (diagnostics.speechFrames >= 1) {
        const auto n = static_cast<double>(diagnostics.speechFrames);
        logger_.debug("Winning speaker probability stats: count=" + std::to_string(diagnostics.speechFrames) +
                      ", avg=" + formatC("%.3f", static_cast<double>(diagnostics.winningSum) / n) +
                      ", min=" + formatC("%.3f", static_cast<double>(diagnostics.winningMin)) +
                      ", max=" + formatC("%.3f", static_cast<double>(diagnostics.winningMax)));
        std::string distribution = "Winning probability distribution ";
        for (size_t t = 0; t < segmentationWinningThresholds.size(); ++t) {
            if (t > 0) distribution += ", ";
            distribution += "\xE2\x89\xA5" + formatC("%.3f", static_cast<double>(segmentationWinningThresholds[t])) + ":" +
                            std::to_string(diagnostics.thresholdCounts[t]);
        }
        logger_.debug(distribution);
        logger_.debug("Empty-class probability on speech frames: avg=" +
                      formatC("%.3f", static_cast<double>(diagnostics.emptyClassSum) / n));
    }
    const double prepareMs = segmentationMilliseconds(prepareTotal);
    const double predictionMs = segmentationMilliseconds(predictionTotal);
    // Raised to 1 so the per-window figures never divide by zero.
    const double windows = static_cast<double>(std::max<int64_t>(windowIndex, 1));
    const std::string timings = "Segmentation timings: windows=" + std::to_string(windowIndex) +
                                " prepareTotal=" + formatC("%.2f", prepareMs) + "ms (perWindow=" +
                                formatC("%.4f", prepareMs / windows) + "ms) predictionTotal=" + formatC("%.2f", predictionMs) +
                                "ms (perWindow=" + formatC("%.4f", predictionMs / windows) + "ms)";
    logger_.debug(timings);
    emitOfflineProfileLog("OfflineSegmentation", timings);

    output.numChunks = windowIndex;
    // Frame count and duration come from the last batch decoded.
    output.numFrames = lastFrames;
    output.frameDuration = frameDuration;
    return output;
}

}  // namespace tessaro
