/*
 * Builds, adjusts and checks the offline diarizer's settings: a six-part constructor, a flat
 * constructor that copies each FlatSettings field into its part, derived window and step sample
 * counts, copies with new speaker-count settings, and validate(). Sample counts are computed in
 * double and range-checked before truncation, so a window or step that would not fit int64_t
 * becomes an invalidConfiguration error. validate() ends by calling samplesPerWindow(), so a
 * window that passes the positivity test but is still too large is also refused.
 */
#include "speech/Diarizer/Offline/Core/OfflineDiarizerConfig.h"

#include <cmath>
#include <string>

#include "platform/foundation/TextFormat.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"

namespace tessaro {

namespace {

using platform::foundation::describe;

// Truncating a double to a signed 64-bit integer is defined only inside (-2^63 - 1, 2^63).
bool truncatesToInt64(double value) { return value >= -9223372036854775808.0 && value < 9223372036854775808.0; }

// Each check is written so that a NaN fails it.
void requireConfiguration(bool passes, const std::string& message) {
    // Throwing here makes validate() stop at the first failing check; later fields are not
    // examined.
    if (!passes) throw OfflineDiarizationError::invalidConfiguration(message);
}

}  // namespace

// Moves each part in without any check, so validate() must be called separately.
OfflineDiarizerConfig::OfflineDiarizerConfig(Segmentation segmentation, Embedding embedding, Clustering clustering,
                                             VBx vbx, PostProcessing postProcessing, Export exportSettings)
    : segmentation(std::move(segmentation)),
      embedding(std::move(embedding)),
      clustering(std::move(clustering)),
      vbx(std::move(vbx)),
      postProcessing(std::move(postProcessing)),
      exportSettings(std::move(exportSettings)) {}

// Starts from default-constructed parts, so minSpeakers, maxSpeakers and numSpeakers stay empty;
// every other field is overwritten from settings unchecked.
OfflineDiarizerConfig::OfflineDiarizerConfig(const FlatSettings& settings) {
    clustering.threshold = settings.clusteringThreshold;
    clustering.warmStartFa = settings.Fa;
    clustering.warmStartFb = settings.Fb;
    segmentation.windowDurationSeconds = settings.windowDuration;
    segmentation.sampleRate = settings.sampleRate;
    segmentation.stepRatio = settings.segmentationStepRatio;
    embedding.batchSize = settings.embeddingBatchSize;
    embedding.excludeOverlap = settings.embeddingExcludeOverlap;
    embedding.skipStrategy = settings.embeddingSkipStrategy;
    embedding.minSegmentDurationSeconds = settings.minSegmentDuration;
    postProcessing.minGapDurationSeconds = settings.minGapDuration;
    postProcessing.exclusiveSegments = settings.exclusiveSegments;
    segmentation.speechOnsetThreshold = settings.speechOnsetThreshold;
    segmentation.speechOffsetThreshold = settings.speechOffsetThreshold;
    segmentation.minDurationOn = settings.segmentationMinDurationOn;
    segmentation.minDurationOff = settings.segmentationMinDurationOff;
    vbx.maxIterations = settings.maxVBxIterations;
    vbx.convergenceTolerance = settings.convergenceTolerance;
    exportSettings.embeddingsPath = settings.embeddingExportPath;
}

// Gives the same values as default construction, since each preset returns a value-initialised
// part.
OfflineDiarizerConfig OfflineDiarizerConfig::defaultConfig() {
    return {Segmentation::community(), Embedding::community(), Clustering::community(),
            VBx::community(),          PostProcessing::community(), Export::none()};
}

int64_t OfflineDiarizerConfig::samplesPerWindow() const {
    // Example: the defaults 10.0 s × 16000 Hz give 160000.0, which truncates to 160000; a NaN or
    // infinite product fails the range test because both comparisons are false.
    const double samples = segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate);
    if (!truncatesToInt64(samples)) {
        throw OfflineDiarizationError::invalidConfiguration("segmentation window must be a finite sample count, got " +
                                                            describe(samples));
    }
    return static_cast<int64_t>(samples);
}

