/*
 * Builds and runs the two-model embedding path. The constructor reads the filterbank and embedding
 * model descriptions and refuses models that lack a required multi-array feature. It then fixes
 * the audio sample count, the weight frame count and both input shapes once. prepareFbankInput and
 * prepareWeightsInput copy caller data into newly allocated arrays of those shapes. runFbankBatch
 * or runFbankModel turn audio arrays into "fbank_features", and runEmbeddingModel joins those with
 * a weights array and reads the "embedding" output as floats. performEmbeddingWarmup runs the
 * whole chain once with all-zero weights.
 */
#include "speech/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.h"

#include <algorithm>
#include <cstring>

#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Shared/MLModelExtensions.h"
#include "speech/Shared/ZeroCopyDiarizerFeatureProvider.h"

namespace tessaro {

using platform::ml::FeatureType;
using platform::ml::MultiArray;
using platform::ml::MultiArrayConstraint;
using platform::ml::MultiArrayDataType;

namespace {

// Null means the feature is absent, is not a multi-array, or carries no constraint; the
// constructor turns null into a refusal.
const MultiArrayConstraint* runnerArrayConstraint(const platform::ml::FeatureDescription* feature) {
    if (feature == nullptr || feature->type != FeatureType::multiArray || !feature->multiArrayConstraint) return nullptr;
    return &*feature->multiArrayConstraint;
}

// Renders a shape for log lines, e.g. {1, 1, 160000} becomes the three numbers with the fixed
// separator between each pair.
std::string runnerShapeText(const std::vector<int64_t>& shape) {
    std::string text;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += "\xC3\x97";
        text += std::to_string(shape[i]);
    }
    return text;
}

// Which dimension, counted from the end, a declared shape gives the input's value count in: 1 for
// the last, 2 for the one before when the last is flexible, 0 when neither gives it.
size_t declaredCountPosition(const MultiArrayConstraint* constraint) {
    if (constraint == nullptr || constraint->shape.empty()) return 0;
    const auto& shape = constraint->shape;
    // Any non-positive dimension counts as flexible, e.g. [1, 1, 160000] gives 1, [1, 589, 0]
    // gives 2 and [1, 0, 0] gives 0.
    if (shape.back() > 0) return 1;
    if (shape.size() >= 2 && shape[shape.size() - 2] > 0) return 2;
    return 0;
}

// 1 in every dimension but the one that holds the count (as declared, else the last): a flexible
// dimension beside it takes 1, not the count again.
std::vector<int64_t> runnerFallbackShape(const MultiArrayConstraint* constraint, int64_t rank, int64_t count) {
    std::vector<int64_t> shape(static_cast<size_t>(rank), 1);
    // Position 0 is raised to 1, so with no usable declaration the last dimension holds the count:
    // rank 3 with count 160000 gives [1, 1, 160000], while declared [1, 589, 0] gives [1, 589, 1].
    // Callers pass a rank of at least 2, so the index stays in range.
    shape[shape.size() - std::max<size_t>(declaredCountPosition(constraint), 1)] = count;
    return shape;
}

// Writes the first count values into the array by logical index, whatever its padding.
void copyLeadingRunnerValues(MultiArray& array, const float* values, int64_t count) {
    // Nothing is written for a zero or negative count; the array keeps its allocated contents.
    if (count <= 0) return;
    // With dense strides, logical order matches memory order, so one memcpy is enough; otherwise
    // storageOffset maps each logical index to its padded slot.
    if (array.hasDenseStrides()) {
        std::memcpy(array.data<float>(), values, static_cast<size_t>(count) * sizeof(float));
        return;
    }
    float* data = array.data<float>();
    for (int64_t i = 0; i < count; ++i) data[array.storageOffset(i)] = values[i];
}

}  // namespace

