/*
 * Runs offline diarization of one sample source. A segmentation task pushes chunks through an
 * async stream to an embedding task. The caller joins both tasks, then clusters the embeddings
 * whose values are all finite: agglomerative first, then VBx refinement. It derives centroids
 * through a chain of fallbacks and assigns every embedding to its nearest centroid by cosine. The
 * resulting window × local-speaker label table goes to OfflineReconstruction for segments and a
 * speaker database. A run needs models_ to be held (process loads them when absent) and copies
 * config_ into each task.
 */
#include "speech/Diarizer/Offline/Core/OfflineDiarizerManager.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <utility>

#include "platform/concurrency/AsyncStream.h"
#include "platform/concurrency/DetachedTask.h"
#include "platform/dsp/VectorOpsDouble.h"
#include "platform/foundation/TextFormat.h"
#include "platform/system/Signposter.h"
#include "speech/Diarizer/Offline/Clustering/AHCClustering.h"
#include "speech/Diarizer/Offline/Clustering/SpeakerCountConstraints.h"
#include "speech/Diarizer/Offline/Clustering/VBxClustering.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Diarizer/Offline/Core/OfflineReconstruction.h"
#include "speech/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.h"
#include "speech/Diarizer/Offline/Extraction/PLDATransform.h"
#include "speech/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.h"
#include "speech/Shared/ArrayAudioSampleSource.h"
#include "speech/Shared/AudioSourceFactory.h"

namespace tessaro {

namespace {

using platform::foundation::describe;
using OfflineRunClock = std::chrono::steady_clock;

// Seconds elapsed on the steady clock, which wall-clock adjustments do not move.
double secondsSince(OfflineRunClock::time_point start) {
    return std::chrono::duration<double>(OfflineRunClock::now() - start).count();
}

// A fresh points-of-interest signposter for each call; the AHC and VBx stages each get their own.
platform::system::Signposter offlineDiarizationSignposter() {
    return platform::system::Signposter("com.tessaro.diarization", platform::system::Signposter::pointsOfInterest);
}

// y += a × x over n values.
void addScaledTo(const double* x, double a, double* y, size_t n) {
    for (size_t i = 0; i < n; ++i) y[i] += a * x[i];
}

// The vector scaled to unit length; a zero or empty vector stays as it is.
std::vector<double> unitLength(std::vector<double> vector) {
    // Scales by 1/√(sum of squares): [3, 4] has squares 25 and scale 0.2, giving [0.6, 0.8]. A NaN
    // sum is not above 0, so such a vector comes back unchanged.
    const double squares = platform::dsp::sumOfSquares(vector.data(), vector.size());
    if (squares > 0) {
        const double scale = 1.0 / std::sqrt(squares);
        for (auto& value : vector) value *= scale;
    }
    return vector;
}

// The label → count map in the dictionary notation of log lines, labels ascending.
std::string describeHistogram(const std::vector<int64_t>& labels) {
    // std::map keeps labels ascending: labels {1, 0, 1} give "[0: 1, 1: 2]".
    std::map<int64_t, int64_t> counts;
    for (const int64_t label : labels) ++counts[label];
    std::string text = "[";
    for (auto it = counts.begin(); it != counts.end(); ++it) {
        if (it != counts.begin()) text += ", ";
        text += std::to_string(it->first) + ": " + std::to_string(it->second);
    }
    return text + "]";
}

}  // namespace

// centroids is indexed by final label, assignments holds one label per embedding in input order,
// and chunkAssignments is the window × local-speaker table built from those labels.
struct OfflineDiarizerManager::ClusteringOutcome {
    std::vector<std::vector<double>> centroids;
    std::vector<int64_t> assignments;
    std::vector<std::vector<int64_t>> chunkAssignments;
};

OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config)
    : logger_("OfflineDiarizer"), config_(std::move(config)) {}

void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
    models_ = std::move(models);
    logger_.info("Offline diarizer models initialized");
}

