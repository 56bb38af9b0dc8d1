#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ml/ModelConfiguration.h"
#include "speech/ASR/Qwen3/Qwen3AsrConfig.h"
#include "speech/ASR/Qwen3/Qwen3AsrModels.h"
#include "speech/ASR/Qwen3/Qwen3RoPE.h"
#include "speech/ASR/Qwen3/WhisperMelSpectrogram.h"

namespace tessaro {

// Transcribes one whole utterance with the Qwen3 bundle: log-mel frames, the audio encoder per
// 100-frame window, a chat prompt whose placeholders carry the audio features, a greedy prefill
// and decode loop on the stateful decoder, and byte-level detokenising. Any thread may call it;
// transcriptions run one at a time.
class Qwen3AsrManager {
public:
    Qwen3AsrManager();

    // Loads the bundle; on failure the previous models stay.
    void loadModels(const std::filesystem::path& directory, platform::ml::ComputeUnits computeUnits);

    // 16 kHz mono samples. The language is a code or an English name in any letter case; an
    // unknown one is logged and ignored.
    std::string transcribe(const std::vector<float>& audioSamples, const std::optional<std::string>& language,
                           int64_t maxNewTokens);
    std::string transcribe(const std::vector<float>& audioSamples,
                           std::optional<Qwen3AsrConfig::Language> language, int64_t maxNewTokens);
    // From a mel matrix laid out as WhisperMelSpectrogram returns it: at least 128 rows (mel bin)
    // of frames; rows after the 128th are ignored. No rows at all give no audio frames.
    std::string transcribe(const std::vector<std::vector<float>>& melSpectrogram,
                           const std::optional<std::string>& language, int64_t maxNewTokens);

    // The instruction of every language: 3246, 56541, 279, 7461, 311, its ids, 1467, 13.
    static const std::unordered_map<Qwen3AsrConfig::Language, std::vector<int32_t>>& taskTokens();
    // The inverse of the byte-level mapping: scalar to byte.
    static const std::unordered_map<uint32_t, uint8_t>& bpeUnicodeToByte();

private:
    std::shared_ptr<const Qwen3AsrModels> currentModels() const;

    mutable std::mutex modelsMutex_;
    std::shared_ptr<const Qwen3AsrModels> models_;
    // Held over a whole transcription: the mel front end's scratch is shared.
    std::mutex transcriptionMutex_;
    const Qwen3RoPE rope_;
    WhisperMelSpectrogram melExtractor_;
};

}  // namespace tessaro
