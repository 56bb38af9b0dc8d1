#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/JsonFwd.h"
#include "speech/TTS/Kokoro/KokoroSynthesizer.h"

namespace tessaro {

// A voice file as read: where it came from and its JSON (an array or an object), shared by every
// holder.
struct KokoroSynthesizer::VoiceEmbeddingPayload {
    std::filesystem::path sourceURL;
    std::shared_ptr<const platform::foundation::Json> json;
};

struct KokoroSynthesizer::VoiceEmbeddingData {
    std::string voiceID;  // the voice used: "af_heart" after a fallback
    std::vector<float> vector;
    float l2Norm = 0;
    bool operator==(const VoiceEmbeddingData&) const = default;
};

struct KokoroSynthesizer::VoiceEmbeddingCacheKey {
    std::string voiceID;
    int phonemeCount = 0;
    bool operator==(const VoiceEmbeddingCacheKey&) const = default;
};

}  // namespace tessaro

template <>
struct std::hash<tessaro::KokoroSynthesizer::VoiceEmbeddingCacheKey> {
    size_t operator()(const tessaro::KokoroSynthesizer::VoiceEmbeddingCacheKey& key) const noexcept {
        const size_t text = std::hash<std::string>()(key.voiceID);
        return text ^ (std::hash<int>()(key.phonemeCount) + 0x9e3779b97f4a7c15ull + (text << 6) + (text >> 2));
    }
};
