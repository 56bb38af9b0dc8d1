/*
 * Derives per-stage percentages and the slowest stage from one fixed list of labelled stages, and
 * converts a timing record to and from JSON. Both JSON writers use a single template, so plain and
 * ordered objects receive the same eight keys. Reading rebuilds the record from the six stage
 * keys, then overwrites the two totals the constructor computed with the stored values.
 */
#include "speech/Diarizer/PipelineTimings.h"

#include <array>
#include <cmath>
#include <utility>

#include "platform/foundation/Json.h"

namespace tessaro {

namespace {

// This order fixes which stage wins a tie and which labels are reported; the two totals are not
// stages and are left out.
std::array<std::pair<const char*, double>, 6> labelledStages(const PipelineTimings& timings) {
    return {{
        {"Model Compilation", timings.modelCompilationSeconds()},
        {"Audio Loading", timings.audioLoadingSeconds()},
        {"Segmentation", timings.segmentationSeconds()},
        {"Embedding Extraction", timings.embeddingExtractionSeconds()},
        {"Speaker Clustering", timings.speakerClusteringSeconds()},
        {"Post Processing", timings.postProcessingSeconds()},
    }};
}

// The written form, keys in field order where the JSON value keeps an order.
template <typename JsonValue>
void writeTimings(JsonValue& json, const PipelineTimings& timings) {
    // Resetting to an empty object discards anything the JSON held before.
    json = JsonValue::object();
    json["modelCompilationSeconds"] = timings.modelCompilationSeconds();
    json["audioLoadingSeconds"] = timings.audioLoadingSeconds();
    json["segmentationSeconds"] = timings.segmentationSeconds();
    json["embeddingExtractionSeconds"] = timings.embeddingExtractionSeconds();
    json["speakerClusteringSeconds"] = timings.speakerClusteringSeconds();
    json["postProcessingSeconds"] = timings.postProcessingSeconds();
    json["totalInferenceSeconds"] = timings.totalInferenceSeconds();
    json["totalProcessingSeconds"] = timings.totalProcessingSeconds();
}

}  // namespace

// Totals are computed once here and only from_json replaces them; stages of 1 to 6 seconds give
// inference 3 + 4 + 5 = 12 and processing 21.
PipelineTimings::PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                                 double embeddingExtractionSeconds, double speakerClusteringSeconds,
                                 double postProcessingSeconds)
    : modelCompilationSeconds_(modelCompilationSeconds),
      audioLoadingSeconds_(audioLoadingSeconds),
      segmentationSeconds_(segmentationSeconds),
      embeddingExtractionSeconds_(embeddingExtractionSeconds),
      speakerClusteringSeconds_(speakerClusteringSeconds),
      postProcessingSeconds_(postProcessingSeconds),
      totalInferenceSeconds_(segmentationSeconds + embeddingExtractionSeconds + speakerClusteringSeconds),
      totalProcessingSeconds_(modelCompilationSeconds + audioLoadingSeconds + segmentationSeconds +
                              embeddingExtractionSeconds + speakerClusteringSeconds + postProcessingSeconds) {}

std::map<std::string, double> PipelineTimings::stagePercentages() const {
    std::map<std::string, double> percentages;
    // The negated comparison also returns empty when the total is NaN, zero or negative, so no
    // division by zero or NaN result is produced.
    if (!(totalProcessingSeconds_ > 0)) return percentages;
    for (const auto& [label, seconds] : labelledStages(*this)) {
        // With stages of 1 to 6 seconds and total 21, Segmentation gets 3 / 21 * 100, about 14.29;
        // after decoding, the stored total may differ from the stage sum, so shares need not add
        // up to 100.
        percentages[label] = seconds / totalProcessingSeconds_ * 100;
    }
    return percentages;
}

std::string PipelineTimings::bottleneckStage() const {
    const auto stages = labelledStages(*this);
    // Starting from the first stage means it is returned when every stage is NaN, and the strict
    // comparison keeps the earlier stage on equal seconds.
    auto best = stages[0];
    for (const auto& stage : stages) {
        // A NaN in the first stage must not hold the lead either.
        if (stage.second > best.second || (std::isnan(best.second) && !std::isnan(stage.second))) best = stage;
    }
    return best.first;
}

}  // namespace tessaro

void nlohmann::adl_serializer<tessaro::PipelineTimings>::to_json(platform::foundation::Json& json,
                                                                 const tessaro::PipelineTimings& timings) {
    tessaro::writeTimings(json, timings);
}

void nlohmann::adl_serializer<tessaro::PipelineTimings>::to_json(platform::foundation::OrderedJson& json,
                                                                 const tessaro::PipelineTimings& timings) {
    tessaro::writeTimings(json, timings);
}

tessaro::PipelineTimings nlohmann::adl_serializer<tessaro::PipelineTimings>::from_json(
    const platform::foundation::Json& json) {
    using platform::foundation::decodeRequired;
    tessaro::PipelineTimings decoded(
        decodeRequired<double>(json, "modelCompilationSeconds"), decodeRequired<double>(json, "audioLoadingSeconds"),
        decodeRequired<double>(json, "segmentationSeconds"), decodeRequired<double>(json, "embeddingExtractionSeconds"),
        decodeRequired<double>(json, "speakerClusteringSeconds"),
        decodeRequired<double>(json, "postProcessingSeconds"));
    // Stored totals replace the computed ones, so a decoded record keeps whatever totals were
    // written even when they no longer match its stages.
    decoded.totalInferenceSeconds_ = decodeRequired<double>(json, "totalInferenceSeconds");
    decoded.totalProcessingSeconds_ = decodeRequired<double>(json, "totalProcessingSeconds");
    return decoded;
}