int64_t OfflineDiarizerConfig::samplesPerStep() const {
    // Calls samplesPerWindow() first, so an unfit window throws with the window message before the
    // step ratio is looked at. Example: 0.2 × 160000 = 32000.
    const double samples = segmentation.stepRatio * static_cast<double>(samplesPerWindow());
    if (!truncatesToInt64(samples)) {
        throw OfflineDiarizationError::invalidConfiguration("segmentation.stepRatio must be within (0, 1], got " +
                                                            describe(segmentation.stepRatio));
    }
    const auto step = static_cast<int64_t>(samples);
    // A tiny ratio truncates to 0, for example 0.000001 × 160000 = 0.16 → 0. Any result below 1,
    // including one from a zero or negative ratio, is raised to 1.
    return step < 1 ? 1 : step;
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::optional<int64_t> min, std::optional<int64_t> max) const {
    // Works on a copy, so the receiver is unchanged; clearing numSpeakers here, and the bounds in
    // the other overload, means a copy made by either overload never holds both an exact count and
    // bounds.
    OfflineDiarizerConfig copy = *this;
    copy.clustering.minSpeakers = min;
    copy.clustering.maxSpeakers = max;
    copy.clustering.numSpeakers.reset();
    return copy;
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(int64_t exactly) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.numSpeakers = exactly;
    copy.clustering.minSpeakers.reset();
    copy.clustering.maxSpeakers.reset();
    return copy;
}

void OfflineDiarizerConfig::validate() const {
    const double threshold = clustering.threshold;
    // 1.4142135623730951 is sqrt(2), the upper end named in the message.
    requireConfiguration(threshold > 0 && threshold <= 1.4142135623730951,
            "clustering.threshold must be within (0, sqrt(2)], got " + describe(threshold));
    requireConfiguration(clustering.warmStartFa > 0 && clustering.warmStartFb > 0,
            "clustering warm-start Fa/Fb must be positive (Fa=" + describe(clustering.warmStartFa) +
                ", Fb=" + describe(clustering.warmStartFb) + ")");
    requireConfiguration(segmentation.windowDurationSeconds > 0,
            "segmentation.windowDurationSeconds must be positive, got " + describe(segmentation.windowDurationSeconds));
    requireConfiguration(segmentation.sampleRate >= 1, "sampleRate must be positive");
    requireConfiguration(segmentation.stepRatio > 0 && segmentation.stepRatio <= 1,
            "segmentation.stepRatio must be within (0, 1], got " + describe(segmentation.stepRatio));
    // Batch-size failures use invalidBatchSize rather than invalidConfiguration; the allowed range
    // is 1 to 32, so the default 32 passes.
    if (!(embedding.batchSize >= 1)) throw OfflineDiarizationError::invalidBatchSize("embeddingBatchSize must be > 0");
    if (!(embedding.batchSize <= 32)) {
        throw OfflineDiarizationError::invalidBatchSize("embeddingBatchSize must be <= 32 to fit PLDA batch limits");
    }
    requireConfiguration(vbx.maxIterations >= 1, "maxVBxIterations must be > 0, got " + std::to_string(vbx.maxIterations));
    requireConfiguration(vbx.convergenceTolerance > 0, "convergenceTolerance must be positive");
    requireConfiguration(embedding.minSegmentDurationSeconds >= 0, "embedding.minSegmentDuration must be >= 0");
    requireConfiguration(postProcessing.minGapDurationSeconds >= 0, "minGapDuration must be >= 0");
    requireConfiguration(segmentation.minDurationOn >= 0, "segmentation.minDurationOn must be >= 0");
    requireConfiguration(segmentation.minDurationOff >= 0, "segmentation.minDurationOff must be >= 0");
    const float onset = segmentation.speechOnsetThreshold;
    const float offset = segmentation.speechOffsetThreshold;
    requireConfiguration(onset >= 0 && onset <= 1, "speechOnsetThreshold must be within [0, 1], got " + describe(onset));
    // Runs after the onset check, so the offset is tested against an onset already in [0, 1]. With
    // the defaults both are 0.5 and pass; onset 0.5 with offset 0.6 fails.
    requireConfiguration(offset >= 0 && offset <= onset,
            "speechOffsetThreshold must be within [0, speechOnsetThreshold], got " + describe(offset));
    // Later stages convert the window to a sample count; an infinite or enormous one cannot be.
    static_cast<void>(samplesPerWindow());
}

}  // namespace tessaro