DiarizationResult OfflineDiarizerManager::process(std::vector<float> audio) {
    // Raw samples are wrapped as an in-memory source; the loading time reported is 0.
    return process(ArrayAudioSampleSource(std::move(audio)), 0.0);
}

DiarizationResult OfflineDiarizerManager::process(const std::filesystem::path& url) {
    const int64_t sampleRate = config_.segmentation.sampleRate;
    // The factory takes an int rate, so the 64-bit configured value is range-checked before the
    // narrowing cast.
    if (sampleRate < 1 || sampleRate > INT_MAX) {
        throw OfflineDiarizationError::invalidConfiguration("sampleRate must be within [1, " + std::to_string(INT_MAX) +
                                                            "], got " + std::to_string(sampleRate));
    }
    auto converted = AudioSourceFactory().makeDiskBackedSource(url, static_cast<int>(sampleRate));
    try {
        auto result = process(converted.source, converted.loadDuration);
        // Cleanup runs only after the result exists; the catch path below does the same before
        // rethrowing.
        converted.source.cleanup();
        return result;
    } catch (...) {
        // The run has joined both of its tasks, so nothing reads the file any more.
        converted.source.cleanup();
        throw;
    }
}

DiarizationResult OfflineDiarizerManager::process(const AudioSampleSource& audioSource, double audioLoadingSeconds) {
    // Validation comes first, so a bad configuration fails before any model is loaded.
    config_.validate();
    // prepareModels runs with its defaults; if it leaves nothing held, the next line throws
    // modelNotLoaded.
    if (!models_) prepareModels();
    if (!models_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
    // A local copy, so each task captures models that do not depend on models_ during the run.
    const OfflineDiarizerModels models = *models_;
    const auto runStart = OfflineRunClock::now();

    using SegmentationStream = OfflineEmbeddingExtractor::SegmentationStream;
    // The continuation is the producer end, which the segmentation task yields chunks into; the
    // stream is the consumer end, which is moved into the extractor.
    auto [stream, continuation] = SegmentationStream::makeStream();

    // Both tasks read the caller's source by reference: their handles join them before this
    // function returns, whichever way it returns.
    platform::concurrency::DetachedTask segmentationTask(
        [&audioSource, model = models.segmentationModel, config = config_, continuation]() mutable {
            const auto start = OfflineRunClock::now();
            try {
                OfflineSegmentationProcessor processor;
                // A chunk the stream does not enqueue (for instance after cancellation) stops
                // segmentation instead of producing windows nobody reads.
                auto output = processor.process(audioSource, model, config, [&continuation](const SegmentationChunk& chunk) {
                    return continuation.yield(chunk) == platform::concurrency::YieldResult::enqueued
                               ? SegmentationChunkContinuation::proceed
                               : SegmentationChunkContinuation::stop;
                });
                // Finishing ends the stream so extractEmbeddings can return; the catch path
                // finishes with the exception so the consumer sees the failure instead of waiting.
                continuation.finish();
                return std::pair(std::move(output), secondsSince(start));
            } catch (...) {
                continuation.finish(std::current_exception());
                throw;
            }
        });
    platform::concurrency::DetachedTask embeddingTask(
        [&audioSource, models, config = config_, stream = std::move(stream)]() mutable {
            // The transform and extractor are built inside the task from its own copy of the
            // models.
            PLDATransform transform(models.pldaRhoModel, models.pldaPsi);
            OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel, std::move(transform), config);
            const auto start = OfflineRunClock::now();
            auto embeddings = extractor.extractEmbeddings(audioSource, std::move(stream));
            return std::pair(std::move(embeddings), secondsSince(start));
        });

    // Each stage's result and seconds are set only when that task succeeds.
    std::optional<std::pair<SegmentationOutput, double>> segmentation;
    std::optional<std::pair<std::vector<TimedEmbedding>, double>> extraction;
    std::exception_ptr failure;
    try {
        // Segmentation is awaited first; when it fails, extraction is cancelled rather than
        // awaited.
        segmentation = segmentationTask.value();
    } catch (...) {
        failure = std::current_exception();
        // The stream already carries the failure; cancelling spares the extraction the windows
        // still buffered, whose result would be dropped.
        embeddingTask.cancel();
    }
    // Extraction is awaited only after segmentation succeeded; its own failure is kept for the
    // rethrow below.
    if (!failure) {
        try {
            extraction = embeddingTask.value();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        // value() joined the task it asked; the segmentation task finished the stream either way.
        embeddingTask.join();
        std::rethrow_exception(failure);
    }
    const auto& segmentationOutput = segmentation->first;
    const auto& embeddings = extraction->first;
    logger_.debug("Segmentation completed in " + describe(segmentation->second) + "s (async)");
    logger_.debug("Embedding extraction produced " + std::to_string(embeddings.size()) + " vectors in " +
                  describe(extraction->second) + "s (async)");

    // Segmentation succeeding with no embedding at all is reported as no speech, before any
    // clustering.
    if (embeddings.empty()) throw OfflineDiarizationError::noSpeechDetected();

    const auto clusteringStart = OfflineRunClock::now();
    const ClusteringOutcome outcome = cluster(embeddings, segmentationOutput);
    const double clusteringSeconds = secondsSince(clusteringStart);
    if (outcome.assignments.empty()) {
        logger_.debug("Clustering completed in " + describe(clusteringSeconds) + "s with no assignments");
    } else {
        logger_.debug("Clustering completed in " + describe(clusteringSeconds) + "s with " +
                      std::to_string(outcome.centroids.size()) + " centroids (assignment histogram: " +
                      describeHistogram(outcome.assignments) + ")");
    }

    const OfflineReconstruction reconstruction(config_, AppLogger("OfflineReconstruction"));
    auto segments = reconstruction.buildSegments(segmentationOutput, outcome.chunkAssignments, outcome.centroids);
    auto speakerDatabase = OfflineReconstruction::buildSpeakerDatabase(segments);

    // Export runs only when a path is configured, after clustering, so its error is thrown after
    // all the diarization work.
    if (config_.exportSettings.embeddingsPath) {
        exportEmbeddings(embeddings, outcome.assignments, *config_.exportSettings.embeddingsPath);
    }

    const double wallSeconds = secondsSince(runStart);
    // Segmentation and extraction overlap, so their sum can exceed the wall time. With wall 6 s,
    // segmentation 4 s, extraction 5 s and clustering 0.5 s the difference is -3.5, which the next
    // line clamps to 0.
    const double postProcessing = wallSeconds - segmentation->second - extraction->second - clusteringSeconds;
    PipelineTimings timings(models.compilationDuration, audioLoadingSeconds, segmentation->second, extraction->second,
                            clusteringSeconds, postProcessing > 0 ? postProcessing : 0.0);
    return {std::move(segments), std::move(speakerDatabase), std::move(timings)};
}

OfflineDiarizerManager::ClusteringOutcome OfflineDiarizerManager::cluster(const std::vector<TimedEmbedding>& embeddings,
                                                                          const SegmentationOutput& segmentation) const {
    // Only reached from process after the models_ check, so the dereference has a value.
    const OfflineDiarizerModels& models = *models_;
    const PLDATransform transform(models.pldaRhoModel, models.pldaPsi);

    std::vector<std::vector<double>> vectors;
    std::vector<std::vector<double>> rhoFeatures;
    vectors.reserve(embeddings.size());
    rhoFeatures.reserve(embeddings.size());
    for (const auto& embedding : embeddings) {
        // Raw float values widened to double; all embeddings are kept here, including non-finite
        // ones, for the final assignment.
        vectors.emplace_back(embedding.embedding256.begin(), embedding.embedding256.end());
        rhoFeatures.push_back(embedding.rho128);
    }

    const auto trainingIndices = selectTrainingEmbeddings(embeddings);
    // Clustering nothing but NaN would keep every embedding a speaker of its own and cost the
    // reconstruction frames × embeddings, for a result that means nothing.
    if (trainingIndices.empty()) {
        throw OfflineDiarizationError::processingFailed("Embedding model produced no finite embedding (" +
                                                        std::to_string(embeddings.size()) + " embeddings)");
    }
    std::vector<std::vector<double>> trainingEmbeddings;
    std::vector<std::vector<double>> trainingRho;
    // Training rows stay in original order: training row k is embedding trainingIndices[k].
    for (const int64_t index : trainingIndices) {
        trainingEmbeddings.push_back(vectors[static_cast<size_t>(index)]);
        trainingRho.push_back(rhoFeatures[static_cast<size_t>(index)]);
    }
    logger_.debug("Clustering will use " + std::to_string(trainingIndices.size()) + "/" + std::to_string(embeddings.size()) +
                  " embeddings (NaN filtered)");

    std::vector<int64_t> initialClusters;
    // AHC is asked only with two or more vectors; a single finite embedding forms cluster 0 on its
    // own.
    if (trainingEmbeddings.size() >= 2) {
        const AHCClustering ahc(AppLogger("OfflineAHC"), offlineDiarizationSignposter());
        initialClusters = ahc.cluster(trainingEmbeddings, config_.clustering.threshold);
    } else if (trainingEmbeddings.size() == 1) {
        initialClusters = {0};
    }

    VBxOutput vbxOutput;
    if (!trainingRho.empty() && !initialClusters.empty()) {
        const auto& counts = config_.clustering;
        std::optional<SpeakerCountConstraints> constraints;
        // Speaker-count constraints are resolved only when a count is configured, and they are
        // bounded by the number of training embeddings.
        if (counts.numSpeakers || counts.minSpeakers || counts.maxSpeakers) {
            constraints = SpeakerCountConstraints::resolve(static_cast<int64_t>(trainingEmbeddings.size()), counts.numSpeakers,
                                                           counts.minSpeakers, counts.maxSpeakers);
        }
        const VBxClustering vbx(config_, transform, AppLogger("OfflineVBx"), offlineDiarizationSignposter());
        vbxOutput = vbx.refineWithConstraints(trainingRho, trainingEmbeddings, initialClusters, constraints);
    } else {
        // Without VBx the AHC labels stand as the only hard assignment, and the cluster count is
        // the highest label + 1 (labels {0, 2, 1} give 3).
        vbxOutput.hardClusters = {initialClusters};
        vbxOutput.numClusters = initialClusters.empty() ? 0 : *std::max_element(initialClusters.begin(), initialClusters.end()) + 1;
    }

    ClusteringOutcome outcome;
    // Centroids come from the training embeddings only; if none result, one mean of all vectors
    // stands in.
    outcome.centroids = computeCentroids(trainingEmbeddings, vbxOutput, initialClusters);
    if (outcome.centroids.empty()) outcome.centroids = computeFallbackCentroids(vectors);
    // Every embedding gets a label, including those left out of training, so the chunk table
    // covers them all.
    outcome.assignments = assignEmbeddings(vectors, outcome.centroids);
    // The centroid count bounds the labels the table accepts.
    outcome.chunkAssignments = buildChunkAssignments(segmentation, embeddings, outcome.assignments,
                                                     static_cast<int64_t>(outcome.centroids.size()));
    return outcome;
}

std::vector<int64_t> OfflineDiarizerManager::selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings) {
    std::vector<int64_t> indices;
    for (size_t i = 0; i < timedEmbeddings.size(); ++i) {
        const auto& values = timedEmbeddings[i].embedding256;
        // all_of is true on an empty range, so an empty embedding256 counts as finite.
        if (std::all_of(values.begin(), values.end(), [](float value) { return std::isfinite(value); })) {
            indices.push_back(static_cast<int64_t>(i));
        }
    }
    return indices;
}

