#pragma once

#include <array>
#include <cstdint>

namespace tessaro {

// Fixed facts of the Parakeet front end and decoder.
struct ASRConstants {
    static constexpr int sampleRate = 16000;
    static constexpr double maxDurationSeconds = 15.0;
    static constexpr int maxModelSamples = 240000;  // one model window
    static constexpr double minimumAudioDurationSeconds = 0.3;
    static constexpr int melHopSize = 160;          // samples between mel frames (10 ms)
    static constexpr int encoderSubsampling = 8;    // mel frames per encoder frame
    static constexpr int samplesPerEncoderFrame = 1280;  // 80 ms
    static constexpr double secondsPerEncoderFrame = 0.08;
    static constexpr int encoderHiddenSize = 1024;
    static constexpr int decoderHiddenSize = 640;
    static constexpr int standardOverlapFrames = 25;
    static constexpr float minConfidence = 0.1f;
    static constexpr float maxConfidence = 1.0f;
    static constexpr double highWERThreshold = 0.15;
    static constexpr std::array<int, 3> punctuationTokens = {7883, 7952, 7948};

    // Encoder frames that cover the samples: ceil(samples / 1280).
    static int calculateEncoderFrames(int64_t sampleCount);
    // Samples in the minimum duration at the rate, truncated.
    static int minimumRequiredSamples(int sampleRate);
};

static_assert(ASRConstants::maxModelSamples == ASRConstants::maxDurationSeconds * ASRConstants::sampleRate);
static_assert(ASRConstants::samplesPerEncoderFrame == ASRConstants::melHopSize * ASRConstants::encoderSubsampling);

}  // namespace tessaro
