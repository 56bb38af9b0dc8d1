#pragma once

#include <map>
#include <string>

#include "platform/foundation/JsonFwd.h"

namespace tessaro {

// Seconds spent in each stage of one diarization run, with two totals computed at construction.
// Serialized as an object with all eight field names as keys, written in field order into an
// OrderedJson; decoding keeps the stored totals and reads the keys in any order.
class PipelineTimings {
public:
    PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                    double embeddingExtractionSeconds, double speakerClusteringSeconds, double postProcessingSeconds);

    double modelCompilationSeconds() const noexcept { return modelCompilationSeconds_; }
    double audioLoadingSeconds() const noexcept { return audioLoadingSeconds_; }
    double segmentationSeconds() const noexcept { return segmentationSeconds_; }
    double embeddingExtractionSeconds() const noexcept { return embeddingExtractionSeconds_; }
    double speakerClusteringSeconds() const noexcept { return speakerClusteringSeconds_; }
    double postProcessingSeconds() const noexcept { return postProcessingSeconds_; }
    // Segmentation + embedding extraction + speaker clustering.
    double totalInferenceSeconds() const noexcept { return totalInferenceSeconds_; }
    // The sum of the six stages.
    double totalProcessingSeconds() const noexcept { return totalProcessingSeconds_; }

    // Stage label ("Model Compilation", "Audio Loading", "Segmentation", "Embedding Extraction",
    // "Speaker Clustering", "Post Processing") to its share of the total in percent; empty unless
    // the total is greater than zero.
    std::map<std::string, double> stagePercentages() const;
    // The label of the stage with the most seconds; ties go to the earlier stage, NaN never wins.
    std::string bottleneckStage() const;

private:
    friend struct nlohmann::adl_serializer<PipelineTimings>;

    double modelCompilationSeconds_;
    double audioLoadingSeconds_;
    double segmentationSeconds_;
    double embeddingExtractionSeconds_;
    double speakerClusteringSeconds_;
    double postProcessingSeconds_;
    double totalInferenceSeconds_;
    double totalProcessingSeconds_;
};

}  // namespace tessaro

// Decoding requires all eight keys (DecodingError otherwise).
template <>
struct nlohmann::adl_serializer<tessaro::PipelineTimings> {
    static void to_json(platform::foundation::Json& json, const tessaro::PipelineTimings& timings);
    static void to_json(platform::foundation::OrderedJson& json, const tessaro::PipelineTimings& timings);
    static tessaro::PipelineTimings from_json(const platform::foundation::Json& json);
};