std::vector<std::vector<double>> OfflineDiarizerManager::computeCentroids(const std::vector<std::vector<double>>& trainingEmbeddings,
                                                                          const VBxOutput& vbxOutput,
                                                                          const std::vector<int64_t>& initialClusters) {
    if (trainingEmbeddings.empty()) return {};
    // Preference order: adjusted VBx centroids, then gamma-weighted means, then the means of the
    // initial clusters.
    if (vbxOutput.wasAdjusted && !vbxOutput.centroids.empty()) return vbxOutput.centroids;
    if (!vbxOutput.gamma.empty() && !vbxOutput.pi.empty()) {
        const size_t dimension = trainingEmbeddings.front().size();
        // Only rows present in both the embeddings and gamma contribute.
        const size_t frames = std::min(trainingEmbeddings.size(), vbxOutput.gamma.size());
        std::vector<std::vector<double>> centroids;
        for (size_t s = 0; s < vbxOutput.pi.size(); ++s) {
            // The negated test also skips a NaN prior. Surviving speakers are renumbered
            // compactly: pi = [0.6, 1e-9, 0.4] gives centroid 0 from speaker 0 and centroid 1 from
            // speaker 2.
            if (!(vbxOutput.pi[s] > 1e-7)) continue;
            std::vector<double> centroid(dimension, 0.0);
            double weightSum = 0;
            for (size_t t = 0; t < frames; ++t) {
                const auto& row = vbxOutput.gamma[t];
                // A gamma row shorter than the speaker index contributes weight 0.
                const double weight = s < row.size() ? row[s] : 0.0;
                // Zero, negative and NaN weights are all skipped.
                if (!(weight > 0)) continue;
                const auto& embedding = trainingEmbeddings[t];
                // An embedding shorter than the first one adds only its own length.
                const size_t n = std::min(dimension, embedding.size());
                addScaledTo(embedding.data(), weight, centroid.data(), n);
                weightSum += weight;
            }
            // A speaker with no positive weight keeps an all-zero centroid, which is still pushed
            // and still takes a label.
            if (weightSum > 0) {
                for (auto& value : centroid) value /= weightSum;
            }
            centroids.push_back(std::move(centroid));
        }
        if (!centroids.empty()) return centroids;
    }
    // Also reached when every prior is at or below 1e-7, since no centroid was produced then.
    return computeCentroidsFromClusters(trainingEmbeddings, initialClusters);
}

