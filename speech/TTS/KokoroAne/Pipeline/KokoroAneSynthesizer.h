#pragma once

#include <cstdint>
#include <vector>

#include "speech/TTS/KokoroAne/KokoroAneStage.h"

namespace tessaro {

class KokoroAneModelStore;

// The prediction time of each stage of one request, in milliseconds.
struct KokoroAneStageTimings {
    double albert = 0;
    double postAlbert = 0;
    double alignment = 0;
    double prosody = 0;
    double noise = 0;
    double vocoder = 0;
    double tail = 0;

    double totalMs() const { return albert + postAlbert + alignment + prosody + noise + vocoder + tail; }
    double& field(KokoroAneStage stage);
    bool operator==(const KokoroAneStageTimings&) const = default;
};

struct KokoroAneSynthesisResult {
    // Every value of the tail's "audio" output in order, unscaled.
    std::vector<float> samples;
    int64_t sampleRate = 0;
    // Token ids given to the chain, the two framing ids included.
    int64_t encoderTokens = 0;
    // T_a: the sum of the integer durations.
    int64_t acousticFrames = 0;
    KokoroAneStageTimings timings;

    double durationSeconds() const { return static_cast<double>(samples.size()) / static_cast<double>(sampleRate); }
};

// Runs the seven stage models of the store for one request. Keeps no state: several requests may
// run at once on the same store from any threads.
struct KokoroAneSynthesizer {
    // inputIds framed by the 0 ids; styleS and styleTimbre 128 values each. Throws KokoroAneError
    // (modelNotLoaded, predictionFailed, unexpectedOutputShape, acousticFramesExceedCap) or the
    // model runtime's error when an array cannot be built.
    static KokoroAneSynthesisResult synthesize(const std::vector<int32_t>& inputIds, const std::vector<float>& styleS,
                                               const std::vector<float>& styleTimbre, float speed,
                                               KokoroAneModelStore& store);
};

}  // namespace tessaro
