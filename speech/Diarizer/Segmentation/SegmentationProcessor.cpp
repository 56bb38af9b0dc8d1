/*
 * Runs a segmentation model on one audio window and turns its per-frame powerset class scores into
 * 0/1 activity for three local speakers. getSegments fits the audio to chunkSize samples and feeds
 * it to the model as "audio". It reads the "segments" output and passes it to
 * processSegmentsOptimized, which copies batch 0 into a [frame][class] table through the array's
 * own indexing. powersetConversionOptimized gives each frame its highest-scoring class and maps
 * that class through powersetSpeakers. If the aligned output array cannot be allocated, it hands
 * the work to powersetConversionFallback, which builds the same result in plain vectors.
 */
#include "speech/Diarizer/Segmentation/SegmentationProcessor.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "speech/Diarizer/DiarizerError.h"
#include "speech/Shared/ZeroCopyDiarizerFeatureProvider.h"

namespace tessaro {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

// Active local speakers of each powerset class.
constexpr std::array<std::array<bool, 3>, 7> powersetSpeakers = {{
    {false, false, false},
    {true, false, false},
    {false, true, false},
    {false, false, true},
    {true, true, false},
    {true, false, true},
    {false, true, true},
}};

// Index of the highest score; the first of equal maxima.
size_t powersetWinner(const std::vector<float>& scores) {
    size_t best = 0;
    // Strict > keeps the earlier index on a tie. An empty vector returns 0 without reading any
    // element, although both callers skip empty frames before calling.
    for (size_t c = 1; c < scores.size(); ++c) {
        if (scores[c] > scores[best]) best = c;
    }
    return best;
}

std::string segmentsShapeText(const std::vector<int64_t>& shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

}  // namespace

SegmentationProcessor::SegmentationProcessor() : logger_("Segmentation") {}

std::pair<SegmentationValues, platform::ml::DictionaryFeatureProvider> SegmentationProcessor::getSegments(
    std::span<const float> audioChunk, const platform::ml::Model& segmentationModel, int64_t chunkSize) {
    // The model input always has shape [1, 1, chunkSize]. A longer chunk is cut to its first
    // chunkSize samples and a shorter one is padded with zeros: 100 samples with chunkSize 160
    // give those 100 samples followed by 60 zeros. Taking the max with 0 keeps a negative
    // chunkSize from copying or filling anything.
    MultiArray audio = memoryOptimizer_.createAlignedArray({1, 1, chunkSize}, MultiArrayDataType::float32);
    const size_t copied = std::min(audioChunk.size(), static_cast<size_t>(std::max<int64_t>(chunkSize, 0)));
    float* input = audio.data<float>();
    std::copy_n(audioChunk.data(), copied, input);
    std::fill(input + copied, input + std::max<int64_t>(chunkSize, 0), 0.0f);

    const ZeroCopyDiarizerFeatureProvider features({{"audio", audio}});
    auto outputs = segmentationModel.prediction(features);
    const auto segments = outputs.multiArray("segments");
    if (!segments) throw DiarizerError::processingFailed("Missing segments output from segmentation model");
    // The model outputs are moved out with the decoded segments, so a caller can still read the
    // model's other outputs.
    return {processSegmentsOptimized(*segments), std::move(outputs)};
}

SegmentationValues SegmentationProcessor::processSegmentsOptimized(const MultiArray& output) {
    // A downloaded model's output: read through its own shape and strides, never as a dense block.
    const auto& shape = output.shape();
    // Batch 0 must exist and hold at least one frame. Any class count up to classCount passes this
    // check, so an output with fewer than seven classes is accepted.
    if (shape.size() < 3 || shape[0] < 1 || shape[1] < 1 || shape[2] > classCount) {
        throw DiarizerError::processingFailed("Unexpected segments output shape " + segmentsShapeText(shape));
    }
    const int64_t frames = shape[1];
    const int64_t classes = shape[2];
    std::vector<std::vector<float>> table(static_cast<size_t>(frames), std::vector<float>(static_cast<size_t>(classes)));
    // index starts as all zeros and only positions 1 and 2 ever change. So only batch 0 is read,
    // along with index 0 of every dimension past the third, and the result holds a single batch.
    std::vector<int64_t> index(shape.size(), 0);
    for (int64_t f = 0; f < frames; ++f) {
        index[1] = f;
        for (int64_t c = 0; c < classes; ++c) {
            index[2] = c;
            table[f][c] = static_cast<float>(output.value(index));
        }
    }
    return powersetConversionOptimized({std::move(table)});
}

SegmentationValues SegmentationProcessor::powersetConversionOptimized(const SegmentationValues& scores) {
    if (scores.empty()) return {};
    const auto batches = static_cast<int64_t>(scores.size());
    // The first batch's frame count sets the size of the output. A later batch with more frames
    // has its extra frames ignored by entryFrames.
    const auto frames = static_cast<int64_t>(scores[0].size());
    std::optional<MultiArray> decoded;
    try {
        // If the aligned array cannot be allocated and a DiarizerError is thrown, the plain-vector
        // fallback produces the same values instead.
        decoded.emplace(memoryOptimizer_.createAlignedArray({batches, frames, speakerCount}, MultiArrayDataType::float32));
    } catch (const DiarizerError&) {
        return powersetConversionFallback(scores);
    }
    float* data = decoded->data<float>();
    const auto strides = decoded->strides();
    for (int64_t b = 0; b < batches; ++b) {
        const int64_t entryFrames = std::min<int64_t>(frames, static_cast<int64_t>(scores[b].size()));
        for (int64_t f = 0; f < entryFrames; ++f) {
            const auto& frame = scores[b][f];
            if (frame.empty()) continue;
            // For example, scores {0.1, 0.7, 0.7, 0.2} give class 1, the first of the tied maxima,
            // which marks speaker 0 alone. Class 5 would mark speakers 0 and 2. The clamp maps any
            // winning index past six to class 6.
            const auto& active = powersetSpeakers[std::min<size_t>(powersetWinner(frame), classCount - 1)];
            for (int64_t s = 0; s < speakerCount; ++s) {
                // Only active speakers are written. Positions are computed through the array's
                // strides, so the layout does not have to be dense.
                if (active[s]) data[b * strides[0] + f * strides[1] + s * strides[2]] = 1.0f;
            }
        }
    }
    SegmentationValues result(static_cast<size_t>(batches),
                              std::vector<std::vector<float>>(static_cast<size_t>(frames), std::vector<float>(speakerCount)));
    for (int64_t b = 0; b < batches; ++b) {
        for (int64_t f = 0; f < frames; ++f) {
            // The values are copied back out through the same strides, so callers receive plain
            // nested [batch][frame][speaker] vectors.
            for (int64_t s = 0; s < speakerCount; ++s) result[b][f][s] = data[b * strides[0] + f * strides[1] + s * strides[2]];
        }
    }
    return result;
}

SegmentationValues SegmentationProcessor::powersetConversionFallback(const SegmentationValues& scores) {
    if (scores.empty()) return {};
    const size_t frames = scores[0].size();
    // Every value starts at 0.0, so only active speakers need to be set. Frames skipped below,
    // whether empty or past the end of a short batch, stay all zero.
    SegmentationValues result(scores.size(), std::vector<std::vector<float>>(frames, std::vector<float>(speakerCount)));
    for (size_t b = 0; b < scores.size(); ++b) {
        for (size_t f = 0; f < std::min(frames, scores[b].size()); ++f) {
            if (scores[b][f].empty()) continue;
            const auto& active = powersetSpeakers[std::min<size_t>(powersetWinner(scores[b][f]), classCount - 1)];
            for (size_t s = 0; s < speakerCount; ++s) {
                if (active[s]) result[b][f][s] = 1.0f;
            }
        }
    }
    return result;
}

}  // namespace tessaro