// Gives the declared count dimension when declaredCountPosition finds one, else the fallback, e.g.
// [1, 589, 0] yields 589.
int64_t OfflineEmbeddingExtractor::resolveElementCount(const MultiArrayConstraint* constraint, int64_t fallback) {
    const size_t position = declaredCountPosition(constraint);
    return position == 0 ? fallback : constraint->shape[constraint->shape.size() - position];
}

// Rank is taken from the first enumerated shape, then the declared shape, then the number of
// per-dimension ranges; 0 when none applies, which callers raise to their minimum rank.
int64_t OfflineEmbeddingExtractor::dimensionHint(const MultiArrayConstraint* constraint) {
    if (constraint == nullptr) return 0;
    const auto& shapeConstraint = constraint->shapeConstraint;
    if (shapeConstraint.kind == platform::ml::ShapeConstraint::Kind::enumerated && !shapeConstraint.enumeratedShapes.empty() &&
        !shapeConstraint.enumeratedShapes.front().empty()) {
        return static_cast<int64_t>(shapeConstraint.enumeratedShapes.front().size());
    }
    if (!constraint->shape.empty()) return static_cast<int64_t>(constraint->shape.size());
    if (shapeConstraint.kind == platform::ml::ShapeConstraint::Kind::range) {
        return static_cast<int64_t>(shapeConstraint.sizeRangeForDimension.size());
    }
    return 0;
}

// An empty shape returns the fallback with each dimension raised to 1. Otherwise each non-positive
// dimension takes the fallback's dimension at the same index (its last one past its end, or 1 if
// it is empty), again at least 1. For example, [1, 0, 0] with fallback [1, 1, 160000] becomes [1,
// 1, 160000].
std::vector<int64_t> OfflineEmbeddingExtractor::sanitizedShape(const std::vector<int64_t>& shape,
                                                               const std::vector<int64_t>& fallback) {
    if (shape.empty()) {
        std::vector<int64_t> result = fallback;
        for (auto& dimension : result) dimension = std::max<int64_t>(dimension, 1);
        return result;
    }
    std::vector<int64_t> result = shape;
    for (size_t i = 0; i < result.size(); ++i) {
        if (result[i] >= 1) continue;
        const int64_t replacement = fallback.empty() ? 1 : (i < fallback.size() ? fallback[i] : fallback.back());
        result[i] = std::max<int64_t>(replacement, 1);
    }
    return result;
}

// Chooses its source in the same order as dimensionHint, using the lower bounds of the ranges as
// the shape in the range case.
std::vector<int64_t> OfflineEmbeddingExtractor::sanitizedShape(const MultiArrayConstraint* constraint,
                                                               const std::vector<int64_t>& fallback) {
    if (constraint != nullptr) {
        const auto& shapeConstraint = constraint->shapeConstraint;
        if (shapeConstraint.kind == platform::ml::ShapeConstraint::Kind::enumerated &&
            !shapeConstraint.enumeratedShapes.empty() && !shapeConstraint.enumeratedShapes.front().empty()) {
            return sanitizedShape(shapeConstraint.enumeratedShapes.front(), fallback);
        }
        if (!constraint->shape.empty()) return sanitizedShape(constraint->shape, fallback);
        if (shapeConstraint.kind == platform::ml::ShapeConstraint::Kind::range &&
            !shapeConstraint.sizeRangeForDimension.empty()) {
            std::vector<int64_t> lowerBounds;
            for (const auto& range : shapeConstraint.sizeRangeForDimension) lowerBounds.push_back(range.lowerBound);
            return sanitizedShape(lowerBounds, fallback);
        }
    }
    // No constraint, or nothing usable in it, leaves the fallback itself, with every dimension
    // raised to 1.
    return sanitizedShape(std::vector<int64_t>{}, fallback);
}

OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(platform::ml::Model fbankModel, platform::ml::Model embeddingModel,
                                                     PLDATransform pldaTransform, OfflineDiarizerConfig config)
    : fbankModel_(std::move(fbankModel)),
      embeddingModel_(std::move(embeddingModel)),
      pldaTransform_(std::move(pldaTransform)),
      config_(std::move(config)),
      logger_("OfflineEmbedding"),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
    // A model without the features the pipeline needs is refused as not loaded.
    const auto refuse = [this](const std::string& message) {
        logger_.error(message);
        return OfflineDiarizationError::modelNotLoaded(message);
    };
    const auto& fbankDescription = fbankModel_.modelDescription();
    const auto& embeddingDescription = embeddingModel_.modelDescription();

    const auto* audioConstraint = runnerArrayConstraint(fbankDescription.input("audio"));
    if (audioConstraint == nullptr) throw refuse("FBANK model is missing `audio` multiarray input; required for offline pipeline");
    const int64_t windowSamples = config_.samplesPerWindow();
    // The declared count is capped at the window's sample count and raised to at least 1; a
    // flexible declaration falls back to the window size.
    audioSampleCount_ = std::max<int64_t>(std::min(resolveElementCount(audioConstraint, windowSamples), windowSamples), 1);
    // Rank is at least 3, so an undeclared input gets [1, 1, samples].
    const int64_t audioRank = std::max<int64_t>(dimensionHint(audioConstraint), 3);
    fbankInputShape_ = sanitizedShape(audioConstraint, runnerFallbackShape(audioConstraint, audioRank, audioSampleCount_));

    if (runnerArrayConstraint(fbankDescription.output("fbank_features")) == nullptr) {
        throw refuse("FBANK model missing `fbank_features` multiarray output");
    }
    if (runnerArrayConstraint(embeddingDescription.input("fbank_features")) == nullptr) {
        throw refuse("Embedding model missing `fbank_features` multiarray input");
    }
    const auto* weightsConstraint = runnerArrayConstraint(embeddingDescription.input("weights"));
    if (weightsConstraint == nullptr) throw refuse("Embedding model missing `weights` multiarray input");
    // Without a declared frame count, defaultWeightFrames (589) is used; the rank is at least 2.
    weightFrameCount_ = std::max<int64_t>(resolveElementCount(weightsConstraint, defaultWeightFrames), 1);
    const int64_t weightRank = std::max<int64_t>(dimensionHint(weightsConstraint), 2);
    weightInputShape_ = sanitizedShape(weightsConstraint, runnerFallbackShape(weightsConstraint, weightRank, weightFrameCount_));

    // The configured batch size is held within 1 ... maxModelBatch (32).
    modelBatchLimit_ = std::clamp<int64_t>(config_.embedding.batchSize, 1, maxModelBatch);
    if (embeddingDescription.output("embedding") == nullptr) throw refuse("Embedding model missing `embedding` multiarray output");

    logger_.debug("Offline embedding configured with FBANK input audio[" + runnerShapeText(fbankInputShape_) +
                  "] \xE2\x86\x92 fbank_features; embedding consumes fbank_features + weights[" +
                  runnerShapeText(weightInputShape_) + "] (frames=" + std::to_string(weightFrameCount_) +
                  "), maxBatch=" + std::to_string(modelBatchLimit_) + ", output=embedding");
}

MultiArray OfflineEmbeddingExtractor::prepareFbankInput(const float* chunkPointer, int64_t length) {
    // The whole array is allocated from fbankInputShape_ on each call, so there is no state shared
    // between calls.
    MultiArray array = memoryOptimizer_->createAlignedArray(fbankInputShape_, MultiArrayDataType::float32);
    // At most the smallest of the array size, audioSampleCount_ and the length is copied, and a
    // negative length copies nothing. For example, a 50000-sample tail into a 160000-sample window
    // fills only the first 50000 values.
    copyLeadingRunnerValues(array, chunkPointer, std::min({array.count(), audioSampleCount_, std::max<int64_t>(length, 0)}));
    return array;
}

