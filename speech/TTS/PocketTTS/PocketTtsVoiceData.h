#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tessaro {

// The transformer key-value cache of a stored voice.
struct PocketTtsVoiceCacheSnapshot {
    struct LayerCache {
        std::vector<float> cache;  // shape [2, 1, S, 16, 64], row-major
        int64_t offset = 0;        // the layer's position counter
    };
    std::vector<LayerCache> layers;  // layer order 0, 1, 2, ...
    int64_t cacheSeqLen = 0;         // S
};

// A voice: a stored one (no prompt rows, a snapshot) or a cloned one (prompt rows, no snapshot).
struct PocketTtsVoiceData {
    std::vector<float> audioPrompt;  // rows of 1024 values, frame-major
    int64_t promptLength = 0;        // rows in audioPrompt
    std::optional<PocketTtsVoiceCacheSnapshot> cacheSnapshot;
};

}  // namespace tessaro
