/*
 * Loads a stored voice by pairing its safetensors prompt tensors with the transcript in a JSON
 * file that shares the same stem. The tensors are read first, so a broken tensor file is reported
 * before a missing sidecar.
 */
#include "speech/TTS/CosyVoice3/Pipeline/Preprocess/CosyVoice3PromptAssets.h"

#include <exception>
#include <system_error>

#include "platform/foundation/Json.h"
#include "speech/TTS/CosyVoice3/CosyVoice3Error.h"
#include "speech/TTS/CosyVoice3/Pipeline/Preprocess/PromptTensors.h"
#include "speech/TTS/CosyVoice3/Shared/SafetensorsFile.h"

namespace tessaro {

namespace {

// A transcript is a sentence or two; the bound only keeps a wrong file from being read whole.
constexpr size_t maxSidecarBytes = 1u << 20;

}  // namespace

CosyVoice3PromptAssets CosyVoice3PromptAssets::load(const std::filesystem::path& from) {
    PromptTensors tensors = readPromptTensors(SafetensorsFile(from));

    auto sidecar = from;
    // Swaps only the last extension: "voice.safetensors" becomes "voice.json".
    sidecar.replace_extension(".json");
    const std::string sidecarName = sidecar.filename().string();
    std::error_code unused;
    // The error_code overload does not throw, so a path whose status cannot be checked counts as
    // not found.
    if (!std::filesystem::exists(sidecar, unused)) {
        throw CosyVoice3Error::invalidFixture("prompt sidecar JSON not found next to " + from.filename().string() +
                                              " \u2014 expected " + sidecarName);
    }
    std::string promptText;
    // Any std::exception thrown while reading the sidecar or decoding "prompt_text" is rewrapped
    // as invalidFixture naming the sidecar file.
    try {
        const auto json = platform::foundation::readJsonFile(sidecar, maxSidecarBytes);
        promptText = platform::foundation::decodeRequired<std::string>(json, "prompt_text");
    } catch (const std::exception& error) {
        throw CosyVoice3Error::invalidFixture("failed to decode " + sidecarName + ": " + describeError(error));
    }
    // The tensors are moved into the result; promptMelFrames is copied as a plain count.
    return {std::move(promptText), std::move(tensors.promptSpeechIds), std::move(tensors.promptMel),
            tensors.promptMelFrames, std::move(tensors.spkEmbedding)};
}

}  // namespace tessaro
