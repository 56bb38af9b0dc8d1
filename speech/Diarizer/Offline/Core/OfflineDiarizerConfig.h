#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tessaro {

// Settings of the offline diarizer in six parts. Every part's `community()` preset holds the
// defaults below; `defaultConfig()` is made of those presets and `Export::none()`. Times are in
// seconds.
struct OfflineDiarizerConfig {
    // Whether an embedding is reused for a mask similar to one already embedded.
    struct EmbeddingSkipStrategy {
        enum class Kind { maskSimilarity, none };
        Kind kind = Kind::none;
        float threshold = 0.0f;  // maskSimilarity only

        static EmbeddingSkipStrategy maskSimilarity(float threshold) { return {Kind::maskSimilarity, threshold}; }
        static EmbeddingSkipStrategy none() { return {}; }
        bool operator==(const EmbeddingSkipStrategy&) const = default;
    };

    // The analysis windows and speech activity.
    struct Segmentation {
        double windowDurationSeconds = 10.0;
        int64_t sampleRate = 16000;
        double minDurationOn = 0.0;
        double minDurationOff = 0.0;
        double stepRatio = 0.2;  // distance between window starts, as a fraction of the window
        float speechOnsetThreshold = 0.5f;
        float speechOffsetThreshold = 0.5f;  // carried and validated only

        static Segmentation community() { return {}; }
        bool operator==(const Segmentation&) const = default;
    };

    struct Embedding {
        int64_t batchSize = 32;
        bool excludeOverlap = true;
        double minSegmentDurationSeconds = 1.0;
        EmbeddingSkipStrategy skipStrategy = EmbeddingSkipStrategy::none();

        static Embedding community() { return {}; }
        bool operator==(const Embedding&) const = default;
    };

    struct Clustering {
        double threshold = 0.6;  // cosine similarity
        double warmStartFa = 0.07;
        double warmStartFb = 0.8;
        std::optional<int64_t> minSpeakers;
        std::optional<int64_t> maxSpeakers;
        std::optional<int64_t> numSpeakers;

        static Clustering community() { return {}; }
        bool operator==(const Clustering&) const = default;
    };

    struct VBx {
        int64_t maxIterations = 20;
        double convergenceTolerance = 0.0001;

        static VBx community() { return {}; }
        bool operator==(const VBx&) const = default;
    };

    struct PostProcessing {
        double minGapDurationSeconds = 0.1;
        bool exclusiveSegments = true;

        static PostProcessing community() { return {}; }
        bool operator==(const PostProcessing&) const = default;
    };

    struct Export {
        std::optional<std::string> embeddingsPath;

        static Export none() { return {}; }
        bool operator==(const Export&) const = default;
    };

    // The flat initialiser's arguments, one per flat accessor, defaulting to the presets; the
    // speaker-count bounds are not among them.
    struct FlatSettings {
        double clusteringThreshold = Clustering{}.threshold;
        double Fa = Clustering{}.warmStartFa;
        double Fb = Clustering{}.warmStartFb;
        double windowDuration = Segmentation{}.windowDurationSeconds;
        int64_t sampleRate = Segmentation{}.sampleRate;
        double segmentationStepRatio = Segmentation{}.stepRatio;
        int64_t embeddingBatchSize = Embedding{}.batchSize;
        bool embeddingExcludeOverlap = Embedding{}.excludeOverlap;
        EmbeddingSkipStrategy embeddingSkipStrategy = Embedding{}.skipStrategy;
        double minSegmentDuration = Embedding{}.minSegmentDurationSeconds;
        double minGapDuration = PostProcessing{}.minGapDurationSeconds;
        bool exclusiveSegments = PostProcessing{}.exclusiveSegments;
        float speechOnsetThreshold = Segmentation{}.speechOnsetThreshold;
        float speechOffsetThreshold = Segmentation{}.speechOffsetThreshold;
        double segmentationMinDurationOn = Segmentation{}.minDurationOn;
        double segmentationMinDurationOff = Segmentation{}.minDurationOff;
        int64_t maxVBxIterations = VBx{}.maxIterations;
        double convergenceTolerance = VBx{}.convergenceTolerance;
        std::optional<std::string> embeddingExportPath;
    };

    Segmentation segmentation;
    Embedding embedding;
    Clustering clustering;
    VBx vbx;
    PostProcessing postProcessing;
    Export exportSettings;  // the export part ("export" is a keyword)