std::vector<std::vector<double>> OfflineDiarizerManager::computeCentroidsFromClusters(
    const std::vector<std::vector<double>>& embeddings, const std::vector<int64_t>& clusters) {
    // A length mismatch yields nothing, which makes cluster() fall back to the single overall
    // mean.
    if (embeddings.empty() || embeddings.size() != clusters.size()) return {};
    // Centroids come out in ascending label order, so a centroid's index is its label's rank:
    // labels {5, 2} put label 2's mean at index 0.
    std::map<int64_t, std::pair<std::vector<double>, int64_t>> sums;
    for (size_t i = 0; i < embeddings.size(); ++i) {
        auto [it, isNew] = sums.try_emplace(clusters[i]);
        auto& [sum, count] = it->second;
        // Each sum takes the length of the first embedding with that label; later ones add at most
        // that many values.
        if (isNew) sum.assign(embeddings[i].size(), 0.0);
        addScaledTo(embeddings[i].data(), 1.0, sum.data(), std::min(sum.size(), embeddings[i].size()));
        ++count;
    }
    std::vector<std::vector<double>> centroids;
    for (auto& [label, entry] : sums) {
        // Every entry was counted at least once, so the division is never by zero.
        for (auto& value : entry.first) value /= static_cast<double>(entry.second);
        centroids.push_back(std::move(entry.first));
    }
    return centroids;
}

