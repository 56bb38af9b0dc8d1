/*
 * Produces speaker embeddings by running the embedding model once for each mask that is active
 * enough, all masks sharing one waveform input. getEmbeddings checks that every mask has the same
 * length, allocates aligned waveform and mask arrays, and fills the waveform once. If the audio is
 * shorter than the window, it is tiled by repeated doubling. For each mask, the first row of the
 * mask array is refilled with the part the real audio covers, tiled the same way so that mask
 * frames line up with the repeated audio. Each result is read from the model's "embedding" output.
 */
#include "speech/Diarizer/Extraction/EmbeddingExtractor.h"

#include <algorithm>
#include <numeric>

#include "speech/Diarizer/DiarizerError.h"
#include "speech/Shared/ZeroCopyDiarizerFeatureProvider.h"

namespace tessaro {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

// Repeats values [0, filled) in place until `length` values are filled, doubling the copy each time.
void repeatEmbeddingInputByDoubling(float* values, int64_t filled, int64_t length) {
    // With nothing filled there is nothing to copy from, and chunk would stay 0, so the loop would
    // never end.
    if (filled < 1) return;
    while (filled < length) {
        // For example, filled 3 and length 8: "abc" becomes "abcabc", then min(2, 6) = 2 more
        // values give "abcabcab".
        const int64_t chunk = std::min(length - filled, filled);
        // chunk never exceeds filled, so the source [0, chunk) and the destination [filled, filled
        // + chunk) never overlap.
        std::copy_n(values, chunk, values + filled);
        filled += chunk;
    }
}

}  // namespace

EmbeddingExtractor::EmbeddingExtractor(platform::ml::Model embeddingModel)
    : wespeakerModel_(std::move(embeddingModel)), logger_("EmbeddingExtractor") {
    logger_.info("EmbeddingExtractor ready with ANE memory optimizer");
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(std::span<const float> audio,
                                                                  const std::vector<std::vector<float>>& masks,
                                                                  float minActivityThreshold) {
    // No masks means no arrays are allocated and the model does not run.
    if (masks.empty()) return {};
    const auto frames = static_cast<int64_t>(masks[0].size());
    for (const auto& mask : masks) {
        // The mask input is sized from the first mask; a longer one would write past it.
        if (static_cast<int64_t>(mask.size()) != frames) {
            throw DiarizerError::processingFailed("Masks of one call must have the same length");
        }
    }
    MultiArray waveform = memoryOptimizer_.createAlignedArray({3, windowSamples}, MultiArrayDataType::float32);
    MultiArray maskArray = memoryOptimizer_.createAlignedArray({3, frames}, MultiArrayDataType::float32);
    fillWaveformBuffer(audio, waveform);

    // The part of the frame grid the real audio covers, F × n / 160000 rounded half up.
    const auto sampleCount = static_cast<int64_t>(audio.size());
    // For example, 10 frames with 40000 samples gives (400000 + 80000) / 160000 = 3, so 2.5 rounds
    // up. Empty audio gives 0, which leaves the mask row all zeros.
    const int64_t validFrames =
        sampleCount >= windowSamples ? frames
                                     : std::min(frames, (frames * sampleCount + windowSamples / 2) / windowSamples);

    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(masks.size());
    float* maskRow = maskArray.data<float>();
    for (const auto& mask : masks) {
        // The threshold compares against the whole mask, including frames beyond the covered part.
        const float activity = std::accumulate(mask.begin(), mask.end(), 0.0f);
        if (activity < minActivityThreshold) {
            embeddings.emplace_back(embeddingSize, 0.0f);
            continue;
        }
        // The same row is reused for every mask, so the previous mask's values must be cleared
        // first.
        std::fill_n(maskRow, frames, 0.0f);
        std::copy_n(mask.data(), validFrames, maskRow);
        // Tiling the covered frames mirrors how fillWaveformBuffer tiles short audio.
        repeatEmbeddingInputByDoubling(maskRow, validFrames, frames);

        const ZeroCopyDiarizerFeatureProvider features({{"waveform", waveform}, {"mask", maskArray}});
        // Index 0 takes the first embeddingSize values of the output.
        embeddings.push_back(extractEmbeddingOptimized(wespeakerModel_.prediction(features), 0));
    }
    return embeddings;
}

void EmbeddingExtractor::fillWaveformBuffer(std::span<const float> audio, MultiArray& buffer) {
    // A buffer of any other type is left as allocated.
    if (buffer.dataType() != MultiArrayDataType::float32) return;
    memoryOptimizer_.optimizedCopy(audio, buffer, 0, false);
    const auto sampleCount = static_cast<int64_t>(audio.size());
    // Audio at least a window long is used as copied. Empty audio is not repeated.
    if (sampleCount > 0 && sampleCount < windowSamples) repeatEmbeddingInputByDoubling(buffer.data<float>(), sampleCount, windowSamples);
}

std::vector<float> EmbeddingExtractor::extractEmbeddingOptimized(const platform::ml::DictionaryFeatureProvider& output,
                                                                 int64_t speakerIndex) {
    std::vector<float> embedding(embeddingSize, 0.0f);
    const auto array = output.multiArray("embedding");
    // A missing or too short output is no embedding rather than a read past its end.
    const int64_t first = speakerIndex * embeddingSize;
    // For example, speakerIndex 0 needs at least 256 values and speakerIndex 1 needs at least 512.
    if (!array || array->count() < first + embeddingSize) return embedding;
    for (int64_t i = 0; i < embeddingSize; ++i) embedding[i] = static_cast<float>(array->value(first + i));
    return embedding;
}

}  // namespace tessaro