    OfflineDiarizerConfig() = default;
    OfflineDiarizerConfig(Segmentation segmentation, Embedding embedding, Clustering clustering, VBx vbx,
                          PostProcessing postProcessing, Export exportSettings);
    explicit OfflineDiarizerConfig(const FlatSettings& settings);

    static OfflineDiarizerConfig defaultConfig();

    // Flat accessors, each reading and writing one field of a part.
    double& clusteringThreshold() { return clustering.threshold; }
    double clusteringThreshold() const { return clustering.threshold; }
    double& Fa() { return clustering.warmStartFa; }
    double Fa() const { return clustering.warmStartFa; }
    double& Fb() { return clustering.warmStartFb; }
    double Fb() const { return clustering.warmStartFb; }
    double& windowDuration() { return segmentation.windowDurationSeconds; }
    double windowDuration() const { return segmentation.windowDurationSeconds; }
    int64_t& sampleRate() { return segmentation.sampleRate; }
    int64_t sampleRate() const { return segmentation.sampleRate; }
    double& segmentationStepRatio() { return segmentation.stepRatio; }
    double segmentationStepRatio() const { return segmentation.stepRatio; }
    double& segmentationMinDurationOn() { return segmentation.minDurationOn; }
    double segmentationMinDurationOn() const { return segmentation.minDurationOn; }
    double& segmentationMinDurationOff() { return segmentation.minDurationOff; }
    double segmentationMinDurationOff() const { return segmentation.minDurationOff; }
    float& speechOnsetThreshold() { return segmentation.speechOnsetThreshold; }
    float speechOnsetThreshold() const { return segmentation.speechOnsetThreshold; }
    float& speechOffsetThreshold() { return segmentation.speechOffsetThreshold; }
    float speechOffsetThreshold() const { return segmentation.speechOffsetThreshold; }
    int64_t& embeddingBatchSize() { return embedding.batchSize; }
    int64_t embeddingBatchSize() const { return embedding.batchSize; }
    bool& embeddingExcludeOverlap() { return embedding.excludeOverlap; }
    bool embeddingExcludeOverlap() const { return embedding.excludeOverlap; }
    EmbeddingSkipStrategy& embeddingSkipStrategy() { return embedding.skipStrategy; }
    const EmbeddingSkipStrategy& embeddingSkipStrategy() const { return embedding.skipStrategy; }
    double& minSegmentDuration() { return embedding.minSegmentDurationSeconds; }
    double minSegmentDuration() const { return embedding.minSegmentDurationSeconds; }
    int64_t& maxVBxIterations() { return vbx.maxIterations; }
    int64_t maxVBxIterations() const { return vbx.maxIterations; }
    double& convergenceTolerance() { return vbx.convergenceTolerance; }
    double convergenceTolerance() const { return vbx.convergenceTolerance; }
    double& minGapDuration() { return postProcessing.minGapDurationSeconds; }
    double minGapDuration() const { return postProcessing.minGapDurationSeconds; }
    bool& exclusiveSegments() { return postProcessing.exclusiveSegments; }
    bool exclusiveSegments() const { return postProcessing.exclusiveSegments; }
    std::optional<std::string>& embeddingExportPath() { return exportSettings.embeddingsPath; }
    const std::optional<std::string>& embeddingExportPath() const { return exportSettings.embeddingsPath; }

    // Samples in one window: windowDurationSeconds × sampleRate truncated toward zero (160000 by
    // default). Throws invalidConfiguration when the product is not a finite signed 64-bit count.
    int64_t samplesPerWindow() const;
    // Samples between window starts: stepRatio × samplesPerWindow() truncated toward zero and at
    // least 1 (32000 by default). Throws as samplesPerWindow(), and invalidConfiguration with the
    // step-ratio message when the product is not a finite signed 64-bit count.
    int64_t samplesPerStep() const;

    // A copy with the two bounds set and the exact count cleared; nothing is checked.
    OfflineDiarizerConfig withSpeakers(std::optional<int64_t> min, std::optional<int64_t> max) const;
    // A copy with the exact count set and both bounds cleared; nothing is checked.
    OfflineDiarizerConfig withSpeakers(int64_t exactly) const;

    // Throws OfflineDiarizationError for the first failed check (a NaN fails every check it is
    // in); the speaker counts and the export path are not checked.
    void validate() const;

    bool operator==(const OfflineDiarizerConfig&) const = default;
};

}  // namespace tessaro