std::vector<std::vector<double>> OfflineDiarizerManager::computeFallbackCentroids(const std::vector<std::vector<double>>& vectors) {
    if (vectors.empty()) return {};
    // The first vector fixes the dimension; longer vectors are truncated, shorter ones add only
    // their own values.
    std::vector<double> mean(vectors.front().size(), 0.0);
    for (const auto& vector : vectors) {
        addScaledTo(vector.data(), 1.0, mean.data(), std::min(mean.size(), vector.size()));
    }
    // The divisor is the count of all vectors, whatever their lengths.
    const double scale = 1.0 / static_cast<double>(vectors.size());
    for (auto& value : mean) value *= scale;
    return {std::move(mean)};
}

std::vector<int64_t> OfflineDiarizerManager::assignEmbeddings(const std::vector<std::vector<double>>& embeddingFeatures,
                                                              const std::vector<std::vector<double>>& centroids) {
    if (embeddingFeatures.empty()) return {};
    // With no centroid every embedding falls to label 0.
    if (centroids.empty()) return std::vector<int64_t>(embeddingFeatures.size(), 0);
    std::vector<std::vector<double>> unitCentroids;
    unitCentroids.reserve(centroids.size());
    // Centroids are normalized once, so each score below is a plain dot product of unit vectors,
    // the cosine.
    for (const auto& centroid : centroids) unitCentroids.push_back(unitLength(centroid));
    std::vector<int64_t> labels;
    labels.reserve(embeddingFeatures.size());
    for (const auto& features : embeddingFeatures) {
        const auto unit = unitLength(features);
        int64_t best = 0;
        double bestScore = -std::numeric_limits<double>::infinity();
        for (size_t c = 0; c < unitCentroids.size(); ++c) {
            const auto& centroid = unitCentroids[c];
            // A centroid whose length differs from the embedding scores 0, not an error. An
            // embedding whose every score is NaN keeps label 0.
            const double score = centroid.size() == unit.size() ? platform::dsp::dot(unit.data(), centroid.data(), unit.size()) : 0.0;
            // Only a strictly greater score moves: ties keep the lower index and NaN never wins.
            if (score > bestScore) {
                bestScore = score;
                best = static_cast<int64_t>(c);
            }
        }
        labels.push_back(best);
    }
    return labels;
}

