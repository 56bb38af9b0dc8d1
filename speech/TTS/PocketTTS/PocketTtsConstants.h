#pragma once

#include <cstdint>

namespace tessaro {

// The fixed figures of PocketTTS synthesis.
struct PocketTtsConstants {
    static constexpr int64_t audioSampleRate = 24000;
    // 80 ms at 24 kHz: the Mimi decoder's audio output per generated frame.
    static constexpr int64_t samplesPerFrame = 1920;
    static constexpr int64_t latentDim = 32;
    static constexpr int64_t transformerDim = 1024;
    static constexpr int64_t vocabSize = 4001;
    static constexpr int64_t embeddingDim = 1024;
    static constexpr int64_t numLsdSteps = 8;
    static constexpr float temperature = 0.7f;
    // Speech ends once the end-of-speech logit is greater than this.
    static constexpr float eosThreshold = -4.0f;
    static constexpr int64_t shortTextPadFrames = 3;
    static constexpr int64_t longTextExtraFrames = 1;
    static constexpr int64_t extraFramesAfterDetection = 2;
    static constexpr int64_t shortTextWordThreshold = 5;
    static constexpr int64_t maxTokensPerChunk = 50;
    static constexpr int64_t kvCacheMaxLen = 512;
    static constexpr const char* defaultVoice = "alba";
    static constexpr int64_t voicePromptLength = 125;
    static constexpr const char* defaultModelsSubdirectory = "Models";
};

}  // namespace tessaro
