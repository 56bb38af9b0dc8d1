#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/Model.h"
#include "platform/ml/ModelConfiguration.h"
#include "speech/Diarizer/DiarizationResult.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerConfig.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerModels.h"
#include "speech/Diarizer/Offline/Core/SegmentationOutput.h"
#include "speech/Diarizer/Offline/Core/TimedEmbedding.h"
#include "speech/Diarizer/Offline/Core/VBxOutput.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioSampleSource.h"

namespace tessaro {

// Diarizes a whole recording at once: segmentation of overlapping windows and embedding
// extraction run side by side on two tasks of their own, then clustering (agglomerative, VBx,
// k-means when the speaker count is out of bounds), reconstruction into exclusive segments named
// "S1", "S2", …, a speaker database and stage timings. Prepares and prewarms its models on first
// use. Holds no lock: calls on one manager must not overlap.
class OfflineDiarizerManager {
public:
    explicit OfflineDiarizerManager(OfflineDiarizerConfig config = OfflineDiarizerConfig::defaultConfig());

    // Replaces the models held; does not prewarm.
    void initialize(OfflineDiarizerModels models);
    bool hasModels() const { return models_.has_value(); }

    // Loads the models (from `directory`, else the default models folder) unless they are held
    // and no reload is forced; a forced call first deletes the cached repository folder. A failed
    // load deletes that folder and loads once more; only the second failure is thrown. Every
    // successful load is prewarmed; a prewarm failure is logged and skipped.
    void prepareModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                       const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
                       bool forceRedownload = false);

    // Mono samples at config.segmentation.sampleRate; audio loading counts 0 s.
    DiarizationResult process(std::vector<float> audio);
    // An audio file in any format the platform decodes. It is converted to a temporary file of
    // samples at the configured rate, which is removed when the run ends, on every path.
    DiarizationResult process(const std::filesystem::path& url);
    // Any sample source at the configured rate; audioLoadingSeconds only goes into the timings.
    // Throws the configuration's, the preparation's, the segmentation's or the extraction's error,
    // OfflineDiarizationError (noSpeechDetected, modelNotLoaded, processingFailed when no embedding
    // is finite) or the export's error. Both of the run's tasks have ended when it returns, on
    // every path.
    DiarizationResult process(const AudioSampleSource& audioSource, double audioLoadingSeconds);

    // The steps of a run after extraction, each on its own so it can be checked alone. Vectors are
    // 64-bit; labels signed 64-bit. None fails.

    // Indices of the embeddings whose raw values are all finite (none when none is).
    static std::vector<int64_t> selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings);
    // The adjusted VBx centroids when there are any, else the gamma-weighted means of the speakers
    // whose prior is above 1e-7, else the means of the initial clusters.
    static std::vector<std::vector<double>> computeCentroids(const std::vector<std::vector<double>>& trainingEmbeddings,
                                                             const VBxOutput& vbxOutput,
                                                             const std::vector<int64_t>& initialClusters);
    // The mean of each label, labels ascending; nothing when the lists differ in length.
    static std::vector<std::vector<double>> computeCentroidsFromClusters(const std::vector<std::vector<double>>& embeddings,
                                                                         const std::vector<int64_t>& clusters);
    // One centroid, the mean of all vectors; nothing for no vectors.
    static std::vector<std::vector<double>> computeFallbackCentroids(const std::vector<std::vector<double>>& vectors);
    // The centroid of greatest cosine similarity for each embedding (ties and NaN: the lower
    // index); label 0 for all when there is no centroid.
    static std::vector<int64_t> assignEmbeddings(const std::vector<std::vector<double>>& embeddingFeatures,
                                                 const std::vector<std::vector<double>>& centroids);
    // Windows × local speakers, -2 where no embedding with a label below clusterCount landed.
    static std::vector<std::vector<int64_t>> buildChunkAssignments(const SegmentationOutput& segmentation,
                                                                   const std::vector<TimedEmbedding>& timedEmbeddings,
                                                                   const std::vector<int64_t>& assignments,
                                                                   int64_t clusterCount);
    // Writes every embedding with its cluster (-1 past the labels) to `path` as a compact JSON
    // array of objects, replacing the file. Throws JsonError (nothing written) for a non-finite
    // value and PlatformException when the file cannot be written.
    void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings, const std::vector<int64_t>& assignments,
                          const std::string& path) const;

private:
    struct ClusteringOutcome;

    ClusteringOutcome cluster(const std::vector<TimedEmbedding>& embeddings, const SegmentationOutput& segmentation) const;

    static void purgeDiarizerRepo(const std::filesystem::path& directory);
    void prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const;
    void prewarmSegmentationModel(const platform::ml::Model& model) const;
    void prewarmEmbeddingStack(const OfflineDiarizerModels& models) const;

    AppLogger logger_;
    OfflineDiarizerConfig config_;
    std::optional<OfflineDiarizerModels> models_;
};

}  // namespace tessaro
