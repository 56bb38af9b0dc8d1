#pragma once

#include <array>
#include <cstdint>

namespace tessaro {

// The fixed numbers of the StyleTTS2 engine.
struct StyleTTS2Constants {
    StyleTTS2Constants() = delete;

    static constexpr int sampleRate = 24000;  // synthesized audio and converted reference, Hz
    static constexpr int hopSamples = 300;
    static constexpr int tailTrimSamples = 50;
    // Token length of the default BERT and diffusion-sampler models.
    static constexpr int defaultBertTokens = 57;
    // Token lengths of the bucket models for longer inputs, ascending.
    static constexpr std::array<int, 3> bucketTokenSizes{64, 128, 256};

    // The reference mel spectrogram.
    static constexpr int melNFFT = 2048;
    static constexpr int melWinLength = 1200;
    static constexpr int melHopLength = 300;
    static constexpr int melNMels = 80;
    // The filter bank is laid out for 16 kHz although the audio is at 24 kHz.
    static constexpr int melFilterSampleRate = 16000;
    static constexpr float melLogMean = -4.0f;
    static constexpr float melLogStd = 4.0f;
    static constexpr float melLogEpsilon = 0.00001f;

    // The schedule the fused diffusion sampler carries inside.
    static constexpr int diffusionSteps = 5;
    static constexpr double sigmaMin = 0.0001;
    static constexpr double sigmaMax = 3.0;
    static constexpr double rhoSchedule = 9.0;

    static constexpr float defaultAlpha = 0.3f;  // sampled style's weight in the acoustic half
    static constexpr float defaultBeta = 0.7f;   // sampled style's weight in the prosodic half
    static constexpr int styleDim = 256;
    static constexpr int refSplit = 128;  // values below are the acoustic style, the rest prosodic
    static constexpr bool applyHifiganAsrShift = true;
};

}  // namespace tessaro
