/*
 * Reads a parity fixture from a safetensors file into the same request structure the manager
 * builds from text. The prefill embeddings are checked for shape and type before their bytes are
 * read. The prompt tensors go through the shared prompt reader, and the reference tensors follow,
 * each checked against its declared byte count.
 */
#include "speech/TTS/CosyVoice3/Pipeline/Preprocess/CosyVoice3FrontendFixture.h"

#include <string>

#include "speech/TTS/CosyVoice3/CosyVoice3Constants.h"
#include "speech/TTS/CosyVoice3/CosyVoice3Error.h"
#include "speech/TTS/CosyVoice3/Pipeline/Preprocess/PromptTensors.h"
#include "speech/TTS/CosyVoice3/Shared/SafetensorsFile.h"

namespace tessaro {

CosyVoice3FrontendFixture CosyVoice3FrontendFixture::load(const std::filesystem::path& from) {
    const SafetensorsFile file(from);
    CosyVoice3FrontendFixture fixture;

    const std::string embedsName = "lm_input_embeds";
    const auto& embeds = file.info(embedsName);
    // Only the row count tPre may vary; the batch must be 1 and the width must be the embedding
    // dimension.
    if (embeds.dtype != SafetensorsFile::DType::f32 || embeds.shape.size() != 3 || embeds.shape[0] != 1 ||
        embeds.shape[2] != CosyVoice3Constants::embedDim) {
        throw CosyVoice3Error::invalidFixture(embedsName + " expects [1, t_pre, 896] fp32, got shape=" +
                                              describeShape(embeds.shape) + " dtype=" +
                                              std::string(SafetensorsFile::rawValue(embeds.dtype)));
    }
    requireDeclaredBytes(file, embedsName);
    fixture.lmInputEmbeds = file.asFloat32(embedsName);
    fixture.tPre = embeds.shape[1];
    // Rejects an empty prefill and any prefill longer than the decoder's prefill length.
    if (fixture.tPre == 0 || fixture.tPre > CosyVoice3Constants::prefillLength) {
        throw CosyVoice3Error::prefillTooLong(fixture.tPre);
    }

    // The prompt tensors are validated by the same reader that stored voices use.
    auto prompt = readPromptTensors(file);
    fixture.promptSpeechIds = std::move(prompt.promptSpeechIds);
    fixture.promptMel = std::move(prompt.promptMel);
    fixture.promptMelFrames = prompt.promptMelFrames;
    fixture.spkEmbedding = std::move(prompt.spkEmbedding);

    fixture.decodedTokens = file.asInt32("decoded_tokens");
    requireDeclaredBytes(file, "decoded_tokens");
    const auto seeds = file.asInt32("seed");
    requireDeclaredBytes(file, "seed");
    // A seed tensor with no elements gives 0; otherwise only its first element is used.
    fixture.seed = seeds.empty() ? 0 : seeds.front();
    fixture.numPromptMel = file.asInt("num_prompt_mel");
    requireDeclaredBytes(file, "num_prompt_mel");
    fixture.audioLengthSamples = file.asInt("audio_length_samples");
    requireDeclaredBytes(file, "audio_length_samples");
    return fixture;
}

}  // namespace tessaro