std::vector<std::vector<int64_t>> OfflineDiarizerManager::buildChunkAssignments(const SegmentationOutput& segmentation,
                                                                                const std::vector<TimedEmbedding>& timedEmbeddings,
                                                                                const std::vector<int64_t>& assignments,
                                                                                int64_t clusterCount) {
    // Negative window or speaker counts give an empty table instead of a failed allocation.
    const int64_t rows = std::max<int64_t>(0, segmentation.numChunks);
    const int64_t columns = std::max<int64_t>(0, segmentation.numSpeakers);
    // -2 marks a cell with no labelled embedding.
    std::vector<std::vector<int64_t>> table(static_cast<size_t>(rows), std::vector<int64_t>(static_cast<size_t>(columns), -2));
    const size_t count = std::min(timedEmbeddings.size(), assignments.size());
    for (size_t i = 0; i < count; ++i) {
        const auto& embedding = timedEmbeddings[i];
        const int64_t label = assignments[i];
        // Out-of-range windows, speakers and labels are skipped silently. Of several embeddings in
        // one cell, the last one's label stays: chunk 3, speaker 1, label 2 sets table[3][1] = 2.
        if (embedding.chunkIndex < 0 || embedding.chunkIndex >= rows) continue;
        if (embedding.speakerIndex < 0 || embedding.speakerIndex >= columns) continue;
        if (label < 0 || label >= clusterCount) continue;
        table[static_cast<size_t>(embedding.chunkIndex)][static_cast<size_t>(embedding.speakerIndex)] = label;
    }
    return table;
}

}  // namespace tessaro