MultiArray OfflineEmbeddingExtractor::prepareWeightsInput(const std::vector<float>& weights) {
    // Frames beyond weightFrameCount_ or beyond the array size are dropped; a shorter vector fills
    // only its own frames.
    MultiArray array = memoryOptimizer_->createAlignedArray(weightInputShape_, MultiArrayDataType::float32);
    copyLeadingRunnerValues(array, weights.data(),
                      std::min({array.count(), weightFrameCount_, static_cast<int64_t>(weights.size())}));
    return array;
}

std::vector<MultiArray> OfflineEmbeddingExtractor::runFbankBatch(const std::vector<MultiArray>& audioArrays) {
    // An empty list makes no prediction.
    if (audioArrays.empty()) return {};
    std::vector<ZeroCopyDiarizerFeatureProvider> providers;
    providers.reserve(audioArrays.size());
    // One provider per array, each exposing it as "audio"; a single batch prediction covers them
    // all.
    for (const auto& array : audioArrays) providers.emplace_back(std::map<std::string, platform::ml::FeatureValue>{{"audio", array}});
    const auto results = fbankModel_.predictions(platform::ml::ArrayBatchProvider::of(std::move(providers)));
    // Results are matched to inputs by index, so any count mismatch is an error rather than a
    // partial result.
    if (results.size() != audioArrays.size()) {
        throw OfflineDiarizationError::processingFailed("FBANK batch produced " + std::to_string(results.size()) +
                                                        " outputs for " + std::to_string(audioArrays.size()) + " inputs");
    }
    std::vector<MultiArray> features;
    features.reserve(results.size());
    for (size_t i = 0; i < results.size(); ++i) {
        const auto array = results[i].multiArray("fbank_features");
        if (!array) {
            throw OfflineDiarizationError::processingFailed("FBANK model missing fbank_features output at batch index " +
                                                            std::to_string(i));
        }
        features.push_back(*array);
    }
    return features;
}

MultiArray OfflineEmbeddingExtractor::runFbankModel(const MultiArray& audioArray) {
    auto features = runFbankBatch({audioArray});
    // Guards the front() call below.
    if (features.empty()) throw OfflineDiarizationError::processingFailed("FBANK model produced no output");
    return features.front();
}

std::vector<float> OfflineEmbeddingExtractor::runEmbeddingModel(const MultiArray& fbankFeatures, const MultiArray& weightsArray) {
    // Both inputs go into a single prediction; the weights pick which frames of the features
    // count.
    const ZeroCopyDiarizerFeatureProvider provider({{"fbank_features", fbankFeatures}, {"weights", weightsArray}});
    const auto output = compatPrediction(embeddingModel_, provider);
    const auto embedding = output.multiArray("embedding");
    // An output of no values is no embedding either.
    if (!embedding || embedding->count() == 0) {
        throw OfflineDiarizationError::processingFailed("Embedding model missing embedding output");
    }
    // Read by logical index through the output's element type and strides.
    std::vector<float> result(static_cast<size_t>(embedding->count()));
    // Fast path only for dense float32; any other type or layout goes through value(i), which
    // converts each logical element.
    if (embedding->dataType() == MultiArrayDataType::float32 && embedding->hasDenseStrides()) {
        std::memcpy(result.data(), embedding->data<float>(), result.size() * sizeof(float));
    } else {
        for (int64_t i = 0; i < embedding->count(); ++i) result[static_cast<size_t>(i)] = static_cast<float>(embedding->value(i));
    }
    return result;
}

void OfflineEmbeddingExtractor::performEmbeddingWarmup() {
    MultiArray audio = memoryOptimizer_->createAlignedArray(fbankInputShape_, MultiArrayDataType::float32);
    // Warms both models in pipeline order; the features it produces feed the embedding call.
    const MultiArray features = runFbankModel(audio);
    const MultiArray weights = prepareWeightsInput(std::vector<float>(static_cast<size_t>(weightFrameCount_), 0.0f));
    // The result is discarded, and errors are not caught here, so they reach the caller.
    static_cast<void>(runEmbeddingModel(features, weights));
}

}  // namespace tessaro
