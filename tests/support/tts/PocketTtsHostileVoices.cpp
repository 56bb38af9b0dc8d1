/*
 * Builds a safetensors voice whose per-layer caches all point at one reserved byte range, each
 * layer also getting an I64 offset of 1.
 */
#include "tests/support/tts/PocketTtsHostileVoices.h"

#include <string>

#include "tests/support/tts/PocketTtsFiles.h"

namespace tessaro::testing {

SafetensorsWriter sharedRangeVoiceWriter(int64_t layers, int64_t seqLen, uint64_t rangeBytes) {
    SafetensorsWriter writer;
    writer.reserve("shared", "F32", {static_cast<int64_t>(rangeBytes / 4)}, rangeBytes);
    for (int64_t layer = 0; layer < layers; ++layer) {
        // Each cache is declared with no data, and its offsets are then replaced with [0,
        // rangeBytes], so every cache aliases the reserved "shared" range.
        writer.tensor(voiceCacheName(layer), "F32", {2, 1, seqLen, 16, 64}, {})
            .offsets(voiceCacheName(layer), "[0, " + std::to_string(rangeBytes) + "]")
            .tensor(voiceOffsetName(layer), "I64", {1}, littleEndianBytes({int64_t{1}}));
    }
    return writer;
}

}  // namespace tessaro::testing
