/*
 * Computes the centre-padded log-mel features of a whole 16 kHz recording once, at construction,
 * and then hands them out chunk by chunk. Each chunk is one core with up to lc frames of left
 * context and exactly rc frames of right context. The startFeat cursor advances by one core on
 * each call to next().
 */
#include "speech/Diarizer/Sortformer/SortformerFeatureLoader.h"

#include <algorithm>

#include "speech/Shared/AudioMelSpectrogram.h"

namespace tessaro {

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio)
    : lc(config.chunkLeftContext * SortformerConfig::subsamplingFactor),
      rc(config.chunkRightContext * SortformerConfig::subsamplingFactor),
      chunkLen(config.coreFrames()),
      melFeatures(SortformerConfig::melFeatures) {
    AudioMelSpectrogram mel;
    auto features = mel.computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center);
    featSeq = std::move(features.mel);
    featLength = features.melLength;
    featSeqLength = features.numFrames;
    // Counts the cores that fit in front of the last rc frames, clamped because a recording
    // shorter than rc gives a negative quotient; e.g. featLength 100, rc 14, chunkLen 16 gives 86
    // / 16 = 5, matching the five calls of next() whose rightEnd (16k + 14) stays within 100.
    numChunks = std::max<int64_t>(0, (featLength - rc) / chunkLen);
}

std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::next() {
    endFeat = std::min(startFeat + chunkLen, featLength);
    if (startFeat >= endFeat) return std::nullopt;
    const int64_t rightEnd = endFeat + rc;
    // A core is only cut together with its whole right context.
    if (rightEnd > featLength) return std::nullopt;
    const int64_t leftOffset = std::min(lc, startFeat);
    const int64_t chunkStart = startFeat - leftOffset;
    Chunk chunk;
    chunk.chunkFeatures.assign(featSeq.begin() + chunkStart * melFeatures, featSeq.begin() + rightEnd * melFeatures);
    chunk.chunkLength = std::max<int64_t>(0, std::min(featSeqLength - startFeat + leftOffset, rightEnd - chunkStart));
    chunk.leftOffset = leftOffset;
    chunk.rightOffset = rc;
    startFeat = endFeat;
    return chunk;
}

}  // namespace tessaro
