#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "speech/Diarizer/Sortformer/SortformerConfig.h"

namespace tessaro {

// Cuts the log-mel features of a whole recording into model chunks: each chunk is a core with up
// to its left context before it and its complete right context after it. Lengths are mel frames;
// features are frame-major (melFeatures values per frame). One loader serves one recording; its
// cursor only moves forward.
struct SortformerFeatureLoader {
    struct Chunk {
        std::vector<float> chunkFeatures;
        int64_t chunkLength = 0;  // mel frames in chunkFeatures
        int64_t leftOffset = 0;   // mel frames of left context in front of the core
        int64_t rightOffset = 0;  // mel frames of right context after the core
    };

    int64_t numChunks = 0;  // complete chunks of the recording, for callers
    int64_t lc = 0;
    int64_t rc = 0;
    int64_t chunkLen = 0;
    int64_t melFeatures = 0;
    std::vector<float> featSeq;
    int64_t featLength = 0;     // mel frames in featSeq
    int64_t featSeqLength = 0;  // featLength rounded up to the spectrogram's padTo (1 for empty audio)
    int64_t startFeat = 0;
    int64_t endFeat = 0;

    // Features of 16 kHz audio from the shared log-mel front end, centre-padded.
    SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio);

    // The next chunk, or nothing once no core with its complete right context is left.
    std::optional<Chunk> next();
};

}  // namespace tessaro
