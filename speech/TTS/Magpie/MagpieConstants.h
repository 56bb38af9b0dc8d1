#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessaro {

// The fixed numbers and names of the Magpie engine. The geometry here is the built-in default;
// at run time the loaders use MagpieModelConfig, read from "constants.json".
struct MagpieConstants {
    // Audio and output.
    static constexpr int audioSampleRate = 22050;
    static constexpr int codecSamplesPerFrame = 1024;
    static constexpr float peakTarget = 0.9f;

    // Decoder geometry.
    static constexpr int dModel = 768;
    static constexpr int numDecoderLayers = 12;
    static constexpr int numHeads = 12;
    static constexpr int headDim = 64;
    static constexpr int maxCacheLength = 512;
    static constexpr int maxTextLength = 256;
    static constexpr int numCodebooks = 8;
    static constexpr int numCodesPerCodebook = 2024;
    static constexpr int maxNanocodecFrames = 256;
    static constexpr int speakerContextLength = 110;
    static constexpr int numSpeakers = 5;

    // Special audio-code ids, the top eight of each codebook.
    static constexpr int32_t audioBosId = 2016;
    static constexpr int32_t audioEosId = 2017;
    // The sampler never draws these; the end code is forbidden separately, only before the
    // minimum frame count.
    static constexpr std::array<int32_t, 7> forbiddenAudioIds = {2016, 2018, 2019, 2020, 2021, 2022, 2023};

    // The per-frame local transformer.
    static constexpr int localTransformerDim = 256;
    static constexpr int localTransformerFfnDim = 1024;
    static constexpr int localTransformerMaxPositions = 10;

    // Defaults of MagpieSynthesisOptions.
    static constexpr int maxSteps = 500;
    static constexpr int minFrames = 4;
    static constexpr float defaultTemperature = 0.6f;
    static constexpr int defaultTopK = 80;
    static constexpr float defaultCfgScale = 1.0f;  // 1.0 turns classifier-free guidance off

    static constexpr std::string_view huggingFaceRepo = "Tessarlab/magpie-tts-multilingual-357m-coreml";

    // Names inside the repository folder.
    struct Files {
        static constexpr std::string_view textEncoder = "text_encoder.mlmodelc";
        static constexpr std::string_view decoderPrefill = "decoder_prefill.mlmodelc";
        static constexpr std::string_view decoderStep = "decoder_step.mlmodelc";
        static constexpr std::string_view nanocodecDecoder = "nanocodec_decoder.mlmodelc";
        static constexpr std::string_view constantsDir = "constants";
        static constexpr std::string_view constantsJson = "constants.json";
        static constexpr std::string_view tokenizerMetadataJson = "tokenizer_metadata.json";
        static constexpr std::string_view localTransformerDir = "local_transformer";
        static constexpr std::string_view tokenizerDir = "tokenizer";

        static std::string speakerEmbedding(int index);   // "speaker_<index>.npy"
        static std::string audioEmbedding(int codebook);  // "audio_embedding_<codebook>.npy"

        // Files inside "local_transformer".
        struct LocalTransformer {
            static constexpr std::string_view inProjWeight = "in_proj_weight.npy";
            static constexpr std::string_view inProjBias = "in_proj_bias.npy";
            static constexpr std::string_view posEmb = "pos_emb.npy";
            static constexpr std::string_view norm1Weight = "norm1_weight.npy";
            static constexpr std::string_view norm2Weight = "norm2_weight.npy";
            static constexpr std::string_view saQkvWeight = "sa_qkv_weight.npy";
            static constexpr std::string_view saOWeight = "sa_o_weight.npy";
            static constexpr std::string_view ffnConv1Weight = "ffn_conv1_weight.npy";
            static constexpr std::string_view ffnConv2Weight = "ffn_conv2_weight.npy";

            static std::string outProjWeight(int codebook);  // "out_proj_<codebook>_weight.npy"
            static std::string outProjBias(int codebook);    // "out_proj_<codebook>_bias.npy"
        };
    };
};

}  // namespace tessaro
