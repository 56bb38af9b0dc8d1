/*
 * Reads the voice prompt's three tensors from a safetensors file and checks each one in turn. For
 * each it checks the shape and dtype, then checks that the stored byte range is exactly what that
 * shape declares. Any mismatch throws invalidFixture. The tensors are read in a fixed order
 * (speech ids, mel, speaker embedding), so the first bad one is the one reported.
 */
#include "speech/TTS/CosyVoice3/Pipeline/Preprocess/PromptTensors.h"

#include <cstdint>
#include <string>

#include "speech/TTS/CosyVoice3/CosyVoice3Constants.h"
#include "speech/TTS/CosyVoice3/CosyVoice3Error.h"
#include "speech/TTS/CosyVoice3/Shared/SafetensorsFile.h"

namespace tessaro {

void requireDeclaredBytes(const SafetensorsFile& file, const std::string& name) {
    const auto& tensor = file.info(name);
    // The values are read from the whole range, so a longer one would give values the shape does
    // not have. Once the range holds the shape, their product cannot overflow.
    bool longer = false;
    // When holdsShape() is false the message says fewer bytes. When it holds but the count still
    // differs, it says more.
    if (tensor.holdsShape()) {
        uint64_t declared = SafetensorsFile::byteSize(tensor.dtype);
        // For example, f32 [1, 50, 80] declares 4 * 1 * 50 * 80 = 16000 bytes, and f32 [1, 192]
        // declares 768.
        for (const int64_t dimension : tensor.shape) declared *= static_cast<uint64_t>(dimension);
        if (static_cast<uint64_t>(tensor.byteCount()) == declared) return;
        longer = true;
    }
    throw CosyVoice3Error::invalidFixture(name + " holds " + std::to_string(tensor.byteCount()) + " bytes, " +
                                          (longer ? "more" : "fewer") + " than its shape " +
                                          describeShape(tensor.shape) + " " +
                                          std::string(SafetensorsFile::rawValue(tensor.dtype)) + " declares");
}

PromptTensors readPromptTensors(const SafetensorsFile& file) {
    using DType = SafetensorsFile::DType;
    PromptTensors tensors;

    const std::string idsName = "llm_prompt_speech_ids";
    const auto& ids = file.info(idsName);
    if (ids.shape.size() != 2 || ids.shape[0] != 1) {
        throw CosyVoice3Error::invalidFixture(idsName + " expects [1, N], got " + describeShape(ids.shape));
    }
    // No dtype is checked for the ids here; the element type is left to asInt32. The byte check
    // runs after the conversion, unlike for the other two tensors.
    tensors.promptSpeechIds = file.asInt32(idsName);
    requireDeclaredBytes(file, idsName);

    const std::string melName = "prompt_mel";
    const auto& mel = file.info(melName);
    if (mel.dtype != DType::f32 || mel.shape.size() != 3 || mel.shape[0] != 1 ||
        mel.shape[2] != CosyVoice3Constants::melBins) {
        throw CosyVoice3Error::invalidFixture(melName + " expects [1, frames, 80] fp32, got " +
                                              describeShape(mel.shape));
    }
    requireDeclaredBytes(file, melName);
    tensors.promptMel = file.asFloat32(melName);
    // The frame count comes from the middle dimension; the first dimension is fixed at 1 and the
    // last at melBins.
    tensors.promptMelFrames = mel.shape[1];

    const std::string speakerName = "spk_embedding";
    const auto& speaker = file.info(speakerName);
    // The whole shape must equal {1, speakerEmbeddingDim} exactly, so a rank-1 [192] tensor is
    // also rejected.
    if (speaker.dtype != DType::f32 ||
        speaker.shape != std::vector<int64_t>{1, CosyVoice3Constants::speakerEmbeddingDim}) {
        throw CosyVoice3Error::invalidFixture(speakerName + " expects [1, 192] fp32, got " +
                                              describeShape(speaker.shape));
    }
    requireDeclaredBytes(file, speakerName);
    tensors.spkEmbedding = file.asFloat32(speakerName);
    return tensors;
}

}  // namespace tessaro
