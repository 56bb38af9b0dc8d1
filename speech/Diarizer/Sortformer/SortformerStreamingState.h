#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "speech/Diarizer/Sortformer/SortformerConfig.h"

namespace tessaro {

// The speaker cache, the FIFO of recent frames and the silence profile carried from one model
// step to the next. Embedding arrays hold preEncoderDims values per frame and probability arrays
// numSpeakers values per frame, frame-major, oldest frame first.
struct SortformerStreamingState {
    std::vector<float> spkcache;
    int64_t spkcacheLength = 0;
    std::optional<std::vector<float>> spkcachePreds;  // absent until the cache is first compressed
    std::vector<float> fifo;
    int64_t fifoLength = 0;
    std::optional<std::vector<float>> fifoPreds;  // absent until the first chunk enters the FIFO
    std::vector<float> meanSilenceEmbedding;     // running mean of the silent frames' embeddings
    int64_t silenceFrameCount = 0;

    // Empty cache and FIFO with room for their largest size between compressions, a zero silence
    // profile.
    explicit SortformerStreamingState(const SortformerConfig& config);

    // Empties everything, the silence profile included; a cleaned state is rebuilt from a
    // configuration before it is used again.
    void cleanup();
};

}  // namespace tessaro
