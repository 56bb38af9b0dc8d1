#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessaro {

// One piece of Kokoro input made by the chunker: what one model prediction speaks.
struct TextChunk {
    std::vector<std::string> words;     // word atoms that produced tokens, as written, in order
    std::vector<std::string> atoms;     // those words and the allowed punctuation marks, in text order
    std::vector<std::string> phonemes;  // Kokoro phoneme tokens, blank tokens " " included
    float totalFrames = 0;              // 0 in every chunk the chunker makes
    int64_t pauseAfterMs = 0;           // 0 in every chunk the chunker makes
    std::string text;                   // rebuilt from `atoms`

    bool operator==(const TextChunk&) const = default;
};

}  // namespace tessaro
