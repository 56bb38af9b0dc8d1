#pragma once

#include <cstdint>
#include <string_view>

namespace tessaro {

// The fixed numbers and names of the CosyVoice3 engine.
struct CosyVoice3Constants {
    CosyVoice3Constants() = delete;

    // Model geometry.
    static constexpr int64_t prefillLength = 256;
    static constexpr int64_t kvMaxLength = 768;
    static constexpr int64_t embedDim = 896;
    static constexpr int64_t numLayers = 24;
    static constexpr int64_t kvHeads = 2;
    static constexpr int64_t headDim = 64;
    static constexpr int64_t flowTotalTokens = 250;
    static constexpr int64_t tokenMelRatio = 2;
    static constexpr int64_t hiftMaxFrames = 500;
    // 20 ms at 24 kHz.
    static constexpr int64_t hiftSamplesPerFrame = 480;
    static constexpr int64_t sampleRate = 24000;
    static constexpr int64_t melBins = 80;
    static constexpr int64_t speakerEmbeddingDim = 192;
    static constexpr int64_t speechVocab = 6761;
    static constexpr int64_t speechTokenSize = 6561;

    // Special speech tokens and the sampler's defaults.
    static constexpr int32_t sosId = 6561;
    static constexpr int32_t eosId = 6562;
    static constexpr int32_t taskId = 6563;
    // A closed range: any sampled id in it ends decoding.
    struct StopRange {
        int32_t lowerBound;
        int32_t upperBound;
        constexpr bool contains(int32_t id) const { return id >= lowerBound && id <= upperBound; }
    };
    static constexpr StopRange stopRange{6561, 6760};
    static constexpr float topP = 0.8f;
    static constexpr int64_t topK = 25;
    static constexpr int64_t rasWindow = 10;
    static constexpr float rasTauR = 0.1f;
    static constexpr std::string_view defaultModelsSubdirectory = "Models";

    // The model packages, each with the sub-folder it may sit in, and the speech embedding table.
    struct Files {
        Files() = delete;
        static constexpr std::string_view llmPrefill = "LLM-Prefill-T256-M768-fp16.mlpackage";
        static constexpr std::string_view llmPrefillSubdir = "llm-fp16";
        static constexpr std::string_view llmDecode = "LLM-Decode-M768-fp16.mlpackage";
        static constexpr std::string_view llmDecodeSubdir = "llm-fp16-decode";
        static constexpr std::string_view flow = "Flow-N250-fp16.mlpackage";
        static constexpr std::string_view flowSubdir = "flow-fp16-n250";
        static constexpr std::string_view hift = "HiFT-T500-fp16.mlpackage";
        static constexpr std::string_view hiftSubdir = "hift-fp16-t500";
        static constexpr std::string_view speechEmbeddings = "speech_embedding-fp16.safetensors";
        static constexpr std::string_view speechEmbeddingsSubdir = "embeddings";
    };
};

}  // namespace tessaro
