/*
 * Sets up and clears the streaming state: construction zero-fills a preEncoderDims silence mean
 * and reserves room in the cache and FIFO, and cleanup empties every buffer, both lengths, both
 * probability lists and the silence profile.
 */
#include "speech/Diarizer/Sortformer/SortformerStreamingState.h"

namespace tessaro {

SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config)
    : meanSilenceEmbedding(static_cast<size_t>(SortformerConfig::preEncoderDims), 0.0f) {
    spkcache.reserve(static_cast<size_t>((config.spkcacheLen + config.spkcacheUpdatePeriod) *
                                         SortformerConfig::preEncoderDims));
    fifo.reserve(static_cast<size_t>((config.fifoLen + config.chunkLen) * SortformerConfig::preEncoderDims));
}

void SortformerStreamingState::cleanup() {
    spkcache.clear();
    spkcacheLength = 0;
    spkcachePreds.reset();
    fifo.clear();
    fifoLength = 0;
    fifoPreds.reset();
    meanSilenceEmbedding.clear();
    silenceFrameCount = 0;
}

}  // namespace tessaro
