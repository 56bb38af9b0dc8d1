#pragma once

#include <cstdint>
#include <optional>

#include "speech/ModelNames.h"

namespace tessaro {

// Configuration of the streaming Sortformer diarizer. Lengths are in model frames (80 ms encoder
// frames) unless named otherwise; a model frame is subsamplingFactor mel frames of 10 ms. The
// static members are constants of the model family; the others vary per bundle variant
// (preset(variant) is the one table of them) or per caller.
struct SortformerConfig {
    std::optional<ModelNames::Sortformer::Variant> modelVariant;
    static constexpr int64_t numSpeakers = 4;         // stride of every probability array
    static constexpr int64_t preEncoderDims = 512;    // values per model frame of the embeddings
    static constexpr int64_t subsamplingFactor = 8;   // mel frames per model frame
    int64_t chunkLen = 6;                 // model frames of a chunk's core
    int64_t chunkLeftContext = 1;         // model frames before the core
    int64_t chunkRightContext = 7;        // model frames after the core
    int64_t fifoLen = 40;                 // model frames the FIFO holds before it spills
    int64_t spkcacheLen = 188;            // model frames the speaker cache holds after compression
    int64_t spkcacheUpdatePeriod = 31;    // least model frames moved to the cache at a spill
    int64_t spkcacheSilFramesPerSpk = 3;  // cache places per slot kept for the mean silence embedding
    bool debugMode = false;               // whole-recording processing prints a summary line
    static constexpr int64_t sampleRate = 16000;
    static constexpr int64_t melWindow = 400;  // samples
    static constexpr int64_t melStride = 160;  // samples
    static constexpr int64_t melFeatures = 128;
    float silenceThreshold = 0.2f;     // a frame whose probabilities sum below this is silence
    float predScoreThreshold = 0.25f;  // floor of the probabilities in cache scores
    float scoresBoostLatest = 0.05f;   // bonus of the frames that entered the cache in this spill
    float strongBoostRate = 0.75f;     // share of a slot's cache places given the strong bonus
    float weakBoostRate = 1.5f;        // share given the weak bonus
    float minPosScoresRate = 0.5f;     // share that must score positive before weak frames are dropped
    static constexpr int64_t maxIndex = 99999;  // placeholder index of unusable cache candidates

    // The stored defaults (those of the fast presets), with no variant.
    SortformerConfig() = default;
    // The values as given, after clamping: chunkLen at least 1; spkcacheLen at least the silence
    // places of all slots plus one place each; spkcacheUpdatePeriod between chunkLen and
    // fifoLen + chunkLen. The clamps saturate instead of overflowing, so that the diarizer's check
    // refuses the value given.
    SortformerConfig(std::optional<ModelNames::Sortformer::Variant> modelVariant, int64_t chunkLen,
                     int64_t chunkLeftContext, int64_t chunkRightContext, int64_t fifoLen, int64_t spkcacheLen,
                     int64_t spkcacheUpdatePeriod, float silenceThreshold, int64_t spkcacheSilFramesPerSpk,
                     float predScoreThreshold, float scoresBoostLatest, float strongBoostRate,
                     float weakBoostRate, float minPosScoresRate, bool debugMode);

    // The preset that goes with a bundle variant.
    static SortformerConfig preset(ModelNames::Sortformer::Variant variant);
    static SortformerConfig defaultConfig() { return preset(ModelNames::Sortformer::Variant::fastV2_1); }
    static SortformerConfig fastV2() { return preset(ModelNames::Sortformer::Variant::fastV2); }
    static SortformerConfig fastV2_1() { return preset(ModelNames::Sortformer::Variant::fastV2_1); }
    static SortformerConfig balancedV2() { return preset(ModelNames::Sortformer::Variant::balancedV2); }
    static SortformerConfig balancedV2_1() { return preset(ModelNames::Sortformer::Variant::balancedV2_1); }
    static SortformerConfig highContextV2() { return preset(ModelNames::Sortformer::Variant::highContextV2); }
    static SortformerConfig highContextV2_1() { return preset(ModelNames::Sortformer::Variant::highContextV2_1); }

    // Seconds per model frame: 0.08.
    float frameDurationSeconds() const {
        return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
    }
    // Mel frames of a full chunk (left context, core, right context): the model's chunk input.
    int64_t chunkMelFrames() const { return (chunkLen + chunkLeftContext + chunkRightContext) * subsamplingFactor; }
    // Mel frames of a chunk's core.
    int64_t coreFrames() const { return subsamplingFactor * chunkLen; }

    // Whether both fit the same model input shapes (chunk, FIFO and cache lengths).
    bool isCompatible(const SortformerConfig& other) const;

    friend bool operator==(const SortformerConfig&, const SortformerConfig&) = default;
};

}  // namespace tessaro
