#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/Language.h"

namespace tessaro {

// Keeps v3 tokens in the script of a named language by choosing among the joint's top-K.
struct TokenLanguageFilter {
    struct Candidate {
        int tokenId;
        float probability;
    };

    // True when every Unicode scalar of the UTF-8 text lies in the script's set (and for "").
    static bool matches(std::string_view text, Script script);

    // The piece with every word-boundary mark (U+2581) removed.
    static std::string withoutWordBoundaries(std::string_view piece);

    // The most likely top-K candidate written in the script, with its softmax probability over
    // all K logits; a pure word-boundary piece always qualifies.
    static std::optional<Candidate> filterTopK(const std::vector<int>& topKIds, const std::vector<float>& topKLogits,
                                               const std::unordered_map<int, std::string>& vocabulary,
                                               Script preferredScript);
};

}  // namespace tessaro
